/*
 * Turns each received message into a change of the player's state, from its first hello to events
 * for scripts. net_handle_message takes the first message as a hello, which ends in a listing
 * reply, a refusal or a join; once PLAYER_CONNECTED is set, later messages go through dispatch.
 * The handlers share the player's flags with the receive and send steps and leave replies in its
 * queue. A result of 0 keeps the connection and 1 makes the receive step drop it, so a refusal
 * that the client should still read returns 0 and sets PLAYER_CLOSING.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "net/network.h"
#include "net/wire.h"
#include "scripting/events.h"
#include "scripting/pack.h"

namespace {

// A hello payload holds the version in bytes 0 to 3, the protocol tag from byte 4, the launcher
// mark in byte 13 and the user name from here on.
constexpr size_t HELLO_NAME_OFFSET = 14;
constexpr size_t USER_NAME_MAX = 23;
constexpr size_t SCRIPT_RECORD_SIZE = 24;
constexpr size_t READY_MIN_RECORDS = 6;
constexpr size_t LISTING_INFO_MAX = 400;
constexpr size_t LISTING_NEWS_MAX = 2000;
// Counts the player handle too, which leaves 99 places for arguments sent by the client.
constexpr int NETWORK_EVENT_MAX_ARGS = 100;

const char* const TEXT_VERSION = "Your version is not supported, please switch to version 12.";
const char* const TEXT_BAD_NAME = "Your username is invalid or not allowed, please change it.";
const char* const TEXT_DEFAULT_NAME = "You must choose a unique username to play on this server.";
const char* const TEXT_SIGN_IN_REQUIRED = "You must sign in to play on this server.";
const char* const TEXT_NO_ACCOUNTS = "Failed to sign in. Accounts are not enabled on this server.";
const char* const TEXT_SIGN_IN_FAILED = "Failed to sign in. Make sure your account details are correct.";
const char* const TEXT_FULL = "Sorry, the server is full!";

// One received message: the type byte and the payload after it.
struct Message {
    uint8_t type;
    const uint8_t* payload;
    size_t length;
};

// The NUL-terminated text at the front of the payload: its length, or -1 when
// the payload holds no NUL.
long leading_text(const Message& message)
{
    const void* nul = memchr(message.payload, 0, message.length);
    return nul ? static_cast<const uint8_t*>(nul) - message.payload : -1;
}

}  // namespace

// ---- Hello

static int refuse_hello(Server* server, Player* player, const Message& message, const char* text)
{
    // A join is kicked, which leaves the client up to NET_TIMEOUT_MS to close its side; a listing
    // visitor is dropped as soon as the text has gone out.
    if (message.type == CMSG_JOIN_REQUEST) {
        net_player_kick(server, player, text, server->lua);
    } else {
        net_queue_listing_message(server->network.get(), player, text);
        player->flags |= PLAYER_CLOSING;
    }
    return 0;
}

static bool hello_version_ok(const Message& message)
{
    // The length is tested first because the reads after it, here and in handle_hello and
    // take_user_name, rely on 14 bytes being present.
    return message.length >= HELLO_NAME_OFFSET && get_le32(message.payload) == uint32_t(PROTOCOL_VERSION) &&
           memcmp(message.payload + 4, PROTOCOL_TAG, sizeof PROTOCOL_TAG) == 0;
}

// Copies the user name into the player; its length, or -1 when it is not a
// valid name (the player's name is left empty then).
static long take_user_name(Player* player, const Message& message)
{
    const uint8_t* name = message.payload + HELLO_NAME_OFFSET;
    size_t room = message.length - HELLO_NAME_OFFSET;
    const void* nul = memchr(name, 0, room);
    size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - name) : room;
    // Clearing the whole array supplies the terminator that the memcpy below does not write.
    memset(player->name, 0, sizeof player->name);
    if (length < 1 || length > USER_NAME_MAX) return -1;
    memcpy(player->name, name, length);
    if (!is_identifier(player->name)) {
        memset(player->name, 0, sizeof player->name);
        return -1;
    }
    return long(length);
}

// Sets tls_closing and takes the first close step; 1 drops the player.
static int end_tls(Server* server, Player* player)
{
    player->flags |= PLAYER_TLS_CLOSING;
    return net_player_end_tls(server, player) == 0 ? 1 : 0;
}

static int handle_join(Server* server, Player* player, const Message& message, size_t name_length)
{
    Network* network = server->network.get();
    if ((network->flags & NET_NO_DEFAULT_NAME) && strcmp(player->name, "player") == 0)
        return refuse_hello(server, player, message, TEXT_DEFAULT_NAME);
    size_t name_end = HELLO_NAME_OFFSET + name_length;
    // The password follows the name's NUL and runs to the end of the message without one of its
    // own. For the name "bob" the NUL is at 17 and the password starts at 18: a 24-byte payload
    // gives 6 bytes, and one of 17 or 18 bytes gives none.
    size_t password_start = name_end + 1;
    const uint8_t* password = message.payload + password_start;
    size_t password_length = password_start < message.length ? message.length - password_start : 0;
    if (password_length == 0) {
        if (network->flags & NET_ACCOUNT_ONLY) return refuse_hello(server, player, message, TEXT_SIGN_IN_REQUIRED);
        if (network->flags & NET_ENCRYPT_GAME) return end_tls(server, player);
        net_player_connecting(server, player);
        return 0;
    }
    // A password is accepted only over a TLS session; on a plain connection it is refused before
    // the accounts are asked.
    if (!player->tls) return refuse_hello(server, player, message, TEXT_NO_ACCOUNTS);
    char user_name[sizeof player->name];
    memcpy(user_name, player->name, sizeof user_name);
    if (!account_sign_in(server->accounts.get(), player->name, user_name, name_length,
                         reinterpret_cast<const char*>(password), password_length))
        return refuse_hello(server, player, message, TEXT_SIGN_IN_FAILED);
    // Set only after success: net_player_drop signs the account out by this flag, and
    // net_player_connecting sends the account name by it.
    player->flags |= PLAYER_SIGNED_IN;
    return end_tls(server, player);
}

static int handle_hello(Server* server, Player* player, const Message& message)
{
    if (message.type != CMSG_LISTING_REQUEST && message.type != CMSG_JOIN_REQUEST) return 1;
    // A hello that came before the session started keeps the connection in
    // plain TCP: the client has not begun TLS and never will.
    if (!player->tls) player->flags &= ~PLAYER_TLS_PENDING;
    if (!hello_version_ok(message)) return refuse_hello(server, player, message, TEXT_VERSION);
    if (message.payload[13] != 0) player->flags |= PLAYER_LAUNCHER;
    long name_length = take_user_name(player, message);
    if (name_length < 0) return refuse_hello(server, player, message, TEXT_BAD_NAME);
    if (message.type == CMSG_LISTING_REQUEST) return net_player_listing(server, player);
    return handle_join(server, player, message, size_t(name_length));
}

// ---- Listing

// The table field as text cut to limit characters, when it is a string or a
// number; otherwise fallback.
static std::string listing_field(lua_State* L, int table, const char* key, size_t limit, const std::string& fallback)
{
    lua_pushstring(L, key);
    lua_rawget(L, table);
    std::string text = fallback;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        size_t length = 0;
        // lua_tolstring turns a number into text in the stack slot, not in the table. The text is
        // copied before the pop, after which Lua may free it.
        const char* value = lua_tolstring(L, -1, &length);
        // The wire field ends at its NUL: cut there first, then to the limit.
        text.assign(value, std::min(strnlen(value, length), limit));
    }
    lua_pop(L, 1);
    return text;
}

int net_player_listing(Server* server, Player* player)
{
    lua_State* L = server->lua;
    Network* network = server->network.get();
    player_push_handle(L, player);
    lua_newtable(L);
    lua_pushstring(L, "info");
    lua_pushlstring(L, network->info.data(), network->info.size());
    lua_rawset(L, -3);
    int table = lua_gettop(L);
    // Set only around the event, so that player_in_state reports the visitor as connected and a
    // kick by a handler runs PlayerDropped. Cleared again, it keeps later messages out of
    // dispatch.
    player->flags |= PLAYER_CONNECTED;
    event_run(server->events.get(), L, EVENT_LOCAL, "PlayerListing", 2);
    player->flags &= ~PLAYER_CONNECTED;
    // Read after the event because handlers may have changed the table: a field set to a boolean,
    // for instance, gives the configured info or empty news.
    std::string info = listing_field(L, table, "info", LISTING_INFO_MAX, network->info);
    std::string news = listing_field(L, table, "news", LISTING_NEWS_MAX, "");
    lua_pop(L, 2);
    player_handle_invalidate(L, player);
    // A handler that kicked the player has had its say already.
    if (player->flags & PLAYER_CLOSING) return 0;
    net_queue_listing_reply(network, player, info, news, true);
    player->flags |= PLAYER_CLOSING;
    if (server->flags & SERVER_SHOW_LISTING)
        console_printf(server->console.get(), CONSOLE_OUTPUT, "{%s} provided listing info",
                       player_display_name(player));
    return 0;
}

// ---- Connecting

static uint8_t joined_tick_rate(Server* server)
{
    // The rate travels as a single byte, so only the low eight bits of server_hz are kept: 60
    // stays 60, while 0 or 256 leaves 0 and is sent as 30.
    uint8_t rate = static_cast<uint8_t>(config_get_int(server->config.get(), "server_hz", 0) & 0xFF);
    return rate ? rate : 30;
}

void net_player_connecting(Server* server, Player* player)
{
    lua_State* L = server->lua;
    // Set before the event so that a kick from a handler clears it, which the test below uses to
    // stop: nothing more is queued behind the kick.
    player->flags |= PLAYER_CONNECTED;
    console_printf(server->console.get(), CONSOLE_OUTPUT, "{%s} connecting to the server",
                   player_display_name(player));
    player_push_handle(L, player);
    event_run(server->events.get(), L, EVENT_LOCAL, "PlayerConnecting", 1);
    lua_pop(L, 1);
    if (!(player->flags & PLAYER_CONNECTED)) return;
    if (player->flags & PLAYER_SIGNED_IN) net_queue_message(player, MSG_ACCOUNT_NAME, player->name, strlen(player->name));
    if (server->flags & SERVER_USE_SYNC) {
        uint8_t rate = joined_tick_rate(server);
        net_queue_message(player, MSG_JOINED, &rate, 1);
    } else {
        net_queue_message(player, MSG_JOINED, nullptr, 0);
    }
    uint32_t files = net_count_client_files(server, player);
    uint8_t count[4];
    put_le32(count, files);
    net_queue_message(player, MSG_FILE_COUNT, count, 4);
    // The receive pass starts the transfer in continue_file_delivery, after this count has been
    // queued.
    player->flags |= PLAYER_START_FILES;
}

// ---- Ready

static const char* const data_hash_names[READY_MIN_RECORDS] = {"act", "cuts", "trigger", "ide", "scripts", "world"};

static void push_hash(lua_State* L, uint32_t hash)
{
    // A light userdata carries all 32 bits and compares equal in Lua for equal hashes, without an
    // allocation.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(hash)));
}

// A reported script name: cut with "..." when it fills all 20 bytes, "?"
// when it holds a byte that is neither printable nor white space.
static void push_record_name(lua_State* L, const uint8_t* record)
{
    const uint8_t* name = record + 4;
    char text[21] = {};
    // A last byte other than NUL means the name may have been longer. Sixteen characters, three
    // dots and the NUL fill 20 bytes, so "abcdefghijklmnopqrst" becomes "abcdefghijklmnop...".
    if (name[19] != 0) {
        memcpy(text, name, 16);
        memcpy(text + 16, "...", 4);
    } else {
        memcpy(text, name, 20);
    }
    for (const char* c = text; *c; c++) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (!((byte >= 0x20 && byte <= 0x7E) || (byte >= 0x09 && byte <= 0x0D))) {
            lua_pushstring(L, "?");
            return;
        }
    }
    lua_pushstring(L, text);
}

// Expects a length that handle_ready has checked; with fewer than six records the subtraction
// below would wrap. A payload of 192 bytes has 8 records: six become named hash fields, and the
// last two become tables at indexes 1 and 2.
static void push_script_table(lua_State* L, const Message& message)
{
    size_t records = message.length / SCRIPT_RECORD_SIZE;
    lua_createtable(L, int(records - READY_MIN_RECORDS), int(READY_MIN_RECORDS));
    for (size_t i = 0; i < records; i++) {
        const uint8_t* record = message.payload + i * SCRIPT_RECORD_SIZE;
        if (i < READY_MIN_RECORDS) {
            push_hash(L, get_le32(record));
            lua_setfield(L, -2, data_hash_names[i]);
            continue;
        }
        lua_createtable(L, 0, 2);
        push_hash(L, get_le32(record));
        lua_setfield(L, -2, "hash");
        push_record_name(L, record);
        lua_setfield(L, -2, "name");
        lua_rawseti(L, -2, int(i - READY_MIN_RECORDS + 1));
    }
}

static int count_in_game(const Network* network)
{
    int count = 0;
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].flags & PLAYER_IN_GAME) count++;
    return count;
}

static int handle_ready(Server* server, Player* player, const Message& message)
{
    Network* network = server->network.get();
    if (player->flags & PLAYER_IN_GAME) return 1;
    if (message.length < READY_MIN_RECORDS * SCRIPT_RECORD_SIZE || message.length % SCRIPT_RECORD_SIZE != 0) return 1;
    // There are more slots than max_players, for connections still on their way in, so the player
    // limit is enforced here, counting those in game.
    if (count_in_game(network) >= network->max_players) {
        net_player_kick(server, player, TEXT_FULL, server->lua);
        return 0;
    }
    console_printf(server->console.get(), CONSOLE_OUTPUT, "{%s} connected to the server", player_display_name(player));
    player->flags |= PLAYER_IN_GAME | PLAYER_HEARTBEAT_DUE;
    lua_State* L = server->lua;
    player_push_handle(L, player);
    push_script_table(L, message);
    event_run(server->events.get(), L, EVENT_LOCAL, "PlayerConnected", 2);
    lua_pop(L, 2);
    // A handler may have kicked the player, which clears PLAYER_IN_GAME; no sync player is created
    // for it then.
    if ((server->flags & SERVER_USE_SYNC) && (player->flags & PLAYER_IN_GAME) && network->sync &&
        !sync_player_create(server, network->sync.get(), player))
        return 1;
    return 0;
}

// ---- Script messages of players in game

// Runs the network event named at the front of the payload with the player
// and the arguments packed after the name.
static int handle_network_event(Server* server, Player* player, const Message& message)
{
    long name_length = leading_text(message);
    if (name_length < 0) return 1;
    const char* name = reinterpret_cast<const char*>(message.payload);
    const uint8_t* packed = message.payload + name_length + 1;
    // Cannot wrap, since the NUL lies inside the message: "chat" in a 12-byte payload leaves 12 -
    // 4 - 1 = 7 bytes.
    size_t packed_length = message.length - size_t(name_length) - 1;
    lua_State* L = server->lua;
    // The exits below restore this height, whatever the unpacking or the handlers left on the
    // stack.
    int base = lua_gettop(L);
    player_push_handle(L, player);
    if (packed_length == 0) {
        event_run(server->events.get(), L, EVENT_NETWORK, name, 1);
        lua_settop(L, base);
        return 0;
    }
    if (!pack_unpack(L, packed, packed_length)) {
        lua_settop(L, base);
        return 1;
    }
    int table = lua_gettop(L);
    lua_pushstring(L, "n");
    lua_rawget(L, table);
    // The field "n" keeps nil arguments at the end, which the array length would miss.
    double count = lua_type(L, -1) == LUA_TNUMBER ? double(lua_tonumber(L, -1)) : table_array_length(L, table);
    lua_pop(L, 1);
    int arguments = number_to<int>(count);
    // The limits are tested before the cut to 99: a count of 150 is cut, while -1 or 2000000 drops
    // the player. The stack must be grown before the arguments are pushed.
    if (arguments < 0 || arguments > (1 << 20) || !lua_checkstack(L, arguments + 20)) {
        lua_settop(L, base);
        return 1;
    }
    if (arguments > NETWORK_EVENT_MAX_ARGS - 1) arguments = NETWORK_EVENT_MAX_ARGS - 1;
    // Holes are pushed as nil, so later arguments keep their positions.
    for (int i = 1; i <= arguments; i++) lua_rawgeti(L, table, i);
    lua_remove(L, table);
    event_run(server->events.get(), L, EVENT_NETWORK, name, 1 + arguments);
    lua_settop(L, base);
    return 0;
}

static int handle_network_event_table(Server* server, Player* player, const Message& message)
{
    long name_length = leading_text(message);
    // At least one packed byte must follow the name's NUL. The unpacked value is passed whole as
    // the second argument, unlike in handle_network_event, which spreads it.
    if (name_length < 0 || size_t(name_length) + 1 >= message.length) return 1;
    const char* name = reinterpret_cast<const char*>(message.payload);
    lua_State* L = server->lua;
    int base = lua_gettop(L);
    player_push_handle(L, player);
    if (!pack_unpack(L, message.payload + name_length + 1, message.length - size_t(name_length) - 1)) {
        lua_settop(L, base);
        return 1;
    }
    event_run(server->events.get(), L, EVENT_NETWORK, name, 2);
    lua_settop(L, base);
    return 0;
}

static int handle_script_failure(Server* server, Player* player, const Message& message)
{
    if (message.length != 4) return 1;
    uint32_t code = get_le32(message.payload);
    if (code == 0) return 1;
    lua_State* L = server->lua;
    player_push_handle(L, player);
    lua_pushnumber(L, lua_Number(code));
    event_run(server->events.get(), L, EVENT_LOCAL, "PlayerFailed", 2);
    lua_pop(L, 2);
    return 0;
}

// ---- Dispatch

static int dispatch(Server* server, Player* player, const Message& message)
{
    bool in_game = player->flags & PLAYER_IN_GAME;
    switch (message.type) {
    case CMSG_FILE_ACK:
        return net_player_file_ack(server, player);
    case CMSG_READY:
        return handle_ready(server, player, message);
    case CMSG_NETWORK_EVENT:
        return in_game && message.length > 0 ? handle_network_event(server, player, message) : 1;
    case CMSG_HEARTBEAT:
        if (!in_game) return 1;
        // The client's answer permits the next heartbeat; without one receive_slot sends no more,
        // and the time-out ends a silent connection.
        player->flags |= PLAYER_HEARTBEAT_DUE;
        return 0;
    case CMSG_NETWORK_EVENT_TABLE:
        return in_game ? handle_network_event_table(server, player, message) : 1;
    case CMSG_SCRIPT_FAILURE:
        return in_game ? handle_script_failure(server, player, message) : 1;
    case CMSG_DELETE_ACK:
    case CMSG_SYNC_UPDATE:
    case CMSG_SEAT_REQUEST:
    case CMSG_SEAT_ACK: {
        Network* network = server->network.get();
        if (!(server->flags & SERVER_USE_SYNC) || !network->sync) return 1;
        return sync_handle_client_message(server, network->sync.get(), player, message.type, message.payload,
                                          uint32_t(message.length));
    }
    default:
        return 1;
    }
}

int net_handle_message(Server* server, Player* player, uint32_t size, const uint8_t* message)
{
    // Late messages of a leaving player are ignored rather than refused, so its last text can
    // still go out. They must not renew the stamp either, from which the time left to a kicked
    // client is measured.
    if (player->flags & PLAYER_CLOSING) return 0;
    player->stamp = net_serving_time(server);
    // Needs size to be at least 1, for the type byte; the payload may be empty.
    Message received {message[0], message + 1, size_t(size) - 1};
    if (player->flags & PLAYER_AWAITING_HELLO) {
        // Cleared before the hello is handled, so a connection has one hello; a message handled
        // between it and PLAYER_CONNECTED drops the player.
        player->flags &= ~PLAYER_AWAITING_HELLO;
        return handle_hello(server, player, received);
    }
    if (player->flags & PLAYER_CONNECTED) return dispatch(server, player, received);
    return 1;
}
