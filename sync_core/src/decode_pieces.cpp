// A long file decoded in pieces side by side. One thread decoding an hours-long file
// from start to end would set the length of the whole run while the other cores wait,
// so the file's 8000 Hz output is cut at fixed positions (every piece_samples(), never
// depending on the number of threads), each piece is decoded on the pool from a seek a
// little before the input it needs, and the pieces' outputs are joined in order.
//
// A piece's resampler takes up the stream exactly where one fed from the start would
// stand (its position found by the same repeated addition), and the mono input it is fed
// is the one pass's from the piece's first needed sample on, so its outputs are the one
// pass's outputs. A piece is placed by its first frame's timestamp, so a container
// whose timestamps cannot tell input frames apart is not cut at all. Each seam is
// checked where both pieces decoded the same input: for PCM, FLAC and ALAC it must
// match bit for bit, for the lossy codecs within kLossyEnergy. A seam or a piece that
// fails costs the pieces around it: the piece is decoded again from the start of the
// one before, through the seam, and the pieces after it stand. A stream that ends
// before its header says ends in the piece that holds its end.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/number.hpp"
#include "decode_internal.hpp"
#include "pool.hpp"

namespace sync_core::decode::detail {

namespace {

// Short enough that the pieces of a few long files keep every thread busy to the end
// and that those waiting for their turn hold little, long enough that a seek and a
// pre-roll are nothing next to a piece.
constexpr double kPieceSeconds = 30.0;
// Input decoded before a lossy piece's first needed sample and thrown away: the decoder
// needs a few frames (overlapping transforms, the MP3 bit reservoir) to settle. A
// lossless frame decodes on its own.
constexpr double kPreRollSeconds = 0.25;
// Input frames at each seam that both pieces decode and that are compared.
constexpr std::size_t kSeam = 4096;
// What a lossy decoder may differ by at a seam after a seek: at most this much of the
// seam's energy, or nowhere more than kLossyQuiet. Its noise bands are drawn from a
// generator that runs on from the file's start, so after a seek they are other noise of
// the same level; a piece one codec frame off differs by the signal's own energy.
constexpr double kLossyEnergy = 0.01;  // -20 dB
constexpr float kLossyQuiet = 1e-3f;
// Input past the next piece's seam that a piece reading its packets in one go takes
// besides, for the decoder's delay: a second, many codec frames.
constexpr double kRunMarginSeconds = 1.0;
// Below this everywhere, a seam is as good as silent (-80 dB).
constexpr float kAudible = 1e-4f;
// A file smaller than this is never long enough to be cut.
constexpr std::uint64_t kLeastBytes = std::uint64_t{1} << 20;
// Shorter files are decoded in one pass: one alone takes a few seconds, and an event of
// many of them keeps the threads busy with whole files.
constexpr double kLeastSeconds = 600.0;

std::atomic<double> g_piece_seconds{0.0};
thread_local PieceReport t_report;

double piece_seconds() {
  const double s = g_piece_seconds.load();
  return s > 0.0 ? s : kPieceSeconds;
}

// Pieces of one file started and not yet handed on, at most: one more than the
// threads, so that every thread can take one while the next in turn finishes.
std::size_t window() { return sync_core::detail::pool_threads() + 1; }

// Long files being decoded in pieces, in the order they began, share one window of
// pieces in flight: the earliest takes what it can use, the next what is left, and
// each keeps at least one piece going, as a one-pass decode keeps one thread. A file
// that finishes early turns its float samples into 16-bit ones before the next ends,
// so the files' whole signals are not all held at once.
class Turns {
 public:
  std::uint64_t enter() {
    const std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_++;
    active_.push_back({ticket, 0});
    return ticket;
  }
  void leave(std::uint64_t ticket) {
    const std::lock_guard lock(mutex_);
    std::erase_if(active_, [&](const Entry& e) { return e.ticket == ticket; });
  }
  // How many of the `shared` pieces in flight the file may have, now that it has
  // `in_flight`; the files before it keep theirs.
  [[nodiscard]] std::size_t allowance(std::uint64_t ticket, std::size_t in_flight, std::size_t shared) {
    const std::lock_guard lock(mutex_);
    std::size_t before = 0;
    for (Entry& e : active_) {
      if (e.ticket == ticket) {
        e.in_flight = in_flight;
        break;
      }
      before += e.in_flight;
    }
    const std::size_t left = shared > before ? shared - before : 0;
    return std::max<std::size_t>(1, left);
  }
  void update(std::uint64_t ticket, std::size_t in_flight) {
    const std::lock_guard lock(mutex_);
    for (Entry& e : active_) {
      if (e.ticket == ticket) e.in_flight = in_flight;
    }
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    std::size_t in_flight;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Entry> active_;  // in ticket order
};

Turns& turns() {
  static Turns t;
  return t;
}

struct Piece {
  std::int64_t first = 0;        // the first input frame fed to the resampler
  double pos = 0.0;              // the resampler's position at the piece's first output
  std::int64_t next_first = -1;  // the next piece's first frame; -1 for the last piece
  // The piece whose seek and resampler position this decode starts from: itself, or,
  // once a seam in front of it failed, the piece before, whose own start held.
  std::size_t origin = 0;
  bool to_end = false;  // decoded on to the end of the stream, the pieces after it dropped
  std::vector<float> samples;
  std::vector<std::size_t> clipped;  // blocks of frames [first, next_first)
  std::vector<std::size_t> clipped_past;  // blocks of the frames decoded from next_first on
  std::vector<float> head;           // mono of frames [first, first + kSeam)
  std::vector<float> tail;           // mono of frames [next_first, next_first + kSeam)
  std::uint64_t frames_end = 0;      // once the stream ended in it: input frames of the whole file
  bool ended = false;                // the stream ended in this piece: the file's last
  bool done = false;
  bool failed = false;
  // Sound after its first frame did not decode: only the one pass keeps what follows in
  // place, with silence for what was lost.
  bool damaged = false;
  bool cancelled = false;
};

// Decoded to the end of the stream: the last piece the file states, or a pass from an
// earlier piece on.
bool to_end(const Piece& p) { return p.next_first < 0 || p.to_end; }

// Appends the mono of frames [lo, lo + mono.size()) that fall in [from, from + kSeam).
void keep_seam(std::span<const float> mono, std::int64_t lo, std::int64_t from, std::vector<float>& out) {
  const std::int64_t hi = lo + static_cast<std::int64_t>(mono.size());
  const std::int64_t a = std::max(lo, from);
  const std::int64_t b = std::min(hi, from + static_cast<std::int64_t>(kSeam));
  if (a >= b) return;
  out.insert(out.end(), mono.begin() + (a - lo), mono.begin() + (b - lo));
}

class Join {
 public:
  Join(const std::filesystem::path& path, const CancelFlag& cancel, Listener* listener,
       const PieceReader::Facts& facts, std::int64_t zero, std::size_t count)
      : path_(path), cancel_(cancel), listener_(listener), facts_(facts), zero_(zero), pieces_(count),
        resampler_(facts.sample_rate, kOutRate), limit_(count) {}

  std::optional<std::expected<Decoded, Error>> run() {
    struct Turn {
      std::uint64_t ticket = turns().enter();
      ~Turn() { turns().leave(ticket); }
    } turn;
    ticket_ = turn.ticket;
    if (listener_) {
      listener_->begin();
      listener_->reserve(reserved_samples(facts_.stated_seconds, facts_.file_bytes));
    } else {
      samples_.reserve(reserved_samples(facts_.stated_seconds, facts_.file_bytes));
    }
    sync_core::detail::pool_impl::isolated([&] {
      // Each piece's position where the resampler's own repeated addition puts it.
      const std::size_t per_piece = piece_samples();
      const std::int64_t half = static_cast<std::int64_t>(resampler_.half());
      for (std::size_t j = 1; j < pieces_.size(); ++j) {
        const double pos = resampler_.position_after(static_cast<std::uint64_t>(j) * per_piece);
        pieces_[j].pos = pos;
        pieces_[j].first = base::saturate_cast<std::int64_t>(std::floor(pos)) - half + 1;
        pieces_[j].origin = j;
        pieces_[j - 1].next_first = pieces_[j].first;
      }
      {
        std::unique_lock lock(mutex_);
        start_more(lock);
      }
      group_.wait();
    });
    report_.pieces = pieces_.size();
    t_report = report_;
    if (cancelled_ || cancel_.load()) return std::unexpected(Error::cancelled());
    if (failed_ || !complete_) return std::nullopt;
    t_report.joined = true;
    Decoded out;
    out.samples = std::move(samples_);
    out.clipped = std::move(clipped_);
    out.duration = static_cast<double>(pieces_[delivered_ - 1].frames_end) / facts_.sample_rate;
    out.sample_rate = facts_.sample_rate;
    return out;
  }

 private:
  // Each task takes the first piece not yet taken when it starts, not when it was
  // made: the pool may start its tasks in any order, and the pieces are handed on in
  // theirs.
  void start_more(std::unique_lock<std::mutex>&) { start(limit_); }

  // With the lock held: tasks for the pieces below `end`, as the window allows.
  void start(std::size_t end) {
    // A file waiting for its turn widens its window when a piece of its own finishes.
    const std::size_t allowed = turns().allowance(ticket_, started_ - delivered_, window());
    while (!failed_ && !complete_ && started_ < end && started_ < delivered_ + allowed) {
      ++started_;
      group_.run([this] {
        const std::size_t j = taken_.fetch_add(1);
        decode_piece(j);
        finished(j);
      });
    }
    turns().update(ticket_, started_ - delivered_);
  }

  void finished(std::size_t j) {
    std::unique_lock lock(mutex_);
    Piece& p = pieces_[j];
    p.done = true;
    if (p.cancelled) {
      cancelled_ = true;
      fail();
    }
    while (!delivering_ && !failed_ && !complete_ && delivered_ < limit_ && pieces_[delivered_].done) {
      delivering_ = true;
      const std::size_t d = delivered_;
      lock.unlock();
      const Handed handed = deliver(d);
      lock.lock();
      delivering_ = false;
      if (handed == Handed::Failed) {
        fail();
        break;
      }
      if (handed == Handed::Again) {
        redo(d);
        break;
      }
      ++delivered_;
      if (pieces_[d].ended) {
        // The pieces after the stream's real end have nothing to give.
        complete_ = true;
        abort_.store(true);
      }
    }
    start_more(lock);
  }

  // With the lock held.
  void fail() {
    failed_ = true;
    abort_.store(true);
  }

  // With the lock held: piece d, whose seam or own decode failed, decoded again from
  // the start of the piece before it, which held, straight through the seam. Past a
  // second failure in a row the pass goes on to the end of the stream, so that a file
  // whose seeks cannot be trusted costs one pass over what is left, not one per piece.
  void redo(std::size_t d) {
    Piece& p = pieces_[d];
    if (d == 0 || p.origin != d) return fail();
    ++report_.redone;
    p.origin = pieces_[d - 1].origin;
    p.to_end = d - p.origin >= 2;
    if (p.to_end) limit_ = d + 1;
    p.done = p.failed = p.ended = false;
    p.head = {};
    p.tail = {};
    p.clipped = {};
    p.clipped_past = {};
    group_.run([this, d] {
      decode_piece(d);
      finished(d);
    });
  }

  bool stop() const { return abort_.load(std::memory_order_relaxed) || cancel_.load(std::memory_order_relaxed); }

  // Runs on the pool; touches only its own piece until it is done.
  void decode_piece(std::size_t j) {
    Piece& p = pieces_[j];
    const auto failed = [&p] { p.failed = true; };
    // Where the decode starts: the piece's own start, or an earlier piece's.
    const Piece& o = pieces_[p.origin];
    const std::size_t s = p.origin;
    const bool own = s == j;
    const bool ends = to_end(p);
    const std::uint32_t rate = facts_.sample_rate;
    const auto pre_roll = facts_.lossless ? 0 : static_cast<std::int64_t>(std::ceil(kPreRollSeconds * rate));
    // A QuickTime or MP4 reader holds the sample tables of every track (tens of
    // megabytes for hours of video): the pieces after the first read their packets in
    // turn through one reader and decode them apart from it.
    std::unique_ptr<PieceReader::Run> run;
    std::unique_ptr<PieceReader> reader_kept;
    if (facts_.indexed && s > 0) {
      const std::lock_guard lock(run_mutex_);
      std::unique_ptr<PieceReader> shared = take_reader();
      if (!shared) {
        auto opened = PieceReader::open(path_);
        if (!opened) return failed();
        shared = std::move(*opened);
      }
      const std::int64_t until = ends ? std::numeric_limits<std::int64_t>::max()
                                      : zero_ + p.next_first + static_cast<std::int64_t>(kSeam) +
                                            static_cast<std::int64_t>(std::ceil(kRunMarginSeconds * rate));
      auto read = shared->read_run(zero_ + o.first - pre_roll, until);
      give_back(std::move(shared));
      if (!read) return failed();
      run = std::move(*read);
    } else {
      if (s > 0) reader_kept = take_reader();
      if (!reader_kept) {
        auto opened = PieceReader::open(path_);
        if (!opened) return failed();
        reader_kept = std::move(*opened);
      }
    }
    // Opening a container can take longer than a seek: a later piece reuses the reader.
    struct GiveBack {
      Join& join;
      std::unique_ptr<PieceReader>& reader;
      ~GiveBack() { join.give_back(std::move(reader)); }
    } give_back_on_return{*this, reader_kept};
    // A copy of the untouched one: its taps cost more to work out than to copy.
    Resampler resampler = resampler_;
    const std::size_t per_piece = piece_samples();
    // Outputs of the pieces before this one that a decode from an earlier start makes
    // again on its way and drops.
    const std::size_t before_own = (j - s) * per_piece;
    if (p.samples.capacity() == 0) p.samples = take_buffer();
    p.samples.clear();
    p.samples.reserve(before_own + per_piece + kOutRate);
    if (s > 0) {
      resampler.resume(o.pos);
      if (!run && !reader_kept->seek(zero_ + o.first - pre_roll)) return failed();
    }
    const auto next = [&](PieceReader::Frame& f) { return run ? run->next(f) : reader_kept->next(f); };
    PieceReader::Frame frame;
    std::vector<float> mono;
    std::optional<std::int64_t> at;  // the next frame's first input frame
    const std::int64_t own_end = ends ? std::numeric_limits<std::int64_t>::max() : p.next_first;
    bool stream_ended = true;
    for (;;) {
      if (cancel_.load(std::memory_order_relaxed)) {
        p.cancelled = true;
        return;
      }
      if (abort_.load(std::memory_order_relaxed)) return failed();
      auto more = next(frame);
      if (!more) return failed();
      if (!*more) {
        // A run whose packets gave too few frames to reach the seam (damaged ones give
        // none) ran out before the stream did. Damage at the stream's end moves nothing.
        if (run && !run->to_end()) return failed();
        break;
      }
      if (at && frame.after_damage) {
        p.damaged = true;
        return failed();
      }
      if (!at) {
        // The first piece counts from its first frame, as the one pass does; the others
        // place their first frame by its timestamp.
        if (s == 0) {
          at = 0;
        } else {
          if (!frame.at) return failed();
          at = *frame.at - zero_;
          if (*at > o.first) return failed();  // the seek went past the piece's start
        }
      }
      const std::size_t c = frame.channels;
      const auto count = static_cast<std::int64_t>(frame.interleaved.size() / c);
      const std::int64_t lo = *at;
      *at += count;
      if (*at <= o.first) continue;
      const std::int64_t from = std::max(lo, o.first);
      const auto skip = static_cast<std::size_t>(from - lo);
      const auto n = static_cast<std::size_t>(*at - from);
      const std::span<const float> in = std::span<const float>(frame.interleaved).subspan(skip * c, n * c);
      // Clipping is the piece's own only from its own first frame on.
      const std::int64_t owned_from = std::max(from, p.first);
      const std::int64_t owned_to = std::min(*at, own_end);
      if (owned_from < owned_to) {
        const auto offset = static_cast<std::size_t>(owned_from - from);
        find_clipped(in.subspan(offset * c, static_cast<std::size_t>(owned_to - owned_from) * c), c,
                     static_cast<std::uint64_t>(owned_from), rate, p.clipped);
      }
      // Past its end, in case the stream ends before the next piece has its seam.
      if (*at > own_end) {
        const std::int64_t past = std::max(from, own_end);
        find_clipped(in.subspan(static_cast<std::size_t>(past - from) * c), c, static_cast<std::uint64_t>(past),
                     rate, p.clipped_past);
      }
      mono.resize(n);
      mix_mono(in.data(), n, c, mono.data());
      if (own && j > 0) keep_seam(mono, from, p.first, p.head);
      if (!ends) keep_seam(mono, from, p.next_first, p.tail);
      resampler.push(mono, p.samples);
      if (!ends && p.samples.size() >= before_own + per_piece &&
          *at >= p.next_first + static_cast<std::int64_t>(kSeam)) {
        stream_ended = false;
        break;
      }
    }
    if (!at) return failed();
    if (!stream_ended) {
      p.samples.erase(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(before_own));
      p.samples.resize(per_piece);
      return;
    }
    // The stream ended here, where the file says or earlier (a header that overstates
    // its length, a file cut short): this piece is the file's last, and the pieces
    // after it, which find nothing, are not needed.
    resampler.finish(p.samples);
    p.frames_end = static_cast<std::uint64_t>(*at);
    const std::size_t total = base::saturate_cast<std::size_t>(
        base::round_half_away(kOutRate * static_cast<double>(p.frames_end) / rate));
    const std::size_t before = j * per_piece;
    // A piece that starts past the end has nothing of its own to give; nor has one
    // whose seam cannot be checked.
    if (total <= before || (own && j > 0 && p.head.size() != kSeam)) return failed();
    const std::size_t made = std::min(p.samples.size(), total - s * per_piece);
    p.samples.resize(made);
    p.samples.erase(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(std::min(before_own, made)));
    std::span<const std::size_t> past(p.clipped_past);
    if (!past.empty() && !p.clipped.empty() && past.front() == p.clipped.back()) past = past.subspan(1);
    p.clipped.insert(p.clipped.end(), past.begin(), past.end());
    p.ended = true;
  }

  // The pieces' outputs go round the same few buffers: megabytes freed on one thread
  // and asked for on another would stay with the allocator of each thread that ever
  // held one.
  std::vector<float> take_buffer() {
    const std::lock_guard lock(readers_mutex_);
    if (buffers_.empty()) return {};
    std::vector<float> b = std::move(buffers_.back());
    buffers_.pop_back();
    b.clear();
    return b;
  }

  void give_back(std::vector<float> buffer) {
    const std::lock_guard lock(readers_mutex_);
    buffers_.push_back(std::move(buffer));
  }

  std::unique_ptr<PieceReader> take_reader() {
    const std::lock_guard lock(readers_mutex_);
    if (readers_.empty()) return nullptr;
    std::unique_ptr<PieceReader> r = std::move(readers_.back());
    readers_.pop_back();
    return r;
  }

 public:
  void give_back(std::unique_ptr<PieceReader> reader) {
    if (!reader) return;
    const std::lock_guard lock(readers_mutex_);
    // One QuickTime or MP4 reader serves the pieces that read their packets in turn.
    if (facts_.indexed && !readers_.empty()) return;
    readers_.push_back(std::move(reader));
  }

 private:
  // The seam in front of piece d holds: both sides decoded the same input there.
  bool seam_holds(std::size_t d) {
    const std::vector<float>& a = pieces_[d - 1].tail;
    const std::vector<float>& b = pieces_[d].head;
    if (a.size() != kSeam || b.size() != kSeam) return false;
    float worst = 0.0f;
    double error = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < kSeam; ++i) {
      const float e = std::fabs(a[i] - b[i]);
      if (!(e <= worst)) worst = e;  // a NaN on one side only counts as the worst
      error += static_cast<double>(e) * e;
      energy += static_cast<double>(b[i]) * b[i];
    }
    const double ratio = energy > 0.0 ? error / energy : (error > 0.0 ? 1.0 : 0.0);
    ++report_.seams_checked;
    report_.seam_error = std::max(report_.seam_error, worst);
    report_.seam_energy = std::max(report_.seam_energy, ratio);
    // Where the piece's place comes from an estimate, only sound at the seam can show
    // that the estimate was right: digital silence matches at any place.
    if (!facts_.stamped) {
      float loudest = 0.0f;
      for (const float v : b) loudest = std::max(loudest, std::fabs(v));
      if (!(loudest >= kAudible)) return false;
    }
    if (facts_.lossless) return std::memcmp(a.data(), b.data(), kSeam * sizeof(float)) == 0;
    return worst <= kLossyQuiet || ratio <= kLossyEnergy;
  }

  enum class Handed { Done, Again, Failed };

  // Hands piece d on, after the pieces before it; one thread at a time. Again: the
  // piece or its seam failed, and it is to be decoded again from an earlier start.
  Handed deliver(std::size_t d) {
    if (stop()) return Handed::Failed;
    Piece& p = pieces_[d];
    if (p.failed) return p.damaged ? Handed::Failed : Handed::Again;
    if (d > 0) {
      // A piece decoded from the start of the one before it went through the seam.
      if (p.origin == d && !seam_holds(d)) return Handed::Again;
      pieces_[d - 1].tail = {};
    }
    p.head = {};
    // The block of the frame before the seam and the one after it may be the same.
    std::span<const std::size_t> clipped(p.clipped);
    if (!clipped.empty() && last_block_ && clipped.front() == *last_block_) clipped = clipped.subspan(1);
    if (!clipped.empty()) last_block_ = clipped.back();
    delivered_samples_ += p.samples.size();
    if (listener_) {
      const std::size_t settled = p.ended ? std::numeric_limits<std::size_t>::max()
                                          : settled_blocks(static_cast<std::uint64_t>(p.next_first), facts_.sample_rate);
      listener_->take(p.samples, clipped, settled, delivered_samples_);
      if (p.ended) listener_->end(delivered_samples_);
    } else {
      samples_.insert(samples_.end(), p.samples.begin(), p.samples.end());
      clipped_.insert(clipped_.end(), clipped.begin(), clipped.end());
      if (p.ended && samples_.capacity() - samples_.size() > samples_.size() / 16 + 4096) samples_.shrink_to_fit();
    }
    give_back(std::move(p.samples));
    p.clipped = {};
    p.clipped_past = {};
    return Handed::Done;
  }

  const std::filesystem::path& path_;
  const CancelFlag& cancel_;
  Listener* listener_;
  PieceReader::Facts facts_;
  std::int64_t zero_;  // the stream's input frame that the one pass delivers first
  std::vector<Piece> pieces_;
  std::uint64_t ticket_ = 0;  // its place among the files decoded in pieces
  const Resampler resampler_;  // as made: each piece starts from a copy

  std::mutex mutex_;
  std::size_t started_ = 0;           // tasks made
  std::atomic<std::size_t> taken_{0};  // pieces taken up by a task
  std::size_t delivered_ = 0;
  std::size_t limit_;                 // pieces that may still be started and handed on
  bool delivering_ = false;
  bool complete_ = false;  // the piece in which the stream ended was handed on
  bool failed_ = false;
  bool cancelled_ = false;
  std::atomic<bool> abort_{false};
  sync_core::detail::TaskGroup group_;
  std::mutex run_mutex_;  // held while a piece reads its packets through the shared reader
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<PieceReader>> readers_;  // opened, between pieces
  std::vector<std::vector<float>> buffers_;             // for the pieces' outputs

  // Touched only by the delivering thread.
  std::size_t delivered_samples_ = 0;
  std::optional<std::size_t> last_block_;
  PieceReport report_;
  std::vector<float> samples_;  // without a listener
  std::vector<std::size_t> clipped_;
};

// The stream's input frame that a decode from the start delivers first: the second
// frame's timestamp less the first frame's length, so a first frame that the decoder
// shortened (a codec's priming, a container's skip) is counted as the one pass counts it.
std::optional<std::int64_t> stream_zero(PieceReader& reader) {
  PieceReader::Frame a;
  PieceReader::Frame b;
  auto first = reader.next(a);
  if (!first || !*first) return std::nullopt;
  auto second = reader.next(b);
  if (!second || !*second || !b.at) return std::nullopt;
  return *b.at - static_cast<std::int64_t>(a.interleaved.size() / a.channels);
}

}  // namespace

std::size_t piece_samples() { return base::saturate_cast<std::size_t>(std::round(piece_seconds() * kOutRate)); }

std::size_t piece_count(double seconds) {
  if (!(seconds > 0.0)) return 1;
  if (g_piece_seconds.load() == 0.0 && seconds < kLeastSeconds) return 1;
  const double n = std::floor(std::min(seconds, kMostSeconds) * kOutRate / static_cast<double>(piece_samples()));
  return std::max<std::size_t>(1, static_cast<std::size_t>(n));
}

std::uint64_t piece_bytes(double seconds) {
  const std::size_t count = piece_count(seconds);
  if (count < 2) return 0;
  return std::min<std::uint64_t>(count, window()) * piece_samples() * sizeof(float);
}

PieceLength::PieceLength(double seconds) : previous_(g_piece_seconds.exchange(seconds)) {}
PieceLength::~PieceLength() { g_piece_seconds.store(previous_); }

PieceReport last_piece_report() { return t_report; }

std::optional<std::expected<Decoded, Error>> decode_in_pieces(const std::filesystem::path& path,
                                                             const CancelFlag& cancel, Listener* listener) {
  t_report = PieceReport{};
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec || (g_piece_seconds.load() == 0.0 && bytes < kLeastBytes)) return std::nullopt;
  auto opened = PieceReader::open(path);
  if (!opened) return std::nullopt;
  PieceReader& reader = **opened;
  const PieceReader::Facts facts = reader.facts();
  if (!facts.cuttable) return std::nullopt;
  const std::size_t count = piece_count(facts.stated_seconds);
  if (count < 2) return std::nullopt;
  // The pieces join into the one pass of a file whose sound starts at its time zero. A
  // file that states a later or earlier start (or one the one pass refuses) is left to
  // the one pass, which places the sound on the file's timeline.
  const std::optional<TimelineStart> start = library_first_frame(path, FirstStream::Default);
  if (!start) return std::nullopt;
  const auto lead = start_frames(path, *start, facts.sample_rate);
  if (!lead || *lead != 0) return std::nullopt;
  const std::optional<std::int64_t> zero = stream_zero(reader);
  if (!zero) return std::nullopt;
  Join join(path, cancel, listener, facts, *zero, count);
  join.give_back(std::move(*opened));
  return join.run();
}

}  // namespace sync_core::decode::detail
