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

// Where a piece lies: fixed when the file is cut.
struct PieceSpan {
  std::int64_t first = 0;        // the first input frame fed to the resampler
  double pos = 0.0;              // the resampler's position at the piece's first output
  std::int64_t next_first = -1;  // the next piece's first frame; -1 for the last piece
};

// What one decode of a piece gives.
struct PieceOutput {
  PieceOutcome outcome = PieceOutcome::NoFrame;
  std::vector<float> samples;
  std::vector<std::size_t> clipped;  // blocks of its own frames, and past its end once the stream ended in it
  std::vector<float> head;           // mono of frames [first, first + kSeam)
  std::vector<float> tail;           // mono of frames [next_first, next_first + kSeam)
  std::uint64_t frames_end = 0;      // once the stream ended in it: input frames of the whole file
};

// Where a decode of piece `index` starts, and how far it goes.
struct PieceTask {
  std::size_t index = 0;
  // The piece whose seek and resampler position the decode starts from: itself, or,
  // once a seam in front of it failed, an earlier piece whose own start held.
  std::size_t origin = 0;
  bool to_end = false;  // decoded on to the end of the stream, the pieces after it dropped
};

// Appends the mono of frames [lo, lo + mono.size()) that fall in [from, from + kSeam).
void keep_seam(std::span<const float> mono, std::int64_t lo, std::int64_t from, std::vector<float>& out) {
  const std::int64_t hi = lo + static_cast<std::int64_t>(mono.size());
  const std::int64_t a = std::max(lo, from);
  const std::int64_t b = std::min(hi, from + static_cast<std::int64_t>(kSeam));
  if (a >= b) return;
  out.insert(out.end(), mono.begin() + (a - lo), mono.begin() + (b - lo));
}

// The readers and output buffers that the pieces of one file pass on to each other.
// Opening a container can take longer than a seek, so a later piece reuses a reader;
// the pieces' outputs go round the same few buffers, as megabytes freed on one thread
// and asked for on another would stay with the allocator of each thread that ever held
// one.
class Readers {
 public:
  Readers(const std::filesystem::path& path, bool indexed) : path_(path), indexed_(indexed) {}

  // A reader that has read nothing yet for a decode from the stream's start; else one
  // that a piece gave back, or a new one.
  [[nodiscard]] std::unique_ptr<PieceReader> take(bool fresh) {
    if (!fresh) {
      const std::lock_guard lock(mutex_);
      if (!readers_.empty()) {
        std::unique_ptr<PieceReader> r = std::move(readers_.back());
        readers_.pop_back();
        return r;
      }
    }
    auto opened = PieceReader::open(path_);
    return opened ? std::move(*opened) : nullptr;
  }

  void give_back(std::unique_ptr<PieceReader> reader) {
    if (!reader) return;
    const std::lock_guard lock(mutex_);
    // One QuickTime or MP4 reader serves the pieces that read their packets in turn.
    if (indexed_ && !readers_.empty()) return;
    readers_.push_back(std::move(reader));
  }

  // A QuickTime or MP4 reader holds the sample tables of every track (tens of megabytes
  // for hours of video): the pieces after the first read their packets in turn through
  // one reader and decode them apart from it.
  [[nodiscard]] std::unique_ptr<PieceReader::Run> read_run(std::int64_t frame, std::int64_t until) {
    const std::lock_guard lock(run_mutex_);
    std::unique_ptr<PieceReader> shared = take(false);
    if (!shared) return nullptr;
    auto read = shared->read_run(frame, until);
    give_back(std::move(shared));
    return read ? std::move(*read) : nullptr;
  }

  [[nodiscard]] std::vector<float> take_buffer() {
    const std::lock_guard lock(mutex_);
    if (buffers_.empty()) return {};
    std::vector<float> b = std::move(buffers_.back());
    buffers_.pop_back();
    b.clear();
    return b;
  }

  void give_back(std::vector<float> buffer) {
    const std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(buffer));
  }

 private:
  const std::filesystem::path& path_;
  const bool indexed_;
  std::mutex run_mutex_;  // held while a piece reads its packets through the shared reader
  std::mutex mutex_;
  std::vector<std::unique_ptr<PieceReader>> readers_;  // opened, between pieces
  std::vector<std::vector<float>> buffers_;             // for the pieces' outputs
};

// What every piece of one file decodes from.
struct PieceFile {
  PieceReader::Facts facts;
  std::int64_t zero = 0;       // the stream's input frame that the one pass delivers first
  const Resampler resampler;   // as made: each piece starts from a copy
  const CancelFlag& cancel;
  const std::atomic<bool>& abort;  // the join no longer needs the pieces in flight
  Readers& readers;
};

// One decode of one piece, on the pool: from a seek a little before the first input
// frame it needs (its own, or its origin's) through its output and the input of its seam
// with the next piece, or on to the end of the stream. Touches nothing shared but the
// readers.
class PieceDecode {
 public:
  PieceDecode(const PieceFile& file, std::span<const PieceSpan> spans, const PieceTask& task, std::vector<float> buffer)
      : file_(file), task_(task), own_(spans[task.index]), from_(spans[task.origin]),
        ends_(own_.next_first < 0 || task.to_end), resampler_(file.resampler),
        per_piece_(piece_samples()), before_own_((task.index - task.origin) * per_piece_) {
    out_.samples = std::move(buffer);
  }

  [[nodiscard]] PieceOutput run() && {
    out_.outcome = decode();
    if (reader_) file_.readers.give_back(std::move(reader_));
    return std::move(out_);
  }

 private:
  [[nodiscard]] PieceOutcome decode() {
    if (!open()) return PieceOutcome::Unread;
    out_.samples.clear();
    out_.samples.reserve(before_own_ + per_piece_ + kOutRate);
    PieceReader::Frame frame;
    for (;;) {
      if (file_.cancel.load(std::memory_order_relaxed)) return PieceOutcome::Cancelled;
      if (file_.abort.load(std::memory_order_relaxed)) return PieceOutcome::Stopped;
      auto more = run_ ? run_->next(frame) : reader_->next(frame);
      if (!more) return PieceOutcome::Unread;
      if (!*more) {
        // A run whose packets gave too few frames to reach the seam (damaged ones give
        // none) ran out before the stream did. Damage at the stream's end moves nothing.
        if (run_ && !run_->to_end()) return PieceOutcome::RanShort;
        break;
      }
      if (at_ && frame.after_damage) return PieceOutcome::Damaged;
      if (!at_) {
        if (const auto placed = place(frame); placed) return *placed;
      }
      take(frame);
      if (!ends_ && out_.samples.size() >= before_own_ + per_piece_ &&
          *at_ >= own_.next_first + static_cast<std::int64_t>(kSeam)) {
        return held();
      }
    }
    if (!at_) return PieceOutcome::NoFrame;
    return ended();
  }

  // The reader, or the run of packets, the decode reads from, at its start.
  [[nodiscard]] bool open() {
    const std::uint32_t rate = file_.facts.sample_rate;
    const auto pre_roll = file_.facts.lossless ? 0 : static_cast<std::int64_t>(std::ceil(kPreRollSeconds * rate));
    const std::int64_t seek_to = file_.zero + from_.first - pre_roll;
    const bool first = task_.origin == 0;
    if (file_.facts.indexed && !first) {
      const std::int64_t until = ends_ ? std::numeric_limits<std::int64_t>::max()
                                       : file_.zero + own_.next_first + static_cast<std::int64_t>(kSeam) +
                                             static_cast<std::int64_t>(std::ceil(kRunMarginSeconds * rate));
      run_ = file_.readers.read_run(seek_to, until);
      if (!run_) return false;
    } else {
      // The first piece decodes from the stream's start, as the one pass does.
      reader_ = file_.readers.take(first);
      if (!reader_) return false;
    }
    if (first) return true;
    resampler_.resume(from_.pos);
    return run_ || reader_->seek(seek_to);
  }

  // Places the decode's first frame; the outcome when it cannot be placed.
  [[nodiscard]] std::optional<PieceOutcome> place(const PieceReader::Frame& frame) {
    // The first piece counts from its first frame, as the one pass does; the others
    // place their first frame by its timestamp.
    if (task_.origin == 0) {
      at_ = 0;
      return std::nullopt;
    }
    if (!frame.at) return PieceOutcome::NoFrame;
    at_ = *frame.at - file_.zero;
    if (*at_ > from_.first) return PieceOutcome::SeekPast;
    return std::nullopt;
  }

  // One decoded frame: its clipping, its seams' input and its output.
  void take(const PieceReader::Frame& frame) {
    const std::size_t c = frame.channels;
    const auto count = static_cast<std::int64_t>(frame.interleaved.size() / c);
    const std::int64_t lo = *at_;
    *at_ += count;
    if (*at_ <= from_.first) return;
    const std::int64_t from = std::max(lo, from_.first);
    const auto n = static_cast<std::size_t>(*at_ - from);
    const std::span<const float> in =
        std::span<const float>(frame.interleaved).subspan(static_cast<std::size_t>(from - lo) * c, n * c);
    find_own_clipping(in, c, from);
    mono_.resize(n);
    mix_mono(in.data(), n, c, mono_.data());
    if (task_.index > 0) keep_seam(mono_, from, own_.first, out_.head);
    if (!ends_) keep_seam(mono_, from, own_.next_first, out_.tail);
    resampler_.push(mono_, out_.samples);
  }

  // Clipping is the piece's own only from its own first frame on; past its end it is
  // kept apart, in case the stream ends before the next piece has its seam.
  void find_own_clipping(std::span<const float> in, std::size_t c, std::int64_t from) {
    const std::uint32_t rate = file_.facts.sample_rate;
    const std::int64_t own_end = ends_ ? std::numeric_limits<std::int64_t>::max() : own_.next_first;
    const std::int64_t owned_from = std::max(from, own_.first);
    const std::int64_t owned_to = std::min(*at_, own_end);
    if (owned_from < owned_to) {
      const auto offset = static_cast<std::size_t>(owned_from - from);
      find_clipped(in.subspan(offset * c, static_cast<std::size_t>(owned_to - owned_from) * c), c,
                   static_cast<std::uint64_t>(owned_from), rate, out_.clipped);
    }
    if (*at_ > own_end) {
      const std::int64_t past = std::max(from, own_end);
      find_clipped(in.subspan(static_cast<std::size_t>(past - from) * c), c, static_cast<std::uint64_t>(past), rate,
                   clipped_past_);
    }
  }

  // Decoded through the seam: the piece's own output, without what a decode from an
  // earlier start made again on its way.
  [[nodiscard]] PieceOutcome held() {
    out_.samples.erase(out_.samples.begin(), out_.samples.begin() + static_cast<std::ptrdiff_t>(before_own_));
    out_.samples.resize(per_piece_);
    return PieceOutcome::Held;
  }

  // The stream ended here, where the file says or earlier (a header that overstates its
  // length, a file cut short): this piece is the file's last, and the pieces after it,
  // which find nothing, are not needed.
  [[nodiscard]] PieceOutcome ended() {
    resampler_.finish(out_.samples);
    out_.frames_end = static_cast<std::uint64_t>(*at_);
    const std::size_t total = base::saturate_cast<std::size_t>(
        base::round_half_away(kOutRate * static_cast<double>(out_.frames_end) / file_.facts.sample_rate));
    // A piece that starts past the end has nothing of its own to give; nor has one
    // whose seam cannot be checked.
    const bool own = task_.origin == task_.index;
    if (total <= task_.index * per_piece_ || (own && task_.index > 0 && out_.head.size() != kSeam)) {
      return PieceOutcome::RanShort;
    }
    const std::size_t made = std::min(out_.samples.size(), total - task_.origin * per_piece_);
    out_.samples.resize(made);
    out_.samples.erase(out_.samples.begin(),
                       out_.samples.begin() + static_cast<std::ptrdiff_t>(std::min(before_own_, made)));
    std::span<const std::size_t> past(clipped_past_);
    if (!past.empty() && !out_.clipped.empty() && past.front() == out_.clipped.back()) past = past.subspan(1);
    out_.clipped.insert(out_.clipped.end(), past.begin(), past.end());
    return PieceOutcome::Ended;
  }

  const PieceFile& file_;
  const PieceTask task_;
  const PieceSpan own_;
  const PieceSpan from_;  // the origin's span
  const bool ends_;       // decoded to the end of the stream
  Resampler resampler_;   // a copy of the untouched one: its taps cost more to work out than to copy
  const std::size_t per_piece_;
  // Outputs of the pieces before this one that a decode from an earlier start makes
  // again on its way and drops.
  const std::size_t before_own_;
  std::unique_ptr<PieceReader> reader_;
  std::unique_ptr<PieceReader::Run> run_;
  std::optional<std::int64_t> at_;  // the next frame's first input frame
  std::vector<float> mono_;
  std::vector<std::size_t> clipped_past_;  // blocks of the frames decoded from next_first on
  PieceOutput out_;
};

// How the input both pieces decoded at a seam compares.
struct SeamCheck {
  bool holds = false;
  float worst = 0.0f;  // largest |difference|
  double ratio = 0.0;  // energy of the difference over the seam's
};

// The seam between a piece's `tail` and the next piece's `head` holds when both sides
// decoded the same input there: bit for bit for a lossless codec, within kLossyEnergy
// (or nowhere above kLossyQuiet) for a lossy one. Where the next piece's place comes
// from an estimate (a stream without stamps), only sound at the seam can show that the
// estimate was right: digital silence matches at any place.
SeamCheck check_seam(std::span<const float> tail, std::span<const float> head, const PieceReader::Facts& facts) {
  SeamCheck check;
  if (tail.size() != kSeam || head.size() != kSeam) return check;
  double error = 0.0;
  double energy = 0.0;
  for (std::size_t i = 0; i < kSeam; ++i) {
    const float e = std::fabs(tail[i] - head[i]);
    if (!(e <= check.worst)) check.worst = e;  // a NaN on one side only counts as the worst
    error += static_cast<double>(e) * e;
    energy += static_cast<double>(head[i]) * head[i];
  }
  check.ratio = energy > 0.0 ? error / energy : (error > 0.0 ? 1.0 : 0.0);
  if (!facts.stamped) {
    float loudest = 0.0f;
    for (const float v : head) loudest = std::max(loudest, std::fabs(v));
    if (!(loudest >= kAudible)) return check;
  }
  check.holds = facts.lossless ? std::memcmp(tail.data(), head.data(), kSeam * sizeof(float)) == 0
                               : check.worst <= kLossyQuiet || check.ratio <= kLossyEnergy;
  return check;
}

// A piece as the join schedules it.
struct Piece {
  PieceSpan span;
  PieceTask task;
  bool done = false;  // its decode has come back
  PieceOutput output;
};

// Schedules the pieces of one file on the pool, as the window of pieces in flight
// allows, and hands them on in order, each seam checked. A seam or a piece that fails
// costs the pieces around it: the piece is decoded again from the start of the one
// before, through the seam, and the pieces after it stand.
class Join {
 public:
  Join(const std::filesystem::path& path, const CancelFlag& cancel, Listener* listener,
       const PieceReader::Facts& facts, std::int64_t zero, std::size_t count)
      : listener_(listener), readers_(path, facts.indexed),
        file_{facts, zero, Resampler(facts.sample_rate, kOutRate), cancel, abort_, readers_}, pieces_(count),
        limit_(count) {}

  void give_back(std::unique_ptr<PieceReader> reader) { readers_.give_back(std::move(reader)); }

  std::optional<std::expected<Decoded, Error>> run() {
    struct Turn {
      std::uint64_t ticket = turns().enter();
      ~Turn() { turns().leave(ticket); }
    } turn;
    ticket_ = turn.ticket;
    const PieceReader::Facts& facts = file_.facts;
    if (listener_) {
      listener_->begin();
      listener_->reserve(reserved_samples(facts.stated_seconds, facts.file_bytes));
    } else {
      samples_.reserve(reserved_samples(facts.stated_seconds, facts.file_bytes));
    }
    cut();
    sync_core::detail::pool_impl::isolated([&] {
      {
        std::unique_lock lock(mutex_);
        start_more(lock);
      }
      group_.wait();
    });
    report_.pieces = pieces_.size();
    t_report = report_;
    if (cancelled_ || file_.cancel.load()) return std::unexpected(Error::cancelled());
    if (failed_ || !complete_) return std::nullopt;
    t_report.joined = true;
    Decoded out;
    out.samples = std::move(samples_);
    out.clipped = std::move(clipped_);
    out.duration = static_cast<double>(pieces_[delivered_ - 1].output.frames_end) / facts.sample_rate;
    out.sample_rate = facts.sample_rate;
    return out;
  }

 private:
  // Each piece's position where the resampler's own repeated addition puts it.
  void cut() {
    const std::size_t per_piece = piece_samples();
    const Resampler& resampler = file_.resampler;
    const auto half = static_cast<std::int64_t>(resampler.half());
    for (std::size_t j = 0; j < pieces_.size(); ++j) pieces_[j].task = {.index = j, .origin = j, .to_end = false};
    for (std::size_t j = 1; j < pieces_.size(); ++j) {
      const double pos = resampler.position_after(static_cast<std::uint64_t>(j) * per_piece);
      pieces_[j].span.pos = pos;
      pieces_[j].span.first = base::saturate_cast<std::int64_t>(std::floor(pos)) - half + 1;
      pieces_[j - 1].span.next_first = pieces_[j].span.first;
    }
    spans_.reserve(pieces_.size());
    for (const Piece& p : pieces_) spans_.push_back(p.span);
  }

  // Each task takes the first piece not yet taken when it starts, not when it was
  // made: the pool may start its tasks in any order, and the pieces are handed on in
  // theirs.
  void start_more(std::unique_lock<std::mutex>&) {
    // A file waiting for its turn widens its window when a piece of its own finishes.
    const std::size_t allowed = turns().allowance(ticket_, started_ - delivered_, window());
    while (!failed_ && !complete_ && started_ < limit_ && started_ < delivered_ + allowed) {
      ++started_;
      group_.run([this] { decode(taken_.fetch_add(1)); });
    }
    turns().update(ticket_, started_ - delivered_);
  }

  // Runs on the pool.
  void decode(std::size_t j) {
    Piece& p = pieces_[j];
    std::vector<float> buffer =
        p.output.samples.capacity() > 0 ? std::move(p.output.samples) : readers_.take_buffer();
    PieceOutput output = PieceDecode(file_, spans_, p.task, std::move(buffer)).run();
    std::unique_lock lock(mutex_);
    p.output = std::move(output);
    p.done = true;
    if (p.output.outcome == PieceOutcome::Cancelled) {
      cancelled_ = true;
      fail();
    }
    finished(lock);
  }

  // With the lock held: hands on every piece in turn that is done, then starts more.
  void finished(std::unique_lock<std::mutex>& lock) {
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
      if (pieces_[d].output.outcome == PieceOutcome::Ended) {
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

  // With the lock held: piece d, whose seam or own decode failed (`why`), decoded again
  // from the start of the piece before it, which held, straight through the seam. Past
  // a second failure in a row the pass goes on to the end of the stream, so that a file
  // whose seeks cannot be trusted costs one pass over what is left, not one per piece.
  void redo(std::size_t d) {
    Piece& p = pieces_[d];
    if (d == 0 || p.task.origin != d) return fail();
    report_.redone.push_back({.piece = d, .outcome = p.output.outcome});
    p.task.origin = pieces_[d - 1].task.origin;
    p.task.to_end = d - p.task.origin >= 2;
    if (p.task.to_end) limit_ = d + 1;
    p.done = false;
    p.output.outcome = PieceOutcome::NoFrame;
    p.output.clipped = {};
    p.output.head = {};
    p.output.tail = {};
    group_.run([this, d] { decode(d); });
  }

  enum class Handed { Done, Again, Failed };

  // Hands piece d on, after the pieces before it; one thread at a time. Again: the
  // piece or its seam failed, and it is to be decoded again from an earlier start.
  Handed deliver(std::size_t d) {
    if (abort_.load(std::memory_order_relaxed) || file_.cancel.load(std::memory_order_relaxed)) return Handed::Failed;
    Piece& p = pieces_[d];
    switch (p.output.outcome) {
      case PieceOutcome::Held:
      case PieceOutcome::Ended: break;
      case PieceOutcome::SeekPast:
      case PieceOutcome::RanShort:
      case PieceOutcome::NoFrame:
      case PieceOutcome::Unread: return Handed::Again;
      case PieceOutcome::Damaged:
      case PieceOutcome::Cancelled:
      case PieceOutcome::Stopped: return Handed::Failed;
    }
    if (d > 0) {
      // A piece decoded from its own start joins where its seam holds. One decoded again
      // from the start of the piece before it went through the seam in a decode that
      // began as that piece's did: its input there is that piece's, or the two decodes
      // were placed apart (seeks the stream's stamps misled) and nothing joins.
      if (p.task.origin == d ? !seam_holds(d) : !decoded_alike(d)) {
        return p.task.origin == d ? Handed::Again : Handed::Failed;
      }
      pieces_[d - 1].output.tail = {};
    }
    p.output.head = {};
    hand_on(p);
    return Handed::Done;
  }

  // Whether the input at piece d's seam came out the same, bit for bit, in the decode of
  // the piece before it and in d's, decoded again from the same start. (Where either
  // did not decode through it, there is nothing to hold them to.)
  bool decoded_alike(std::size_t d) const {
    const std::vector<float>& tail = pieces_[d - 1].output.tail;
    const std::vector<float>& head = pieces_[d].output.head;
    if (tail.size() != kSeam || head.size() != kSeam) return true;
    return std::memcmp(tail.data(), head.data(), kSeam * sizeof(float)) == 0;
  }

  bool seam_holds(std::size_t d) {
    const SeamCheck check = check_seam(pieces_[d - 1].output.tail, pieces_[d].output.head, file_.facts);
    if (pieces_[d - 1].output.tail.size() == kSeam && pieces_[d].output.head.size() == kSeam) {
      ++report_.seams_checked;
      report_.seam_error = std::max(report_.seam_error, check.worst);
      report_.seam_energy = std::max(report_.seam_energy, check.ratio);
    }
    return check.holds;
  }

  // The piece's output after the pieces before it, to the listener or the joined output.
  void hand_on(Piece& p) {
    const bool ended = p.output.outcome == PieceOutcome::Ended;
    // The block of the frame before the seam and the one after it may be the same.
    std::span<const std::size_t> clipped(p.output.clipped);
    if (!clipped.empty() && last_block_ && clipped.front() == *last_block_) clipped = clipped.subspan(1);
    if (!clipped.empty()) last_block_ = clipped.back();
    delivered_samples_ += p.output.samples.size();
    if (listener_) {
      const std::size_t settled =
          ended ? std::numeric_limits<std::size_t>::max()
                : settled_blocks(static_cast<std::uint64_t>(p.span.next_first), file_.facts.sample_rate);
      listener_->take(p.output.samples, clipped, settled, delivered_samples_);
      if (ended) listener_->end(delivered_samples_);
    } else {
      samples_.insert(samples_.end(), p.output.samples.begin(), p.output.samples.end());
      clipped_.insert(clipped_.end(), clipped.begin(), clipped.end());
      if (ended && samples_.capacity() - samples_.size() > samples_.size() / 16 + 4096) samples_.shrink_to_fit();
    }
    readers_.give_back(std::move(p.output.samples));
    p.output.clipped = {};
  }

  Listener* listener_;
  std::atomic<bool> abort_{false};
  Readers readers_;
  const PieceFile file_;
  std::vector<Piece> pieces_;
  std::vector<PieceSpan> spans_;  // the pieces' spans, read by every decode
  std::uint64_t ticket_ = 0;      // its place among the files decoded in pieces

  std::mutex mutex_;
  std::size_t started_ = 0;            // tasks made
  std::atomic<std::size_t> taken_{0};  // pieces taken up by a task
  std::size_t delivered_ = 0;
  std::size_t limit_;  // pieces that may still be started and handed on
  bool delivering_ = false;
  bool complete_ = false;  // the piece in which the stream ended was handed on
  bool failed_ = false;
  bool cancelled_ = false;
  sync_core::detail::TaskGroup group_;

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
// Absent, and the file left to the one pass, where the frames do not come with the stamps
// the pieces are placed by: a QuickTime or MP4 track whose stamps, over its first
// frames, contradict the samples they hold (see timing_fits), which the one pass refuses.
std::optional<std::int64_t> stream_zero(PieceReader& reader) {
  PieceReader::Frame a;
  PieceReader::Frame b;
  auto first = reader.next(a);
  if (!first || !*first) return std::nullopt;
  auto second = reader.next(b);
  if (!second || !*second || !b.at) return std::nullopt;
  const std::int64_t zero = *b.at - static_cast<std::int64_t>(a.interleaved.size() / a.channels);
  if (!reader.facts().indexed) return zero;
  constexpr int kTimed = 48;  // a second of AAC at 48 kHz
  const std::int64_t from = *b.at;
  std::int64_t counted = 0;
  std::int64_t stated = 0;
  PieceReader::Frame f = std::move(b);
  PieceReader::Frame next;
  for (int k = 0; k < kTimed; ++k) {
    auto more = reader.next(next);
    if (!more || !*more || !next.at || next.after_damage) break;
    counted += static_cast<std::int64_t>(f.interleaved.size() / f.channels);
    stated = *next.at - from;
    std::swap(f, next);
  }
  const double rate = reader.facts().sample_rate;
  if (stated > 0 && !timing_fits(static_cast<double>(stated) / rate, static_cast<double>(counted) / rate)) {
    return std::nullopt;
  }
  return zero;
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
