#include "sync_core/lib.hpp"

#include <cmath>

namespace sync_core {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + detail_;
    case Kind::Decode:
      return "decode: " + detail_;
    case Kind::Cancelled:
      break;
  }
  return "cancelled";
}

Unreadable unreadable(const Error& error) {
  if (error.kind() == Error::Kind::Io) return Unreadable::CannotOpen;
  switch (error.cause()) {
    case Error::Cause::Unreadable: break;
    case Error::Cause::NoAudioTrack: return Unreadable::NoSound;
    case Error::Cause::OutOfMemory: return Unreadable::OutOfMemory;
    case Error::Cause::SampleRate: return Unreadable::SampleRate;
    case Error::Cause::Timing: return Unreadable::Timing;
    case Error::Cause::Start: return Unreadable::Start;
  }
  return Unreadable::Damaged;
}

std::vector<Source> sources(const std::vector<project::ClipSpan>& clips) {
  std::vector<Source> out;
  for (std::size_t c = 0; c < clips.size(); ++c) {
    const project::ClipSpan& clip = clips[c];
    const double d = clip.start - clip.source_start;
    Source* found = nullptr;
    for (Source& s : out) {
      if (s.track == clip.track && project::equal_paths(s.path, clip.path)) {
        found = &s;
        break;
      }
    }
    if (!found) {
      out.push_back(Source{clip.path, {c}, clip.track, d});
      continue;
    }
    found->clips.push_back(c);
    if (std::isnan(found->origin)) {
      found->origin = d;
    } else if (!std::isnan(d) && d < found->origin) {
      found->origin = d;
    }
  }
  return out;
}

}  // namespace sync_core
