// The engine's asset loader threads, here reduced to what the XML path needs: several threads
// parsing at once, as the engine does while it streams assets in.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct ParallelParseResult {
  std::uint64_t calls_reached;  // parser calls that reached node_from_xml's body
  std::uint64_t mismatched;     // calls whose parser received a text other than the one sent
};

// Starts `threads` loader threads that, released together, each call node_from_xml `count`
// times with `text`, and waits for them all.
ParallelParseResult parse_on_loader_threads(int threads, int count, const std::string& text);

}  // namespace engine
