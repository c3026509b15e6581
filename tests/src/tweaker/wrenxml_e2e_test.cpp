// End to end: the Wren class XML in the stand-in game — parsing, walking, editing, moving and
// serialising trees, the shared identity of node objects, and the refusals with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;
using moxtest::messages_of;

namespace {

// Checks written in Wren: each logs "ok <name>" or "FAIL <name>: ..."; a script ends with
// Logger.log("done"), so a runtime error half-way is noticed too.
const char kPrelude[] = R"wren(
import "base/native" for Logger, XML
class T {
  static eq(name, got, want) {
    if (got == want) {
      Logger.log("ok " + name)
    } else {
      Logger.log("FAIL %(name): got [%(got)] want [%(want)]")
    }
  }
  // The error `fn` fails its fiber with.
  static fails(name, fn, want) { eq(name, Fiber.new(fn).try(), want) }
}
)wren";

// The base module still needs a tweak when a script is only about XML; this one returns each text
// as it came.
const char kPassThrough[] = "class BaseTweaker { static tweak(n, e, t) { t } }\n";

RunResult run_wren(GameFolder& game, const std::string& wren, const std::string& lua = "") {
  game.write("mods/base/wren/base.wren", kPrelude + wren);
  return moxtest::run_script(game, "Engine.parse_xml('a', 'xml', '<a/>')\n" + lua);
}

std::vector<std::string> wren_messages(const RunResult& run) {
  std::vector<std::string> found;
  // The prefix is left open after "[WREN" on purpose: it takes in "[WREN ERR]" lines as well, so
  // an error logged by the VM counts as a message that is not ok.
  for (const std::string& message : messages_of(run.out, "Log"))
    if (message.rfind("[WREN", 0) == 0) found.push_back(message);
  return found;
}

// Every Wren check passed and the script ran to its end.
void expect_wren_checks(const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The prefix test turns down "FAIL" lines and error lines alike. The check for an empty list
  // guards the call of back(). As "ok done" has to be the last message, neither a tweak nor a
  // later step may log anything after it.
  const std::vector<std::string> messages = wren_messages(run);
  for (const std::string& message : messages)
    EXPECT_EQ(message.rfind("[WREN] ok ", 0), 0u) << message;
  ASSERT_FALSE(messages.empty()) << run.out;
  EXPECT_EQ(messages.back(), "[WREN] ok done") << run.out;
}

std::string checks(const std::string& body) {
  // The closing line starts with "ok " so that it passes the same prefix test as the checks. It is
  // only reached if nothing before it has failed the module.
  return body + "\nLogger.log(\"ok done\")\n" + kPassThrough;
}

}  // namespace

TEST(WrenXmlTest, TheNativeModuleImports) {
  GameFolder game;
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger\nLogger.log(\"up\")\n" + std::string(kPassThrough));
  RunResult run = moxtest::run_script(game, "Engine.parse_xml('a', 'xml', '<a/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(wren_messages(run), std::vector<std::string>{"[WREN] up"}) << run.out;
  EXPECT_EQ(run.out.find("Wren init failed"), std::string::npos) << run.out;
}

TEST(WrenXmlTest, ParsedTreesHoldElementsOnly) {
  GameFolder game;
  // Text and white space are dropped when parsing, so "<d>x</d>" comes back as "<d />". A comment
  // stays in the tree as a node of type 0 whose name is "!-- note --"; is_element and
  // element_children are what tell it from a real element. The serialised text ends in a line
  // break.
  RunResult run = run_wren(game, checks(R"wren(
var doc = XML.new("<r a=\"1\" b=\"2\">\n  some text <c/>\n  more <!-- note --> <d>x</d>\n</r>")
T.eq("no character data", doc.string, "<r a=\"1\" b=\"2\"><c /><!-- note --><d /></r>\n")
T.eq("root type", doc.type, 0)
T.eq("attribute names in order", doc.attribute_names.join(","), "a,b")
var comment = doc.first_child.next
T.eq("comment is an element", comment.type, 0)
T.eq("comment name", comment.name, "!-- note --")
T.eq("comment is not is_element", comment.is_element, false)
T.eq("element_children skip it", doc.element_children.map { |n| n.name }.join(","), "c,d")
T.eq("d has no text child", doc.last_child.first_child, null)
for (node in [doc, doc.first_child, comment, doc.last_child]) {
  T.fails("text on " + node.name, Fn.new { node.text }, "Can only perform .name on MXML_TEXT nodes - ID:0")
  T.fails("text= on " + node.name, Fn.new { node.text = "t" }, "Can only perform .name on MXML_TEXT nodes - ID:0")
}
)wren"));
  expect_wren_checks(run);
  // A refusal is logged at the error level with the same text.
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  // Stops here if nothing was logged, because the next line reads the first entry.
  ASSERT_FALSE(errors.empty()) << run.out;
  EXPECT_NE(errors[0].find("Can only perform .name on MXML_TEXT nodes - ID:0"), std::string::npos);
}

TEST(WrenXmlTest, MembersReadAndEdit) {
  GameFolder game;
  // Writing to an existing attribute keeps its place, a new one goes to the end, and null removes
  // it or does nothing if it was never there. A new element becomes the last child. Random serves
  // as a foreign object that is not an XML node: being foreign must not be enough to be accepted,
  // either as child or as position. The last comparison shows that the refused calls left the tree
  // alone.
  RunResult run = run_wren(game, checks(R"wren(
import "random" for Random
var doc = XML.new("<r a=\"1\"><x/><y/></r>")
T.eq("attribute", doc["a"], "1")
T.eq("absent attribute", doc["zz"], null)
doc["b"] = "two"
doc["a"] = "one"
T.eq("set and add", doc.string, "<r a=\"one\" b=\"two\"><x /><y /></r>\n")
doc["a"] = null
T.eq("removed", doc.attribute_names.join(","), "b")
doc["never"] = null
doc.name = "root"
T.eq("renamed", doc.name, "root")
var z = doc.create_element("z")
z["k"] = "v"
T.eq("new last child", doc.last_child["k"], "v")
T.eq("appended", doc.string, "<root b=\"two\"><x /><y /><z k=\"v\" /></root>\n")
T.eq("parent", z.parent.name, "root")
T.eq("prev", z.prev.name, "y")
T.eq("next at end", z.next, null)
T.eq("prev at start", doc.first_child.prev, null)
T.eq("root has no parent", doc.parent, null)
T.eq("no children", z.first_child, null)
T.eq("no last child", z.last_child, null)
T.fails("name= with a number", Fn.new { doc.name = 5 }, "Expected a string argument")
T.fails("attach a string", Fn.new { doc.attach("x") }, "Expected a Wren XML Instance")
T.fails("attach another foreign class", Fn.new { doc.attach(Random.new(7)) }, "Expected a Wren XML Instance")
T.fails("after another foreign class", Fn.new { doc.attach(XML.new("<q/>"), Random.new(7)) }, "Expected a Wren XML Instance")
T.eq("refusals changed nothing", doc.string, "<root b=\"two\"><x /><y /><z k=\"v\" /></root>\n")
)wren"));
  expect_wren_checks(run);
}

// A node argument is an XML object only when its class is the XML class of base/native: every
// other foreign class is refused, even a Random whose state was seeded to look like an XML
// object (its first words the bytes of a tag, then a planted pointer), and a mod's own class
// named XML makes no objects at all.
TEST(WrenXmlTest, NodeArgumentsAreKnownByTheirClass) {
  GameFolder game;
  game.write("mods/base/wren/impostor.wren",
             "foreign class XML {\n  construct new() {}\n}\n"
             "class Impostor {\n  static make() { XML.new() }\n}\n");
  RunResult run = run_wren(game, checks(R"wren(
import "random" for Random
import "base/native/DB_001" for DBManager, DBForeignFile
import "./impostor" for Impostor
class Plain {
  construct new() {}
}
// Words 0-1: a tag as the old code compared it; 2-3: the pointer after it (0x10); 4: a
// length; 10: an engaged flag.
var forge = Fn.new {|low, high| Random.new([low, high, 16, 0, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]) }
var values = [
  ["DBAssetHook", DBManager.register_asset_hook("units/x", "unit")],
  ["DBForeignFile", DBForeignFile.from_string("<x/>")],
  ["Random", Random.new(7)],
  ["Random forged with the XML tag", forge.call(2747878241, 1603087895)],
  ["Random forged with the DBForeignFile tag", forge.call(1641630727, 3033236548)],
  ["number", 5],
  ["string", "<x/>"],
  ["list", [XML.new("<x/>")]],
  ["map", {"a": 1}],
  ["plain object", Plain.new()],
  ["the class XML", XML],
]
var doc = XML.new("<r><c/></r>")
var expected = "Expected a Wren XML Instance"
for (pair in values) {
  var name = pair[0]
  var value = pair[1]
  T.fails("attach(%(name))", Fn.new { doc.attach(value) }, expected)
  T.fails("attach(%(name), null)", Fn.new { doc.attach(value, null) }, expected)
  T.fails("attach(child, %(name))", Fn.new { doc.attach(XML.new("<n/>"), value) }, expected)
  T.fails("attach(%(name), child)", Fn.new { doc.attach(value, doc.first_child) }, expected)
}
T.fails("attach(null)", Fn.new { doc.attach(null) }, expected)
T.fails("attach(null, null)", Fn.new { doc.attach(null, null) }, expected)
T.eq("refusals changed nothing", doc.string, "<r><c /></r>\n")
T.fails("a mod's own class XML makes no objects", Fn.new { Impostor.make() }, "Foreign class 'XML' has no allocator.")
doc.attach(XML.new("<n/>"), doc.first_child)
T.eq("an XML object still passes", doc.string, "<r><c /><n /></r>\n")
)wren"));
  expect_wren_checks(run);
}

// An element's attributes cost the parser time quadratic in their number, so texts with an
// element of more than 256 are refused before parsing, and no element is given more.
TEST(WrenXmlTest, ElementsHoldAtMost256Attributes) {
  GameFolder game;
  RunResult run = run_wren(game, checks(R"wren(
var tag = Fn.new {|n| "<e" + (0...n).map {|i| " a%(i)=\"%(i)\"" }.join() + "/>" }
var refused = "XML text refused: an element has more than 256 attributes"
var wide = "<r>" + tag.call(3) + tag.call(257) + "</r>"
T.fails("XML.new refuses", Fn.new { XML.new(wide) }, "XML.new: " + refused)
T.eq("try_parse gives null", XML.try_parse(wide), null)
// Quoted values, comments and CDATA are read as the parser reads them.
T.eq("an attribute in a value is none", XML.try_parse("<r" + " a=\"<e b=1 c=2>\"" + tag.call(255)[2..-3] + "/>").attribute_names.count, 256)
T.eq("tags in a comment count for nothing", XML.new("<r><!-- %(tag.call(300)) --><x/></r>").first_child.next.name, "x")
T.eq("nor in CDATA", XML.new("<r><![CDATA[%(tag.call(300))]]></r>").first_child.name.startsWith("![CDATA["), true)
var full = XML.new(tag.call(256))
T.eq("256 parse", full.attribute_names.count, 256)
T.fails("a 257th is refused", Fn.new { full["new"] = "x" }, "Cannot add attribute 'new': an element holds at most 256 attributes")
full["a7"] = "changed"
T.eq("replacing one is not adding", full["a7"], "changed")
full["a0"] = null
full["new"] = "x"
T.eq("after a removal there is room", full.attribute_names[-1], "new")
T.eq("a clone keeps them all", full.clone().attribute_names.count, 256)
T.eq("so does the text", XML.new(full.string).attribute_names.count, 256)
var control = "<r a=\"\u0001 b=1 c=2\"/>"
T.fails("a control character is refused", Fn.new { XML.new(control) }, "XML.new: XML text refused: it holds a control character or bytes that are not UTF-8")
T.eq("by try_parse too", XML.try_parse(control), null)
)wren"));
  expect_wren_checks(run);
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "XML.try_parse (module base/base): XML text refused: an element has more than 256 "
                      "attributes"),
            errors.end())
      << run.out;
}

// What name=, [name]= and create_element write must be an XML name: anything else would be
// written raw and the engine would read another tree than the one edited.
TEST(WrenXmlTest, NamesWrittenAreXmlNames) {
  GameFolder game;
  RunResult run = run_wren(game, checks(R"wren(
var doc = XML.new("<r k=\"v\"><c/></r>")
var before = doc.string
var bad = ["a\"b", "b c", "", "1a", "-a", "a<b", "a>b", "a/b", "a=b", "a&b", "!-- x --", "?xml", "a\tb"]
for (name in bad) {
  T.fails("name= [%(name)]", Fn.new { doc.first_child.name = name }, "Invalid element name '%(name)': not an XML name")
  T.fails("create_element [%(name)]", Fn.new { doc.create_element(name) }, "Invalid element name '%(name)': not an XML name")
  T.fails("[%(name)]=", Fn.new { doc[name] = "x" }, "Invalid attribute name '%(name)': not an XML name")
  doc[name] = null
}
T.eq("refusals changed nothing", doc.string, before)
var good = ["unit", "ns:tag", "a-b", "a.b", "_x", "x1", ":a", "été", "a·b"]
for (name in good) {
  doc.create_element(name)[name] = name
  doc.first_child.name = name
}
T.eq("engine and document names pass", XML.new(doc.string).string, doc.string)
T.eq("all of them", doc.element_children.map {|e| e.name }.join(","), "a·b,unit,ns:tag,a-b,a.b,_x,x1,:a,été,a·b")
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, TryParseIsLenient) {
  GameFolder game;
  // Malformed text gives null, but empty text is no parse error: it gives an object without a
  // node, whose type is -1. Such an object answers type and first_child, and fails the fiber for
  // whatever needs a node. The strict constructor refuses empty text with a fiber error too, and
  // does not end the process for it.
  RunResult run = run_wren(game, checks(R"wren(
T.eq("malformed gives null", XML.try_parse("<a><b></a>"), null)
T.eq("unclosed gives null", XML.try_parse("<a><b>"), null)
System.gc()
var good = XML.try_parse("<a><b/></a>")
T.eq("well formed", good.string, "<a><b /></a>\n")
var empty = XML.try_parse("")
T.eq("no root: no node", empty.type, -1)
T.eq("no root: no child", empty.first_child, null)
T.fails("no root: name", Fn.new { empty.name }, "Can only perform .name on MXML_ELEMENT nodes - ID:-1")
T.fails("no root: string", Fn.new { empty.string }, "Can only perform .string on MXML_ELEMENT nodes - ID:-1")
T.fails("no root: clone", Fn.new { empty.clone() }, "Cannot create null XML Node")
T.fails("no root: attach into", Fn.new { empty.attach(XML.new("<c/>")) }, "Cannot attach to or from a null XML Node")
T.fails("strict: no root", Fn.new { XML.new("") }, "Uncaught parse error!")
)wren"));
  expect_wren_checks(run);
}

// Markup at the top level besides the document element: a leading declaration or comment
// holds what follows it, markup after a leading element becomes its last children, and two
// elements stay malformed however they are wrapped.
TEST(WrenXmlTest, CommentsAroundTheDocumentElementAreKept) {
  GameFolder game;
  RunResult run = run_wren(game, checks(R"wren(
var first = XML.try_parse("<!-- made by tool -->\n<root a='1'><b/></root>\n")
T.eq("comment first: the root", first.name, "!-- made by tool --")
T.eq("comment first: the element below it", first.first_child.name, "root")
T.eq("comment first: written back", first.string,
     "<!-- made by tool --><root a=\"1\"><b /></root>\n")
var after = XML.new("<root><x/></root>\n<!-- end --><?done?>\n")
T.eq("comment after: the root", after.name, "root")
T.eq("comment after: its last children", after.last_child.prev.name, "!-- end --")
T.eq("comment after: written back", after.string, "<root><x /><!-- end --><?done?></root>\n")
var around = XML.new("<?xml version=\"1.0\"?>\n<!-- a --><!-- b --><root/><!-- z -->")
T.eq("around: all below the declaration", around.first_child.next.next.name, "root")
T.eq("around: written back", around.string,
     "<?xml version=\"1.0\"?><!-- a --><!-- b --><root /><!-- z -->\n")
T.eq("only a comment", XML.try_parse(" <!-- alone --> ").name, "!-- alone --")
for (text in ["<!-- a --><x/><y/>", "<x/><y/><!-- z -->", "<!-- a --><x>", "<x><!-- b -->",
             "<!-- a --><x/></the document>"]) {
  T.eq("malformed: %(text)", XML.try_parse(text), null)
}
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, StrictParseErrorEndsTheProcess) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", std::string(kPrelude) +
             "XML.new(\"<a><b></a>\")\nLogger.log(\"survived\")\n" + kPassThrough);
  game.write_main("Engine.parse_xml('a', 'xml', '<a/>')\nEngine.quit(0)\n");
  RunResult run = moxtest::run_host(game);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 5u) << run.out;
  EXPECT_EQ(errors[0], "Could not load XML: Error and original file below");
  EXPECT_NE(errors[1].find("close tag"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2], "Input XML:");
  EXPECT_EQ(errors[3], "<a><b></a>");
  EXPECT_EQ(errors[4], "[WREN/WXML] XML.new: parse error - see log for details (in mod 'base')");
  EXPECT_TRUE(wren_messages(run).empty()) << run.out;
}

// Each parse installs its error handler only for itself: Mini-XML parses elsewhere (Lua's
// parsexml) neither end the process nor leave a noted error for the next lenient parse.
TEST(WrenXmlTest, ParseErrorHandlersStayWithTheirParse) {
  GameFolder game;
  // The tweak parses each text leniently and then strictly. For '<good/>' it gives back '<good/>';
  // an error left over from Lua's failed parse would make the lenient one answer null and the
  // result '<null/>'. A strict handler still installed would end the game at Lua's malformed text.
  // The extra brackets around parse_xml cut its results down to the first.
  RunResult run = run_wren(game,
      "XML.new(\"<a/>\")\n"
      "T.eq(\"lenient first\", XML.try_parse(\"<a><b>\"), null)\n"
      "Logger.log(\"ok done\")\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) { XML.try_parse(t) == null ? \"<null/>\" : \"<%(XML.new(t).name)/>\" }\n"
      "}\n",
      "T.eq('lua parse fails', mox.parsexml('<a><b></a>'), false)\n"
      "T.eq('strict again', (Engine.parse_xml('b', 'xml', '<good/>')), '<good/>')\n"
      "T.eq('lua parse fails again', mox.parsexml('<a><b></a>'), false)\n"
      "T.eq('lenient after', (Engine.parse_xml('b', 'xml', '<fine/>')), '<fine/>')\n");
  expect_wren_checks(run);
}

TEST(WrenXmlTest, NeighbourObjectsShareOneIdentity) {
  GameFolder game;
  // Two objects for the same node see each other's edits. Any one object keeps the whole document
  // alive, upwards as well as downwards: after root and a are gone, b still reaches its parent,
  // and when only g is left, two steps up still lead to r. The collections are forced so that a
  // tree freed too early would show.
  RunResult run = run_wren(game, checks(R"wren(
var root = XML.new("<r><c x=\"1\"><g/></c></r>")
var a = root.first_child
var b = root.first_child
a["x"] = "2"
T.eq("edit through one, seen through the other", b["x"], "2")
root = null
a = null
System.gc()
T.eq("subtree alive with one object left", b["x"], "2")
T.eq("its tree too", b.parent.string, "<r><c x=\"2\"><g /></c></r>\n")
var g = b.first_child
b = null
System.gc()
T.eq("alive from a descendant", g.parent.parent.name, "r")
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, DetachMakesATreeOfItsOwn) {
  GameFolder game;
  // After the detach, b is the root of a second document, and existing objects below it, such as
  // g, move along. That is why deleting b closes g but leaves root usable. The siblings a and c
  // are linked to each other in both directions. Detaching a node that is already a root changes
  // nothing.
  RunResult run = run_wren(game, checks(R"wren(
var root = XML.new("<r><a/><b k=\"v\"><g/></b><c/></r>")
root.detach()
T.eq("root detach is a no-op", root.string, "<r><a /><b k=\"v\"><g /></b><c /></r>\n")
var a = root.first_child
var b = a.next
var g = b.first_child
b.detach()
T.eq("detached has no parent", b.parent, null)
T.eq("detached keeps its subtree", b.string, "<b k=\"v\"><g /></b>\n")
T.eq("its objects keep working", g.parent["k"], "v")
T.eq("former sibling skips it", a.next.name, "c")
T.eq("and the other way", a.next.prev.name, "a")
T.eq("old tree without it", root.string, "<r><a /><c /></r>\n")
b.delete()
T.fails("delete of the detached tree closes its objects", Fn.new { g.name }, "Cannot use closed Wren XML Instance")
T.eq("the old tree is another document", root.string, "<r><a /><c /></r>\n")
// The rest of a tree that no object refers to any more goes with the detach.
var lone = XML.new("<r><c/><d/></r>").first_child
System.gc()
lone.detach()
T.eq("lone node", lone.string, "<c />\n")
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, AttachPlacesAndMergesTrees) {
  GameFolder game;
  RunResult run = run_wren(game, checks(R"wren(
var names = Fn.new { |n| n.element_children.map { |c| c.name }.join(",") }
var root = XML.new("<r><a/><b/></r>")
var first = XML.new("<f><fg/></f>")
var fg = first.first_child
root.attach(first, null)
T.eq("null position: first child", names.call(root), "f,a,b")
T.eq("child's objects now in the receiver's tree", fg.parent.parent.name, "r")
root.attach(XML.new("<last/>"))
T.eq("one argument: last child", names.call(root), "f,a,b,last")
root.attach(XML.new("<mid/>"), root.first_child.next)
T.eq("after a child", names.call(root), "f,a,mid,b,last")
var stranger = XML.new("<s><t/></s>")
root.attach(XML.new("<end/>"), stranger.first_child)
T.eq("after a non-child: appended", names.call(root), "f,a,mid,b,last,end")
T.eq("the stranger is untouched", stranger.string, "<s><t /></s>\n")
T.fails("child with a parent", Fn.new { stranger.attach(root.first_child) }, "Cannot attach a node that already has a parent")
T.fails("itself", Fn.new { root.attach(root) }, "Cannot attach a node to itself or below itself")
T.fails("below itself", Fn.new { fg.attach(root) }, "Cannot attach a node to itself or below itself")
T.fails("below itself, positioned", Fn.new { fg.attach(root, null) }, "Cannot attach a node to itself or below itself")
var lone = XML.new("<lone/>")
T.fails("after itself", Fn.new { root.attach(lone, lone) }, "Cannot attach a node after itself")
T.eq("a node refused after itself stays a root", lone.parent, null)
var closed = XML.new("<z/>")
closed.delete()
T.fails("closed child", Fn.new { root.attach(closed) }, "Cannot use closed Wren XML Instance")
T.fails("closed position", Fn.new { root.attach(XML.new("<q/>"), closed) }, "Cannot use closed Wren XML Instance")
T.fails("closed receiver", Fn.new { closed.attach(XML.new("<q/>")) }, "Cannot use closed Wren XML Instance")
T.eq("refusals changed nothing", names.call(root), "f,a,mid,b,last,end")
// One document now: deleting it closes the objects that came with the attached trees.
root.delete()
T.fails("merged objects closed too", Fn.new { fg.name }, "Cannot use closed Wren XML Instance")
T.eq("the stranger lives on", stranger.first_child.name, "t")
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, DeleteClosesEveryObjectOfTheTree) {
  GameFolder game;
  // Deleting through the leaf g removes the whole document, so root and c are closed as well, and
  // each use of them fails with the same text. Only delete may be repeated on a closed object
  // without an error. The clone was taken before and is a document of its own. The last collection
  // lets the closed objects be cleaned up while the process still runs.
  RunResult run = run_wren(game, checks(R"wren(
var root = XML.new("<r><c><g/></c></r>")
var c = root.first_child
var g = c.first_child
var copy = c.clone()
g.delete()
var closed = "Cannot use closed Wren XML Instance"
for (node in [root, c, g]) {
  T.fails("type", Fn.new { node.type }, closed)
  T.fails("name", Fn.new { node.name }, closed)
  T.fails("string", Fn.new { node.string }, closed)
  T.fails("first_child", Fn.new { node.first_child }, closed)
  T.fails("detach", Fn.new { node.detach() }, closed)
  T.fails("clone", Fn.new { node.clone() }, closed)
  T.fails("attribute", Fn.new { node["a"] = "b" }, closed)
}
c.delete()
root.delete()
T.eq("a clone is its own tree", copy.string, "<c><g /></c>\n")
System.gc()
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, CloneCopiesElementsAndAttributes) {
  GameFolder game;
  // The clone takes the node with its attributes and everything below it, but not its sibling d or
  // its parent. Changing an attribute in the copy must not show in the original, so the two cannot
  // share their nodes.
  RunResult run = run_wren(game, checks(R"wren(
var root = XML.new("<r><c a=\"1\" b=\"2\"><g x=\"y\"/><h/></c><d/></r>")
var copy = root.first_child.clone()
T.eq("deep copy", copy.string, "<c a=\"1\" b=\"2\"><g x=\"y\" /><h /></c>\n")
T.eq("copy is a root", copy.parent, null)
copy.first_child["x"] = "changed"
T.eq("original untouched", root.string, "<r><c a=\"1\" b=\"2\"><g x=\"y\" /><h /></c><d /></r>\n")
T.eq("leaf copy", root.last_child.clone().string, "<d />\n")
)wren"));
  expect_wren_checks(run);
}

// Around the 8192-byte first buffer: every length comes back whole.
TEST(WrenXmlTest, StringOfAnyLength) {
  GameFolder game;
  // The text around the value takes 11 characters: 6 for the opening up to the quote, 4 for the
  // quote and the closing, 1 for the line break. For a length of 8192 the value thus has 8181. The
  // last length is more than twice the first buffer. The tree with 2000 children, numbered 0 to
  // 1999, reaches a great length in many small pieces instead of one long value.
  RunResult run = run_wren(game, checks(R"wren(
for (length in [8189, 8190, 8191, 8192, 8193, 20000]) {
  var value = "v" * (length - 11)
  var node = XML.new("<r/>")
  node["a"] = value
  var text = node.string
  T.eq("length %(length)", text.count, length)
  T.eq("text %(length)", text, "<r a=\"%(value)\" />\n")
}
var many = XML.new("<r/>")
for (i in 0...2000) many.create_element("e")["i"] = "%(i)"
var expected = "<r>" + (0...2000).map { |i| "<e i=\"%(i)\" />" }.join() + "</r>\n"
T.eq("many children", many.string, expected)
T.eq("reparsed", XML.new(expected).string, expected)
)wren"));
  expect_wren_checks(run);
}

TEST(WrenXmlTest, DeepDocuments) {
  GameFolder game;
  // Ten thousand nested levels put parsing, walking, serialising, cloning, detaching, attaching
  // and freeing to the test, since work that recurses per level could run out of stack. The
  // innermost element has no child and is written "<a />", so depth - 1 pairs surround it. The
  // count starts at 1 for the root. Deleting root leaves the part detached near the bottom alone;
  // clearing the last variables lets the collection free that part and the copy.
  RunResult run = run_wren(game, checks(R"wren(
var depth = 10000
var text = "<a>" * depth + "</a>" * depth
var root = XML.new(text)
var node = root
var levels = 1
while (node.first_child != null) {
  node = node.first_child
  levels = levels + 1
}
T.eq("walked to the bottom", levels, depth)
T.eq("serialised", root.string, "<a>" * (depth - 1) + "<a />" + "</a>" * (depth - 1) + "\n")
var copy = root.clone()
T.eq("cloned", copy.string, root.string)
var bottom = node
node.parent.detach()
T.eq("detached near the bottom", bottom.parent.parent, null)
bottom.parent.attach(XML.new(text))
T.eq("a deep tree attached", bottom.parent.last_child.name, "a")
root.delete()
T.fails("deleted", Fn.new { root.name }, "Cannot use closed Wren XML Instance")
copy = null
bottom = null
node = null
System.gc()
)wren"));
  expect_wren_checks(run);
}
