// The built-in Wren modules: source texts compiled into the loader, generated at build time
// from the .wren files under src/tweaker/wren/.
#pragma once

// Sets *out to the static, zero-terminated text of the module named exactly `name`, or to
// null when no built-in module has that name.
extern "C" void lookup_builtin_wren_src(const char* name, const char** out);
