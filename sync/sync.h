// Server-side entity sync.
#pragma once

#include "core/util.h"

void sync_register_api(lua_State* L);
