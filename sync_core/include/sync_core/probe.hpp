// The facts a media file states about itself in its headers, without decoding audio:
// QuickTime and MP4 through the movie atom, the WAVE family (RIFF, RF64, BW64) through
// its chunk headers. Only headers are read, never the audio data.
#pragma once

#include <filesystem>
#include <optional>

#include "project/lib.hpp"

namespace sync_core::probe {

// Never fails: an unreadable file or a file of any other kind gives the empty
// MediaInfo (every fact absent, no video).
[[nodiscard]] project::MediaInfo probe(const std::filesystem::path& path);

// The WAVE family step alone: absent when the file cannot be read, is not a WAVE
// file or states no sample rate a decoder accepts. Never states a frame rate or video.
[[nodiscard]] std::optional<project::MediaInfo> wav(const std::filesystem::path& path);

}  // namespace sync_core::probe
