// Reading scriptdata documents of either layout into an item tree, and writing an item tree in
// either layout. Files come from mods: every count, offset and reference is checked first.
#include "scriptdata/ScriptData.h"

#include <cstring>
#include <stdexcept>

namespace vldhook::scriptdata {

using tools::in_range;
using tools::load_f32;
using tools::load_u32;
using tools::load_u64;
using tools::write_block;
using tools::writePtr;
using tools::writeVal;

// Builds an item tree from a scriptdata buffer and turns a tree back into bytes. Reading picks the
// layout, loads the typed lists with tables last, and resolves 32-bit references into item
// pointers. Writing first registers the reachable items to give them indices, then freezes that
// set, writes the header and records into blocks, and finally places the blocks and patches the
// pointers between them. The index an item got at registration is both its place in its type's
// list and the number that references carry, so the set must not change once records are being
// written.
const SNil SNil::INSTANCE{};
// Read() hands out these shared objects, so keys compared by address still match for booleans.
const SBool SBool::STRUE(true);
const SBool SBool::SFALSE(false);

namespace {

// Index 0 is a valid string, so absence needs a value of its own. The 64-bit field holds it
// zero-extended, and the reader looks at the low word.
constexpr uint32_t kNoMetatable = 0xFFFFFFFF;
// A reference has 24 index bits, so a full list ends at index 0xFFFFFF.
constexpr size_t kMaxListLength = size_t(1) << 24;

format_error malformed() { return format_error("invalid scriptdata document"); }

}  // namespace

// ---- Items and registration -------------------------------------------------------------

bool key_order::operator()(const SItem* a, const SItem* b) const {
  int ida = a->GetId(), idb = b->GetId();
  if (ida != idb) return ida < idb;
  // std::less gives a total order even for pointers into unrelated objects, which the built-in <
  // does not promise.
  return std::less<const SItem*>()(a, b);
}

void SItem::Register(const register_callback& callback) const { callback(*this); }

void STable::Register(const register_callback& callback) const {
  // An explicit stack; its back is the next item to visit.
  std::vector<const SItem*> pending{this};
  while (!pending.empty()) {
    const SItem* item = pending.back();
    pending.pop_back();
    if (item->GetId() != ID_TABLE) {
      item->Register(callback);
      continue;
    }
    // A table seen before is not expanded again, which ends cycles and keeps shared tables from
    // being walked twice.
    if (!callback(*item)) continue;
    const auto& table = static_cast<const STable&>(*item);
    // Pushed in reverse, so they come off in pre-order: metatable, then each key and value.
    for (auto it = table.entries_.rbegin(); it != table.entries_.rend(); ++it) {
      pending.push_back(it->second);
      pending.push_back(it->first);
    }
    if (table.metatable_) pending.push_back(table.metatable_);
  }
}

// ---- The serialisation run -------------------------------------------------------------

uint32_t SItem::write_info::IndexOf(const SItem& item, bool& added) {
  const int id = item.GetId();
  auto& index = indices_.at(id);
  // Looked up by address: two items of equal value get two records, while one item used twice gets
  // one.
  auto found = index.find(&item);
  if (found != index.end()) {
    added = false;
    return found->second;
  }
  // Counts and records are written from the lists, so a late item would get an index that no
  // record backs.
  if (frozen_) throw std::logic_error("Cannot add item after freeze");
  auto& list = lists_[id];
  const auto position = uint32_t(list.size());
  list.push_back(&item);
  index.emplace(&item, position);
  added = true;
  return position;
}

void SItem::write_info::freeze() {
  frozen_ = true;
  blocks_.clear();
  linkages_.clear();
}

write_block& SItem::write_info::create_block() {
  if (applied_) throw std::logic_error("cannot create blocks after they are applied");
  // Held by pointer so that the returned reference, and those kept by linkages, stay valid while
  // blocks_ grows.
  blocks_.push_back(std::make_unique<write_block>());
  return *blocks_.back();
}

void SItem::write_info::create_linkage(write_block& target,
                                       std::function<void(uint32_t)> callback) {
  linkages_.push_back(tools::linkage{&target, std::move(callback)});
}

void SItem::write_info::apply_blocks(tools::byte_stream& out) {
  applied_ = true;
  size_t total = out.size();
  for (const auto& block : blocks_) total += block->pending_size();
  // Called for its exception alone: an output too large is refused before anything is placed, and
  // no base can then exceed the limit.
  tools::offset_value(total);
  out.reserve(total);
  for (const auto& block : blocks_) block->write_to(out);
  // Runs after all blocks are placed, since a pointer may lead to a block created later than the
  // one holding it.
  for (const auto& link : linkages_) link.apply(tools::offset_value(link.target->base()));
}

namespace {

void writeRef(write_block& block, SItem::write_info& info, const SItem& item) {
  const auto id = uint32_t(item.GetId());
  // Nil and the booleans are complete in their tag and have no index: true is 0x01000000.
  if (id <= ID_FALSE) {
    writeVal(block, id << 24);
    return;
  }
  bool added = false;
  // String number 5 becomes 0x04000005. The mask loses nothing, because Serialise() has already
  // checked the list lengths.
  writeVal(block, id << 24 | (info.IndexOf(item, added) & 0xFFFFFF));
}

// A pointer field of `block`, written as 0 now and patched with `target`'s base later.
void writeLinkedPtr(write_block& block, SItem::write_info& info, write_block& target) {
  // Relative to the block, so it still names the same field once the block sits in the output.
  const size_t at = block.tellp();
  const bool is32bit = info.is32bit();
  info.create_linkage(target, [&block, at, is32bit](uint32_t offset) {
    block.seek(at);
    writePtr(block, is32bit, offset);
  });
  writePtr(block, is32bit, 0);
}

}  // namespace

std::string SItem::Serialise(bool is32bit) const {
  write_info info(is32bit);
  // Answering `added` makes a table's walk descend on the first visit only. Nil and booleans are
  // listed as well, but the loops below start at ID_NUMBER and pass them over.
  Register([&info](const SItem& item) {
    bool added = false;
    info.IndexOf(item, added);
    return added;
  });
  info.freeze();
  for (int id = ID_NUMBER; id <= ID_TABLE; ++id)
    if (info.ListOf(id).size() > kMaxListLength)
      throw std::length_error("scriptdata document has more than 2^24 items of one type");

  // Created first, so it lands at offset 0. It holds a pointer field, six list headers of 16 or 24
  // bytes and the root reference, which puts that reference at 4 + 6 * 16 = 100 or 8 + 6 * 24 =
  // 152.
  write_block& header = info.create_block();
  writePtr(header, is32bit, 0);
  for (int id = ID_NUMBER; id <= ID_TABLE; ++id) {
    const auto& list = info.ListOf(id);
    writeVal(header, uint32_t(list.size()));
    writeVal(header, uint32_t(list.size()));
    write_block& data = info.create_block();
    writeLinkedPtr(header, info, data);
    writePtr(header, is32bit, 0);
    // Strings and tables create further blocks here for their text and pairs, so those are placed
    // between this list's records and the next list's.
    for (const SItem* item : list) item->Serialise(data, info);
  }
  writeRef(header, info, *this);

  tools::byte_stream out;
  info.apply_blocks(out);
  return out.take();
}

// ---- Records ---------------------------------------------------------------------------

void SNil::Serialise(write_block&, write_info&) const { throw malformed(); }

void SBool::Serialise(write_block&, write_info&) const { throw malformed(); }

void SNum::Serialise(write_block& block, write_info&) const { writeVal(block, value_); }

void SString::Serialise(write_block& block, write_info& info) const {
  // The text pointer is the second field of the record; ReadStrings() skips this first one.
  writePtr(block, info.is32bit(), 0);
  write_block& text = info.create_block();
  const char terminator = 0;
  tools::writeBytes(text, value_.data(), value_.size());
  tools::writeBytes(text, &terminator, 1);
  writeLinkedPtr(block, info, text);
}

void SVector::Serialise(write_block& block, write_info&) const {
  for (float component : value_) writeVal(block, component);
}

void SQuaternion::Serialise(write_block& block, write_info&) const {
  for (float component : value_) writeVal(block, component);
}

void SIdstring::Serialise(write_block& block, write_info&) const { writeVal(block, value_); }

void STable::Serialise(write_block& block, write_info& info) const {
  const bool is32bit = info.is32bit();
  bool added = false;
  // A bare index into the string list without a type tag, unlike the references in the pairs.
  writePtr(block, is32bit, metatable_ ? info.IndexOf(*metatable_, added) : kNoMetatable);
  writeVal(block, uint32_t(entries_.size()));
  writeVal(block, uint32_t(entries_.size()));
  write_block& pairs = info.create_block();
  // Pairs go out in key_order, 8 bytes each in both layouts.
  for (const auto& [key, value] : entries_) {
    writeRef(pairs, info, *key);
    writeRef(pairs, info, *value);
  }
  writeLinkedPtr(block, info, pairs);
  writePtr(block, is32bit, 0);
}

// ---- Reading ---------------------------------------------------------------------------

bool determine_is_32bit(size_t size, const uint8_t* bytes) {
  // The last word tested below ends at byte 152, so shorter buffers must be settled before it is
  // loaded.
  if (size <= 151) return true;
  // Reserved (always zero) in the 64-bit layout; counts, offsets and the root reference in
  // the 32-bit one.
  for (int word : {0, 1, 6, 7, 12, 13, 18, 19, 24, 25, 30, 31, 36, 37})
    if (load_u32(bytes + 4 * word) != 0) return true;
  // A 32-bit document written by Serialise() does not get here: word 7 is its string list's
  // offset, which is at least 104, the size of the header.
  return false;
}

// Records may share the text or the entry range they point at, which multiplies what is read:
// a small hostile file could claim gigabytes of text or billions of pairs by pointing many
// records at one range. So the reader's work is bounded by a multiple of the buffer's size
// plus a floor, generous for sharing: a copied text byte costs 1, a read pair its 8 stored bytes.
constexpr uint64_t kWorkPerByte = 32;
constexpr uint64_t kWorkFloor = uint64_t{1} << 20;
constexpr uint64_t kPairWork = 8;

// The buffer being parsed and what its layout implies.
struct ScriptData::source {
  const uint8_t* bytes;
  size_t size;
  bool is32bit;
  size_t ptr;          // pointer width
  uint64_t work_left;  // what may still be copied or read, in the units above

  void spend(uint64_t work) {
    // Compared before subtracting, as the unsigned budget would otherwise wrap to a huge value.
    if (work > work_left) throw malformed();
    work_left -= work;
  }

  uint64_t load_ptr(size_t at) const {
    return is32bit ? load_u32(bytes + at) : load_u64(bytes + at);
  }

  // Checks that `count` elements of `width` bytes lie inside the buffer at `offset`.
  void check_range(uint64_t offset, uint64_t count, size_t width) const {
    // `count` comes from a 32-bit field and the widths are at most 32, so the product fits in 64
    // bits. With no elements the offset is ignored.
    if (count != 0 && !in_range(offset, count * width, size)) throw malformed();
  }
};

ScriptData::ScriptData(size_t size, const uint8_t* bytes) : root_(&SNil::INSTANCE) {
  const bool is32bit = determine_is_32bit(size, bytes);
  // A 1000-byte buffer gets 32 * 1000 + 1048576 = 1080576 units of work.
  source src{bytes, size, is32bit, size_t(is32bit ? 4 : 8), kWorkPerByte * size + kWorkFloor};
  const size_t root_at = is32bit ? 100 : 152;
  // The root reference ends the header, so this one check covers the header loads in ReadLists(),
  // which makes none of its own for them.
  if (size < root_at + 4) throw malformed();
  ReadLists(src);
  // Must follow ReadLists(), as the reference is resolved against the filled lists.
  root_ = Read(load_u32(bytes + root_at));
}

namespace {

template <class T>
const SItem* item_at(const std::vector<T>& list, uint32_t index) {
  if (index >= list.size()) throw malformed();
  // The address goes into tables and root_, so the list must not be resized afterwards.
  return &list[index];
}

template <size_t N>
std::array<float, N> load_floats(const uint8_t* at) {
  std::array<float, N> value;
  for (size_t i = 0; i < N; ++i) value[i] = load_f32(at + 4 * i);
  return value;
}

}  // namespace

void ScriptData::ReadLists(source& src) {
  const size_t string_width = 2 * src.ptr;
  const size_t table_width = src.is32bit ? 20 : 32;
  // Record widths in type id order from ID_NUMBER to ID_TABLE; `list` indexes this array and,
  // shifted by ID_NUMBER, selects the case.
  const size_t widths[] = {4, string_width, 12, 16, 8, table_width};
  size_t cursor = src.ptr;
  for (int list = 0; list < 6; ++list, cursor += 8 + 2 * src.ptr) {
    const uint32_t count = load_u32(src.bytes + cursor);
    const uint64_t offset = src.load_ptr(cursor + 8);
    // Comes before any reserve(), so a count is held to what the buffer can contain.
    src.check_range(offset, count, widths[list]);
    // Without elements the offset is unchecked, so it must not enter the pointer arithmetic.
    const uint8_t* at = src.bytes + (count ? offset : 0);
    switch (list + ID_NUMBER) {
      case ID_NUMBER:
        numbers_.reserve(count);
        for (size_t i = 0; i < count; ++i) numbers_.emplace_back(load_f32(at + 4 * i));
        break;
      case ID_STRING: ReadStrings(src, offset, count); break;
      case ID_VECTOR:
        vectors_.reserve(count);
        for (size_t i = 0; i < count; ++i) vectors_.emplace_back(load_floats<3>(at + 12 * i));
        break;
      case ID_QUATERNION:
        quaternions_.reserve(count);
        for (size_t i = 0; i < count; ++i) quaternions_.emplace_back(load_floats<4>(at + 16 * i));
        break;
      case ID_IDSTRING:
        idstrings_.reserve(count);
        for (size_t i = 0; i < count; ++i) idstrings_.emplace_back(load_u64(at + 8 * i));
        break;
      // Tables come last because their entries and metatables point into the lists filled before.
      default: ReadTables(src, offset, count);
    }
  }
}

void ScriptData::ReadStrings(source& src, uint64_t offset, uint32_t count) {
  strings_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t text = src.load_ptr(size_t(offset) + size_t(i) * 2 * src.ptr + src.ptr);
    if (text >= src.size) throw malformed();
    const auto* start = src.bytes + text;
    // The search stops at the end of the buffer, so a missing terminator gives null instead of a
    // read beyond it.
    const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, src.size - text));
    if (!end) throw malformed();
    const size_t length = size_t(end - start);
    // Paid before the copy, so a refused text is never allocated.
    src.spend(length);
    strings_.emplace_back(std::string(reinterpret_cast<const char*>(start), length));
  }
}

void ScriptData::ReadTables(source& src, uint64_t offset, uint32_t count) {
  // All tables exist before any is filled: entries may name tables further down the list.
  tables_ = std::vector<STable>(count);
  const size_t width = src.is32bit ? 20 : 32;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = src.bytes + size_t(offset) + size_t(i) * width;
    // Pointer-wide in the 64-bit layout; little-endian order puts its low word first.
    const uint32_t metatable = load_u32(record);
    const uint32_t pairs = load_u32(record + (src.is32bit ? 4 : 8));
    // The offset follows the count and an unread capacity: 4 + 8 = 12, or 8 + 8 = 16.
    const uint64_t entries = src.is32bit ? load_u32(record + 12) : load_u64(record + 16);
    src.check_range(entries, pairs, 8);
    // check_range() alone would let many tables name the same large range; charging each table for
    // its pairs limits the total.
    src.spend(kPairWork * pairs);
    ReadTable(tables_[i], pairs ? src.bytes + entries : nullptr, pairs, metatable);
  }
}

void ScriptData::ReadTable(STable& table, const uint8_t* entries, uint32_t count,
                           uint32_t metatable) {
  for (uint32_t i = 0; i < count; ++i) {
    const SItem* key = Read(load_u32(entries + 8 * size_t(i)));
    const SItem* value = Read(load_u32(entries + 8 * size_t(i) + 4));
    // References may repeat a key, in which case the later pair wins. A value may also be this
    // table itself, which Register() copes with.
    table.Set(*key, *value);
  }
  if (metatable != kNoMetatable)
    table.SetMetatable(static_cast<const SString*>(item_at(strings_, metatable)));
}

const SItem* ScriptData::Read(uint32_t reference) const {
  // 0x03000005 is tag 3 with index 5, the sixth number. For nil and the booleans the index bits
  // are ignored.
  const uint32_t index = reference & 0xFFFFFF;
  switch (reference >> 24) {
    case ID_NIL: return &SNil::INSTANCE;
    case ID_TRUE: return &SBool::STRUE;
    case ID_FALSE: return &SBool::SFALSE;
    case ID_NUMBER: return item_at(numbers_, index);
    case ID_STRING: return item_at(strings_, index);
    case ID_VECTOR: return item_at(vectors_, index);
    case ID_QUATERNION: return item_at(quaternions_, index);
    case ID_IDSTRING: return item_at(idstrings_, index);
    case ID_TABLE: return item_at(tables_, index);
    default: throw malformed();
  }
}

}  // namespace vldhook::scriptdata
