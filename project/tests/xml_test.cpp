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

TEST(Xml, EscGivesTextEveryXmlReaderTakes) {
  EXPECT_EQ(project::xml::esc(R"(a "b" & 'c' <d>)"), "a &quot;b&quot; &amp; &apos;c&apos; &lt;d&gt;");
  EXPECT_EQ(project::xml::esc("&amp;"), "&amp;amp;");
  EXPECT_EQ(project::xml::esc("Caf\xc3\xa9 \xe6\x97\xa5 \x7f \xc2\x85"), "Caf\xc3\xa9 \xe6\x97\xa5 \x7f \xc2\x85");
  EXPECT_EQ(project::xml::esc(""), "");
  // Blanks an attribute value would lose become references; characters XML cannot
  // hold are dropped; invalid UTF-8 becomes U+FFFD.
  const std::string controls =
      std::string("tab\t nl\n cr\r \x01\x1f") + '\0' + "|\xef\xbf\xbe\xef\xbf\xbf|\xef\xbf\xbd \xff";
  EXPECT_EQ(project::xml::esc(controls), "tab&#9; nl&#10; cr&#13; ||\xef\xbf\xbd \xef\xbf\xbd");
  pugi::xml_document doc;
  const std::string text = "<a v=\"" + project::xml::esc(controls) + "\"/>";
  ASSERT_TRUE(doc.load_string(text.c_str()));
  EXPECT_STREQ(doc.child("a").attribute("v").value(), "tab\t nl\n cr\r ||\xef\xbf\xbd \xef\xbf\xbd");
}

TEST(Xml, EscapeKeepsOnlyWhatXmlCanCarry) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tab\t lf\n cr\r", "tab&#9; lf&#10; cr&#13;"},  // the three allowed controls stay, as references
      {"a\x01" "b\x08" "c\x0b\x0c\x1f" "\0" "d"s, "abcd"},     // every other C0 control goes
      {"\x7f Caf\xc3\xa9 \xe5\xa3\xb0", "\x7f Caf\xc3\xa9 \xe5\xa3\xb0"},  // DEL and non-ASCII are allowed
      {"x\xef\xbf\xbey\xef\xbf\xbfz\xef\xbf\xbd", "xyz\xef\xbf\xbd"},    // U+FFFE, U+FFFF go; U+FFFD stays
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},               // invalid UTF-8 becomes U+FFFD
      {R"(<"&'>)", "&lt;&quot;&amp;&apos;&gt;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(project::xml::esc(c.in), c.out);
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
