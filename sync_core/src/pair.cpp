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

// The windows of one clean match agree with their line to a fraction of a millisecond;
// the tolerance takes in windows up to 15 ms away, which is where a reverberant room's
// second peak lands. Within this of their own line windows form the core...
constexpr double kCore = 0.001;  // s
// ...and a window at least this far from it belongs to something else. Windows in
// between mean the lags spread rather than split, and the line stays as fitted.
constexpr double kApart = 0.003;  // s
// A second group worth a warning: windows that agree among themselves, at least this
// many and this share of those the line took in.
constexpr std::size_t kMinRival = 2;
constexpr double kRivalShare = 0.2;
// A slope measured where the line stays flat is believed when it stands this many
// standard errors clear of zero.
constexpr double kTrendClear = 3.0;

// The drifting coarse stage tries stretches of B's envelope on a grid: a step that
// moves the ends of the longest possible overlap by this much (s) at half the step,
// so the best grid point keeps part of the match aligned...
constexpr double kGridSpan = 0.08;
constexpr double kMinGridStep = 50e-6;   // 40 stretches over +-1000 ppm at most
constexpr double kMaxGridStep = 250e-6;  // a short overlap still gets 8
// ...then halves the step around the best until it moves those ends by under a frame.
constexpr double kFinestSpan = 0.01;  // s
// A stretch that matched too faintly still says the clocks run apart when its peak
// stands out from the others as a match's would and beats the envelopes as they are
// clearly.
constexpr float kMissGain = 1.3f;
constexpr float kMissFloor = 0.5f;  // of the minimum score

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

double residual(const WindowLag& w, const Line& line) { return w.lag - line.offset - line.slope * w.time; }

bool is_inlier(const WindowLag& w, const Line& line, double tolerance) {
  return std::fabs(residual(w, line)) <= tolerance;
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

// A least-squares line with what it was fitted over: the number of windows and the sum
// of their squared time distances from the mean time.
struct LeastSquares {
  Line line;
  std::size_t count = 0;
  double spread = 0.0;  // s^2
};

// The least-squares line through the windows `take(i)` selects, summed in window
// order. `free`: the slope is fitted whenever the times differ. Otherwise a slope is
// only believed over enough windows spread over enough time, and the line is flat at
// the mean lag. Absent when nothing is selected.
template <class Take>
std::optional<LeastSquares> fit_line(std::span<const WindowLag> windows, Take take, bool free) {
  std::size_t k = 0;
  double sum_t = 0.0;
  double sum_l = 0.0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!take(i)) continue;
    ++k;
    sum_t += windows[i].time;
    sum_l += windows[i].lag;
  }
  if (k == 0) return std::nullopt;
  const double mean_t = sum_t / static_cast<double>(k);
  const double mean_l = sum_l / static_cast<double>(k);
  double var = 0.0;
  double cov = 0.0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!take(i)) continue;
    const WindowLag& w = windows[i];
    var += (w.time - mean_t) * (w.time - mean_t);
    cov += (w.time - mean_t) * (w.lag - mean_l);
  }
  const bool spread =
      var > 0.0 && (free || (k >= kMinDriftWindows && std::sqrt(var / static_cast<double>(k)) > kMinDriftSpread));
  const double slope = spread ? cov / var : 0.0;
  return LeastSquares{Line{mean_l - slope * mean_t, slope}, k, var};
}

template <class Take>
std::optional<Line> least_squares(std::span<const WindowLag> windows, Take take, bool free) {
  const std::optional<LeastSquares> fit = fit_line(windows, take, free);
  if (!fit) return std::nullopt;
  return fit->line;
}

std::size_t count(const std::vector<bool>& mask) { return static_cast<std::size_t>(std::ranges::count(mask, true)); }

// The most windows of `members` whose residuals from `line` lie within 2 kCore of
// one another; the lowest such band on ties.
std::vector<bool> densest(std::span<const WindowLag> windows, const std::vector<bool>& members, const Line& line) {
  std::vector<std::pair<double, std::size_t>> r;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (members[i]) r.emplace_back(residual(windows[i], line), i);
  }
  std::ranges::sort(r);
  std::size_t best_first = 0;
  std::size_t best_count = 0;
  for (std::size_t first = 0, last = 0; first < r.size(); ++first) {
    while (last < r.size() && r[last].first - r[first].first <= 2.0 * kCore) ++last;
    if (last - first > best_count) {
      best_first = first;
      best_count = last - first;
    }
  }
  std::vector<bool> out(windows.size(), false);
  for (std::size_t k = best_first; k < best_first + best_count; ++k) out[r[k].second] = true;
  return out;
}

struct Narrowed {
  std::vector<bool> core;
  std::optional<double> rival;
};

// The robust line's inliers looked at closely. A clean pair's windows all lie within
// kCore of their own line and nothing changes. Two rooms' reverberation can add a
// second group of windows some milliseconds off, all within the tolerance, that pulls
// the averaged line between the two:
//
//   lag  |      x  x     x   x              second group (+10 ms)
//        |  - - - - - - - - - - - - -       averaged line (+3.6 ms)
//        |  o o  o  o o  o  o               core (0 ms)
//        +------------------------------ A-time
//
// When the closest windows form a core and every other lies at least kApart from it,
// only the core is kept; the second group is reported where it holds enough windows.
std::optional<Narrowed> narrow(std::span<const WindowLag> windows, const Line& line, double tolerance) {
  std::vector<bool> wide(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) wide[i] = is_inlier(windows[i], line, tolerance);
  if (count(wide) < 2) return std::nullopt;
  // The lags may drift where the robust line stays flat (a short overlap), so they are
  // taken about lines of free slope: first through all of them, then through the core.
  Line own = *least_squares(windows, [&](std::size_t i) { return wide[i]; }, true);
  std::vector<bool> core = densest(windows, wide, own);
  for (int pass = 0; pass < 2; ++pass) {
    own = *least_squares(windows, [&](std::size_t i) { return core[i]; }, true);
    for (std::size_t i = 0; i < windows.size(); ++i) core[i] = wide[i] && std::fabs(residual(windows[i], own)) <= kCore;
    if (count(core) == 0) return std::nullopt;
  }
  if (core == wide) return std::nullopt;
  // The core speaks for the match only as its larger part.
  if (2 * count(core) < count(wide)) return std::nullopt;
  std::vector<bool> rest(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    rest[i] = wide[i] && !core[i];
    if (rest[i] && std::fabs(residual(windows[i], own)) < kApart) return std::nullopt;
  }
  Narrowed out{core, std::nullopt};
  const std::vector<bool> group = densest(windows, rest, own);
  const std::size_t n = count(group);
  if (n >= kMinRival && static_cast<double>(n) >= kRivalShare * static_cast<double>(count(wide))) {
    double sum = 0.0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (group[i]) sum += residual(windows[i], own);
    }
    out.rival = sum / static_cast<double>(n);
  }
  return out;
}

// The used windows' lag change per second of A-time: the line's slope where it took
// one; else their free least-squares slope where it stands kTrendClear standard errors
// clear of zero, else 0.
double trend(std::span<const WindowLag> windows, const Line& line) {
  if (line.slope != 0.0) return line.slope;
  const std::optional<LeastSquares> own = fit_line(windows, [&](std::size_t i) { return windows[i].used; }, true);
  if (!own || own->count < 3 || !(own->spread > 0.0)) return 0.0;
  double squares = 0.0;
  for (const WindowLag& w : windows) {
    if (w.used) squares += residual(w, own->line) * residual(w, own->line);
  }
  // The slope's standard error from the scatter about the line.
  const double error = std::sqrt(squares / static_cast<double>(own->count - 2) / own->spread);
  return std::fabs(own->line.slope) > kTrendClear * error ? own->line.slope : 0.0;
}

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

namespace {

// The best lag of an envelope correlation, before any minimum is applied.
struct EnvelopePeak {
  std::int64_t lag = 0;  // frames
  float score = 0.0f;
  float ratio = 0.0f;
  float fraction = 0.0f;
};

// `r` correlates envelopes of `la` and `lb` frames at transform size `n` (at least
// la + lb, so no two lags share an index); lags count where they overlap `c` frames.
std::optional<EnvelopePeak> envelope_peak(std::span<const float> r, std::size_t la, std::size_t lb, std::size_t n,
                                          std::size_t c) {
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
  if (!best) return std::nullopt;

  float second = 0.0f;
  for (std::int64_t d = first; d <= last; ++d) {
    if (std::abs(d - *best) <= kDistant) continue;
    const float s = v[static_cast<std::size_t>(d - first)];
    if (s > second) second = s;  // NaN (and lags that do not count) compare false
  }
  const float ratio = second > 0.0f ? best_score / second : std::numeric_limits<float>::infinity();

  // A neighbour past either end of the lag range shares no frame with the other
  // envelope. With a minimum overlap of 0 it would still pass the overlap test and
  // divide by a zero overlap, so it stands in like a neighbour with too little overlap.
  const float below = counts(*best - 1) ? v[static_cast<std::size_t>(*best - 1 - first)] : best_score;
  const float above = counts(*best + 1) ? v[static_cast<std::size_t>(*best + 1 - first)] : best_score;
  return EnvelopePeak{*best, best_score, ratio, parabola_vertex(below, best_score, above)};
}

std::size_t min_frames(const SyncParams& params) {
  return base::saturate_cast<std::size_t>(params.min_overlap * kFrames);
}

std::size_t transform_size(std::size_t frames) {
  std::size_t n = 1;
  while (n < frames) n *= 2;
  return n;
}

// The plain coarse stage, with the best score it saw whether or not it matched.
struct PlainCoarse {
  std::optional<CoarseMatch> match;
  float best = -std::numeric_limits<float>::infinity();
};

PlainCoarse coarse_plain(std::span<const float> envelope_a, std::span<const float> envelope_b,
                         const SyncParams& params) {
  const std::size_t la = envelope_a.size();
  const std::size_t lb = envelope_b.size();
  const std::size_t c = min_frames(params);
  if (la < c || lb < c) return {};
  const std::size_t n = transform_size(la + lb);
  const std::vector<float> r = dsp::xcorr(envelope_a, envelope_b, n);
  const std::optional<EnvelopePeak> peak = envelope_peak(r, la, lb, n, c);
  if (!peak) return {};
  PlainCoarse out;
  out.best = peak->score;
  if (params.min_score > peak->score || params.min_ratio > peak->ratio) return out;
  out.match = CoarseMatch{(static_cast<double>(peak->lag) + static_cast<double>(peak->fraction)) / kFrames,
                          peak->score, peak->ratio, 0.0};
  return out;
}

// Frames of B's envelope put on A's frames for a lag line of `slope`.
std::size_t stretched_length(std::size_t frames, double slope) {
  if (frames == 0) return 0;
  return static_cast<std::size_t>(std::floor(static_cast<double>(frames - 1) / (1.0 - slope))) + 1;
}

// The coarse line for B's envelope stretched by `slope`, against A's spectrum
// `spectrum_a` at transform size `n`.
std::optional<CoarseMatch> stretched_match(std::span<const dsp::Bin> spectrum_a, std::size_t la,
                                           std::span<const float> envelope_b, double slope, std::size_t n,
                                           std::size_t c) {
  const std::vector<float> eb = stretch_envelope(envelope_b, slope);
  const std::vector<float> r = dsp::xcorr(spectrum_a, eb, n);
  const std::optional<EnvelopePeak> peak = envelope_peak(r, la, eb.size(), n, c);
  if (!peak) return std::nullopt;
  // Frame d of the stretched envelope lines up with A's frame k + d where B's own frame
  // is k (1 - slope): B-time u plays at A-time (u + lag) / (1 - slope).
  const double frames = static_cast<double>(peak->lag) + static_cast<double>(peak->fraction);
  return CoarseMatch{frames / kFrames * (1.0 - slope), peak->score, peak->ratio, slope};
}

bool better(const std::optional<CoarseMatch>& candidate, const std::optional<CoarseMatch>& best) {
  return candidate && (!best || candidate->score > best->score);  // NaN never wins
}

}  // namespace

std::optional<CoarseMatch> coarse(std::span<const float> envelope_a, std::span<const float> envelope_b,
                                  const SyncParams& params) {
  return coarse_plain(envelope_a, envelope_b, params).match;
}

std::vector<float> stretch_envelope(std::span<const float> envelope, double slope) {
  std::vector<float> out(stretched_length(envelope.size(), slope));
  const double step = 1.0 - slope;  // B's frames per frame of A
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double at = static_cast<double>(k) * step;
    const std::size_t i = std::min(static_cast<std::size_t>(at), envelope.size() - 1);
    const auto f = static_cast<float>(at - static_cast<double>(i));
    out[k] = i + 1 < envelope.size() ? envelope[i] + f * (envelope[i + 1] - envelope[i]) : envelope[i];
  }
  return out;
}

// Two clocks 300 ppm apart keep 10 ms envelope frames aligned for only 33 s either side
// of where they line up, so a long overlap scores far below what its sound would with
// one clock. Stretching B's envelope by the drift lines all of it up again.
DriftingCoarse coarse_drifting(std::span<const float> envelope_a, std::span<const float> envelope_b,
                               const SyncParams& params) {
  const std::size_t la = envelope_a.size();
  const std::size_t lb = envelope_b.size();
  const std::size_t c = min_frames(params);
  if (la < c || lb < c || la == 0 || lb == 0) return {};
  // Sized for the longest stretch, so every one shares A's spectrum.
  const std::size_t n = transform_size(la + stretched_length(lb, kMaxSlope));
  const std::vector<dsp::Bin> spectrum_a = dsp::spectrum(envelope_a, n);
  const auto at = [&](double slope) { return stretched_match(spectrum_a, la, envelope_b, slope, n, c); };

  const double seconds = static_cast<double>(std::min(la, lb)) / kFrames;
  const double step = std::clamp(kGridSpan / seconds, kMinGridStep, kMaxGridStep);
  const auto steps = static_cast<std::int64_t>(std::floor(kMaxSlope / step));
  std::vector<double> grid;
  for (std::int64_t k = -steps; k <= steps; ++k) {
    if (k != 0) grid.push_back(static_cast<double>(k) * step);  // no stretch is the plain stage
  }
  // Each stretch is tried on its own; the first best in grid order wins.
  std::vector<std::optional<CoarseMatch>> tried;
  tried.reserve(grid.size());
  for (const double slope : grid) tried.push_back(at(slope));
  std::optional<CoarseMatch> best;
  for (const auto& m : tried) {
    if (better(m, best)) best = m;
  }
  if (!best) return {};

  const double finest = kFinestSpan / seconds;
  for (double h = step / 2.0; h >= finest; h /= 2.0) {
    const double centre = best->slope;
    for (const double slope : {centre - h, centre + h}) {
      if (std::fabs(slope) > kMaxSlope) continue;
      const std::optional<CoarseMatch> m = at(slope);
      if (better(m, best)) best = m;
    }
  }
  DriftingCoarse out;
  out.best = best;
  if (!(params.min_score > best->score) && !(params.min_ratio > best->ratio)) out.match = best;
  return out;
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
                                    double coarse_lag, double start, double end, double search, double slope) {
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

  // Each window is searched around the coarse line at its centre.
  const auto shift_at = [&](double t) {
    const double lag = slope == 0.0 ? coarse_lag : coarse_lag + slope * (t + static_cast<double>(length) / (2.0 * kRate));
    return base::saturate_cast<std::int64_t>(base::round_half_away(lag * kRate));
  };
  const auto lags = static_cast<std::int64_t>(c);
  // Results come back in start order whatever thread measured each window.
  const std::vector<std::optional<WindowLag>> measured = detail::parallel_map(starts.size(), [&](std::size_t i) {
    return measure_window(samples_a, samples_b, starts[i], shift_at(starts[i]), length, lags);
  });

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
    const std::optional<Line> refit =
        least_squares(windows, [&](std::size_t i) { return is_inlier(windows[i], best, tolerance); }, false);
    if (!refit) break;
    best = *refit;
  }

  std::optional<double> rival;
  std::optional<Narrowed> narrowed = narrow(windows, best, tolerance);
  if (narrowed) {
    best = *least_squares(windows, [&](std::size_t i) { return narrowed->core[i]; }, false);
    rival = narrowed->rival;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    windows[i].used = narrowed ? narrowed->core[i] : is_inlier(windows[i], best, tolerance);
    if (windows[i].used) ++used;
  }
  return LineFit{best.offset, best.slope, used, trend(windows, best), rival};
}

double PairResult::weight() const {
  if (!fine) return 0.5;
  const float share =
      static_cast<float>(inliers) / static_cast<float>(std::max<std::size_t>(windows.size(), 1));
  return static_cast<double>(inliers) * static_cast<double>(share);
}

namespace {

PairResult fine_match(const analysis::Analysis& a, const analysis::Analysis& b, const CoarseMatch& cm,
                      const SyncParams& params) {
  // B-time u plays at A-time (u + lag) / (1 - slope); with no slope, at u + lag.
  const double rate = 1.0 - cm.slope;
  const double start = std::max(cm.lag / rate, 0.0);
  const double b_end = (b.duration + cm.lag) / rate;
  const double end = std::isnan(b_end) ? a.duration : std::min(a.duration, b_end);

  PairResult out;
  out.windows = fine_windows(a.samples, b.samples, cm.lag, start, end, params.search, cm.slope);
  const std::optional<LineFit> fit = ransac(out.windows, params.tolerance);
  out.mid = (start + end) / 2.0;
  const double coarse_lag = cm.slope == 0.0 ? cm.lag : cm.lag + cm.slope * out.mid;
  out.fine = accepted(fit, out.windows.size());
  if (out.fine) {
    out.lag = fit->offset + fit->slope * out.mid;
    out.drift_ppm = fit->slope * 1'000'000.0;
    out.measured_drift_ppm = fit->trend * 1'000'000.0;
    out.inliers = fit->inliers;
    out.rival_offset = fit->rival;
  } else {
    out.lag = coarse_lag;
    out.drift_ppm = 0.0;
    out.inliers = 0;
  }
  out.coarse_lag = coarse_lag;
  out.coarse_score = cm.score;
  out.coarse_ratio = cm.ratio;
  out.coarse_drift_ppm = cm.slope * 1'000'000.0;
  out.overlap = end - start;
  return out;
}

// A stretch that lined the envelopes up clearly better than none did, too faintly to
// match: the clocks run apart, and that is why the pair did not match.
std::optional<double> drifting_miss(const std::optional<CoarseMatch>& best, float plain_best,
                                    const SyncParams& params) {
  if (!best || params.min_ratio > best->ratio) return std::nullopt;
  if (!(best->score >= kMissGain * std::max(plain_best, 0.0f)) || !(best->score >= kMissFloor * params.min_score)) {
    return std::nullopt;
  }
  return best->slope * 1'000'000.0;
}

}  // namespace

Attempt attempt(const analysis::Analysis& a, const analysis::Analysis& b, const SyncParams& params) {
  const PlainCoarse plain = coarse_plain(a.envelope, b.envelope, params);
  std::optional<PairResult> match;
  if (plain.match) {
    match = fine_match(a, b, *plain.match, params);
    if (match->fine) return Attempt{std::move(match), std::nullopt};
  }
  // Only where the envelopes as they are give no fine match, so every fine match stays
  // as it was. Drifting clocks can still line up a stretch of the envelopes well enough
  // for a coarse lag whose windows then leave the search; followed along the drift,
  // they agree again.
  const DriftingCoarse drifting = coarse_drifting(a.envelope, b.envelope, params);
  if (drifting.match) {
    PairResult followed = fine_match(a, b, *drifting.match, params);
    if (followed.fine || !match) return Attempt{std::move(followed), std::nullopt};
  }
  if (match) return Attempt{std::move(match), std::nullopt};
  return Attempt{std::nullopt, drifting_miss(drifting.best, plain.best, params)};
}

std::optional<PairResult> match_pair(const analysis::Analysis& a, const analysis::Analysis& b,
                                     const SyncParams& params) {
  return attempt(a, b, params).match;
}

}  // namespace sync_core::pair
