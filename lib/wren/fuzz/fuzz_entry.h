// One fuzzing step: compile and run arbitrary bytes as a module under resource budgets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wren {
// Runs data as the main module with an instruction budget and bounded allocations; returns
// the interpret result as an int. Never crashes for any input.
int fuzzOne(const uint8_t* data, size_t size);
}  // namespace wren
