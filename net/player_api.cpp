#include "net/network.h"

void player_register_metatable(lua_State*) {}

void player_register_api(lua_State*) {}
