// Checks that a document read back from a serialised item tree is that tree: the same items in
// registration order, the same contents (floats bit for bit) and the same links. Header-only so
// the fuzz targets, built by another compiler, use the same check as the tests.
#pragma once

#include <cstring>
#include <string>
#include <unordered_map>

#include "scriptdata/ScriptData.h"

namespace sdtest {

namespace detail {

using namespace vldhook::scriptdata;

// Comparing bytes makes a NaN equal to the same NaN, which == would deny, and tells 0.0 from -0.0.
// T must have no padding, whose bytes could differ between equal values.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Both items must have the same id, since a's id alone picks the casts for both. Tables fall to
// the default and count as equal here; tree_mismatch compares their metatable and entries itself.
inline bool same_content(const SItem& a, const SItem& b) {
  switch (a.GetId()) {
    case ID_NUMBER:
      return same_bits(static_cast<const SNum&>(a).GetValue(),
                       static_cast<const SNum&>(b).GetValue());
    case ID_STRING:
      return static_cast<const SString&>(a).GetValue() == static_cast<const SString&>(b).GetValue();
    case ID_VECTOR:
      return same_bits(static_cast<const SVector&>(a).GetValue(),
                       static_cast<const SVector&>(b).GetValue());
    case ID_QUATERNION:
      return same_bits(static_cast<const SQuaternion&>(a).GetValue(),
                       static_cast<const SQuaternion&>(b).GetValue());
    case ID_IDSTRING:
      return static_cast<const SIdstring&>(a).GetValue() ==
             static_cast<const SIdstring&>(b).GetValue();
    default: return true;
  }
}

inline size_t list_length(const ScriptData& doc, int id) {
  switch (id) {
    case ID_NUMBER: return doc.GetNumbers().size();
    case ID_STRING: return doc.GetStrings().size();
    case ID_VECTOR: return doc.GetVectors().size();
    case ID_QUATERNION: return doc.GetQuaternions().size();
    case ID_IDSTRING: return doc.GetIdstrings().size();
    default: return doc.GetTables().size();
  }
}

}  // namespace detail

// Empty when `reread`, read back from the serialisation of `root`, is the same tree; else the
// first difference found.
inline std::string tree_mismatch(const vldhook::scriptdata::SItem& root,
                                 const vldhook::scriptdata::ScriptData& reread) {
  using namespace vldhook::scriptdata;
  SItem::write_info info(false);
  // The callback answers whether the item was new to info, so Register learns which items it has
  // met before.
  root.Register([&info](const SItem& item) {
    bool added = false;
    info.IndexOf(item, added);
    return added;
  });
  std::unordered_map<const SItem*, const SItem*> image;
  // The lengths are compared before any item is read, so each index below exists in reread too. A
  // reference has the id above bit 24 and the index below: id 3, index 5 gives 0x03000005.
  for (int id = ID_NUMBER; id <= ID_TABLE; ++id) {
    const auto& list = info.ListOf(id);
    if (detail::list_length(reread, id) != list.size())
      return "list " + std::to_string(id) + " has " +
             std::to_string(detail::list_length(reread, id)) + " items, the tree reaches " +
             std::to_string(list.size());
    for (size_t i = 0; i < list.size(); ++i)
      image[list[i]] = reread.Read(uint32_t(id) << 24 | uint32_t(i));
  }
  // Ids up to ID_FALSE have no list and so no entry in image; they stand for themselves and must
  // be the same objects in both trees.
  auto mapped = [&image](const SItem* item) {
    return item->GetId() <= ID_FALSE ? item : image.at(item);
  };
  if (mapped(&root) != reread.GetRoot()) return "root differs";
  // This needs a second pass because a table may link to items that come later in the lists, so
  // image has to be complete first.
  for (int id = ID_NUMBER; id <= ID_TABLE; ++id) {
    const auto& list = info.ListOf(id);
    for (size_t i = 0; i < list.size(); ++i) {
      const SItem* a = list[i];
      const SItem* b = mapped(a);
      const std::string where = "item " + std::to_string(id) + "/" + std::to_string(i);
      if (!detail::same_content(*a, *b)) return where + ": content differs";
      if (id != ID_TABLE) continue;
      const auto& ta = static_cast<const STable&>(*a);
      const auto& tb = static_cast<const STable&>(*b);
      // A table without a metatable is kept out of mapped, which would dereference the null.
      const SItem* meta = ta.GetMetatable() ? mapped(ta.GetMetatable()) : nullptr;
      if (meta != tb.GetMetatable()) return where + ": metatable differs";
      // With equal counts, finding each entry of ta in tb also shows that tb has no extra ones.
      if (ta.GetEntries().size() != tb.GetEntries().size()) return where + ": entry count differs";
      for (const auto& [key, value] : ta.GetEntries()) {
        auto found = tb.GetEntries().find(mapped(key));
        if (found == tb.GetEntries().end() || found->second != mapped(value))
          return where + ": entry differs";
      }
    }
  }
  return "";
}

}  // namespace sdtest
