#include "xml.hpp"

#include "base/number.hpp"
#include "base/text.hpp"

namespace project::xml {

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_text(std::string_view text) {
  const std::string valid = base::lossy_utf8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') continue;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (b == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    kept += valid[i];
  }
  return esc(kept);
}

std::optional<pugi::xml_node> child(pugi::xml_node element, std::string_view name) {
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view tag = c.name();
    if (const std::size_t colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    if (tag == name) return c;
  }
  return std::nullopt;
}

std::optional<double> num(pugi::xml_node element, std::span<const std::string_view> names) {
  pugi::xml_node at = element;
  for (const std::string_view name : names) {
    const auto next = child(at, name);
    if (!next) return std::nullopt;
    at = *next;
  }
  const pugi::xml_node first = at.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::nullopt;
  return base::parse_f64(base::trim(first.value()));
}

std::optional<double> num(pugi::xml_node element, std::initializer_list<std::string_view> names) {
  return num(element, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace project::xml
