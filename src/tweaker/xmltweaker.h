// XML tweaking of engine files: every XML text the engine parses is offered to the base mod's
// BaseTweaker.tweak(name, ext, text) in Wren, and the engine parses what Wren returns.
#pragma once

#include <cstddef>

#include "obrix/lua_api.h"
#include "util/idstring_hash.h"

namespace vldhook::tweaker {

// The text the engine must parse instead of `text`: `text` itself, or a buffer of the
// tweaker's that free_tweaked_vld_xml takes back after the parse.
const char* tweak_vld_xml(const char* text);
// Frees `text` when tweak_vld_xml made it and returns true; otherwise does nothing.
bool free_tweaked_vld_xml(const char* text);
// The asset is never offered to Wren from now on.
void ignore_file(const mox::idfile& file);
// The Wren result for `text` (still owned by the VM: copy it before the VM lock is given
// up), or `text` itself when nothing was transformed. Caller holds the VM lock.
const char* transform_file(const char* text, const mox::idfile& file);
// Number of tweaker buffers handed to the engine and not yet taken back.
size_t tweaked_buffers_in_use();
// Switches tweaking on or off from the next parse (Internal.tweaker_enabled= in Wren).
void set_tweaker_enabled(bool enabled);

// mox.ignoretweak(name, ext): the two engine Idstring userdata of an asset never to tweak.
int luaF_ignoretweak(lua_State* L);

}  // namespace vldhook::tweaker
