#include "fuzz/net_fuzz_harness.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/server.h"
#include "fuzz/fuzz_support.h"
#include "net/network.h"
#include "net/wire.h"

namespace {

void check(bool condition, const char* what)
{
    fuzz_check(condition, "net", what);
}

// Handlers that touch their arguments, so that what the dispatcher passes
// is used the way scripts use it.
const char* const fuzz_script =
    "RegisterNetworkEventHandler('ev', function(p, ...) local s = '' "
    "for i = 1, select('#', ...) do s = s .. type((select(i, ...))) end end)\n"
    "RegisterNetworkEventHandler('tab', function(p, t) for k, v in pairs(t) do local _ = tostring(k) end end)\n"
    "RegisterLocalEventHandler('PlayerConnected', function(p, t) for k, v in pairs(t) do local _ = tostring(v) end end)\n"
    "RegisterLocalEventHandler('PlayerListing', function(p, t) t.news = 'n' end)\n"
    "RegisterLocalEventHandler('PlayerFailed', function(p, code) local _ = code + 1 end)\n";

// Built once, removed at exit.
FuzzServer& fuzz_server()
{
    static FuzzServer instance("net", "", fuzz_script);
    return instance;
}

// Slot states the first byte chooses from.
const uint32_t slot_states[] = {
    PLAYER_AWAITING_HELLO,
    PLAYER_AWAITING_HELLO | PLAYER_TLS_PENDING,
    PLAYER_CONNECTED,
    PLAYER_CONNECTED | PLAYER_IN_GAME | PLAYER_HEARTBEAT_DUE,
    PLAYER_CLOSING | PLAYER_KICKED,
    PLAYER_CLOSING,
    0,
};

}  // namespace

void net_fuzz_one(const uint8_t* data, size_t size)
{
    FuzzServer& fuzz = fuzz_server();
    WorkingFolder inside = fuzz.enter();
    Server* server = fuzz.server.get();
    Network* network = server->network.get();
    if (size < 2) return;
    uint32_t state = slot_states[data[0] % (sizeof slot_states / sizeof slot_states[0])];
    uint8_t saved_flags = network->flags;
    network->flags = data[1] & (NET_ACCOUNT_ONLY | NET_NO_DEFAULT_NAME | NET_ENCRYPT_GAME);
    // Slot 1 sometimes holds a player in game, so a Ready may find the game full.
    Player* other = &network->slots[1];
    if (data[0] & 0x80) {
        other->flags = PLAYER_IN_USE | PLAYER_IN_GAME | PLAYER_CONNECTED;
        other->socket = -1;
    }

    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    Player* player = &network->slots[0];
    player->flags = PLAYER_IN_USE | PLAYER_IDLE_TIMEOUT | state;
    player->socket = pair[0];
    strcpy(player->address, "127.0.0.1");
    if (state & PLAYER_CONNECTED) strcpy(player->name, "fuzz");

    const uint8_t* bytes = data + 2;
    size_t left = size - 2;
    int result = 0;
    int stalled = 0;  // sends in a row that found the socket full
    while (result == 0 && (player->flags & PLAYER_IN_USE)) {
        // Never blocks: an input larger than the socket buffer goes in as the
        // server reads it, and one the server stops reading ends the run.
        ssize_t sent = left ? send(pair[1], bytes, left, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
        if (sent > 0) {
            bytes += sent;
            left -= size_t(sent);
            stalled = 0;
        } else if (left && ++stalled > 64) {
            break;
        }
        result = net_receive_plain(server, player, net_handle_message);
        check(player->recv_len >= 0 && player->recv_len < NET_BUFFER_SIZE, "receive fill length");
        check(player->send_len >= 0 && player->send_len <= NET_BUFFER_SIZE, "send fill length");
        check(lua_gettop(server->lua) == 0, "the interpreter stack is balanced");
        if (left == 0) break;
    }
    close(pair[1]);
    net_player_drop(server, player, DROP_PLAIN);
    other->flags = 0;
    other->socket = 0;
    check(player->flags == 0 && player->recv_len == 0 && player->send_len == 0, "the drop wipes the slot");
    network->flags = saved_flags;
}
