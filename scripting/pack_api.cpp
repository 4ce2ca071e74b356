#include "scripting/pack.h"

void pack_register_api(lua_State*) {}
