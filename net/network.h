// The game network: server identity, player slots, the listening socket and
// the receive and send steps of every tick.
#pragma once

#include <memory>
#include <string>

#include "core/util.h"

struct Server;

constexpr int MAX_SERVER_PLAYERS = 240;
constexpr int EXTRA_PLAYER_SLOTS = 16;

struct Network {
    std::string name;
    std::string info;
    std::string ip;
    std::string port;
    int max_players = 0;
    int limit_per_ip = 0;
    int listen_socket = -1;
    ~Network();
};

// Builds the network state from the configuration; null after printing why.
std::unique_ptr<Network> net_create(Server* server);
void net_receive_step(Server* server, Network* network);
void net_send_step(Server* server, Network* network);
// True while any player slot is receiving client files.
bool net_any_file_transfer(const Network* network);
// Marks every connected player to receive the client files it lacks and a
// fresh list of the running mods.
void net_resend_client_files(Network* network);

void player_register_metatable(lua_State* L);
void player_register_api(lua_State* L);
