// Engine-like XML texts for the tweak benchmarks: a declaration, a root, records of a few kinds
// with attributes and children, a comment every seventh record, two-space indentation.
#pragma once

#include <random>
#include <string>

namespace moxbench {

// A text of at least `size` bytes (a record longer), drawn from `random`.
std::string engine_xml(std::mt19937& random, size_t size);

}  // namespace moxbench
