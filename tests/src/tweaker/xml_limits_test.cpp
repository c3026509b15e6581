// The XML class's limits, in process: the attribute pre-scan against Mini-XML's own loader (it
// must never count fewer attributes than the loader sets on an element, whatever the text), and
// the XML name check.
#include <gtest/gtest.h>
#include <mxml.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tweaker/xml_limits.h"

namespace xl = vldhook::tweaker::wrenxml;

namespace {

size_t loader_most;

void note_element(mxml_node_t* node, mxml_sax_event_t event, void*) {
  if (event != MXML_SAX_ELEMENT_OPEN) return;
  loader_most = std::max(loader_most, static_cast<size_t>(mxmlElementGetAttrCount(node)));
}

mxml_type_t no_text(mxml_node_t*) { return MXML_IGNORE; }
void quiet(const char*) {}

// The most attributes Mini-XML set on one element, even of a text it then gave up on: the
// SAX loader reports each element as soon as its tag is read. Loaded below a node of our own,
// which holds whatever a failed parse leaves behind (and lets it read past a second root).
size_t loader_count(const std::string& text) {
  loader_most = 0;
  mxmlSetErrorCallback(quiet);
  mxml_node_t* top = mxmlNewElement(MXML_NO_PARENT, "top");
  mxmlSAXLoadString(top, text.c_str(), no_text, note_element, nullptr);
  mxmlDelete(top);
  mxmlSetErrorCallback(nullptr);
  return loader_most;
}

std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Never fewer than the loader; a refused text (SIZE_MAX) is never parsed at all.
void expect_bound(const std::string& text) {
  const size_t scanned = xl::most_attributes(text.c_str(), 1000);
  if (scanned == SIZE_MAX) return;
  EXPECT_GE(scanned, loader_count(text)) << shown(text);
}

}  // namespace

// Where a naive reading of tags would lose the loader's place: quotes that only open at the
// start of a name or value, values that end at "=" or "/", "?>" ending a tag, comments whose
// end marker may overlap their start, CDATA, declarations, entities standing for markup
// characters, byte order marks skipped anywhere.
TEST(XmlLimitsTest, ThePreScanFollowsTheLoader) {
  struct Case {
    std::string text;
    size_t want;  // the loader's own count
  };
  const std::vector<Case> cases = {
      {"<a b=\"1\" c='2' d=e/>", 3},
      {"<a b=\"1\"c=\"2\"/>", 2},
      {"<a b==c d=e/>", 2},
      {"<a b=x=y=z w=v/>", 3},
      {"<a b=\"<\" c=\"1\"/>", 2},
      {"<a b=\"x>y\" c=\"1\" d=\"2\"/>", 3},
      {"<a b=< c=\"1\"/>", 2},
      {"<a c'd=\"2\" e=\"3\"/>", 2},
      {"<a c\"d=\"2\" e=\"3\"/>", 2},
      {"<a b=\"1\" ?>< c=d e=f>", 2},
      {"<r><!-- <a b=\"1\" c=\"2\"> --><x y=\"1\"/></r>", 1},
      {"<r><!----> x=\"--> <a b=1 c=2 d=3/> \" --><e/></r>", 3},
      {"<r><!-->--><a b=1 c=2/></r>", 2},
      {"<r><![CDATA[ <a b=1 c=2 d=3> ]]><e f=1/></r>", 1},
      {"<r><?pi <a b=1 c=2 d=3> ?><e f=1/></r>", 1},
      {"<r><?><a b=1 c=2/></r>", 2},
      {"<!DOCTYPE r [<!ENTITY x \"y\">]><r a=\"1\" b=\"2\"/>", 2},
      {"<r><&#33;-- x=\"--> <a b=1 c=2 d=3/> \" --></r>", 3},
      {"<r a=\"&quot; b=1 c=2\" d=3/>", 2},
      {"<r a=\"1\" b\xEF\xBB\xBF=\"2\"/>", 2},
      {"<r><!-\xEF\xBB\xBF- <a b=1 c=2 d=3> --></r>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.text));
    EXPECT_EQ(loader_count(c.text), c.want);
    expect_bound(c.text);
  }
  // Control characters and broken UTF-8 end the loader's tokens early, a quoted value among
  // them, and it reads on: such texts are refused rather than followed.
  for (const char* text : {"<a b=\"\x01 c=1 d=2 e=3\"/>", "<a b=\"\xE9 c=1 d=2\"/>",
                           "<a b=\"\xC0\xBC c=1\"/>", "<a b=\"\x80\"/>", "<a b=\"\xED\xA0\x80\"/>"})
    EXPECT_EQ(xl::most_attributes(text, 1000), SIZE_MAX) << shown(text);
  EXPECT_EQ(xl::most_attributes("<a b=\"\xC3\xA9\t\r\n\"/>", 1000), 1u);
}

// Random texts made of the pieces where the loader's reading turns.
TEST(XmlLimitsTest, ThePreScanNeverCountsFewerThanTheLoaderOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "<", ">", "/", "=", "\"", "'", " ", "\n", "a", "b", "!", "-", "--", "?", "[", "]", "]]",
      "<!--", "-->", "<![CDATA[", "<?", "?>", "<!", "&", ";", "#", "&#33;", "&#60;", "&#62;",
      "&#34;", "&#63;", "&#47;", "&#x21;", "&#45;", "&lt;", "&gt;", "&quot;", "&amp;", "&#65279;",
      "x=\"1\"", " c=d", "e='2'", "<a", "<a ", "\xEF\xBB\xBF", "\xC3\xA9", "\xE2\x82\xAC"};
  std::mt19937 random(20270104);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (size_t n = 1 + random() % 24; n > 0; --n) text += pieces[random() % pieces.size()];
    expect_bound(text);
    if (HasFailure()) return;
  }
}

TEST(XmlLimitsTest, CountsStopPastTheLimitAndRefusalsSayWhy) {
  std::string wide = "<r";
  for (int i = 0; i < 300; ++i) wide += " a" + std::to_string(i) + "=\"\"";
  wide += "/>";
  EXPECT_GT(xl::most_attributes(wide.c_str(), xl::kMaxAttributes), xl::kMaxAttributes);
  EXPECT_EQ(xl::refusal(wide.c_str()), "XML text refused: an element has more than 256 attributes");
  std::string at_limit = "<r><e";
  for (size_t i = 0; i < xl::kMaxAttributes; ++i) at_limit += " a" + std::to_string(i) + "=\"\"";
  at_limit += "/><e/></r>";
  EXPECT_EQ(xl::most_attributes(at_limit.c_str(), xl::kMaxAttributes), xl::kMaxAttributes);
  EXPECT_EQ(xl::refusal(at_limit.c_str()), "");
  EXPECT_EQ(xl::refusal("<r a=\"\x02\"/>"),
            "XML text refused: it holds a control character or bytes that are not UTF-8");
}

TEST(XmlLimitsTest, XmlNames) {
  for (const char* name : {"a", "unit", "_x", ":a", "ns:tag", "a-b", "a.b", "a_b", "x1", "h2o",
                           "A", "\xC3\xA9t\xC3\xA9", "a\xC2\xB7" "b", "\xE4\xB8\xAD", "a:b-c.d_9"})
    EXPECT_TRUE(xl::is_xml_name(name)) << name;
  for (const char* name : {"", "a\"b", "b c", "a<b", "a>b", "a/b", "a=b", "a'b", "a&b", "1a",
                           "-a", ".a", "!--", "?xml", "a\tb", "\xC3", "a\x80", "\xC0\xA1",
                           "\xC3\x97", "a\xEF\xBF\xBF"})
    EXPECT_FALSE(xl::is_xml_name(name)) << shown(name);
}
