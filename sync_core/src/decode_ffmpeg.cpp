// Route 3: the external `ffmpeg` tool, started without a shell and read as raw
// little-endian 32-bit float mono at 48000 Hz from its standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "decode_internal.hpp"
#include "sink.hpp"

extern char** environ;

namespace sync_core::decode::detail {

namespace {

constexpr std::size_t kReadSize = 65'536;
constexpr std::uint32_t kToolRate = 48'000;

// Pipes are close-on-exec, so a tool started by another decode at the same time never
// inherits them (an inherited write end would keep our reads from ever ending).
std::expected<std::pair<base::UniqueFd, base::UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

struct Spawn {
  posix_spawn_file_actions_t actions{};
  Spawn() { posix_spawn_file_actions_init(&actions); }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  ~Spawn() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `program` from the search path as it is at the time of the call. `out` and
// `err` of -1 mean /dev/null. The error is an errno value.
std::expected<pid_t, int> start(const std::string& program, const std::vector<std::string>& args, int out, int err) {
  Spawn spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int r = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  if (r != 0) return std::unexpected(r);
  return pid;
}

std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait_for(pid);
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

Error io_error(int errnum) { return Error::io(std::error_code(errnum, std::system_category())); }

float little_endian_float(const std::uint8_t* bytes) {
  std::uint32_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<float>(bits);
}

}  // namespace

std::expected<int, int> spawn_quiet(const std::string& program, const std::vector<std::string>& args) {
  return start(program, args, -1, -1);
}

std::expected<int, std::string> run_quiet(const std::string& program, const std::vector<std::string>& args) {
  auto pid = start(program, args, -1, -1);
  if (!pid) return std::unexpected(base::os_error_text(pid.error()));
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(base::os_error_text(status.error()));
  if (!WIFEXITED(*status)) return std::unexpected(std::string("terminated by a signal"));
  return WEXITSTATUS(*status);
}

bool ffmpeg_available() {
  const auto status = run_quiet("ffmpeg", {"-version"});
  return status && *status == 0;
}

std::expected<Decoded, Error> decode_ffmpeg(const std::filesystem::path& path, const CancelFlag& cancel,
                                            Listener* listener) {
  const std::string shown = base::path_text(path);
  const auto start_failure = [](int errnum) {
    return std::unexpected(Error::decode(fmt::format("ffmpeg: {}", base::os_error_text(errnum))));
  };
  // The tool takes its input as a URL: "file:" and an absolute path make sure a name
  // that starts with "-" or looks like a protocol ("concat:", "http://") is only ever
  // read as a local file.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return start_failure(ec.value());
  const std::vector<std::string> args = {"-v",  "error", "-nostdin", "-i",  "file:" + absolute.string(),
                                         "-map", "0:a:0", "-vn",     "-ac", "1",
                                         "-ar",  "48000", "-f",      "f32le", "-"};

  // The tool's output starts with the first sample its decoder keeps, wherever the
  // file's timestamps put it; the same libraries, read here, say where that is. A file
  // they cannot read says nothing, and its output starts at zero.
  std::int64_t first_frame = 0;
  if (const auto first = library_first_frame(path)) {
    auto frames = start_frames(path, *first, kToolRate);
    if (!frames) return std::unexpected(std::move(frames.error()));
    first_frame = *frames;
  }

  auto out = make_pipe();
  if (!out) return start_failure(out.error());
  auto err = make_pipe();
  if (!err) return start_failure(err.error());
  auto pid = start("ffmpeg", args, out->second.get(), err->second.get());
  // Only the tool keeps the write ends, so the reads below end when it does.
  out->second.reset();
  err->second.reset();
  if (!pid) return start_failure(pid.error());

  // The tool blocks once a pipe is full, so its error output is drained while the
  // audio is read. The thread ends when the tool has gone and the pipe is closed.
  std::string error_text;
  std::thread drainer;
  try {
    drainer = std::thread([&error_text, fd = err->first.get()] { error_text = read_all(fd); });
  } catch (const std::system_error& e) {
    kill_and_wait(*pid);
    return std::unexpected(Error::io(e.code()));
  }
  const auto stop = [&] {
    kill_and_wait(*pid);
    drainer.join();
  };

  Sink sink(kToolRate, cancel, listener);
  if (auto r = sink.start_at(first_frame); !r) {
    stop();
    return std::unexpected(r.error());
  }
  std::vector<std::uint8_t> carry(kReadSize + 3);
  std::vector<float> floats;
  std::size_t held = 0;  // bytes of an incomplete float kept from the last read
  for (;;) {
    const ssize_t n = ::read(out->first.get(), carry.data() + held, kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      stop();
      return std::unexpected(io_error(errnum));
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held / 4;
    floats.resize(whole);
    for (std::size_t i = 0; i < whole; ++i) floats[i] = little_endian_float(carry.data() + 4 * i);
    std::memmove(carry.data(), carry.data() + 4 * whole, held - 4 * whole);
    held -= 4 * whole;
    if (auto pushed = sink.push(floats, 1); !pushed) {
      stop();
      return std::unexpected(pushed.error());
    }
  }

  const auto status = wait_for(*pid);
  drainer.join();
  if (!status) return std::unexpected(io_error(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    Decoded decoded = std::move(sink).finish();
    if (auto lead = lead_held(path, first_frame, decoded); !lead) return std::unexpected(lead.error());
    return decoded;
  }
  const std::string text = base::is_valid_utf8(error_text) ? std::string(base::trim(error_text)) : std::string();
  return std::unexpected(Error::decode(fmt::format("{}: {}", shown, text)));
}

}  // namespace sync_core::decode::detail
