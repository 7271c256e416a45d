#include "sync_core/probe.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sync_core/decode.hpp"
#include "sync_core/mov.hpp"

namespace sync_core::probe {
namespace {

// Chunk bodies are read only this far: every field used lies in the first 346 bytes.
constexpr std::uint64_t kBodyLimit = 1024;
// A data chunk size of all ones defers to "ds64" (RF64, BW64) or to the end of file.
constexpr std::uint32_t kSizeFromDs64 = 0xFFFFFFFFu;

std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
std::uint32_t le32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* b) { return std::uint64_t{le32(b)} | (std::uint64_t{le32(b + 4)} << 32); }

bool id_is(const std::uint8_t* b, const char* id) { return std::memcmp(b, id, 4) == 0; }

}  // namespace

std::optional<project::MediaInfo> wav(const std::filesystem::path& path) {
  auto file = mov::File::open(path);
  if (!file) return std::nullopt;
  const auto length = file->length();
  if (!length) return std::nullopt;
  std::array<std::uint8_t, 12> riff{};
  if (!file->read_at(0, riff)) return std::nullopt;
  if (!(id_is(riff.data(), "RIFF") || id_is(riff.data(), "RF64") || id_is(riff.data(), "BW64")) ||
      !id_is(riff.data() + 8, "WAVE") || *length < 20)
    return std::nullopt;

  std::optional<std::uint32_t> channels;
  std::optional<std::uint32_t> rate;
  std::uint32_t block_align = 0;
  std::optional<std::uint64_t> ds64_data_size;
  std::optional<std::uint64_t> time_reference;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> data;  // (chunk offset, size field)

  // Every chunk moves the walk on by at least its 8-byte header, so it ends; reads go
  // through the file's read-ahead buffer, so a file of many tiny chunks stays cheap.
  std::uint64_t at = 12;
  std::vector<std::uint8_t> body;
  while (true) {
    std::array<std::uint8_t, 8> header{};
    if (!file->read_at(at, header)) return std::nullopt;
    const std::uint32_t size = le32(header.data() + 4);
    const std::uint8_t* id = header.data();
    if (id_is(id, "data")) {
      data = {at, size};
      break;
    }
    if (id_is(id, "fmt ") || id_is(id, "ds64") || id_is(id, "bext")) {
      body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBodyLimit)));
      if (!file->read_at(at + 8, body)) return std::nullopt;
      const std::uint8_t* b = body.data();
      if (id_is(id, "fmt ")) {
        channels = body.size() >= 4 ? std::optional<std::uint32_t>(le16(b + 2)) : std::nullopt;
        rate = body.size() >= 8 ? std::optional<std::uint32_t>(le32(b + 4)) : std::nullopt;
        block_align = body.size() >= 14 ? le16(b + 12) : 0;
      } else if (id_is(id, "ds64")) {
        ds64_data_size = body.size() >= 16 ? std::optional<std::uint64_t>(le64(b + 8)) : std::nullopt;
      } else {
        // The broadcast extension's time reference (low and high halves), in samples.
        time_reference = body.size() >= 346 ? std::optional<std::uint64_t>(le64(b + 338)) : std::nullopt;
      }
    }
    at += 8 + std::uint64_t{size} + (size % 2);
    if (at > *length || *length - at < 8) break;
  }

  // A rate no decoder accepts is no rate: nothing derived from it would be true.
  if (!rate || !decode::plausible_rate(*rate)) return std::nullopt;
  project::MediaInfo info;
  info.sample_rate = *rate;
  info.channels = channels;
  if (time_reference) info.start_timecode = static_cast<double>(*time_reference) / static_cast<double>(*rate);
  if (data && block_align != 0) {
    std::uint64_t data_size = data->second;
    if (data->second == kSizeFromDs64) {
      // Runs to the end of the file; zero if the file was cut short after sizing it.
      const std::uint64_t rest = *length >= data->first + 8 ? *length - data->first - 8 : 0;
      data_size = ds64_data_size ? *ds64_data_size : rest;
    }
    info.duration = static_cast<double>(data_size) / static_cast<double>(block_align) / static_cast<double>(*rate);
  }
  return info;
}

project::MediaInfo probe(const std::filesystem::path& path) {
  if (auto info = mov::probe(path)) return *info;
  if (auto info = wav(path)) return *info;
  return {};
}

}  // namespace sync_core::probe
