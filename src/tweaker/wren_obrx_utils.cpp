// Utils: asset names and "@" hash literals brought into the one form "@" + 16 lowercase hex
// digits, so that Wren mods can compare asset identifiers as texts.
#include "tweaker/wren_obrx_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tweaker/wrenloader.h"
#include "util/idstring_hash.h"
#include "util/idstring_text.h"

namespace vldhook::tweaker::wren_utils {

namespace {

// Utils.normalise_hash(data)
void normalise_hash(WrenVM* vm) {
  const WrenType type = wrenGetSlotType(vm, 1);
  // slot_bytes needs a string, so other values are turned away first. abort_fiber takes effect
  // only once this method returns, hence the return.
  if (type != WREN_TYPE_STRING) {
    char message[64];
    std::snprintf(message, sizeof message, "Invalid hash path: path is non-string type %d",
                  static_cast<int>(type));
    wren::abort_fiber(vm, message);
    return;
  }
  const std::string text = wren::slot_bytes(vm, 1);
  uint64_t value = 0;
  // A plain name is hashed over its full length. The empty text takes this path too, not the
  // literal's.
  if (text.empty() || text[0] != '@') {
    value = idstring_hash(text.data(), text.size());
  } else {
    char message[128];
    // One "@" and 16 digits make 17: "@0123456789abcdef" goes on to the parser, while "@abc" fails
    // with "bad length 4".
    if (text.size() != 17) {
      std::snprintf(message, sizeof message, "Invalid hash path: bad length %d for %s",
                    static_cast<int>(text.size()), text.c_str());
      wren::abort_fiber(vm, message);
      return;
    }
    size_t stop = 0;
    if (parse_wren_raw_idstring(text.data(), text.size(), value, stop) != RawNotation::kRaw) {
      std::snprintf(message, sizeof message, "Invalid hash path: bad hash at char %d ('%c'): %s",
                    static_cast<int>(stop), text[stop], text.c_str());
      wren::abort_fiber(vm, message);
      return;
    }
  }
  // Both branches meet here, so a name and the literal of its hash give equal texts. Wren copies
  // the string, so the temporary may die with this statement.
  wrenSetSlotString(vm, 0, ("@" + hex_idstring(value)).c_str());
}

}  // namespace

WrenForeignMethodFn bind_wren_utils_method(const char* module, const char* className,
                                           bool isStatic, const char* signature) {
  // Null means that the method is not one of this unit's, and bind_method in the loader goes on to
  // its next source.
  if (isStatic && std::strcmp(module, "base/native/Utils_001") == 0 &&
      std::strcmp(className, "Utils") == 0 && std::strcmp(signature, "normalise_hash(_)") == 0)
    return normalise_hash;
  return nullptr;
}

}  // namespace vldhook::tweaker::wren_utils
