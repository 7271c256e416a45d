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

// Text for an attribute value or element content of hand-written XML: the five special
// characters (" & ' < >) become entities and tab, line feed and carriage return
// character references; the other control characters and U+FFFE/U+FFFF, which XML
// cannot hold at all, are dropped, and invalid UTF-8 becomes U+FFFD. Everything else,
// non-ASCII included, is copied, so every document written from it is well-formed.
[[nodiscard]] std::string esc(std::string_view text);

// The first child element whose tag name without namespace prefix is `name`; text,
// comments and other non-element children are skipped.
[[nodiscard]] std::optional<pugi::xml_node> child(pugi::xml_node element, std::string_view name);

// Steps through `names` with `child`, then parses the text node that is the reached
// element's first child: white space trimmed, then a strict decimal number. Absent
// when a step finds nothing, there is no such text, or it is no number.
[[nodiscard]] std::optional<double> num(pugi::xml_node element, std::span<const std::string_view> names);
[[nodiscard]] std::optional<double> num(pugi::xml_node element, std::initializer_list<std::string_view> names);

// The element's name without namespace prefix.
[[nodiscard]] std::string_view local_name(pugi::xml_node node);

// The next element after `n` in document order within `root`; null after the last.
[[nodiscard]] pugi::xml_node next_element(pugi::xml_node n, pugi::xml_node root);

// XML text of what `element` holds, or of the node itself, without indentation: what a
// copy writes back of an item as its document had it.
[[nodiscard]] std::string children_text(pugi::xml_node element);
[[nodiscard]] std::string node_text(pugi::xml_node node);

// ` name="value"` of each attribute but those named in `skip`, values escaped.
[[nodiscard]] std::string attributes_text(pugi::xml_node element, std::initializer_list<std::string_view> skip = {});

}  // namespace project::xml
