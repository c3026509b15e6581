// The scriptdata reader against documents built byte by byte from the format: layout detection,
// references, table filling, and malformed buffers that must raise the format error.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

#include "fixtures.h"
#include "scriptdata/ScriptData.h"

using namespace vldhook::scriptdata;
using sdtest::build_document;
using sdtest::BuiltDoc;
using sdtest::data_of;
using sdtest::DocPlan;
using sdtest::ref;

namespace {

std::unique_ptr<ScriptData> parse(const std::string& bytes) {
  return std::make_unique<ScriptData>(bytes.size(), data_of(bytes));
}

const STable& table_of(const SItem* item) {
  EXPECT_EQ(item->GetId(), ID_TABLE);
  return static_cast<const STable&>(*item);
}

const SItem* value_at(const STable& table, const SItem& key) {
  auto found = table.GetEntries().find(&key);
  return found == table.GetEntries().end() ? nullptr : found->second;
}

DocPlan with_root(uint32_t root) {
  DocPlan plan;
  plan.root = root;
  return plan;
}

}  // namespace

TEST(ScriptDataDetectTest, SizeAndTheTwelveReservedWordsDecide) {
  const std::string zeros151(151, '\0'), zeros152(152, '\0');
  EXPECT_TRUE(determine_is_32bit(zeros151.size(), data_of(zeros151)));
  EXPECT_FALSE(determine_is_32bit(zeros152.size(), data_of(zeros152)));
  EXPECT_TRUE(determine_is_32bit(0, nullptr));
  // Any one of the tested words non-zero makes it 32-bit; the words between them do not count.
  for (int word = 0; word < 38; ++word) {
    std::string bytes = zeros152;
    bytes[size_t(4 * word + 3)] = 1;
    const bool tested = word % 6 == 0 || word % 6 == 1;
    EXPECT_EQ(determine_is_32bit(bytes.size(), data_of(bytes)), tested) << "word " << word;
  }
}

TEST(ScriptDataDetectTest, BuiltDocumentsAreRecognised) {
  const DocPlan plan = sdtest::rich_document();
  for (bool is32bit : {true, false}) {
    BuiltDoc doc = build_document(plan, is32bit);
    EXPECT_EQ(determine_is_32bit(doc.bytes.size(), data_of(doc.bytes)), is32bit);
  }
  // A 32-bit document whose tested words happen to be zero is taken as 64-bit, as the rule says:
  // empty lists at offset 0, a nil root, zero padding to 160 bytes.
  sdtest::Bytes odd;
  odd.u32(0);
  for (int list = 0; list < 6; ++list) odd.u32(0).u32(0).u32(0).u32(0);
  odd.u32(ref(ID_NIL)).zeros(56);
  EXPECT_FALSE(determine_is_32bit(odd.size(), data_of(odd.str())));
  EXPECT_EQ(parse(odd.str())->GetRoot(), &SNil::INSTANCE);
}

TEST(ScriptDataReaderTest, RootReferencesToSharedItemsIgnoreTheIndex) {
  struct Case {
    uint32_t root;
    const SItem* want;  // null: the format error
  } cases[] = {
      {0x00000000, &SNil::INSTANCE}, {0x00ABCDEF, &SNil::INSTANCE}, {0x01000000, &SBool::STRUE},
      {0x02000005, &SBool::SFALSE},  {0x09000000, nullptr},         {0xFF000000, nullptr},
      {0x03000000, nullptr},  // a number list that is empty
  };
  for (bool is32bit : {true, false})
    for (const auto& c : cases) {
      BuiltDoc doc = build_document(with_root(c.root), is32bit);
      if (c.want)
        EXPECT_EQ(parse(doc.bytes)->GetRoot(), c.want) << std::hex << c.root;
      else
        EXPECT_THROW(parse(doc.bytes), format_error) << std::hex << c.root;
    }
  EXPECT_EQ(SBool::STRUE.GetId(), ID_TRUE);
  EXPECT_EQ(SBool::SFALSE.GetId(), ID_FALSE);
}

TEST(ScriptDataReaderTest, ReadsEveryTypeAndLinksTablesInBothLayouts) {
  for (bool is32bit : {true, false}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    auto doc = parse(build_document(sdtest::rich_document(), is32bit).bytes);
    const auto& strings = doc->GetStrings();
    ASSERT_EQ(strings.size(), 4u);
    EXPECT_EQ(strings[0].GetValue(), "Meta");
    EXPECT_EQ(strings[3].GetValue(), "solo");
    ASSERT_EQ(doc->GetNumbers().size(), 3u);
    EXPECT_EQ(doc->GetNumbers()[1].GetValue(), -2.0f);
    EXPECT_EQ(doc->GetNumbers()[2].GetValue(), 1e30f);
    EXPECT_EQ(doc->GetVectors().at(0).GetValue(), (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(doc->GetQuaternions().at(0).GetValue(), (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(doc->GetIdstrings().at(0).GetValue(), 0x11df684c9591b7e0ULL);

    const auto& tables = doc->GetTables();
    ASSERT_EQ(tables.size(), 3u);
    const STable& root = table_of(doc->GetRoot());
    EXPECT_EQ(&root, &tables[0]);
    EXPECT_EQ(root.GetMetatable(), &strings[0]);
    EXPECT_EQ(root.GetEntries().size(), 9u);
    // Two equal strings at different indices are two keys.
    EXPECT_EQ(value_at(root, strings[1]), &doc->GetNumbers()[0]);
    EXPECT_EQ(value_at(root, strings[2]), &doc->GetNumbers()[1]);
    EXPECT_EQ(value_at(root, doc->GetNumbers()[0]), &doc->GetVectors()[0]);
    EXPECT_EQ(value_at(root, doc->GetIdstrings()[0]), &doc->GetQuaternions()[0]);
    EXPECT_EQ(value_at(root, SBool::STRUE), &tables[1]);
    EXPECT_EQ(value_at(root, SBool::SFALSE), &doc->GetNumbers()[2]);
    EXPECT_EQ(value_at(root, strings[3]), &SNil::INSTANCE);
    // A table as key, and the table holding itself as a value.
    EXPECT_EQ(value_at(root, tables[1]), &tables[0]);
    EXPECT_EQ(value_at(root, strings[0]), &root);
    // A reference to a table further down the list sees it filled.
    EXPECT_EQ(tables[1].GetMetatable(), &strings[0]);
    EXPECT_EQ(value_at(tables[1], strings[1]), &tables[2]);
    EXPECT_EQ(tables[2].GetMetatable(), nullptr);
    EXPECT_TRUE(tables[2].GetEntries().empty());

    EXPECT_EQ(doc->Read(ref(ID_TABLE, 2)), &tables[2]);
    EXPECT_THROW(doc->Read(ref(ID_TABLE, 3)), format_error);
  }
}

TEST(ScriptDataReaderTest, LaterDuplicateKeyWinsAndTextStopsAtItsFirstZero) {
  DocPlan plan;
  plan.numbers = {1, 2};
  plan.strings = {std::string("ab\0cd", 5)};
  sdtest::TablePlan table;
  table.entries = {{ref(ID_STRING, 0), ref(ID_NUMBER, 0)}, {ref(ID_STRING, 0), ref(ID_NUMBER, 1)}};
  plan.tables = {table};
  plan.root = ref(ID_TABLE, 0);
  auto doc = parse(build_document(plan, true).bytes);
  EXPECT_EQ(doc->GetStrings()[0].GetValue(), "ab");
  const STable& root = table_of(doc->GetRoot());
  ASSERT_EQ(root.GetEntries().size(), 1u);
  EXPECT_EQ(value_at(root, doc->GetStrings()[0]), &doc->GetNumbers()[1]);
}

// Each case corrupts a valid rich document; every one must end in the format error.
TEST(ScriptDataReaderTest, MalformedBuffersRaiseTheFormatError) {
  struct Case {
    const char* name;
    std::function<void(BuiltDoc&)> corrupt;
  };
  auto put_u32 = [](BuiltDoc& d, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) d.bytes[at + size_t(i)] = char(value >> (8 * i));
  };
  auto put_ptr = [&](BuiltDoc& d, size_t at, uint64_t value) {
    put_u32(d, at, uint32_t(value));
    if (!d.is32bit) put_u32(d, at + 4, uint32_t(value >> 32));
  };
  const Case cases[] = {
      {"header cut short", [](BuiltDoc& d) { d.bytes.resize(d.root_at() + 3); }},
      {"number count past the end", [&](BuiltDoc& d) { put_u32(d, d.header_at(0), 0x10000000); }},
      {"number list offset past the end",
       [&](BuiltDoc& d) { put_ptr(d, d.header_at(0) + 8, d.bytes.size() - 4); }},
      {"list offset huge",
       [&](BuiltDoc& d) { put_ptr(d, d.header_at(4) + 8, 0xFFFFFFFFFFFFFFF0ULL); }},
      {"string records past the end", [&](BuiltDoc& d) { put_u32(d, d.header_at(1), 0x00FFFFFF); }},
      {"text offset past the end",
       [&](BuiltDoc& d) { put_ptr(d, d.string_record_at(1) + d.ptr(), d.bytes.size()); }},
      {"text without terminator", [](BuiltDoc& d) { d.bytes.pop_back(); }},
      {"table count past the end", [&](BuiltDoc& d) { put_u32(d, d.header_at(5), 1000); }},
      {"entry count past the end",
       [&](BuiltDoc& d) { put_u32(d, d.table_record_at(0) + (d.is32bit ? 4 : 8), 0x20000000); }},
      {"entries offset past the end",
       [&](BuiltDoc& d) {
         put_ptr(d, d.table_record_at(1) + (d.is32bit ? 12 : 16), d.bytes.size());
       }},
      {"key index past its list",
       [&](BuiltDoc& d) { put_u32(d, d.entries_at[0], ref(ID_STRING, 4)); }},
      {"value tag 9", [&](BuiltDoc& d) { put_u32(d, d.entries_at[0] + 4, ref(9)); }},
      {"table index past its list",
       [&](BuiltDoc& d) { put_u32(d, d.entries_at[1], ref(ID_TABLE, 3)); }},
      {"metatable index past the strings",
       [&](BuiltDoc& d) { put_u32(d, d.table_record_at(1), 4); }},
      {"root index past the tables",
       [&](BuiltDoc& d) { put_u32(d, d.root_at(), ref(ID_TABLE, 3)); }},
  };
  for (bool is32bit : {true, false})
    for (const Case& c : cases) {
      BuiltDoc doc = build_document(sdtest::rich_document(), is32bit);
      c.corrupt(doc);
      EXPECT_THROW(parse(doc.bytes), format_error)
          << c.name << (is32bit ? " (32-bit)" : " (64-bit)");
    }
}

namespace {

// A document of `strings` strings whose first is `text` and `tables` tables whose first holds
// `pairs` pairs (string i % strings -> table i % tables), with every later string and table
// record pointing at the first one's text and entry range: sharing that the format allows and
// that multiplies what is read. The root is table 0.
BuiltDoc sharing_document(bool is32bit, size_t strings, const std::string& text, size_t tables,
                          uint32_t pairs) {
  DocPlan plan;
  plan.strings.assign(strings, "");
  plan.strings[0] = text;
  plan.tables.assign(tables, sdtest::TablePlan{});
  for (uint32_t i = 0; i < pairs; ++i)
    plan.tables[0].entries.push_back(
        {ref(ID_STRING, uint32_t(i % strings)), ref(ID_TABLE, uint32_t(i % tables))});
  plan.root = ref(ID_TABLE, 0);
  BuiltDoc doc = build_document(plan, is32bit);
  BuiltDoc shared = doc;
  for (size_t i = 1; i < strings; ++i)
    std::copy_n(doc.bytes.begin() + long(doc.string_record_at(0) + doc.ptr()), doc.ptr(),
                shared.bytes.begin() + long(doc.string_record_at(i) + doc.ptr()));
  const size_t width = is32bit ? 20 : 32;
  for (size_t i = 1; i < tables; ++i)
    std::copy_n(doc.bytes.begin() + long(doc.table_record_at(0)), width,
                shared.bytes.begin() + long(doc.table_record_at(i)));
  return shared;
}

}  // namespace

// Records of a valid document may point at one text or one entry range; each still becomes
// an item of its own with the shared content. Here 200 strings share a 100-byte text and 100
// tables share 200 pairs, some ten times the file's size in copies.
TEST(ScriptDataReaderTest, RecordsMayShareTextsAndEntryRanges) {
  for (bool is32bit : {true, false}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    const std::string text(100, 't');
    const BuiltDoc doc = sharing_document(is32bit, 200, text, 100, 200);
    std::unique_ptr<ScriptData> parsed;
    ASSERT_NO_THROW(parsed = parse(doc.bytes));
    const STable& root = table_of(parsed->GetRoot());
    ASSERT_EQ(root.GetEntries().size(), 200u) << "200 string items, distinct keys";
    std::set<const SItem*> tables;
    for (const auto& [key, value] : root.GetEntries()) {
      ASSERT_EQ(key->GetId(), ID_STRING);
      EXPECT_EQ(static_cast<const SString*>(key)->GetValue(), text);
      EXPECT_EQ(table_of(value).GetEntries().size(), 200u);
      tables.insert(value);
    }
    EXPECT_EQ(tables.size(), 100u);
  }
}

// Sharing may not multiply the work without bound: a document that would have the reader copy
// or read far more than a fixed multiple of its own size is refused.
TEST(ScriptDataReaderTest, AmplificationBeyondTheWorkBudgetIsRefused) {
  for (bool is32bit : {true, false}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    // 4000 copies of a 16000-byte text: 64 MB from about 50 kB.
    EXPECT_THROW(parse(sharing_document(is32bit, 4000, std::string(16000, 'x'), 1, 0).bytes),
                 format_error);
    // 2000 tables reading the same 4000 pairs: 8 million pairs from about 100 kB.
    EXPECT_THROW(parse(sharing_document(is32bit, 1, "", 2000, 4000).bytes), format_error);
  }
}

// Fuzz-like sweep: every truncation and every single-byte corruption of a rich document either
// parses or raises the format error; run under ASan/UBSan it also shows that no read leaves the
// buffer. Whatever parses must serialise.
TEST(ScriptDataReaderTest, TruncationsAndByteCorruptionsNeverEscapeTheFormatError) {
  size_t parsed = 0, rejected = 0;
  auto attempt = [&](const std::string& bytes) {
    // A copy of exactly this size, so the sanitizer sees any read past its end.
    auto exact = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    try {
      ScriptData doc(bytes.size(), exact.get());
      doc.GetRoot()->Serialise(true);
      doc.GetRoot()->Serialise(false);
      ++parsed;
    } catch (const format_error&) {
      ++rejected;
    }
  };
  for (bool is32bit : {true, false}) {
    const std::string bytes = build_document(sdtest::rich_document(), is32bit).bytes;
    for (size_t length = 0; length < bytes.size(); ++length) attempt(bytes.substr(0, length));
    for (size_t at = 0; at < bytes.size(); ++at)
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x09), uint8_t(0x80)}) {
        std::string corrupted = bytes;
        corrupted[at] = char(value);
        attempt(corrupted);
      }
  }
  // Both outcomes occur: the sweep reaches the checks and also documents that still parse.
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(rejected, 0u);
}
