#include "json_write.hpp"

#include "base/number.hpp"
#include "base/text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace project::detail {
namespace {

void write_string(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view text = raw;
  if (!base::is_valid_utf8(raw)) {
    repaired = base::lossy_utf8(raw);
    text = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0x0f];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int number) {
  std::array<char, 24> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), number);
  out.append(buf.data(), result.ptr);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_value(std::string& out, const nlohmann::ordered_json& value, int level) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, member, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        write_value(out, element, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case Type::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case Type::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case Type::number_float: out += base::shortest_json(value.get<double>()); return;
    case Type::null:
    case Type::binary:     // never made by the parser; nothing sensible to write
    case Type::discarded:
      out += "null";
      return;
  }
  out += "null";
}

}  // namespace

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

}  // namespace project::detail
