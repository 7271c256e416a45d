#include "base/number.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>

namespace {

TEST(Number, ParsesStrictDecimalLiterals) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"25", 25.0},        {"-2.5", -2.5},    {"+3", 3.0},       {".5", 0.5},
      {"5.", 5.0},         {"1e3", 1000.0},   {"1E-2", 0.01},    {"-0", -0.0},
      {"", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {".", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {"e5", std::nullopt},
      {"1,5", std::nullopt}, {"--1", std::nullopt}, {"1.2.3", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::parse_f64(c.text), c.want);
  }
}

TEST(Number, ParsesWordsAndOutOfRange) {
  EXPECT_EQ(base::parse_f64("INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(base::parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*base::parse_f64("nAn")));
  EXPECT_EQ(base::parse_f64("infinit"), std::nullopt);
  EXPECT_EQ(base::parse_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(base::parse_f64("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(base::parse_f64("1e-400"), 0.0);
  EXPECT_EQ(base::parse_f64("0.000e999999"), 0.0);
}

TEST(Number, ShortestIsPositionalAndRoundTrips) {
  EXPECT_EQ(base::shortest(25.0), "25");
  EXPECT_EQ(base::shortest(29.97), "29.97");
  EXPECT_EQ(base::shortest(120.0), "120");
  EXPECT_EQ(base::shortest(1e-7), "0.0000001");
  EXPECT_EQ(base::shortest(-2.5), "-2.5");
  EXPECT_EQ(base::shortest(4143.775000000001), "4143.775000000001");
  EXPECT_EQ(base::shortest(std::nan("")), "NaN");
  EXPECT_EQ(base::shortest(-std::numeric_limits<double>::infinity()), "-inf");

  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 2000; ++i) {
    const double v = dist(gen);
    EXPECT_EQ(base::parse_f64(base::shortest(v)), v);
    EXPECT_EQ(base::parse_f64(base::shortest_json(v)), v);
  }
}

TEST(Number, JsonFormKeepsFloatsFloats) {
  EXPECT_EQ(base::shortest_json(25.0), "25.0");
  EXPECT_EQ(base::shortest_json(0.0), "0.0");
  EXPECT_EQ(base::shortest_json(0.1), "0.1");
  EXPECT_EQ(base::shortest_json(1e300), "1e+300");
  EXPECT_EQ(base::shortest_json(4143.775000000001), "4143.775000000001");
}

TEST(Number, ReadableFloatIsTheStoredFloatAsAPersonWritesIt) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {119.999992, "120"},   // the float below 120 needs 5 decimals: rounded to 2
      {120.0, "120"},
      {92.5, "92.5"},
      {95.3, "95.3"},        // the float is 95.300003..., whose shortest text is 95.3
      {33.333333, "33.33"},
      {128.005, "128.01"},
      {99.999, "100"},
      {-0.001, "0"},
      {0.0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::readable_float(c.value, 2), c.text) << c.value;
  EXPECT_EQ(base::readable_float(std::nan(""), 2), "NaN");
}

TEST(Number, FixedPrecision) {
  EXPECT_EQ(base::fixed(1.005, 2), "1.00");  // 1.005 is 1.00499999... in binary
  EXPECT_EQ(base::fixed(2.0, 2), "2.00");
  EXPECT_EQ(base::fixed(10.04999, 1), "10.0");
  EXPECT_EQ(base::fixed(-0.25, 1), "-0.2");  // exact tie rounds to even
  EXPECT_EQ(base::fixed(3.14159, 0), "3");
}

TEST(Number, UnaffectedByDecimalCommaLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no decimal-comma locale installed";
  }
  EXPECT_EQ(base::shortest(29.97), "29.97");
  EXPECT_EQ(base::fixed(1.5, 2), "1.50");
  EXPECT_EQ(base::parse_f64("1.5"), 1.5);
  EXPECT_EQ(base::parse_f64("1,5"), std::nullopt);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Number, RoundingAndSaturation) {
  EXPECT_EQ(base::round_half_away(2.5), 3.0);
  EXPECT_EQ(base::round_half_away(-2.5), -3.0);
  EXPECT_EQ(base::round_half_away(0.49999999999999994), 0.0);
  EXPECT_EQ(base::saturate_cast<std::uint32_t>(-1.0), 0u);
  EXPECT_EQ(base::saturate_cast<std::uint32_t>(1e20), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(base::saturate_cast<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(base::saturate_cast<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(base::saturate_cast<int>(std::nan("")), 0);
  EXPECT_EQ(base::saturate_cast<int>(-3.9), -3);
  EXPECT_EQ(base::saturate_cast<std::size_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::size_t>::max());
}

TEST(Number, TotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ordered[] = {-nan, -inf, -1.0, -0.0, 0.0, 1e-30, 1.0, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(base::total_order_key(ordered[i]), base::total_order_key(ordered[i + 1])) << i;
    EXPECT_LT(base::total_order_key(static_cast<float>(ordered[i])),
              base::total_order_key(static_cast<float>(ordered[i + 1])))
        << i;
  }
}

}  // namespace
