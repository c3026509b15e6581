// dsl::LoadingTracker: the two words and how the engine sets them.
#include "loading_tracker.h"

#include "util/idstring_hash.h"

namespace dsl {

std::uint64_t LoadingTracker::_db_name = 0;
std::uint64_t LoadingTracker::_db_type = 0;

void LoadingTracker::track(const char* name, std::size_t name_length, const char* ext,
                           std::size_t ext_length) {
  _db_name = vldhook::idstring_hash(name, name_length);
  _db_type = vldhook::idstring_hash(ext, ext_length);
}

}  // namespace dsl
