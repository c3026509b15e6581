// The listener of the audio API: the table mox.xaudio.listener, whose functions move the one
// point the world is heard from. They make no AL check, so they work before setup() too.
#pragma once

#include "obrix/lua_api.h"

namespace vldhook::xalistener {

// Pushes a new listener table (setposition, setvelocity, setorientation, getgain, setgain).
void push_listener(lua_State* L);

}  // namespace vldhook::xalistener
