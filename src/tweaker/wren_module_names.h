// Import names and module names of the Wren VM: which module an import names, and which
// registered scripts roots keep a mod's modules inside its folder.
#pragma once

#include <string>

namespace vldhook::wren {

// The module an import resolves to, or why it is refused (then `name` is empty).
struct Resolution {
  std::string name;
  std::string refusal;
};

// The module that `name` names when the module `importer` imports it. "." and ".." segments
// are resolved first, so a module has one name however it is spelled; a name whose path would
// leave the folder of the mod its first segment names is refused, and so is one the importer
// may not import.
Resolution resolve_module(const std::string& importer, const std::string& name);

// Empty when `root` may be a mod's scripts root (a folder inside the mod folder), else why not.
std::string scripts_root_refusal(const std::string& root);

}  // namespace vldhook::wren
