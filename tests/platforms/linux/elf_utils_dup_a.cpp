// First of two units that each define a local symbol of the same name (symbol lookup tests).
extern "C" {
static int mox_test_duplicate() { return 1; }
int (*mox_test_duplicate_in_a)() = mox_test_duplicate;
int mox_test_prefixed_name() { return 3; }
}
