#include <cstring>

#include "net/network.h"

void player_register_metatable(lua_State*) {}

void player_register_api(lua_State*) {}

void player_push_handle(lua_State* L, Player*) { lua_pushnil(L); }

void player_handle_invalidate(lua_State*, Player*) {}

const char* player_display_name(const Player* player)
{
    return player->name[0] && strcmp(player->name, "player") != 0 ? player->name : player->address;
}

Player* player_check_arg(lua_State* L, int index, PlayerArgMode)
{
    luaL_argerror(L, index, "invalid player");
    return nullptr;
}
