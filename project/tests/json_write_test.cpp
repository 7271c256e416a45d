#include "json_write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

using nlohmann::ordered_json;

TEST(JsonWrite, RandomDoublesReadBackBitForBit) {
  // Random bit patterns cover every exponent, subnormals and both signs; the printed
  // text must read back as the same double and be no longer than nlohmann's own.
  std::mt19937_64 rng(20261216);
  int checked = 0;
  for (int i = 0; i < 40000; ++i) {
    const double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value)) continue;
    const std::string text = project::detail::write_json(ordered_json(value));
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    const ordered_json back = ordered_json::parse(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(value)) << text;
    // The ".0" that keeps whole values floats is the only thing allowed beyond
    // nlohmann's length.
    const std::string_view core = std::string_view(text).substr(0, text.ends_with(".0") ? text.size() - 2 : text.size());
    ASSERT_LE(core.size(), ordered_json(value).dump().size()) << text;
    ++checked;
  }
  EXPECT_GT(checked, 38000);
}

TEST(JsonWrite, FloatsAreShortestAndKeepTheirKind) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"4143.775000000001", "4143.775000000001"},  // nlohmann prints 4143.7750000000005
      {"25.0", "25.0"},
      {"25.00", "25.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"23.976023976023978", "23.976023976023978"},
      {"1e300", "1e+300"},
      {"5e-324", "5e-324"},
      {"7", "7"},
      {"-7", "-7"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(project::detail::write_json(ordered_json::parse(c.input)), c.output);
  }
  EXPECT_EQ(project::detail::write_json(ordered_json(250.0)), "250.0");
  EXPECT_EQ(project::detail::write_json(ordered_json(std::nan(""))), "null");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string input;
    const char* output;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Kamera \xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5", "\"Kamera \xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5\""},
      {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(project::detail::write_json(ordered_json(c.input)), c.output);
    ordered_json keyed = ordered_json::object();
    keyed[c.input] = 1;
    EXPECT_EQ(project::detail::write_json(keyed), std::string("{\n  ") + c.output + ": 1\n}");
  }
  // Whatever is escaped reads back as the text that went in.
  const std::string all = [] {
    std::string s;
    for (int b = 1; b < 0x80; ++b) s += static_cast<char>(b);
    return s + "\xc3\xa9";
  }();
  EXPECT_EQ(ordered_json::parse(project::detail::write_json(ordered_json(all))).get<std::string>(), all);
}

TEST(JsonWrite, LayoutKeepsKeyOrderAndEmptyContainers) {
  const char* input = R"({"z": 1, "a": {"OTIO_SCHEMA": "Gap.1", "metadata": {}, "effects": [],
    "list": [true, false, null, [], {}, [1, [2]]]}, "m": "x"})";
  const char* expected =
      "{\n"
      "  \"z\": 1,\n"
      "  \"a\": {\n"
      "    \"OTIO_SCHEMA\": \"Gap.1\",\n"
      "    \"metadata\": {},\n"
      "    \"effects\": [],\n"
      "    \"list\": [\n"
      "      true,\n"
      "      false,\n"
      "      null,\n"
      "      [],\n"
      "      {},\n"
      "      [\n"
      "        1,\n"
      "        [\n"
      "          2\n"
      "        ]\n"
      "      ]\n"
      "    ]\n"
      "  },\n"
      "  \"m\": \"x\"\n"
      "}";
  const ordered_json doc = ordered_json::parse(input);
  EXPECT_EQ(project::detail::write_json(doc), expected);
  // Without floats the layout is exactly nlohmann's indented form.
  EXPECT_EQ(project::detail::write_json(doc), doc.dump(2));
  EXPECT_EQ(project::detail::write_json(ordered_json::object()), "{}");
  EXPECT_EQ(project::detail::write_json(ordered_json::array()), "[]");
}

TEST(JsonWrite, CopyKeepsOrderAndKindsWithoutRecursion) {
  const ordered_json doc = ordered_json::parse(R"({"z": [1, -2, 3.5, "s", null, true, {}, []], "a": {"y": 1, "b": 2}})");
  const ordered_json copy = project::detail::copy_json(doc);
  EXPECT_EQ(project::detail::write_json(copy), project::detail::write_json(doc));
  EXPECT_TRUE(copy["z"][0].is_number_unsigned());
  EXPECT_TRUE(copy["z"][1].is_number_integer());
  EXPECT_EQ(project::detail::json_depth(doc), 2u);
  EXPECT_EQ(project::detail::json_depth(ordered_json(1)), 0u);
  EXPECT_EQ(project::detail::json_depth(ordered_json::parse("[[]]")), 1u);

  // Far deeper than any call stack would take one frame per level.
  const std::size_t depth = 200000;
  const ordered_json deep = ordered_json::parse(std::string(depth, '[') + "7" + std::string(depth, ']'));
  const ordered_json deep_copy = project::detail::copy_json(deep);
  EXPECT_EQ(project::detail::json_depth(deep_copy), depth);

  // Deep enough to matter, still small enough for nlohmann's recursive printer.
  const ordered_json nested =
      ordered_json::parse(std::string(800, '[') + R"({"k": [1, {}]})" + std::string(800, ']'));
  EXPECT_EQ(project::detail::write_json(nested), nested.dump(2));
}

}  // namespace
