// Players as script objects, and the script functions on players and on the
// accounts of signed-in players.
//
// AllPlayers([connected]) -> iterator over player objects
// GetPlayerId(player) -> slot id, -1 for an invalid player
// GetPlayerIp(player) -> address text
// GetPlayerName(player) -> name
// GetServerHz() -> ticks per second
// IsPlayerValid(value [, connected]) -> boolean
// KickPlayer(player [, reason])
// SendNetworkEvent(player or -1, name, ...)
// DidPlayerUseLauncher(player) -> boolean
// GetSentBytes() -> bytes queued for all players since the previous call
// DoesAccountExist(name) -> boolean
// IsPlayerSignedIn(player) -> boolean
// DoesPlayerHaveRole(player, role) -> boolean
// GivePlayerAccountRole(player, role) -> boolean
// RemovePlayerAccountRole(player, role) -> boolean
// GetPlayerAccountTable(player, key) -> table or nil
// SavePlayerAccountTable(player) -> boolean

#include <cstring>

#include "accounts/accounts.h"
#include "core/server.h"
#include "net/network.h"
#include "scripting/pack.h"
#include "scriptlib/guard.h"

namespace {

constexpr const char* PLAYER_TYPE = "player";
constexpr int32_t INVALID_ID = -1;

Network* network_of(lua_State* L) { return server_from_lua(L)->network.get(); }

// Pushes the handle cached for the player's slot, or nil.
void push_cached_handle(lua_State* L, const Player* player)
{
    lua_pushlightuserdata(L, const_cast<Player*>(player));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// The used slot that a handle names, or null. The drop sets every handle of
// its player to -1, so an old handle never names the next player in the slot.
Player* handle_player(lua_State* L, const int32_t* id)
{
    Network* network = network_of(L);
    return *id == INVALID_ID || !network ? nullptr : net_player_at(network, static_cast<uint32_t>(*id));
}

int32_t* check_handle(lua_State* L, int index) { return static_cast<int32_t*>(check_udata(L, index, PLAYER_TYPE)); }

int player_tostring(lua_State* L)
{
    int32_t* id = check_handle(L, 1);
    if (handle_player(L, id)) lua_pushfstring(L, "player: %d", static_cast<int>(*id));
    else lua_pushliteral(L, "invalid player");
    return 1;
}

// An optional boolean argument: absent gives fallback, anything but a boolean
// (nil included) raises the type error.
bool opt_boolean(lua_State* L, int index, bool fallback)
{
    if (lua_gettop(L) < index) return fallback;
    luaL_checktype(L, index, LUA_TBOOLEAN);
    return lua_toboolean(L, index);
}

bool signed_in(const Player* player) { return player->flags & PLAYER_SIGNED_IN; }

// A connected player, or the one whose "PlayerDropped" event runs: it still
// answers for its account and its own data, so a mod can save what the player
// leaves behind. Otherwise as player_check_arg in mode connected.
Player* check_connected_or_leaving(lua_State* L, int index)
{
    Player* player = handle_player(L, check_handle(L, index));
    if (player && (player->flags & PLAYER_LEAVING)) return player;
    return player_check_arg(L, index, PLAYER_ARG_CONNECTED);
}

AccountStore* accounts_of(Server* server) { return server->accounts.get(); }

// ---- account helpers: the player's name is its account name

bool player_has_role(Server* server, Player* player, const char* role)
{
    int has = 0;
    return signed_in(player) && account_has_role(accounts_of(server), player->name, role, &has) == 1 && has;
}

// Sets or clears the role and saves the account file in one locked step, so
// the file and the account never disagree.
bool player_give_role(Server* server, Player* player, const char* role, int value)
{
    return signed_in(player) && account_change_role_locked(accounts_of(server), player->name, role, value) == 1;
}

// 1 with the account's data table pushed; 0 with nothing pushed.
int player_account_table_load(Server* server, Player* player, lua_State* L)
{
    return signed_in(player) ? account_table_load_locked(accounts_of(server), player->name, L) : 0;
}

bool player_account_table_save(Server* server, Player* player, lua_State* L)
{
    return signed_in(player) && account_table_save_locked(accounts_of(server), player->name, L) == 1;
}

// ---- script functions

int all_players_next(lua_State* L)
{
    Network* network = network_of(L);
    int next = number_to<int>(lua_tonumber(L, lua_upvalueindex(1)));
    bool connected = lua_toboolean(L, lua_upvalueindex(2));
    int count = network ? network->slot_count : 0;
    for (; next < count; next++) {
        Player* player = net_player_at(network, static_cast<uint32_t>(next));
        if (player && player_in_state(player, !connected)) break;
    }
    lua_pushnumber(L, static_cast<lua_Number>(next < count ? next + 1 : count));
    lua_replace(L, lua_upvalueindex(1));
    if (next >= count) return 0;
    player_push_handle(L, &network->slots[next]);
    return 1;
}

int all_players(lua_State* L)
{
    bool connected = opt_boolean(L, 1, false);
    lua_pushnumber(L, 0);
    lua_pushboolean(L, connected);
    lua_pushcclosure(L, lua_guarded<all_players_next>, 2);
    return 1;
}

int get_player_id(lua_State* L)
{
    int32_t* id = check_handle(L, 1);
    lua_pushnumber(L, static_cast<lua_Number>(handle_player(L, id) ? *id : INVALID_ID));
    return 1;
}

int get_player_ip(lua_State* L)
{
    lua_pushstring(L, player_check_arg(L, 1, PLAYER_ARG_ANY)->address);
    return 1;
}

int get_player_name(lua_State* L)
{
    lua_pushstring(L, player_check_arg(L, 1, PLAYER_ARG_ANY)->name);
    return 1;
}

int get_server_hz(lua_State* L)
{
    lua_pushnumber(L, static_cast<lua_Number>(server_tick_rate(server_from_lua(L)->config.get())));
    return 1;
}

int is_player_valid(lua_State* L)
{
    int32_t* id = static_cast<int32_t*>(test_udata(L, 1, PLAYER_TYPE));
    if (!id) {
        lua_pushboolean(L, 0);
        return 1;
    }
    bool connected = opt_boolean(L, 2, false);
    Player* player = handle_player(L, id);
    lua_pushboolean(L, player && player_in_state(player, !connected));
    return 1;
}

int kick_player(lua_State* L)
{
    Player* player = player_check_arg(L, 1, PLAYER_ARG_CONNECTED);
    if (!player) return 0;
    const char* reason = "";
    if (lua_gettop(L) >= 2) {
        luaL_checktype(L, 2, LUA_TSTRING);
        reason = lua_tostring(L, 2);
    }
    net_player_kick(server_from_lua(L), player, reason, L);
    return 0;
}

bool is_all_players(lua_State* L, int index) { return lua_isnumber(L, index) && lua_tonumber(L, index) == -1; }

// Packs the arguments after the event name; false when there are none.
// Raises the pack writer's message when the data cannot be packed.
bool pack_event_data(lua_State* L, int first, PackedBytes* packed, bool* single_table)
{
    int count = lua_gettop(L) - first + 1;
    if (count <= 0) return false;
    *single_table = count == 1 && lua_istable(L, first);
    if (*single_table) {
        lua_pushvalue(L, first);
    } else {
        lua_createtable(L, count, 1);
        for (int i = 0; i < count; i++) {
            lua_pushvalue(L, first + i);
            lua_rawseti(L, -2, i + 1);
        }
        // Holes would shorten the list on the other side: "n" keeps its length.
        if (table_array_length(L, -1) != count) {
            lua_pushnumber(L, static_cast<lua_Number>(count));
            lua_setfield(L, -2, "n");
        }
    }
    if (!pack_table(L, packed)) luaL_error(L, "%s", lua_tostring(L, -1));
    return true;
}

int send_network_event(lua_State* L)
{
    bool to_all = is_all_players(L, 1);
    Player* target = nullptr;
    if (!to_all && !(target = player_check_arg(L, 1, PLAYER_ARG_CONNECTED))) return 0;
    luaL_checktype(L, 2, LUA_TSTRING);
    const char* name = lua_tostring(L, 2);  // a NUL inside ends it, as it ends the name on the wire
    PackedBytes packed;
    bool single_table = false;
    pack_event_data(L, 3, &packed, &single_table);
    if (!to_all) {
        net_queue_network_event(target, name, packed.data.get(), packed.size, single_table);
        return 0;
    }
    Network* network = network_of(L);
    for (int slot = 0; network && slot < network->slot_count; slot++) {
        Player* player = net_player_at(network, static_cast<uint32_t>(slot));
        if (player && player_in_state(player, true))
            net_queue_network_event(player, name, packed.data.get(), packed.size, single_table);
    }
    return 0;
}

int did_player_use_launcher(lua_State* L)
{
    Player* player = check_connected_or_leaving(L, 1);
    lua_pushboolean(L, player && (player->flags & PLAYER_LAUNCHER));
    return 1;
}

int get_sent_bytes(lua_State* L)
{
    Network* network = network_of(L);
    lua_pushnumber(L, static_cast<lua_Number>(network ? net_take_sent_bytes(network) : 0));
    return 1;
}

int does_account_exist(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_pushboolean(L, account_exists(accounts_of(server_from_lua(L)), name));
    return 1;
}

int is_player_signed_in(lua_State* L)
{
    Player* player = check_connected_or_leaving(L, 1);
    lua_pushboolean(L, player && signed_in(player));
    return 1;
}

int does_player_have_role(lua_State* L)
{
    Player* player = check_connected_or_leaving(L, 1);
    const char* role = luaL_checkstring(L, 2);
    lua_pushboolean(L, player && player_has_role(server_from_lua(L), player, role));
    return 1;
}

int set_player_role(lua_State* L, int value)
{
    Player* player = check_connected_or_leaving(L, 1);
    const char* role = luaL_checkstring(L, 2);
    lua_pushboolean(L, player && player_give_role(server_from_lua(L), player, role, value));
    return 1;
}

int give_player_account_role(lua_State* L) { return set_player_role(L, 1); }

int remove_player_account_role(lua_State* L) { return set_player_role(L, 0); }

int get_player_account_table(lua_State* L)
{
    Player* player = check_connected_or_leaving(L, 1);
    luaL_checktype(L, 2, LUA_TSTRING);
    if (!player || !player_account_table_load(server_from_lua(L), player, L)) {
        lua_pushnil(L);
        return 1;
    }
    int data = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_rawget(L, data);
    if (lua_istable(L, -1)) return 1;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, data);
    return 1;
}

int save_player_account_table(lua_State* L)
{
    Player* player = check_connected_or_leaving(L, 1);
    lua_pushboolean(L, player && player_account_table_save(server_from_lua(L), player, L));
    return 1;
}

const luaL_Reg player_functions[] = {
    {"AllPlayers", lua_guarded<all_players>},
    {"GetPlayerId", lua_guarded<get_player_id>},
    {"GetPlayerIp", lua_guarded<get_player_ip>},
    {"GetPlayerName", lua_guarded<get_player_name>},
    {"GetServerHz", lua_guarded<get_server_hz>},
    {"IsPlayerValid", lua_guarded<is_player_valid>},
    {"KickPlayer", lua_guarded<kick_player>},
    {"SendNetworkEvent", lua_guarded<send_network_event>},
    {"DidPlayerUseLauncher", lua_guarded<did_player_use_launcher>},
    {"GetSentBytes", lua_guarded<get_sent_bytes>},
    {"DoesAccountExist", lua_guarded<does_account_exist>},
    {"IsPlayerSignedIn", lua_guarded<is_player_signed_in>},
    {"DoesPlayerHaveRole", lua_guarded<does_player_have_role>},
    {"GivePlayerAccountRole", lua_guarded<give_player_account_role>},
    {"RemovePlayerAccountRole", lua_guarded<remove_player_account_role>},
    {"GetPlayerAccountTable", lua_guarded<get_player_account_table>},
    {"SavePlayerAccountTable", lua_guarded<save_player_account_table>},
    {nullptr, nullptr},
};

const luaL_Reg player_methods[] = {
    {"__tostring", lua_guarded<player_tostring>},
    {nullptr, nullptr},
};

}  // namespace

void player_register_metatable(lua_State* L) { register_metatable(L, PLAYER_TYPE, player_methods); }

void player_register_api(lua_State* L) { register_globals(L, player_functions); }

void player_push_handle(lua_State* L, Player* player)
{
    push_cached_handle(L, player);
    if (lua_isuserdata(L, -1)) return;
    lua_pop(L, 1);
    auto* id = static_cast<int32_t*>(lua_newuserdata(L, sizeof(int32_t)));
    *id = static_cast<int32_t>(player->id);
    luaL_getmetatable(L, PLAYER_TYPE);
    lua_setmetatable(L, -2);
    lua_pushlightuserdata(L, player);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void player_handle_invalidate(lua_State* L, Player* player)
{
    push_cached_handle(L, player);
    if (auto* id = static_cast<int32_t*>(lua_touserdata(L, -1))) {
        *id = INVALID_ID;
        lua_pushlightuserdata(L, player);
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pop(L, 1);
}

const char* player_display_name(const Player* player)
{
    return player->name[0] && strcmp(player->name, "player") != 0 ? player->name : player->address;
}

Player* player_check_arg(lua_State* L, int index, PlayerArgMode mode)
{
    Player* player = handle_player(L, check_handle(L, index));
    if (player && (mode == PLAYER_ARG_ANY || (player->flags & PLAYER_CONNECTED))) return player;
    // Kicked, closing after a listing reply, or in its own "PlayerDropped":
    // the caller does nothing.
    if (player && (player->flags & (PLAYER_CLOSING | PLAYER_LEAVING))) return nullptr;
    luaL_argerror(L, index, "invalid player");
    return nullptr;
}
