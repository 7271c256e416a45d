// Inside the project component only: the JSON tree behind an `Otio`, for the reader,
// the synced writer and their tests. nlohmann stays out of the public headers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "project/otio.hpp"

namespace project::otio {

// ordered_json keeps object keys in document order and each number in its own kind
// (unsigned, signed, float), so an edited copy differs from the input only where edited.
using Json = nlohmann::ordered_json;

struct Document {
  Json json;
};

struct Synced {
  Json document;
  std::vector<std::string> notes;
};

// Lookups that never insert: `key` of an object, else null (also for a non-object).
[[nodiscard]] const Json* member(const Json* value, const char* key);
// Any JSON number as a 64-bit float; absent for every other value.
[[nodiscard]] std::optional<double> number(const Json* value);
// The string when the value is one, else null.
[[nodiscard]] const std::string* text(const Json* value);

// A clip's chosen media reference: the active key of "media_references" (else
// "DEFAULT_MEDIA"), else its first entry; the older single "media_reference" when
// there is no such object. Null when there is none.
[[nodiscard]] const Json* media_reference(const Json& child);

// An OpenTimelineIO TimeRange: absent when the value is absent, a start time or
// duration is missing, a rate or value is not a number, or a rate is not positive.
[[nodiscard]] std::optional<Range> range(const Json* value);

}  // namespace project::otio
