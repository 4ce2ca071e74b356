// The binary pack format of script values and tables.
#pragma once

#include "core/util.h"

void pack_register_api(lua_State* L);
