// Which mod's code a Wren error or a fatal stop belongs to: a module named "<mod>/..." lives in
// the folder mods/<mod>/, so the first segment of its name is the mod. The error output of the
// VM adds one line per error naming that mod, and the fatal lines of the Wren side end with it,
// so a player can tell which mod to remove and a modder which file to look at.
#pragma once

#include <string>

#include "wren.h"

namespace vldhook::wren {

// The mod whose folder holds the module `module`, or "" for the built-in modules, the optional
// ones ("meta", "random"), the loader's own entry ("__root") and code without a module.
std::string mod_of_module(const char* module);

// The mod of the innermost call frame of the running fiber that runs a mod's code, or "".
// Inside a foreign method, frame 0 is the Wren code that called it. Caller holds the VM lock.
std::string running_mod(WrenVM* vm);
// running_mod of the one VM, for a foreign method's code that has no handle at hand (a library
// callback): the VM exists then, so none is created.
std::string running_mod();

// " (in mod 'x')", or " (not in a mod's code)" for "": the ending of a fatal line.
std::string in_mod(const std::string& mod);

// Called for every error report of the VM, after its "[WREN ERR]" line: the first report of an
// error (a runtime error's message, a module's first compile error) is followed by the line
// "[WREN ERR] raised by mod '<mod>' (module <module>)" when a mod's code raised it. Caller
// holds the VM lock.
void blame_error(WrenVM* vm, WrenErrorType type, const char* module);

// Starts watching for the mod of a call whose failure ends the game with a fatal line.
void start_blame();
// Counts the mod of `module` as named by an error since start_blame(), when none was yet: a
// call that gave control away fails without an error report of the VM.
void blame_module(const char* module);
// The mod named by the first error reported since start_blame(), or "".
std::string blamed_mod();

}  // namespace vldhook::wren
