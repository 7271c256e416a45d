#include "xml.hpp"

#include <algorithm>

#include "base/number.hpp"
#include "base/text.hpp"

namespace project::xml {

std::string esc(std::string_view text) {
  // Invalid UTF-8 would make the whole document unreadable, so it becomes U+FFFD.
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A reader turns these into blanks inside an attribute value; as references they
      // come back as they were.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // XML 1.0 has no place for the other C0 controls, nor for U+FFFE and U+FFFF
        // (EF BF BE, EF BF BF), not even as references: they are dropped.
        if (static_cast<unsigned char>(c) < 0x20) break;
        if (static_cast<unsigned char>(c) == 0xEF && i + 2 < valid.size() &&
            static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(valid[i + 2]) == 0xBE || static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
          i += 2;
          break;
        }
        out += c;
    }
  }
  return out;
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

std::string_view local_name(pugi::xml_node node) {
  std::string_view tag = node.name();
  if (const std::size_t colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
  return tag;
}

pugi::xml_node next_element(pugi::xml_node n, pugi::xml_node root) {
  const auto element = [](pugi::xml_node c) {
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
  };
  if (const pugi::xml_node c = element(n.first_child())) return c;
  while (n && n != root) {
    if (const pugi::xml_node s = element(n.next_sibling())) return s;
    n = n.parent();
  }
  return {};
}

namespace {

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string node_text(pugi::xml_node node) {
  StringWriter w;
  node.print(w, "", pugi::format_raw | pugi::format_no_declaration);
  return std::move(w.out);
}

std::string children_text(pugi::xml_node element) {
  StringWriter w;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    c.print(w, "", pugi::format_raw | pugi::format_no_declaration);
  }
  return std::move(w.out);
}

std::string attributes_text(pugi::xml_node element, std::initializer_list<std::string_view> skip) {
  std::string out;
  for (const pugi::xml_attribute a : element.attributes()) {
    if (std::find(skip.begin(), skip.end(), std::string_view(a.name())) != skip.end()) continue;
    out += ' ';
    out += a.name();
    out += "=\"";
    out += esc(a.value());
    out += '"';
  }
  return out;
}

}  // namespace project::xml
