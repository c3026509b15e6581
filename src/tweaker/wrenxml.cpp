// The Wren class XML: documents and node wrappers over Mini-XML trees, their shared ownership
// by Wren objects, and the foreign methods that parse, walk, edit and serialise them.
#include "tweaker/wrenxml.h"

#include <mxml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tweaker/wren_blame.h"
#include "tweaker/wrenloader.h"
#include "tweaker/xml_limits.h"
#include "util/logging.h"

namespace vldhook::tweaker::wrenxml {

using Logging::LT_ERROR;

namespace {

class WXMLDocument;

// The one identity of a Mini-XML node for every Wren object that refers to it. A closed
// wrapper (document and node cleared) outlives its document until its last object goes.
class WXMLNode {
 public:
  WXMLNode(WXMLDocument* owner, mxml_node_t* target) : document(owner), node(target) {}

  void Use() { ++use_count; }
  void Release();
  WXMLDocument* MoveToNewDocument();

  WXMLDocument* document;
  mxml_node_t* node;
  int32_t use_count = 0;
  // Links in the document's list of wrappers.
  WXMLNode* prev = nullptr;
  WXMLNode* next = nullptr;
};

// Owns one Mini-XML tree and the wrappers of its nodes, at most one per node. The map from
// node to wrapper is kept intrusively: each wrapped node's user data points at its wrapper,
// and the document lists its wrappers, so neither lookup nor removal allocates or hashes.
class WXMLDocument {
 public:
  explicit WXMLDocument(mxml_node_t* adopted) : root(adopted) {}
  WXMLDocument(const char* text, mxml_error_cb_t report);
  explicit WXMLDocument(const WXMLNode& source);
  ~WXMLDocument();
  WXMLDocument(const WXMLDocument&) = delete;
  WXMLDocument& operator=(const WXMLDocument&) = delete;

  WXMLNode* GetNode(mxml_node_t* node);
  WXMLNode* GetRootNode() { return GetNode(root); }
  void MergeInto(WXMLDocument* other);

  void Add(WXMLNode* wrapper);
  void Remove(WXMLNode* wrapper);
  bool Empty() const { return !wrappers; }

  mxml_node_t* root;
  WXMLNode* wrappers = nullptr;
};

// The foreign data of a Wren XML object: one use of its wrapper, or none.
struct XMLRef {
  WXMLNode* wrapper;
};

void allocateXML(WrenVM* vm);

// Parse diagnostics, used only under the VM lock: the text of the latest parse, for the error
// dump, and the parser's message noted during a lenient parse.
std::string last_loaded_xml;
std::optional<std::string> mxml_last_error;

// ---- Trees -------------------------------------------------------------------------------

bool is_element(mxml_node_t* node) { return mxmlGetType(node) == MXML_ELEMENT; }

// Character data never enters our trees: only elements and their attributes are kept.
mxml_type_t remove_whitespace_callback(mxml_node_t*) { return MXML_IGNORE; }

mxml_node_t* copy_element(mxml_node_t* parent, mxml_node_t* source) {
  mxml_node_t* copy = mxmlNewElement(parent, mxmlGetElement(source));
  const int count = mxmlElementGetAttrCount(source);
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* value = mxmlElementGetAttrByIndex(source, i, &name);
    mxmlElementSetAttr(copy, name, value);
  }
  return copy;
}

mxml_node_t* element_at_or_after(mxml_node_t* node) {
  while (node && !is_element(node)) node = mxmlGetNextSibling(node);
  return node;
}

// Deep copy of the elements below and including `source`; a loop rather than recursion, as
// trees may nest deeper than the stack allows.
mxml_node_t* recursive_clone(mxml_node_t* source) {
  mxml_node_t* copy_root = copy_element(nullptr, source);
  mxml_node_t* from = source;
  mxml_node_t* to = copy_root;
  for (;;) {
    if (mxml_node_t* child = element_at_or_after(mxmlGetFirstChild(from))) {
      from = child;
      to = copy_element(to, child);
      continue;
    }
    mxml_node_t* next = nullptr;
    while (from != source && !(next = element_at_or_after(mxmlGetNextSibling(from)))) {
      from = mxmlGetParent(from);
      to = mxmlGetParent(to);
    }
    if (from == source) return copy_root;
    from = next;
    to = copy_element(mxmlGetParent(to), next);
  }
}

// A declaration, comment, CDATA section or processing instruction: markup around the
// document element, which the parser keeps as an element with a name starting "?" or "!".
bool is_markup(mxml_node_t* node) {
  const char* name = mxmlGetElement(node);
  return name[0] == '?' || name[0] == '!';
}

// The parser makes a leading declaration the parent of everything after it, but refuses any
// other second node at the top: a comment before the document element, or one after it
// without a declaration. Such texts are parsed below a holder instead, whose name, holding a
// space, no close tag can match.
const char kHolder[] = "the document";

bool starts_or_ends_with_markup(const char* text) {
  const char* at = std::strncmp(text, "\xEF\xBB\xBF", 3) == 0 ? text + 3 : text;
  while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') ++at;
  if (std::strncmp(at, "<!--", 4) == 0) return true;
  size_t end = std::strlen(at);
  while (end > 0 && (at[end - 1] == ' ' || at[end - 1] == '\t' || at[end - 1] == '\n' ||
                     at[end - 1] == '\r'))
    --end;
  return (end >= 3 && std::strncmp(at + end - 3, "-->", 3) == 0) ||
         (end >= 2 && std::strncmp(at + end - 2, "?>", 2) == 0);
}

// The one root of the nodes parsed below `holder`, taken out of it, or null (after `report`
// got why) when they hold two elements. The first node holds the others: after a leading
// declaration or comment that is the shape the parser gives a declaration itself; after the
// document element, the markup that follows it becomes its last children.
mxml_node_t* take_root(mxml_node_t* holder, mxml_error_cb_t report) {
  mxml_node_t* element = nullptr;
  for (mxml_node_t* node = mxmlGetFirstChild(holder); node; node = mxmlGetNextSibling(node)) {
    if (is_markup(node)) continue;
    if (element) {
      const std::string message = std::string("<") + mxmlGetElement(node) +
                                  "> cannot be a second root element after <" +
                                  mxmlGetElement(element) + ">";
      report(message.c_str());
      return nullptr;
    }
    element = node;
  }
  mxml_node_t* root = mxmlGetFirstChild(holder);
  if (!root) return nullptr;
  mxmlRemove(root);
  while (mxml_node_t* next = mxmlGetFirstChild(holder)) {
    mxmlRemove(next);
    mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, next);
  }
  return root;
}

// The tree of `text`, or null when it has none or the parser reported an error to `report`
// (which is then also the parser's handler).
mxml_node_t* parse_tree(const char* text, mxml_error_cb_t report) {
  if (!starts_or_ends_with_markup(text))
    return mxmlLoadString(nullptr, text, remove_whitespace_callback);
  const std::unique_ptr<mxml_node_t, decltype(&mxmlDelete)> holder(
      mxmlNewElement(MXML_NO_PARENT, kHolder), mxmlDelete);
  if (!holder || !mxmlLoadString(holder.get(), text, remove_whitespace_callback)) return nullptr;
  return take_root(holder.get(), report);
}

// ---- Documents and wrappers ---------------------------------------------------------------

WXMLDocument::WXMLDocument(const char* text, mxml_error_cb_t report)
    : root(parse_tree(text, report)) {}

WXMLDocument::WXMLDocument(const WXMLNode& source) : root(recursive_clone(source.node)) {}

WXMLDocument::~WXMLDocument() {
  for (WXMLNode* wrapper = wrappers; wrapper; wrapper = wrapper->next) {
    wrapper->document = nullptr;
    wrapper->node = nullptr;
  }
  if (root) mxmlDelete(root);
}

void WXMLDocument::Add(WXMLNode* wrapper) {
  wrapper->document = this;
  wrapper->prev = nullptr;
  wrapper->next = wrappers;
  if (wrappers) wrappers->prev = wrapper;
  wrappers = wrapper;
}

void WXMLDocument::Remove(WXMLNode* wrapper) {
  (wrapper->prev ? wrapper->prev->next : wrappers) = wrapper->next;
  if (wrapper->next) wrapper->next->prev = wrapper->prev;
  wrapper->prev = wrapper->next = nullptr;
}

WXMLNode* WXMLDocument::GetNode(mxml_node_t* node) {
  if (node) {
    if (void* known = mxmlGetUserData(node)) return static_cast<WXMLNode*>(known);
  } else {
    // Only a document without a root has a wrapper without a node.
    for (WXMLNode* wrapper = wrappers; wrapper; wrapper = wrapper->next)
      if (!wrapper->node) return wrapper;
  }
  auto* wrapper = new WXMLNode(this, node);
  if (node) mxmlSetUserData(node, wrapper);
  Add(wrapper);
  return wrapper;
}

void WXMLDocument::MergeInto(WXMLDocument* other) {
  while (WXMLNode* wrapper = wrappers) {
    Remove(wrapper);
    other->Add(wrapper);
  }
  root = nullptr;
}

void WXMLNode::Release() {
  if (--use_count > 0) return;
  if (document) {
    if (node) mxmlSetUserData(node, nullptr);
    document->Remove(this);
    if (document->Empty()) delete document;
  }
  delete this;
}

WXMLDocument* WXMLNode::MoveToNewDocument() {
  WXMLDocument* old_document = document;
  auto* moved = new WXMLDocument(node);
  // The subtree's own nodes name their wrappers: walking it costs its size, where testing
  // every wrapper of the document for an ancestor would cost their number times the depth.
  for (mxml_node_t* at = node; at; at = mxmlWalkNext(at, node, MXML_DESCEND)) {
    if (auto* wrapper = static_cast<WXMLNode*>(mxmlGetUserData(at))) {
      old_document->Remove(wrapper);
      moved->Add(wrapper);
    }
  }
  mxmlRemove(node);
  return moved;
}

// ---- Foreign-method helpers ---------------------------------------------------------------

// Every refused call is logged and fails the calling fiber with the same text.
void fail(WrenVM* vm, const std::string& message) {
  VLD_LOG(LT_ERROR, message);
  wren::abort_fiber(vm, message);
}

// The data of the XML object in `slot`, or null for any other value. An object is an XML
// object when its class was bound with our allocator: its bytes are no proof, as other
// foreign classes (Random's state, for one) let scripts write theirs freely, and a mod's own
// class named XML is bound with none.
XMLRef* xml_object(WrenVM* vm, int slot) {
  return static_cast<XMLRef*>(wrenGetSlotForeignOf(vm, slot, allocateXML));
}

// The wrapper of the XML object in `slot`, or null (after failing the fiber) when the value
// is not an XML object or the object is closed.
WXMLNode* open_node(WrenVM* vm, int slot) {
  XMLRef* ref = xml_object(vm, slot);
  if (!ref) {
    fail(vm, "Expected a Wren XML Instance");
    return nullptr;
  }
  WXMLNode* wrapper = ref->wrapper;
  if (!wrapper || !wrapper->document) {
    fail(vm, "Cannot use closed Wren XML Instance");
    return nullptr;
  }
  return wrapper;
}

bool has_type(WrenVM* vm, const WXMLNode* wrapper, mxml_type_t type, const char* message) {
  const mxml_type_t actual = mxmlGetType(wrapper->node);
  if (actual == type) return true;
  fail(vm, message + std::to_string(actual));
  return false;
}

const char kElementOnly[] = "Can only perform .name on MXML_ELEMENT nodes - ID:";
const char kTextOnly[] = "Can only perform .name on MXML_TEXT nodes - ID:";

// The open element receiver, or null after failing the fiber.
WXMLNode* open_element(WrenVM* vm, const char* message = kElementOnly) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper || !has_type(vm, wrapper, MXML_ELEMENT, message)) return nullptr;
  return wrapper;
}

// The text of the string argument in `slot`, or null (after failing the fiber) for any other
// value, which would otherwise be read as garbage. Mini-XML takes C strings, so the text ends
// at its first zero byte.
const char* string_argument(WrenVM* vm, int slot) {
  if (wrenGetSlotType(vm, slot) == WREN_TYPE_STRING) return wrenGetSlotString(vm, slot);
  fail(vm, "Expected a string argument");
  return nullptr;
}

// The name argument in `slot` when it is an XML name, or null after failing the fiber: a name
// written raw with a quote, a space or a "<" in it would read back as another tree.
const char* name_argument(WrenVM* vm, int slot, const char* what) {
  const char* name = string_argument(vm, slot);
  if (name && !is_xml_name(name)) {
    fail(vm, std::string("Invalid ") + what + " name '" + name + "': not an XML name");
    return nullptr;
  }
  return name;
}

// The class XML, looked up once: the VM, and so the class, lives until the process ends.
WrenHandle* xml_class(WrenVM* vm) {
  static WrenHandle* handle = nullptr;
  if (!handle) {
    wrenEnsureSlots(vm, 2);
    wrenGetVariable(vm, "base/native", "XML", 1);
    handle = wrenGetSlotHandle(vm, 1);
  }
  return handle;
}

// A new XML object in slot 0, referring to nothing yet.
XMLRef* new_object(WrenVM* vm, int class_slot) {
  auto* ref = static_cast<XMLRef*>(wrenSetSlotNewForeign(vm, 0, class_slot, sizeof(XMLRef)));
  ref->wrapper = nullptr;
  return ref;
}

void point_at(XMLRef* ref, WXMLNode* wrapper) {
  ref->wrapper = wrapper;
  wrapper->Use();
}

// A new XML object for `node` of `document` in slot 0. The receiver stays in slot 0 while
// the object is allocated, so a collection then cannot finalise it and free the tree; the
// wrapper is taken only once the allocation (which may throw) has succeeded.
void XMLNode_create(WrenVM* vm, WXMLDocument* document, mxml_node_t* node) {
  if (!node) return fail(vm, "Cannot create null XML Node");
  wrenEnsureSlots(vm, 2);
  wrenSetSlotHandle(vm, 1, xml_class(vm));
  XMLRef* ref = new_object(vm, 1);
  point_at(ref, document->GetNode(node));
}

void set_neighbour(WrenVM* vm, mxml_node_t* (*step)(mxml_node_t*)) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper) return;
  if (mxml_node_t* neighbour = step(wrapper->node))
    XMLNode_create(vm, wrapper->document, neighbour);
  else
    wrenSetSlotNull(vm, 0);
}

// ---- Parsing -------------------------------------------------------------------------------

// Mini-XML keeps one error handler per thread and offers no way to read it; the only other
// parser here leaves it at the library default, which is therefore what comes back.
class ScopedErrorHandler {
 public:
  explicit ScopedErrorHandler(mxml_error_cb_t handler) { mxmlSetErrorCallback(handler); }
  ~ScopedErrorHandler() { mxmlSetErrorCallback(nullptr); }
  ScopedErrorHandler(const ScopedErrorHandler&) = delete;
  ScopedErrorHandler& operator=(const ScopedErrorHandler&) = delete;
};

void handle_mxml_error_crash(const char* message) {
  VLD_LOG(LT_ERROR, "Could not load XML: Error and original file below");
  VLD_LOG(LT_ERROR, message);
  VLD_LOG(LT_ERROR, "Input XML:");
  VLD_LOG(LT_ERROR, last_loaded_xml);
  VLD_EXIT("[WREN/WXML] XML.new: parse error - see log for details"
           << wren::in_mod(wren::running_mod()));
}

void handle_mxml_error_note(const char* message) { mxml_last_error = message; }

// Parses the text in slot 1 into a new XML object in slot 0 (which holds the class).
void attemptParseString(WrenVM* vm, bool strict) {
  const char* text = string_argument(vm, 1);
  if (!text) return;
  // Refused before the parser sees it: it would spend time quadratic in an element's
  // attributes, with the VM lock held and no way to stop it.
  const std::string refused = refusal(text);
  if (!refused.empty()) {
    if (strict) return fail(vm, "XML.new: " + refused);
    // Nothing fails in the caller, so the line names the module that asked.
    const char* module = wren::frame_module(vm, 0);
    VLD_LOG(LT_ERROR, std::string("XML.try_parse (module ") + (module ? module : "<unknown>") +
                          "): " + refused);
    return wrenSetSlotNull(vm, 0);
  }
  last_loaded_xml = text;  // reuses its buffer: no allocation per parse once it is large enough
  XMLRef* ref = new_object(vm, 0);
  WXMLDocument* document;
  {
    const mxml_error_cb_t report = strict ? handle_mxml_error_crash : handle_mxml_error_note;
    ScopedErrorHandler handler(report);
    document = new WXMLDocument(text, report);
  }
  point_at(ref, document->GetRootNode());
  if (strict && !document->root) {
    ref->wrapper->Release();
    ref->wrapper = nullptr;
    return fail(vm, "Uncaught parse error!");
  }
  if (mxml_last_error) {
    ref->wrapper->Release();
    ref->wrapper = nullptr;
    mxml_last_error.reset();
    wrenSetSlotNull(vm, 0);
  }
}

void allocateXML(WrenVM* vm) { attemptParseString(vm, true); }

void finalizeXML(void* data) {
  auto* ref = static_cast<XMLRef*>(data);
  if (ref->wrapper) ref->wrapper->Release();
}

void XMLtry_parse(WrenVM* vm) { attemptParseString(vm, false); }

// ---- Members -------------------------------------------------------------------------------

void XMLNode_type(WrenVM* vm) {
  if (WXMLNode* wrapper = open_node(vm, 0)) wrenSetSlotDouble(vm, 0, mxmlGetType(wrapper->node));
}

void XMLNode_text(WrenVM* vm) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper || !has_type(vm, wrapper, MXML_TEXT, kTextOnly)) return;
  wrenSetSlotString(vm, 0, mxmlGetText(wrapper->node, nullptr));
}

void XMLNode_text_set(WrenVM* vm) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper || !has_type(vm, wrapper, MXML_TEXT, kTextOnly)) return;
  if (const char* text = string_argument(vm, 1)) mxmlSetText(wrapper->node, 0, text);
}

// The serialised node into slot 0: a fixed buffer first, an exact-size one only when that is
// too small.
void mxmlToAllocStringSafe(WrenVM* vm, mxml_node_t* node) {
  mxmlSetWrapMargin(0);
  char buffer[8192];
  const int length = mxmlSaveString(node, buffer, sizeof buffer, MXML_NO_CALLBACK);
  if (length <= 0) return wrenSetSlotString(vm, 0, "");
  if (length <= 8190) return wrenSetSlotBytes(vm, 0, buffer, static_cast<size_t>(length));
  const size_t size = static_cast<size_t>(length) + 1;
  std::unique_ptr<char, decltype(&std::free)> large(static_cast<char*>(std::malloc(size)),
                                                    std::free);
  if (!large)
    VLD_EXIT("[WREN/WXML] XML.string: Cannot allocate enough space for XML string"
             << wren::in_mod(wren::running_mod(vm)));
  mxmlSaveString(node, large.get(), static_cast<int>(size), MXML_NO_CALLBACK);
  wrenSetSlotBytes(vm, 0, large.get(), static_cast<size_t>(length));
}

void XMLNode_string(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm, "Can only perform .string on MXML_ELEMENT nodes - ID:");
  if (wrapper) mxmlToAllocStringSafe(vm, wrapper->node);
}

void XMLNode_name(WrenVM* vm) {
  if (WXMLNode* wrapper = open_element(vm)) wrenSetSlotString(vm, 0, mxmlGetElement(wrapper->node));
}

void XMLNode_name_set(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm);
  if (!wrapper) return;
  if (const char* name = name_argument(vm, 1, "element")) mxmlSetElement(wrapper->node, name);
}

void XMLNode_attribute(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm);
  const char* name = wrapper ? string_argument(vm, 1) : nullptr;
  if (!name) return;
  if (const char* value = mxmlElementGetAttr(wrapper->node, name))
    wrenSetSlotString(vm, 0, value);
  else
    wrenSetSlotNull(vm, 0);
}

void XMLNode_attribute_set(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm);
  const char* name = wrapper ? string_argument(vm, 1) : nullptr;
  if (!name) return;
  if (wrenGetSlotType(vm, 2) == WREN_TYPE_NULL) return mxmlElementDeleteAttr(wrapper->node, name);
  if (!is_xml_name(name))
    return fail(vm, std::string("Invalid attribute name '") + name + "': not an XML name");
  const char* value = string_argument(vm, 2);
  if (!value) return;
  // Every lookup walks the element's attributes: held to what a parsed element may have.
  if (!mxmlElementGetAttr(wrapper->node, name) &&
      static_cast<size_t>(mxmlElementGetAttrCount(wrapper->node)) >= kMaxAttributes)
    return fail(vm, std::string("Cannot add attribute '") + name + "': an element holds at most " +
                        std::to_string(kMaxAttributes) + " attributes");
  mxmlElementSetAttr(wrapper->node, name, value);
}

void XMLNode_attribute_names(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm);
  if (!wrapper) return;
  // Copied first: once the list replaces the receiver, a collection may free the tree.
  std::vector<std::string> names;
  const int count = mxmlElementGetAttrCount(wrapper->node);
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    mxmlElementGetAttrByIndex(wrapper->node, i, &name);
    names.emplace_back(name);
  }
  wrenEnsureSlots(vm, 2);
  wrenSetSlotNewList(vm, 0);
  for (const std::string& name : names) {
    wrenSetSlotBytes(vm, 1, name.data(), name.size());
    wrenInsertInList(vm, 0, -1, 1);
  }
}

void XMLNode_create_element(WrenVM* vm) {
  WXMLNode* wrapper = open_element(vm);
  const char* name = wrapper ? name_argument(vm, 1, "element") : nullptr;
  if (name) XMLNode_create(vm, wrapper->document, mxmlNewElement(wrapper->node, name));
}

void XMLNode_delete(WrenVM* vm) {
  XMLRef* ref = xml_object(vm, 0);
  if (ref && ref->wrapper && ref->wrapper->document) delete ref->wrapper->document;
}

void XMLNode_detach(WrenVM* vm) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper || !mxmlGetParent(wrapper->node)) return;
  WXMLDocument* old_document = wrapper->document;
  wrapper->MoveToNewDocument();
  // No object can reach the rest of the old tree any more.
  if (old_document->Empty()) delete old_document;
}

void XMLNode_clone(WrenVM* vm) {
  WXMLNode* wrapper = open_node(vm, 0);
  if (!wrapper) return;
  if (!wrapper->node) return fail(vm, "Cannot create null XML Node");
  auto copy = std::make_unique<WXMLDocument>(*wrapper);
  XMLNode_create(vm, copy.get(), copy->root);
  copy.release();  // owned by its wrapper from now on
}

enum class Position { kLast, kFirst, kAfter };

void XMLNode_attach(WrenVM* vm, Position position) {
  WXMLNode* parent = open_node(vm, 0);
  WXMLNode* child = parent ? open_node(vm, 1) : nullptr;
  if (!child) return;
  WXMLNode* previous = nullptr;
  if (position == Position::kAfter) {
    if (wrenGetSlotType(vm, 2) == WREN_TYPE_NULL)
      position = Position::kFirst;
    else if (!(previous = open_node(vm, 2)))
      return;
  }
  if (mxmlGetParent(child->node)) return fail(vm, "Cannot attach a node that already has a parent");
  // Mini-XML links a node put after itself to itself, outside its parent's children: the
  // tree would be lost and every walk along it would loop.
  if (previous && previous->node == child->node)
    return fail(vm, "Cannot attach a node after itself");
  // A parentless node is its document's root, so within one document it is the receiver or
  // one of its ancestors: linking it below would make a cycle.
  if (child->document == parent->document)
    return fail(vm, "Cannot attach a node to itself or below itself");
  // Mini-XML ignores an add to no node, which would strand the child's tree.
  if (!parent->node || !child->node) return fail(vm, "Cannot attach to or from a null XML Node");
  switch (position) {
    case Position::kLast:
      mxmlAdd(parent->node, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, child->node);
      break;
    case Position::kFirst:
      mxmlAdd(parent->node, MXML_ADD_BEFORE, MXML_ADD_TO_PARENT, child->node);
      break;
    case Position::kAfter:
      mxmlAdd(parent->node, MXML_ADD_AFTER, previous->node, child->node);
      break;
  }
  WXMLDocument* former = child->document;
  former->MergeInto(parent->document);
  delete former;
}

void XMLNode_attach_last(WrenVM* vm) { XMLNode_attach(vm, Position::kLast); }
void XMLNode_attach_pos(WrenVM* vm) { XMLNode_attach(vm, Position::kAfter); }

void XMLNode_next(WrenVM* vm) { set_neighbour(vm, mxmlGetNextSibling); }
void XMLNode_prev(WrenVM* vm) { set_neighbour(vm, mxmlGetPrevSibling); }
void XMLNode_parent(WrenVM* vm) { set_neighbour(vm, mxmlGetParent); }
void XMLNode_first_child(WrenVM* vm) { set_neighbour(vm, mxmlGetFirstChild); }
void XMLNode_last_child(WrenVM* vm) { set_neighbour(vm, mxmlGetLastChild); }

struct Member {
  const char* signature;
  WrenForeignMethodFn function;
};

const Member kMembers[] = {
    {"type", XMLNode_type},
    {"text", XMLNode_text},
    {"text=(_)", XMLNode_text_set},
    {"string", XMLNode_string},
    {"name", XMLNode_name},
    {"name=(_)", XMLNode_name_set},
    {"[_]", XMLNode_attribute},
    {"[_]=(_)", XMLNode_attribute_set},
    {"attribute_names", XMLNode_attribute_names},
    {"create_element(_)", XMLNode_create_element},
    {"delete()", XMLNode_delete},
    {"detach()", XMLNode_detach},
    {"clone()", XMLNode_clone},
    {"attach(_)", XMLNode_attach_last},
    {"attach(_,_)", XMLNode_attach_pos},
    {"next", XMLNode_next},
    {"prev", XMLNode_prev},
    {"parent", XMLNode_parent},
    {"first_child", XMLNode_first_child},
    {"last_child", XMLNode_last_child},
};

bool is_xml_class(const char* module, const char* className) {
  return std::strcmp(module, "base/native") == 0 && std::strcmp(className, "XML") == 0;
}

}  // namespace

WrenForeignClassMethods get_XML_class_def(const char* module, const char* className) {
  if (!is_xml_class(module, className)) return {nullptr, nullptr};
  return {allocateXML, finalizeXML};
}

WrenForeignMethodFn bind_wxml_method(const char* module, const char* className, bool isStatic,
                                     const char* signature) {
  if (!is_xml_class(module, className)) return nullptr;
  if (isStatic) return std::strcmp(signature, "try_parse(_)") == 0 ? XMLtry_parse : nullptr;
  for (const Member& member : kMembers)
    if (std::strcmp(member.signature, signature) == 0) return member.function;
  return nullptr;
}

}  // namespace vldhook::tweaker::wrenxml
