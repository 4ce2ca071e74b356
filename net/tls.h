// Private to the network: the TLS library, its server context and the
// sessions of player connections.
#pragma once

#include <cstddef>

#include "net/network.h"

// Initialises the library and creates the TLS 1.2 server context; false
// after printing why.
bool net_tls_setup(Server* server, Network* network);
// Loads "ssl_chain" or "ssl_cert" with "ssl_key" and sets the network flags
// that depend on TLS; false after printing why.
bool net_tls_load_certificates(Server* server, Network* network);
// Frees the context and shuts the library down (once per setup).
void net_tls_release(Network* network);

enum TlsStep { TLS_DONE = 0, TLS_WAIT = 1, TLS_FAILED = 2 };
// Creates the session on the player's socket; the handshake waits for the
// client's hello (TLS_WAIT), TLS_FAILED when the session cannot be made.
TlsStep net_tls_start(Server* server, Network* network, Player* player);
// One step of the server side of the handshake. A step that waits to write
// sets the player's io_again, so the next receive pass calls it again.
TlsStep net_tls_handshake(Player* player);
// True when the session holds received bytes that the socket no longer shows.
bool net_tls_holds_data(const Player* player);
// At a drop: one close call unless the player is in its close already, then
// the session is freed.
void net_tls_close_quietly(Player* player);

// Session I/O: bytes moved (above 0), NET_IO_WAIT when the connection takes
// or holds nothing now, NET_IO_FAILED when it is broken or closed.
constexpr long NET_IO_WAIT = -1;
constexpr long NET_IO_FAILED = -2;
long net_tls_read(Player* player, void* buffer, size_t length);
long net_tls_write(Player* player, const void* buffer, size_t length);
