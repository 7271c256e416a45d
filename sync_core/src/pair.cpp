#include "sync_core/pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/number.hpp"
#include "pair_internal.hpp"
#include "pool.hpp"
#include "sync_core/dsp.hpp"

namespace sync_core::pair {

namespace {

constexpr double kRate = 8000.0;       // samples per second
constexpr double kFrames = 100.0;      // envelope frames per second
constexpr std::int64_t kDistant = 100; // a competing coarse peak counts beyond 1 s

// Every fine transform has this size, so each thread plans it once. A window plus the
// search on both sides fills it, so the circular correlation never wraps into the lags
// searched.
constexpr std::size_t kFineSize = 32768;
// Phase weighting keeps only the band where speech and music carry their timing:
// bins 820 to 14336 are 200 Hz to 3500 Hz at 8000 / 32768 Hz per bin.
constexpr std::size_t kFineLoBin = 820;
constexpr std::size_t kFineHiBin = 14336;
constexpr std::int64_t kSecondPeakGap = 16;  // 2 ms at 8000 Hz
constexpr float kMinWindowRatio = 1.2f;

constexpr std::size_t kConstantLines = 64;
constexpr int kDraws = 300;
constexpr double kMinDrawSpan = 30.0;  // s between the two windows of a drawn line
constexpr double kMaxSlope = 0.001;    // 1000 ppm: no real pair of clocks drifts more
constexpr std::size_t kMinDriftWindows = 5;
constexpr double kMinDriftSpread = 60.0;  // s, standard deviation of the inlier times

constexpr std::size_t kMinFineInliers = 3;
constexpr float kMinFineShare = 0.3f;

// Fraction in [-0.5, 0.5] of the vertex of the parabola through three neighbours.
float parabola_vertex(float below, float peak, float above) {
  const float den = below - 2.0f * peak + above;
  if (std::fabs(den) < 1e-12f) return 0.0f;
  return std::clamp(0.5f * (below - above) / den, -0.5f, 0.5f);
}

struct Line {
  double offset = 0.0;
  double slope = 0.0;
};

bool is_inlier(const WindowLag& w, const Line& line, double tolerance) {
  return std::fabs(w.lag - line.offset - line.slope * w.time) <= tolerance;
}

std::size_t count_inliers(std::span<const WindowLag> windows, const Line& line, double tolerance) {
  std::size_t count = 0;
  for (const WindowLag& w : windows) {
    if (is_inlier(w, line, tolerance)) ++count;
  }
  return count;
}

// Seeded per call so that a pair always fits the same way whatever ran before.
class XorShift {
 public:
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }

 private:
  std::uint64_t x_ = 0x9e3779b97f4a7c15ULL;
};

std::optional<WindowLag> measure_window(std::span<const std::int16_t> samples_a,
                                        std::span<const std::int16_t> samples_b, double t, std::int64_t shift,
                                        std::size_t length, std::int64_t search) {
  const auto ia = base::saturate_cast<std::int64_t>(t * kRate);
  std::int64_t ib = 0;
  // A start that overflows lies far outside B's samples, where no window exists anyway.
  if (__builtin_sub_overflow(ia, shift, &ib)) return std::nullopt;
  const auto wa = window(samples_a, ia, length);
  if (!wa) return std::nullopt;
  const auto wb = window(samples_b, ib, length);
  if (!wb) return std::nullopt;

  const std::vector<dsp::Bin> spec_a = dsp::spectrum(*wa, kFineSize);
  const std::vector<dsp::Bin> spec_b = dsp::spectrum(*wb, kFineSize);
  std::vector<dsp::Bin> cross(kFineSize / 2 + 1, dsp::Bin(0.0f, 0.0f));
  for (std::size_t k = kFineLoBin; k <= kFineHiBin; ++k) {
    const float ar = spec_a[k].real();
    const float ai = spec_a[k].imag();
    const float br = spec_b[k].real();
    const float bi = spec_b[k].imag();
    const float re = ar * br + ai * bi;
    const float im = ai * br - ar * bi;
    // Whitened: only the phase counts, so a loud band or a coloured microphone cannot
    // dominate the peak.
    const float mag = std::hypot(re, im) + 1e-12f;
    cross[k] = dsp::Bin(re / mag, im / mag);
  }
  const std::vector<float> r = dsp::inverse_spectrum(std::move(cross), kFineSize);
  const FinePeak peak = fine_peak(r, search);
  if (!(peak.ratio >= kMinWindowRatio)) return std::nullopt;  // NaN drops too

  WindowLag out;
  out.time = t + static_cast<double>(length) / (2.0 * kRate);
  out.lag = static_cast<double>(shift) / kRate +
            (static_cast<double>(peak.lag) + static_cast<double>(peak.fraction)) / kRate;
  out.ratio = peak.ratio;
  out.used = false;
  return out;
}

}  // namespace

FinePeak fine_peak(std::span<const float> r, std::int64_t search) {
  const auto size = static_cast<std::int64_t>(r.size());
  const auto at = [&](std::int64_t j) { return std::fabs(r[static_cast<std::size_t>(((j % size) + size) % size)]); };
  FinePeak out;
  out.lag = -search;
  float peak = -std::numeric_limits<float>::infinity();
  for (std::int64_t j = -search; j <= search; ++j) {
    const float m = at(j);
    if (m >= peak) {  // the later lag wins a tie; NaN never wins
      peak = m;
      out.lag = j;
    }
  }
  float second = 1e-12f;
  for (std::int64_t j = -search; j <= search; ++j) {
    if (std::abs(j - out.lag) <= kSecondPeakGap) continue;
    const float m = at(j);
    if (m > second) second = m;  // NaN compares false and is passed over
  }
  out.magnitude = peak;
  out.ratio = peak / second;
  // The neighbours are read even where they lie outside the searched lags.
  out.fraction = parabola_vertex(at(out.lag - 1), peak, at(out.lag + 1));
  return out;
}

bool accepted(const std::optional<LineFit>& fit, std::size_t windows) {
  // 0.3 * count in 32-bit floats: 0.3f * 100 is a little above 30, so 30 of 100 fail.
  return fit && fit->inliers >= kMinFineInliers &&
         !(kMinFineShare * static_cast<float>(windows) > static_cast<float>(fit->inliers));
}

std::optional<CoarseMatch> coarse(std::span<const float> envelope_a, std::span<const float> envelope_b,
                                  const SyncParams& params) {
  const std::size_t la = envelope_a.size();
  const std::size_t lb = envelope_b.size();
  const auto c = base::saturate_cast<std::size_t>(params.min_overlap * kFrames);
  if (la < c || lb < c) return std::nullopt;

  std::size_t n = 1;
  while (n < la + lb) n *= 2;
  const std::vector<float> r = dsp::xcorr(envelope_a, envelope_b, n);

  // Lags d run from 1 - lb to la - 1; v[d - first] holds the score of d, NaN where the
  // overlap is too short to count.
  const auto sla = static_cast<std::int64_t>(la);
  const auto slb = static_cast<std::int64_t>(lb);
  const std::int64_t first = 1 - slb;
  const std::int64_t last = sla - 1;
  const auto overlap = [&](std::int64_t d) { return std::min(d + slb, sla) - std::max<std::int64_t>(d, 0); };
  const auto counts = [&](std::int64_t d) {
    return d >= first && d <= last && overlap(d) >= static_cast<std::int64_t>(c);
  };
  const float nf = static_cast<float>(n);
  const auto score = [&](std::int64_t d) {
    const auto index = static_cast<std::size_t>(d < 0 ? d + static_cast<std::int64_t>(n) : d);
    return r[index] / nf / std::sqrt(static_cast<float>(overlap(d)));
  };

  std::vector<float> v;
  if (last >= first) v.resize(static_cast<std::size_t>(last - first + 1), std::numeric_limits<float>::quiet_NaN());
  std::optional<std::int64_t> best;
  float best_score = 0.0f;
  for (std::int64_t d = first; d <= last; ++d) {
    if (!counts(d)) continue;
    const float s = score(d);
    v[static_cast<std::size_t>(d - first)] = s;
    if (std::isnan(s)) continue;
    if (!best || s > best_score) {  // the earlier lag keeps a tie
      best = d;
      best_score = s;
    }
  }
  if (!best || params.min_score > best_score) return std::nullopt;

  float second = 0.0f;
  for (std::int64_t d = first; d <= last; ++d) {
    if (std::abs(d - *best) <= kDistant) continue;
    const float s = v[static_cast<std::size_t>(d - first)];
    if (s > second) second = s;  // NaN (and lags that do not count) compare false
  }
  const float ratio = second > 0.0f ? best_score / second : std::numeric_limits<float>::infinity();
  if (params.min_ratio > ratio) return std::nullopt;

  // A neighbour past either end of the lag range shares no frame with the other
  // envelope. With a minimum overlap of 0 it would still pass the overlap test and
  // divide by a zero overlap, so it stands in like a neighbour with too little overlap.
  const float below = counts(*best - 1) ? v[static_cast<std::size_t>(*best - 1 - first)] : best_score;
  const float above = counts(*best + 1) ? v[static_cast<std::size_t>(*best + 1 - first)] : best_score;
  const float fraction = parabola_vertex(below, best_score, above);
  return CoarseMatch{(static_cast<double>(*best) + static_cast<double>(fraction)) / kFrames, best_score, ratio};
}

std::optional<std::vector<float>> window(std::span<const std::int16_t> samples, std::int64_t first,
                                         std::size_t length) {
  if (first < 0) return std::nullopt;
  const auto begin = static_cast<std::uint64_t>(first);
  if (begin > samples.size() || length > samples.size() - begin) return std::nullopt;
  const std::span<const std::int16_t> part = samples.subspan(static_cast<std::size_t>(begin), length);
  // Mostly digital silence: a muted burst or a gap in the recording, nothing to time.
  std::size_t zeros = 0;
  // Each square is at most 2^30, so over fewer than 2^23 samples (every fine window) the
  // integer sum stays below 2^53 and equals the 64-bit float sum exactly, in any order.
  std::int64_t sum = 0;
  for (const std::int16_t s : part) {
    zeros += s == 0 ? 1 : 0;
    sum += static_cast<std::int64_t>(s) * s;
  }
  if (zeros > length / 2) return std::nullopt;
  // RMS 30 of 32000 (about -60 dB of the file's peak): room tone and hiss only.
  if (std::sqrt(static_cast<double>(sum) / static_cast<double>(length)) < 30.0) return std::nullopt;
  std::vector<float> out;
  out.reserve(length);
  for (const std::int16_t s : part) out.push_back(static_cast<float>(s));
  return out;
}

std::vector<WindowLag> fine_windows(std::span<const std::int16_t> samples_a, std::span<const std::int16_t> samples_b,
                                    double coarse_lag, double start, double end, double search) {
  const auto c = base::saturate_cast<std::size_t>(std::ceil(search * kRate));
  // The search on both sides must leave room for a window in the fixed transform.
  if (c >= kFineSize / 2) return {};
  const std::size_t length = kFineSize - 2 * c;
  const double hop = static_cast<double>(length) / kRate;

  std::vector<double> starts;
  for (std::size_t k = 0;; ++k) {
    const double t = start + static_cast<double>(k) * hop;
    if (!(t + hop <= end)) break;
    // A window starting past A's last sample is refused anyway; stopping here keeps a
    // duration far beyond the decoded audio from queueing windows without end.
    if (t * kRate > static_cast<double>(samples_a.size())) break;
    starts.push_back(t);
  }

  const auto shift = base::saturate_cast<std::int64_t>(base::round_half_away(coarse_lag * kRate));
  const auto lags = static_cast<std::int64_t>(c);
  // Results come back in start order whatever thread measured each window.
  const std::vector<std::optional<WindowLag>> measured = detail::parallel_map(
      starts.size(), [&](std::size_t i) { return measure_window(samples_a, samples_b, starts[i], shift, length, lags); });

  std::vector<WindowLag> out;
  for (const auto& w : measured) {
    if (w) out.push_back(*w);
  }
  return out;
}

std::optional<LineFit> ransac(std::span<WindowLag> windows, double tolerance) {
  const std::size_t n = windows.size();
  if (n == 0) return std::nullopt;

  Line best;
  std::size_t best_count = 0;
  bool have = false;
  const std::size_t m = std::min(n, kConstantLines);
  for (std::size_t i = 0; i < m; ++i) {
    const Line line{windows[n * i / m].lag, 0.0};
    const std::size_t count = count_inliers(windows, line, tolerance);
    if (!have || count > best_count) {
      best = line;
      best_count = count;
      have = true;
    }
  }

  if (n >= 2) {
    XorShift rng;
    for (int draw = 0; draw < kDraws; ++draw) {
      const auto i1 = static_cast<std::size_t>(rng.next() % n);
      const auto i2 = static_cast<std::size_t>(rng.next() % n);
      const double dt = windows[i2].time - windows[i1].time;
      if (std::fabs(dt) < kMinDrawSpan) continue;
      const double slope = (windows[i2].lag - windows[i1].lag) / dt;
      if (std::fabs(slope) > kMaxSlope) continue;
      const Line line{windows[i1].lag - slope * windows[i1].time, slope};
      const std::size_t count = count_inliers(windows, line, tolerance);
      if (count > best_count) {
        best = line;
        best_count = count;
      }
    }
  }

  for (int pass = 0; pass < 2; ++pass) {
    std::size_t k = 0;
    double sum_t = 0.0;
    double sum_l = 0.0;
    for (const WindowLag& w : windows) {
      if (!is_inlier(w, best, tolerance)) continue;
      ++k;
      sum_t += w.time;
      sum_l += w.lag;
    }
    if (k == 0) break;
    const double mean_t = sum_t / static_cast<double>(k);
    const double mean_l = sum_l / static_cast<double>(k);
    double var = 0.0;
    double cov = 0.0;
    for (const WindowLag& w : windows) {
      if (!is_inlier(w, best, tolerance)) continue;
      var += (w.time - mean_t) * (w.time - mean_t);
      cov += (w.time - mean_t) * (w.lag - mean_l);
    }
    // A drift is only believed over enough windows spread over enough time; otherwise
    // the line is flat at the mean lag.
    const bool spread = var > 0.0 && k >= kMinDriftWindows &&
                        std::sqrt(var / static_cast<double>(k)) > kMinDriftSpread;
    const double slope = spread ? cov / var : 0.0;
    best = Line{mean_l - slope * mean_t, slope};
  }

  std::size_t used = 0;
  for (WindowLag& w : windows) {
    w.used = is_inlier(w, best, tolerance);
    if (w.used) ++used;
  }
  return LineFit{best.offset, best.slope, used};
}

double PairResult::weight() const {
  if (!fine) return 0.5;
  const float share =
      static_cast<float>(inliers) / static_cast<float>(std::max<std::size_t>(windows.size(), 1));
  return static_cast<double>(inliers) * static_cast<double>(share);
}

std::optional<PairResult> match_pair(const analysis::Analysis& a, const analysis::Analysis& b,
                                     const SyncParams& params) {
  const auto cm = coarse(a.envelope, b.envelope, params);
  if (!cm) return std::nullopt;
  const double lag = cm->lag;

  const double start = std::max(lag, 0.0);
  const double b_end = b.duration + lag;
  const double end = std::isnan(b_end) ? a.duration : std::min(a.duration, b_end);

  PairResult out;
  out.windows = fine_windows(a.samples, b.samples, lag, start, end, params.search);
  const std::optional<LineFit> fit = ransac(out.windows, params.tolerance);
  out.mid = (start + end) / 2.0;
  out.fine = accepted(fit, out.windows.size());
  if (out.fine) {
    out.lag = fit->offset + fit->slope * out.mid;
    out.drift_ppm = fit->slope * 1'000'000.0;
    out.inliers = fit->inliers;
  } else {
    out.lag = lag;
    out.drift_ppm = 0.0;
    out.inliers = 0;
  }
  out.coarse_lag = lag;
  out.coarse_score = cm->score;
  out.coarse_ratio = cm->ratio;
  out.overlap = end - start;
  return out;
}

}  // namespace sync_core::pair
