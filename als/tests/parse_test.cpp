#include "parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses `xml` in place on a copy, as the reader does.
struct Parsed {
  std::string original;
  std::string copy;
  pugi::xml_document doc;
  explicit Parsed(std::string xml) : original(std::move(xml)), copy(original) {
    const auto r = doc.load_buffer_inplace(copy.data(), copy.size(), pugi::parse_default, pugi::encoding_utf8);
    EXPECT_TRUE(r) << r.description();
  }
  [[nodiscard]] als::parse::Text text() const { return {original, copy.data()}; }
  [[nodiscard]] std::string raw(als::ByteRange r) const { return original.substr(r.first, r.second - r.first); }
};

TEST(Parse, RangesCoverTheRawValueBetweenItsQuotes) {
  struct Case {
    const char* attribute;  // as written in the start tag
    const char* raw;        // what the range must cover
    const char* value;      // what the reader resolved
  };
  const Case cases[] = {
      {"Value=\"12.5\"", "12.5", "12.5"},
      {"Value='a \"b\" c'", "a \"b\" c", "a \"b\" c"},
      {"Value=\"a &apos;b&apos; &amp; &#x41;\"", "a &apos;b&apos; &amp; &#x41;", "a 'b' & A"},
      {"Value=\"\"", "", ""},
      {"Value = \"x'y\"", "x'y", "x'y"},
      {"Value=\"line\r\nbreak\"", "line\r\nbreak", "line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    const Parsed p(std::string("<A>\r\n  <B Other=\"1\" ") + c.attribute + " /></A>");
    auto v = als::parse::value(p.text(), p.doc.child("A"), "B");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(p.raw(v->range), c.raw);
    EXPECT_EQ(v->value, c.value);
  }
}

TEST(Parse, ValuesNumbersAndFlags) {
  const Parsed p(
      "<A><N Value=\"1e3\" /><Bad Value=\"0x10\" /><T Value=\"true\" /><F Value=\"TRUE\" /><NoValue V=\"1\" /></A>");
  const pugi::xml_node a = p.doc.child("A");
  EXPECT_EQ(als::parse::num(p.text(), a, "N")->value, 1000.0);
  EXPECT_EQ(als::parse::num(p.text(), a, "Bad").error().text(), "unexpected set structure: not a number: \"0x10\"");
  EXPECT_TRUE(als::parse::boolean(p.text(), a, "T")->value);
  EXPECT_FALSE(als::parse::boolean(p.text(), a, "F")->value);
  EXPECT_EQ(als::parse::boolean(p.text(), a, "NoValue").error().text(), "unexpected set structure: missing NoValue@Value");
  EXPECT_EQ(als::parse::num(p.text(), a, "Absent").error().text(), "unexpected set structure: missing Absent@Value");
  EXPECT_FALSE(als::parse::child(a, "Absent"));
  EXPECT_EQ(std::string(als::parse::child(a, "T").name()), "T");
}

TEST(Parse, QuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(als::parse::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(als::parse::quoted("\t\n\r\x01"), "\"\\t\\n\\r\\u{1}\"");
  EXPECT_EQ(als::parse::quoted(""), "\"\"");
}

TEST(Parse, ElementEndFindsTheMatchingEndTag) {
  struct Case {
    std::string before;
    std::string element;
  };
  const Case cases[] = {
      {"<R>", "<E a=\"1\"/>"},
      {"<R>", "<E a=\"x>y\"><E><F /></E>text</E>"},
      {"<R>\n", "<E><!-- </E> --><![CDATA[</E>]]><?pi </E>?></E >"},
      {"<R>", "<E a='</E>'></E>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const std::string text = c.before + c.element + "\n<After /></R>";
    EXPECT_EQ(als::parse::element_end(text, c.before.size()), c.before.size() + c.element.size());
  }
}

}  // namespace
