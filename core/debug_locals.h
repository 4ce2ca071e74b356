// The debug library's access to local variables, limited to what scripts
// could reach before: the named locals of script functions.
#pragma once

#include "core/util.h"

// Replaces debug.getlocal and debug.setlocal in the opened debug library.
void debug_replace_locals(lua_State* L);
