// Second unit with the same local symbol name; linked after elf_utils_dup_a.cpp.
extern "C" {
static int mox_test_duplicate() { return 2; }
int (*mox_test_duplicate_in_b)() = mox_test_duplicate;
}
