// JSON text for documents the project writers edit in place. The layout is the one
// OpenTimelineIO tools write: two spaces per level, every member and element on its own
// line, "key": value, {} and [] when empty, no line break after the last character.
// Numbers keep the kind they were read in; floats are written in the shortest form that
// reads back as the same value and always with a fraction or exponent (25.0), so a
// reader keeps them floats. (nlohmann's own printer is not always the shortest:
// it writes 4143.7750000000005 where 4143.775000000001 reads back the same.)
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace project::detail {

// Strings are written as JSON requires and no more: quote, backslash and control
// characters escaped (\b \f \n \r \t, else \u00xx), "/" and non-ASCII text as they are.
// A string that is not valid UTF-8 is written with each invalid sequence as U+FFFD.
// Floats that are not finite (which JSON cannot spell) are written as null.
[[nodiscard]] std::string write_json(const nlohmann::ordered_json& value);

// A deep copy that, like the printer and nlohmann's parser, uses no recursion: a
// document the reader accepted (any depth) can be copied and written without running
// out of stack.
[[nodiscard]] nlohmann::ordered_json copy_json(const nlohmann::ordered_json& value);

// Levels of nesting: 0 for a scalar or an empty container, 1 for a container of
// scalars, and so on. The indented layout grows with the square of the depth, so a
// writer checks it before printing.
[[nodiscard]] std::size_t json_depth(const nlohmann::ordered_json& value);

}  // namespace project::detail
