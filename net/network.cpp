#include "net/network.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"

Network::~Network()
{
    if (listen_socket >= 0) close(listen_socket);
}

void PlayerSlotsFree::operator()(Player* slots) const { free(slots); }

// calloc hands out fresh zero pages for a block this size, so slots that no
// connection touches cost no resident memory.
PlayerSlots net_alloc_slots(int count)
{
    return PlayerSlots(static_cast<Player*>(calloc(size_t(count), sizeof(Player))));
}

// Copies an unquoted config value, refusing one longer than limit.
static bool copy_setting(Server* server, const char* key, size_t limit, const char* fallback, std::string* out)
{
    const char* value = config_get_string(server->config.get(), key, 0);
    *out = value ? value : fallback;
    if (out->size() <= limit) return true;
    console_printf(server->console.get(), CONSOLE_ERROR, "%s is too long (%zu / %d characters)", key, out->size(),
                   static_cast<int>(limit));
    return false;
}

static bool read_player_limit(Server* server, Network* network)
{
    int players = config_get_int(server->config.get(), "server_players", 0);
    if (players < 1) {
        console_printf(server->console.get(), CONSOLE_ERROR, "server_players is too low (%d players)", players);
        return false;
    }
    if (players > MAX_SERVER_PLAYERS) {
        console_printf(server->console.get(), CONSOLE_ERROR, "server_players is too high (%d / %d players)", players,
                       MAX_SERVER_PLAYERS);
        return false;
    }
    network->max_players = players;
    network->slots = net_alloc_slots(players + EXTRA_PLAYER_SLOTS);
    if (!network->slots) {
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to allocate memory for %s", "network players");
        return false;
    }
    network->slot_count = players + EXTRA_PLAYER_SLOTS;
    network->limit_per_ip = config_get_int(server->config.get(), "limit_per_ip", 0);
    return true;
}

static bool open_listening_socket(Server* server, Network* network)
{
    Console* console = server->console.get();
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const char* host = network->ip.empty() ? nullptr : network->ip.c_str();
    int failure = getaddrinfo(host, network->port.c_str(), &hints, &found);
    if (failure != 0) {
        console_printf(console, CONSOLE_ERROR, "bad host address (ip: %s, port: %s, reason: %s)", network->ip.c_str(),
                       network->port.c_str(), gai_strerror(failure));
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
    addrinfo* address = found;
    while (address && !(address->ai_family == AF_INET && address->ai_socktype == SOCK_STREAM &&
                        address->ai_protocol == IPPROTO_TCP))
        address = address->ai_next;
    if (!address) {
        console_print(console, CONSOLE_ERROR, "no acceptable host address");
        return false;
    }
    network->listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (network->listen_socket < 0) {
        console_printf(console, CONSOLE_ERROR, "failed to create listening socket (reason: %s)", strerror(errno));
        return false;
    }
    int on = 1;
    setsockopt(network->listen_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(network->listen_socket, address->ai_addr, address->ai_addrlen) != 0) {
        console_printf(console, CONSOLE_ERROR, "failed to bind listening socket (reason: %s)", strerror(errno));
        return false;
    }
    if (listen(network->listen_socket, 4096) != 0) {
        console_printf(console, CONSOLE_ERROR, "failed to listen for players (reason: %s)", strerror(errno));
        return false;
    }
    int flags = fcntl(network->listen_socket, F_GETFL);
    if (flags < 0 || fcntl(network->listen_socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        console_printf(console, CONSOLE_ERROR, "failed to set non-blocking socket mode (reason: %s)", strerror(errno));
        return false;
    }
    return true;
}

std::unique_ptr<Network> net_create(Server* server)
{
    auto network = std::make_unique<Network>();
    if (config_get_bool(server->config.get(), "use_sync", 0)) server->flags |= SERVER_USE_SYNC;
    if (!copy_setting(server, "server_name", 50, "Unconfigured Server", &network->name) ||
        !copy_setting(server, "server_info", 400, "", &network->info) ||
        !copy_setting(server, "server_ip", 15, "", &network->ip) ||
        !copy_setting(server, "server_port", 5, "17017", &network->port) || !read_player_limit(server, network.get()) ||
        !open_listening_socket(server, network.get()))
        return nullptr;
    return network;
}

void net_destroy(Server*, std::unique_ptr<Network>) {}

void net_receive_step(Server*, Network*) {}

void net_send_step(Server*, Network*) {}

// No player slots exist yet, so no one is receiving or owed client files.
bool net_any_file_transfer(const Network*) { return false; }

void net_resend_client_files(Network*) {}

void net_player_drop(Server*, Player*, DropReason) {}

void net_player_kick(Server*, Player*, const char*, lua_State*) {}

int net_player_end_tls(Server*, Player*) { return 0; }

Player* net_player_at(Network* network, uint32_t index)
{
    if (index >= uint32_t(network->slot_count)) return nullptr;
    Player* player = &network->slots[index];
    return player->flags & PLAYER_IN_USE ? player : nullptr;
}

bool player_in_state(const Player* player, bool in_game)
{
    return player->flags & (in_game ? PLAYER_IN_GAME : PLAYER_CONNECTED);
}
