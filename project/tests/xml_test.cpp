#include "xml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

pugi::xml_document parse(const char* text) {
  pugi::xml_document doc;
  const auto r = doc.load_string(text);
  EXPECT_TRUE(r) << r.description();
  return doc;
}

TEST(Xml, EscReplacesOnlyTheFiveSpecialCharacters) {
  EXPECT_EQ(project::xml::esc(R"(a "b" & 'c' <d>)"), "a &quot;b&quot; &amp; &apos;c&apos; &lt;d&gt;");
  EXPECT_EQ(project::xml::esc("&amp;"), "&amp;amp;");
  const std::string other = std::string("tab\t nl\n \x01 Caf\xc3\xa9 \xff", 19);
  EXPECT_EQ(project::xml::esc(other), other);
  EXPECT_EQ(project::xml::esc(""), "");
}

TEST(Xml, EscapeTextKeepsOnlyWhatXmlCanCarry) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tab\t lf\n cr\r", "tab\t lf\n cr\r"},                 // the three allowed controls stay
      {"a\x01" "b\x08" "c\x0b\x0c\x1f" "\0" "d"s, "abcd"},     // every other C0 control goes
      {"\x7f Caf\xc3\xa9 \xe5\xa3\xb0", "\x7f Caf\xc3\xa9 \xe5\xa3\xb0"},  // DEL and non-ASCII are allowed
      {"x\xef\xbf\xbey\xef\xbf\xbfz\xef\xbf\xbd", "xyz\xef\xbf\xbd"},    // U+FFFE, U+FFFF go; U+FFFD stays
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},               // invalid UTF-8 becomes U+FFFD
      {R"(<"&'>)", "&lt;&quot;&amp;&apos;&gt;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(project::xml::escape_text(c.in), c.out);
  }
}

TEST(Xml, ChildMatchesLocalNamesOfElementsOnly) {
  const auto doc = parse(R"(<root>text<!--rate--><x:rate>1</x:rate><rate>2</rate><other/></root>)");
  const pugi::xml_node root = doc.child("root");
  const auto rate = project::xml::child(root, "rate");
  ASSERT_TRUE(rate.has_value());
  EXPECT_STREQ(rate->name(), "x:rate");  // the first in document order, prefix ignored
  EXPECT_FALSE(project::xml::child(root, "x:rate").has_value());
  EXPECT_FALSE(project::xml::child(root, "missing").has_value());
  EXPECT_FALSE(project::xml::child(root, "Rate").has_value());
  // Only direct children count.
  EXPECT_FALSE(project::xml::child(doc, "other").has_value());
}

TEST(Xml, NumReadsTrimmedStrictNumbers) {
  const auto doc = parse(R"(<seq>
      <rate><timebase> 25 </timebase><ntsc>FALSE</ntsc></rate>
      <a>29.97</a><b>-1e3</b><c>Infinity</c><d>0x10</d><e></e><f><g>1</g>2</f>
      <h>1,5</h><i>.5</i><j>5.</j><k><![CDATA[ 48000 ]]></k><l>&#x2003;7&#x3000;</l><m>nan</m>
    </seq>)");
  const pugi::xml_node seq = doc.child("seq");
  struct Case {
    std::initializer_list<std::string_view> names;
    std::optional<double> value;
  };
  const Case cases[] = {
      {{"rate", "timebase"}, 25.0},
      {{"a"}, 29.97},
      {{"b"}, -1000.0},
      {{"c"}, INFINITY},
      {{"d"}, std::nullopt},  // no hexadecimal
      {{"e"}, std::nullopt},  // no text at all
      {{"f"}, std::nullopt},  // the first child is an element
      {{"h"}, std::nullopt},  // a decimal comma is no number
      {{"i"}, 0.5},
      {{"j"}, 5.0},
      {{"k"}, 48000.0},
      {{"l"}, 7.0},  // Unicode white space trimmed
      {{"rate", "ntsc"}, std::nullopt},
      {{"rate", "missing"}, std::nullopt},
      {{"missing", "timebase"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(*c.names.begin()));
    EXPECT_EQ(project::xml::num(seq, c.names), c.value);
  }
  const auto nan = project::xml::num(seq, {"m"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // No names: the element's own text.
  EXPECT_EQ(project::xml::num(seq.child("a"), {}), 29.97);
}

}  // namespace
