// mox.parsexml over Mini-XML, and mox.structid over the host VM's 32-bit value slots.
#include "misc.h"

#include <mxml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace mox::lua_functions {

namespace {

struct XmlTreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};

bool name_starts_with(mxml_node_t* node, const char* prefix) {
  const char* name = mxmlGetElement(node);
  return name && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// `node` or its first following sibling that is not a comment; null if there is none.
mxml_node_t* skip_comments(mxml_node_t* node) {
  while (node && name_starts_with(node, "!--")) node = mxmlGetNextSibling(node);
  return node;
}

// Pushes {name = ..., params = {...}} for `node`, to be filled with its children.
void push_element_shell(lua_State* L, mxml_node_t* node) {
  // Each open element holds one table on the stack; a document nested deeper than the stack
  // allows is refused with a Lua error.
  luaL_checkstack(L, 3, "XML document nested too deeply");
  lua_newtable(L);
  lua_pushstring(L, mxmlGetElement(node));
  lua_setfield(L, -2, "name");
  lua_newtable(L);
  const int attributes = mxmlElementGetAttrCount(node);
  for (int i = 0; i < attributes; ++i) {
    const char* name = nullptr;
    const char* value = mxmlElementGetAttrByIndex(node, i, &name);
    if (!name) continue;
    lua_pushstring(L, value ? value : "");
    lua_setfield(L, -2, name);
  }
  lua_setfield(L, -2, "params");
}

// Pushes the element table of `root` with all its descendants. Walks the tree without
// recursion, so a deep document cannot exhaust the C stack: the tables of the open elements
// lie on the Lua stack, each child stored into its parent when it is complete.
void push_element_tree(lua_State* L, mxml_node_t* root) {
  std::vector<int> next_index{1};  // per open element, the index of its next child
  push_element_shell(L, root);
  mxml_node_t* node = root;
  for (;;) {
    if (mxml_node_t* child = skip_comments(mxmlGetFirstChild(node))) {
      push_element_shell(L, child);
      next_index.push_back(1);
      node = child;
      continue;
    }
    for (;;) {
      if (node == root) return;
      next_index.pop_back();
      lua_rawseti(L, -2, next_index.back()++);
      if (mxml_node_t* sibling = skip_comments(mxmlGetNextSibling(node))) {
        push_element_shell(L, sibling);
        next_index.push_back(1);
        node = sibling;
        break;
      }
      node = mxmlGetParent(node);
    }
  }
}

// Byte offset of the pointer to the current frame's first argument slot in the host's
// lua_State, and the smallest type tag the host VM gives to a non-number value.
constexpr size_t kStateBaseOffset = 16;
constexpr uint32_t kLowestNumberTag = 0xFFFFFFF2u;

// The 8-byte value slot of argument 1 as (object reference, type tag).
void read_first_slot(lua_State* L, uint32_t& reference, uint32_t& tag) {
  const char* base = nullptr;
  std::memcpy(&base, reinterpret_cast<const char*>(L) + kStateBaseOffset, sizeof base);
  std::memcpy(&reference, base, sizeof reference);
  std::memcpy(&tag, base + sizeof reference, sizeof tag);
}

}  // namespace

int luaF_parsexml(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  std::unique_ptr<mxml_node_t, XmlTreeDeleter> tree(
      mxmlLoadString(nullptr, text, MXML_IGNORE_CALLBACK));
  mxml_node_t* root = tree.get();
  // The declaration holds the document; a comment may stand before the root element.
  if (root && name_starts_with(root, "?xml")) root = skip_comments(mxmlGetFirstChild(root));
  if (!root) {
    lua_pushboolean(L, 0);
    return 1;
  }
  push_element_tree(L, root);
  return 1;
}

int luaF_structid(lua_State* L) {
  if (lua_gettop(L) != 1) return luaL_error(L, "Signature: structid(struct)");
  uintptr_t identity = 0;
  const int type = lua_type(L, 1);
  if (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA) {
    identity = reinterpret_cast<uintptr_t>(lua_touserdata(L, 1));
  } else {
    uint32_t reference = 0, tag = 0;
    read_first_slot(L, reference, tag);
    if (tag <= kLowestNumberTag)
      return luaL_error(L, "Illegal argument - should be tvgcv (table) or userdata");
    identity = reference;
  }
  // Nine bytes: the ids that mods keep and compare have always been cut to "0x" and six hex
  // digits, so two objects may share one.
  char text[9];
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(identity));
  lua_pushstring(L, text);
  return 1;
}

}  // namespace mox::lua_functions
