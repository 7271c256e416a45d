// Helpers the FCPXML and XMEML code of this component shares over pugixml's read-only
// tree: escaping text for hand-written XML, finding a child by local name, and reading
// a number from a nested element. Internal to the component: pugixml stays private.
#pragma once

#include <pugixml.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace project::xml {

// Replaces the five XML special characters (" & ' < >) by their entities; every other
// character, control and non-ASCII characters included, is copied unchanged.
[[nodiscard]] std::string esc(std::string_view text);

// `esc` for text that must make well-formed XML whatever it holds: invalid UTF-8
// becomes U+FFFD, and the characters XML 1.0 cannot carry at all (control characters
// other than tab, line feed and carriage return; U+FFFE and U+FFFF) are dropped.
[[nodiscard]] std::string escape_text(std::string_view text);

// The first child element whose tag name without namespace prefix is `name`; text,
// comments and other non-element children are skipped.
[[nodiscard]] std::optional<pugi::xml_node> child(pugi::xml_node element, std::string_view name);

// Steps through `names` with `child`, then parses the text node that is the reached
// element's first child: white space trimmed, then a strict decimal number. Absent
// when a step finds nothing, there is no such text, or it is no number.
[[nodiscard]] std::optional<double> num(pugi::xml_node element, std::span<const std::string_view> names);
[[nodiscard]] std::optional<double> num(pugi::xml_node element, std::initializer_list<std::string_view> names);

}  // namespace project::xml
