/*
 * Serializes nlohmann ordered_json values to indented text, deep-copies them and measures their
 * nesting depth. All three walk the tree with an explicit stack instead of recursion, so nesting
 * depth is limited by heap memory rather than the call stack. write_string escapes text after
 * replacing invalid UTF-8, and write_leaf writes scalars and empty containers. write_json keeps
 * one frame per open container and resumes each at its saved iterator, while copy_json and
 * json_depth pop pointers from a work list.
 */
#include "json_write.hpp"

#include "base/number.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace project::detail {
namespace {

void write_string(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view text = raw;
  // Invalid UTF-8 is replaced by a lossy copy; repaired must outlive text, which may point into
  // it.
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
  // 24 characters fit any 64-bit integer: the unsigned maximum has 20 digits, and the signed
  // minimum has 19 digits plus a sign.
  std::array<char, 24> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), number);
  out.append(buf.data(), result.ptr);
}

// Two spaces per level, so level 3 writes 6 spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

using Json = nlohmann::ordered_json;

// Scalars and empty containers; false for a container that has elements.
bool write_leaf(std::string& out, const Json& value) {
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::object:
      if (!value.empty()) return false;
      out += "{}";
      return true;
    case Type::array:
      if (!value.empty()) return false;
      out += "[]";
      return true;
    case Type::string: write_string(out, value.get_ref<const std::string&>()); return true;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Type::number_integer: append_integer(out, value.get<std::int64_t>()); return true;
    case Type::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return true;
    case Type::number_float: out += base::shortest_json(value.get<double>()); return true;
    case Type::null:
    case Type::binary:     // never made by the parser; nothing sensible to write
    case Type::discarded:
      break;
  }
  // Null, binary and discarded values are all written as null.
  out += "null";
  return true;
}

}  // namespace

// Each element goes on its own line indented by its depth, and each container closes on its own
// line at its own indentation, so {"a":[1]} becomes {, then   "a": [, then     1, then   ], then
// }.
std::string write_json(const Json& value) {
  // One frame per open container; the element level is the stack size.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> open;
  auto begin = [&](const Json& v) {
    if (write_leaf(out, v)) return;
    out += v.is_object() ? "{\n" : "[\n";
    open.push_back({&v, v.cbegin()});
  };
  begin(value);
  while (!open.empty()) {
    Frame& frame = open.back();
    const int level = static_cast<int>(open.size());
    // An exhausted container closes at level - 1, the indentation of the line that opened it.
    if (frame.next == frame.container->cend()) {
      out += '\n';
      indent(out, level - 1);
      out += frame.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    // Every element except the first is preceded by a comma.
    if (frame.next != frame.container->cbegin()) out += ",\n";
    indent(out, level);
    if (frame.container->is_object()) {
      write_string(out, frame.next.key());
      out += ": ";
    }
    const Json& element = *frame.next;
    ++frame.next;  // before begin(): a push may move the frame
    begin(element);
  }
  return out;
}

Json copy_json(const Json& value) {
  Json root;
  std::vector<std::pair<const Json*, Json*>> todo{{&value, &root}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_object()) {
      *to = Json::object();
      auto& members = to->get_ref<Json::object_t&>();
      members.reserve(from->size());
      // The source keys are unique already, so they are appended without a lookup.
      for (auto it = from->cbegin(); it != from->cend(); ++it) members.Container::emplace_back(it.key(), nullptr);
      auto target = members.begin();
      for (auto it = from->cbegin(); it != from->cend(); ++it, ++target) todo.emplace_back(&*it, &target->second);
    } else if (from->is_array()) {
      *to = Json::array();
      auto& elements = to->get_ref<Json::array_t&>();
      // Resizing first fixes every element's address before any pointer to it is queued.
      elements.resize(from->size());
      auto target = elements.begin();
      for (auto it = from->cbegin(); it != from->cend(); ++it, ++target) todo.emplace_back(&*it, &*target);
    } else {
      *to = *from;  // a scalar: no recursion
    }
  }
  return root;
}

// Counts the containers on the deepest path through non-empty containers: a scalar, {} or [[]]'s
// inner list adds nothing, so [1] gives 1, [[1]] gives 2 and [[]] gives 1.
std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured() || v->empty()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& element : *v) {
      // Scalars are not queued, since they can never raise the depth.
      if (element.is_structured()) todo.emplace_back(&element, depth + 1);
    }
  }
  return deepest;
}

}  // namespace project::detail
