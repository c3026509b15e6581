// The scriptdata writer: exact layouts of both widths, registration order, shared and dropped
// items, round trips between the layouts, deep nesting, and the misuse errors.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "fixtures.h"
#include "scriptdata/ScriptData.h"
#include "tree_compare.h"

using namespace vldhook::scriptdata;
using sdtest::Bytes;
using sdtest::data_of;
using sdtest::get_ptr;
using sdtest::get_u32;
using sdtest::get_u64;
using sdtest::ref;
using sdtest::tree_mismatch;

namespace {

// Owns the items of a hand-built tree.
class Pool {
 public:
  // The reference stays valid as the pool grows, because each item has its own heap allocation and
  // only the owning pointers sit in the deque.
  template <class T, class... Args>
  T& make(Args&&... args) {
    items_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return static_cast<T&>(*items_.back());
  }

 private:
  // Tables hold plain pointers to their keys, values and metatable name, so the pool has to
  // outlive each use of a tree built from it.
  std::deque<std::unique_ptr<SItem>> items_;
};

// Callers pass temporaries, as in parse(root.Serialise(x)), and use the document afterwards, so
// the reader must keep nothing that points into bytes.
std::unique_ptr<ScriptData> parse(const std::string& bytes) {
  return std::make_unique<ScriptData>(bytes.size(), data_of(bytes));
}

// A leading pointer, six list headers and the 4-byte root reference: 4 + 6 * 16 + 4 = 104, or 8 +
// 6 * 24 + 4 = 156.
size_t header_size(bool is32bit) { return is32bit ? 104 : 156; }
// Offset of one list's header, which is two 32-bit counts, the offset pointer and a zero pointer.
// List 5, the tables, is at 4 + 5 * 16 = 84 or 8 + 5 * 24 = 128.
size_t list_header(bool is32bit, int list) {
  return (is32bit ? 4 : 8) + size_t(list) * (is32bit ? 16 : 24);
}

}  // namespace

// Empty lists still carry an offset, the end of the header, which here is also the end of the
// output. The root reference is the last four bytes of the header, with the type id in its top
// byte and, for nil and the booleans, index 0.
TEST(ScriptDataWriterTest, NilRootIsTheBareHeader) {
  for (bool is32bit : {true, false}) {
    const std::string out = SNil::INSTANCE.Serialise(is32bit);
    const size_t size = header_size(is32bit);
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(get_ptr(out, 0, is32bit), 0u);
    for (int list = 0; list < 6; ++list) {
      const size_t at = list_header(is32bit, list);
      EXPECT_EQ(get_u32(out, at), 0u);
      EXPECT_EQ(get_u32(out, at + 4), 0u);
      EXPECT_EQ(get_ptr(out, at + 8, is32bit), size) << "list " << list;
      EXPECT_EQ(get_ptr(out, at + (is32bit ? 12 : 16), is32bit), 0u);
    }
    EXPECT_EQ(get_u32(out, size - 4), 0u);
  }
  EXPECT_EQ(get_u32(SBool::STRUE.Serialise(false), 152), 0x01000000u);
  EXPECT_EQ(get_u32(SBool::SFALSE.Serialise(true), 100), 0x02000000u);
}

// One record follows the header: 156 + 32 = 188 bytes, or 104 + 20 = 124. With no pairs, the
// entries offset points at the end of the output.
TEST(ScriptDataWriterTest, EmptyTableRootIsOneRecord) {
  STable table;
  const std::string out64 = table.Serialise(false);
  ASSERT_EQ(out64.size(), 188u);
  EXPECT_EQ(get_u32(out64, list_header(false, 5)), 1u);
  EXPECT_EQ(get_u64(out64, list_header(false, 5) + 8), 156u);
  // No metatable is the 32-bit value 0xFFFFFFFF; in the 64-bit layout its upper half is zero, not
  // sign-extended.
  EXPECT_EQ(get_u64(out64, 156), 0x00000000FFFFFFFFULL);
  EXPECT_EQ(get_u32(out64, 164), 0u);
  EXPECT_EQ(get_u32(out64, 168), 0u);
  EXPECT_EQ(get_u64(out64, 172), 188u);
  EXPECT_EQ(get_u64(out64, 180), 0u);
  EXPECT_EQ(get_u32(out64, 152), ref(ID_TABLE, 0));

  const std::string out32 = table.Serialise(true);
  ASSERT_EQ(out32.size(), 124u);
  EXPECT_EQ(get_u32(out32, 104), 0xFFFFFFFFu);
  EXPECT_EQ(get_u32(out32, 116), 124u);
  EXPECT_EQ(get_u32(out32, 100), ref(ID_TABLE, 0));
}

// Every item type in one document, checked byte for byte against the layout: lists in
// registration order (depth first, table before its metatable name, key before value), keys of
// different types ordered by type id, and the blocks in their documented order.
TEST(ScriptDataWriterTest, LayoutOfEveryTypeInBothWidths) {
  Pool pool;
  auto& meta = pool.make<SString>("Meta");
  auto& name = pool.make<SString>("name");
  auto& one = pool.make<SNum>(1.0f);
  auto& half = pool.make<SNum>(2.5f);
  auto& vec = pool.make<SVector>(std::array<float, 3>{1, 2, 3});
  auto& quat = pool.make<SQuaternion>(std::array<float, 4>{4, 5, 6, 7});
  auto& id = pool.make<SIdstring>(0x1122334455667788ULL);
  auto& inner = pool.make<STable>();
  inner.SetMetatable(&meta);
  STable root;
  root.SetMetatable(&meta);
  // Inserted in the reverse of the order expected in the output (true, number, string, idstring),
  // so a writer that kept insertion order would fail.
  root.Set(id, quat);
  root.Set(name, half);
  root.Set(one, vec);
  root.Set(SBool::STRUE, inner);

  for (bool is32bit : {true, false}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    const size_t p = is32bit ? 4 : 8;
    // Each offset is the previous one plus that block's size; a string record is two pointers, so
    // two take 4 * p. The 10 bytes of text are followed by no padding: in 32-bit, texts start at
    // 128 and vectors at 138.
    const size_t numbers = header_size(is32bit), strings = numbers + 8, texts = strings + 4 * p;
    const size_t vectors = texts + 10, quats = vectors + 12, ids = quats + 16, tables = ids + 8;
    const size_t record = is32bit ? 20 : 32;
    const size_t root_pairs = tables + 2 * record, end = root_pairs + 32;
    Bytes want;
    want.ptr(is32bit, 0);
    const size_t counts[] = {2, 2, 1, 1, 1, 2};
    const size_t offsets[] = {numbers, strings, vectors, quats, ids, tables};
    for (int list = 0; list < 6; ++list)
      want.u32(uint32_t(counts[list]))
          .u32(uint32_t(counts[list]))
          .ptr(is32bit, offsets[list])
          .ptr(is32bit, 0);
    want.u32(ref(ID_TABLE, 0));
    want.f32(1.0f).f32(2.5f);  // key 1.0 before value 2.5
    // A string record is a zero pointer, then the text's offset; "name" starts 5 bytes in, after
    // "Meta" and its terminator.
    want.ptr(is32bit, 0).ptr(is32bit, texts).ptr(is32bit, 0).ptr(is32bit, texts + 5);
    // The explicit length keeps the zeros inside the literal, which a plain C string would end at.
    want.raw(std::string("Meta\0name\0", 10));
    want.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).f32(7).u64(0x1122334455667788ULL);
    // Root first, then the inner table reached through key true; both name "Meta" (index 0).
    want.ptr(is32bit, 0).u32(4).u32(4).ptr(is32bit, root_pairs).ptr(is32bit, 0);
    // The inner table has no pairs, so its range starts where the root's four 8-byte pairs stop,
    // at the end of the output.
    want.ptr(is32bit, 0).u32(0).u32(0).ptr(is32bit, end).ptr(is32bit, 0);
    want.u32(ref(ID_TRUE)).u32(ref(ID_TABLE, 1));
    want.u32(ref(ID_NUMBER, 0)).u32(ref(ID_VECTOR, 0));
    want.u32(ref(ID_STRING, 1)).u32(ref(ID_NUMBER, 1));
    want.u32(ref(ID_IDSTRING, 0)).u32(ref(ID_QUATERNION, 0));
    // Checks the offset arithmetic above before it is used to judge the writer.
    ASSERT_EQ(want.size(), end);
    EXPECT_EQ(root.Serialise(is32bit), want.str());
  }
}

// One item used both as metatable name and as key gets one record, and after reading both uses
// must again be the same object, not just equal text.
TEST(ScriptDataWriterTest, SharedMetatableAndKeyStringIsStoredOnce) {
  Pool pool;
  auto& name = pool.make<SString>("shared");
  STable root;
  root.SetMetatable(&name);
  root.Set(name, pool.make<SNum>(3.0f));
  for (bool is32bit : {true, false}) {
    auto doc = parse(root.Serialise(is32bit));
    ASSERT_EQ(doc->GetStrings().size(), 1u);
    const auto& table = static_cast<const STable&>(*doc->GetRoot());
    EXPECT_EQ(table.GetMetatable(), &doc->GetStrings()[0]);
    EXPECT_EQ(table.GetEntries().begin()->first, &doc->GetStrings()[0]);
  }
}

// Items are told apart by identity, not content: merging the two "a" strings would turn two keys
// into one. Number 8, the string "unused" and the second table are not reachable from the root and
// vanish.
TEST(ScriptDataWriterTest, ReadAndWrittenAgainKeepsEqualStringsAndDropsUnreachedItems) {
  sdtest::DocPlan plan;
  plan.numbers = {7, 8, 9};
  plan.strings = {"a", "a", "unused"};
  sdtest::TablePlan table;
  // String 1 is stored first on purpose, so that the order of the rewritten lists shows the map's
  // order and not the file's.
  table.entries = {{ref(ID_STRING, 1), ref(ID_NUMBER, 0)}, {ref(ID_STRING, 0), ref(ID_NUMBER, 2)}};
  plan.tables = {table, sdtest::TablePlan{}};
  plan.root = ref(ID_TABLE, 0);
  auto doc = parse(sdtest::build_document(plan, true).bytes);
  auto again = parse(doc->GetRoot()->Serialise(false));
  EXPECT_EQ(tree_mismatch(*doc->GetRoot(), *again), "");
  ASSERT_EQ(again->GetStrings().size(), 2u);
  EXPECT_EQ(again->GetStrings()[1].GetValue(), "a");
  // Registration order: string 0 (and its value 9) comes first in the map, then string 1 and 7.
  ASSERT_EQ(again->GetNumbers().size(), 2u);
  EXPECT_EQ(again->GetNumbers()[0].GetValue(), 9.0f);
  EXPECT_EQ(again->GetNumbers()[1].GetValue(), 7.0f);
  EXPECT_EQ(again->GetTables().size(), 1u);
}

// Each step is compared with the tree just before it, and an empty mismatch string means equal.
// Detection is checked on both outputs, since parse chooses the layout from the bytes alone.
TEST(ScriptDataWriterTest, RoundTripsBetweenLayoutsReadToTheSameTree) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "32 -> 64 -> 32" : "64 -> 32 -> 64");
    auto original = parse(sdtest::build_document(sdtest::rich_document(), first).bytes);
    const std::string other = original->GetRoot()->Serialise(!first);
    EXPECT_EQ(determine_is_32bit(other.size(), data_of(other)), !first);
    auto middle = parse(other);
    EXPECT_EQ(tree_mismatch(*original->GetRoot(), *middle), "");
    const std::string back = middle->GetRoot()->Serialise(first);
    EXPECT_EQ(determine_is_32bit(back.size(), data_of(back)), first);
    auto last = parse(back);
    EXPECT_EQ(tree_mismatch(*middle->GetRoot(), *last), "");
    // Same items, so the same size as a direct re-encoding in that layout.
    EXPECT_EQ(back.size(), original->GetRoot()->Serialise(first).size());
  }
}

TEST(ScriptDataWriterTest, SelfReferenceAndDeepNestingNeedNoRecursion) {
  STable self;
  // The writer must stop at a table that already has an index, or this cycle would never end.
  self.Set(SBool::STRUE, self);
  auto doc = parse(self.Serialise(false));
  const auto& table = static_cast<const STable&>(*doc->GetRoot());
  EXPECT_EQ(table.GetEntries().at(&SBool::STRUE), &table);

  // A chain far deeper than a recursive walk could take on the stack.
  constexpr size_t depth = 300000;
  // Sized once and never grown: each table points at the next element, and a reallocation would
  // leave those pointers dangling.
  std::vector<STable> chain(depth);
  // The last table stays empty, which gives 299999 links for 300000 tables.
  for (size_t i = 0; i + 1 < depth; ++i) chain[i].Set(SNil::INSTANCE, chain[i + 1]);
  for (bool is32bit : {true, false}) {
    auto deep = parse(chain[0].Serialise(is32bit));
    EXPECT_EQ(deep->GetTables().size(), depth);
    EXPECT_EQ(tree_mismatch(chain[0], *deep), "");
  }
}

// IndexOf registers an unknown item and reports that through added; for a known one it returns the
// same index and resets added to false. After freeze, lookups still work but new items are
// refused, and after apply_blocks no block can be created.
TEST(ScriptDataWriterTest, MisuseOfARunIsReported) {
  SNum registered(1), late(2);
  SItem::write_info info(true);
  bool added = false;
  EXPECT_EQ(info.IndexOf(registered, added), 0u);
  EXPECT_TRUE(added);
  EXPECT_EQ(info.IndexOf(registered, added), 0u);
  EXPECT_FALSE(added);
  info.freeze();
  EXPECT_EQ(info.IndexOf(registered, added), 0u);
  // Caught by hand because the message is checked too; ADD_FAILURE records the failure without
  // throwing, so it cannot land in the catch.
  try {
    info.IndexOf(late, added);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot add item after freeze");
  }
  info.create_block();
  vldhook::scriptdata::tools::byte_stream out;
  info.apply_blocks(out);
  try {
    info.create_block();
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot create blocks after they are applied");
  }
  // Nil and the booleans live only in references; they have no record.
  vldhook::scriptdata::tools::write_block block;
  EXPECT_THROW(SNil::INSTANCE.Serialise(block, info), format_error);
  EXPECT_THROW(SBool::STRUE.Serialise(block, info), format_error);
  // The refusal comes before anything is written, so the block stays empty.
  EXPECT_EQ(block.pending_size(), 0u);
}

// A block collects bytes of its own until write_to appends them to the output; from then on its
// writes change the output in place. Seek positions stay relative to the block: second has base 4,
// so its position 4 is output byte 8.
TEST(ScriptDataWriterTest, BlocksWriteIntoTheOutputAfterPlacement) {
  using namespace vldhook::scriptdata::tools;
  byte_stream out;
  write_block first, second;
  writeVal(first, uint32_t(0x11111111));
  writePtr(second, false, 0xAABBCCDD);
  first.write_to(out);
  second.write_to(out);
  EXPECT_EQ(second.base(), 4u);
  second.seek(4);  // the high half of the 64-bit pointer, inside the output now
  writeVal(second, uint32_t(0x22222222));
  // Going back to the earlier block shows that it still writes at its own base after another block
  // was appended; 0x11111111 is overwritten and the output does not grow.
  first.seek(0);
  writeVal(first, uint32_t(0x33333333));
  EXPECT_EQ(out.bytes(), Bytes().u32(0x33333333).u32(0xAABBCCDD).u32(0x22222222).str());
}
