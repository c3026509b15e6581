// Libraries opened at first use: the error texts every such library reports, and that a
// library missing one function is not handed out at all.
#include "util/shared_library.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vldhook::LibraryTable;
using vldhook::SharedLibrary;

using Function = double (*)(double);

// A non-null starting value: a pointer that is null after Resolve was cleared by it, not merely
// left alone.
double unchanged(double x) { return x; }

const char* const kAbsent = "libmox-test-absent.so.7";
// The second half is the dynamic loader's own English wording, so the comparison is exact down to
// the punctuation.
const std::string kAbsentReason =
    std::string(kAbsent) + ": cannot open shared object file: No such file or directory";

TEST(SharedLibraryTest, ALibraryThatIsNotThereSaysWhy) {
  SharedLibrary library(kAbsent, "Absent");
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(library.Error(), "cannot load Absent: " + kAbsentReason);
}

TEST(SharedLibraryTest, AMissingFunctionUnloadsTheLibraryAndKeepsTheFirstError) {
  // One library object goes through both states here: a successful lookup leaves it loaded with an
  // empty error, then a failed one unloads it for good.
  SharedLibrary library("libm.so.6", "libm");
  ASSERT_TRUE(library.Loaded()) << library.Error();
  Function cosine = nullptr;
  library.Resolve("cos", cosine);
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_TRUE(library.Loaded());
  EXPECT_EQ(library.Error(), "");

  Function missing = unchanged;
  library.Resolve("mox_test_no_such_function", missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(library.Error(), "libm lacks mox_test_no_such_function");
  // libm does have sin, so a null result can only come from the earlier failure. The error must
  // still name the first missing function, not this one.
  Function sine = unchanged;
  library.Resolve("sin", sine);
  EXPECT_EQ(sine, nullptr) << "nothing is resolved once the library is not loaded";
  EXPECT_EQ(library.Error(), "libm lacks mox_test_no_such_function");
}

struct MathTable {
  Function cosine = nullptr;
  Function sine = nullptr;
};

void resolve_whole(SharedLibrary& library, MathTable& f) {
  library.Resolve("cos", f.cosine);
  library.Resolve("sin", f.sine);
}

// The first lookup succeeds and the second fails, which leaves a half-filled table that must not
// be handed out.
void resolve_lacking(SharedLibrary& library, MathTable& f) {
  library.Resolve("cos", f.cosine);
  library.Resolve("mox_test_sin", f.sine);
}

TEST(SharedLibraryTest, TablesAreHandedOutOnlyWhole) {
  struct Case {
    const char* soname;
    void (*resolve)(SharedLibrary&, MathTable&);
    std::string error;  // empty: handed out
  };
  for (const Case& c : {Case{"libm.so.6", resolve_whole, ""},
                        Case{"libm.so.6", resolve_lacking, "libm lacks mox_test_sin"},
                        Case{kAbsent, resolve_whole, "cannot load libm: " + kAbsentReason}}) {
    SCOPED_TRACE(c.soname + (" " + c.error));
    const LibraryTable<MathTable> table(c.soname, "libm", c.resolve);
    // Find has to overwrite this text in every case, with an empty string on success.
    std::string error = "not set";
    const MathTable* found = table.Find(error);
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->sine(0.0), 0.0);
      // Both accessors must give the same table object, not equal copies.
      EXPECT_EQ(&table.Get(), found);
      continue;
    }
    EXPECT_EQ(found, nullptr);
    try {
      // Get reports by exception what Find reports through its argument, with the same text.
      // ADD_FAILURE is reached only if Get returns.
      table.Get();
      ADD_FAILURE() << "Get handed out the table";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
