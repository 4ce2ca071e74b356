// Private to the network: the kernel tells which sockets have data, so that a
// receive pass touches only those and an idle connection costs no system call.
#pragma once

#include "net/network.h"

// Creates the readiness set holding the listening socket. Without it (the
// kernel refused) every socket is tried in every pass, which is slower but
// gives the same results.
void net_watch_setup(Network* network);
void net_watch_release(Network* network);
// Adds a new connection; one the set cannot take is tried in every pass.
void net_watch_player(Network* network, Player* player);
// Marks the slots whose sockets have data, a closed peer or an error; true
// when a connection waits on the listening socket.
bool net_poll_ready(Network* network);
// True when this pass has work on the connection: the kernel reported it, or
// bytes it sent wait in the server's own buffers or in the TLS session.
bool net_player_readable(const Player* player);
// True when the client has closed its side: a TLS handshake that can never
// finish, whose next step would be work for nothing.
bool net_player_hung_up(const Player* player);
