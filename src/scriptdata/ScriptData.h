// The engine's scriptdata documents: the item tree (nil, booleans, numbers, strings, vectors,
// quaternions, idstrings, tables), the reader of both layouts and the writer of either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "scriptdata/FormatTools.h"

namespace vldhook::scriptdata {

// Type ids: the value of GetId() and the tag in bits 24..31 of a reference.
enum ItemId : int {
  ID_NIL = 0,
  ID_TRUE = 1,
  ID_FALSE = 2,
  ID_NUMBER = 3,
  ID_STRING = 4,
  ID_VECTOR = 5,
  ID_QUATERNION = 6,
  ID_IDSTRING = 7,
  ID_TABLE = 8,
};
constexpr int kItemIdCount = 9;

class SItem {
 public:
  class write_info;
  // Registration step: records the item and answers whether it was new to the run.
  using register_callback = std::function<bool(const SItem&)>;

  virtual ~SItem() = default;
  virtual int GetId() const = 0;
  // The whole document with this item as root, in the 32-bit or the 64-bit layout.
  // Throws std::length_error for a tree too big for the format's 24-bit indices or 32-bit offsets.
  std::string Serialise(bool is32bit) const;
  // Hands this item (and, for a table, what it reaches, depth first) to `callback`.
  virtual void Register(const register_callback& callback) const;
  // Writes this item's record into `block`; nil and the booleans have none (format_error).
  virtual void Serialise(tools::write_block& block, write_info& info) const = 0;
};

class SNil final : public SItem {
 public:
  static const SNil INSTANCE;
  using SItem::Serialise;
  int GetId() const override { return ID_NIL; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  SNil() = default;
};

class SBool final : public SItem {
 public:
  static const SBool STRUE;
  static const SBool SFALSE;
  using SItem::Serialise;
  int GetId() const override { return value_ ? ID_TRUE : ID_FALSE; }
  bool GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  explicit SBool(bool value) : value_(value) {}
  bool value_;
};

class SNum final : public SItem {
 public:
  explicit SNum(float value = 0) : value_(value) {}
  using SItem::Serialise;
  int GetId() const override { return ID_NUMBER; }
  float GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  float value_;
};

// A byte string without zero bytes (a zero would end it when the document is read back).
class SString final : public SItem {
 public:
  explicit SString(std::string value = {}) : value_(std::move(value)) {}
  using SItem::Serialise;
  int GetId() const override { return ID_STRING; }
  const std::string& GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  std::string value_;
};

class SVector final : public SItem {
 public:
  explicit SVector(std::array<float, 3> value = {}) : value_(value) {}
  using SItem::Serialise;
  int GetId() const override { return ID_VECTOR; }
  const std::array<float, 3>& GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  std::array<float, 3> value_;
};

class SQuaternion final : public SItem {
 public:
  explicit SQuaternion(std::array<float, 4> value = {}) : value_(value) {}
  using SItem::Serialise;
  int GetId() const override { return ID_QUATERNION; }
  const std::array<float, 4>& GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  std::array<float, 4> value_;
};

class SIdstring final : public SItem {
 public:
  explicit SIdstring(uint64_t value = 0) : value_(value) {}
  using SItem::Serialise;
  int GetId() const override { return ID_IDSTRING; }
  uint64_t GetValue() const { return value_; }
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  uint64_t value_;
};

// Table keys are items told apart by identity. Keys order by type id first, so the order never
// depends on where different lists happen to lie in memory; within a type by address, which in
// a document read from a file is the order of the type's list.
struct key_order {
  bool operator()(const SItem* a, const SItem* b) const;
};

class STable final : public SItem {
 public:
  using entry_map = std::map<const SItem*, const SItem*, key_order>;

  using SItem::Serialise;
  int GetId() const override { return ID_TABLE; }
  // The metatable's name, or null for none.
  const SString* GetMetatable() const { return metatable_; }
  const entry_map& GetEntries() const { return entries_; }
  void SetMetatable(const SString* name) { metatable_ = name; }
  // entries[key] = value; a later value for the same key item replaces the earlier one.
  void Set(const SItem& key, const SItem& value) { entries_[&key] = &value; }
  // Walks the reachable tree without recursion, so nesting depth costs no stack.
  void Register(const register_callback& callback) const override;
  void Serialise(tools::write_block& block, write_info& info) const override;

 private:
  const SString* metatable_ = nullptr;
  entry_map entries_;
};

// The state of one serialisation run: the registered items per type, the blocks and linkages.
class SItem::write_info {
 public:
  explicit write_info(bool is32bit) : is32bit_(is32bit) {}
  write_info(const write_info&) = delete;
  write_info& operator=(const write_info&) = delete;

  // The item's index in its type's list, appending it if new (`added`); after freeze() only
  // registered items are accepted (std::logic_error "Cannot add item after freeze").
  uint32_t IndexOf(const SItem& item, bool& added);
  const std::vector<const SItem*>& ListOf(int id) const { return lists_.at(id); }
  // Ends registration and discards any blocks and linkages made so far.
  void freeze();
  bool is32bit() const { return is32bit_; }
  // A new empty block after all earlier ones; std::logic_error once the blocks are applied.
  tools::write_block& create_block();
  // Defers `callback` until the blocks are placed; it then receives `target`'s base.
  void create_linkage(tools::write_block& target, std::function<void(uint32_t)> callback);
  // Places every block in creation order into `out`, then runs every linkage in creation order.
  void apply_blocks(tools::byte_stream& out);

 private:
  bool is32bit_;
  bool frozen_ = false;
  bool applied_ = false;
  std::array<std::vector<const SItem*>, kItemIdCount> lists_;
  std::array<std::unordered_map<const SItem*, uint32_t>, kItemIdCount> indices_;
  std::vector<std::unique_ptr<tools::write_block>> blocks_;
  std::vector<tools::linkage> linkages_;
};

// Which layout a buffer uses: 64-bit only when it is at least 152 bytes long and the twelve
// words that are reserved (zero) in the 64-bit layout are all zero.
bool determine_is_32bit(size_t size, const uint8_t* bytes);

// A document read from a buffer in either layout. It owns every item; tables refer to its
// items or to the shared nil/true/false, so items live as long as the document.
class ScriptData {
 public:
  // Parses `size` bytes; throws format_error for anything that breaks the format (bad
  // reference, count, offset, range, missing terminator) and never reads outside the buffer.
  ScriptData(size_t size, const uint8_t* bytes);
  ScriptData(const ScriptData&) = delete;
  ScriptData& operator=(const ScriptData&) = delete;

  // The root item, never null.
  const SItem* GetRoot() const { return root_; }
  // The item a reference names; format_error for tag 9 and above or an index past its list.
  const SItem* Read(uint32_t reference) const;

  const std::vector<SNum>& GetNumbers() const { return numbers_; }
  const std::vector<SString>& GetStrings() const { return strings_; }
  const std::vector<SVector>& GetVectors() const { return vectors_; }
  const std::vector<SQuaternion>& GetQuaternions() const { return quaternions_; }
  const std::vector<SIdstring>& GetIdstrings() const { return idstrings_; }
  const std::vector<STable>& GetTables() const { return tables_; }

 private:
  struct source;

  void ReadLists(source& src);
  void ReadStrings(source& src, uint64_t offset, uint32_t count);
  void ReadTables(source& src, uint64_t offset, uint32_t count);
  // Fills `table` from `count` checked entry pairs at `entries` and its metatable field.
  void ReadTable(STable& table, const uint8_t* entries, uint32_t count, uint32_t metatable);

  // Each list is sized once before it is filled and never grows after, so item addresses
  // handed to tables stay valid.
  std::vector<SNum> numbers_;
  std::vector<SString> strings_;
  std::vector<SVector> vectors_;
  std::vector<SQuaternion> quaternions_;
  std::vector<SIdstring> idstrings_;
  std::vector<STable> tables_;
  const SItem* root_;
};

}  // namespace vldhook::scriptdata
