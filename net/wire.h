// Private to the network: writing a send buffer out, reading and cutting the
// receive buffer into frames, and the frames sent outside the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/network.h"

struct Mod;

// The handler of one complete frame: size counts the type byte and the
// payload; returns 1 to have the player dropped.
using NetMessageHandler = int (*)(Server* server, Player* player, uint32_t size, const uint8_t* message);

// One client can't hold the tick: in one receive pass a connection gets at
// most NET_FRAMES_PER_STEP frames handed to the handler and this many bytes
// read (a whole largest frame still fits). What is left waits in the buffers
// and in the kernel for the next pass.
constexpr size_t NET_READ_CAP_PER_STEP = size_t(NET_BUFFER_SIZE);
// A connection whose share ran out in this many passes in a row sends faster
// than the server handles: some 10 seconds at 30 Hz. Honest clients go over
// only after a burst, the largest being a DeleteAck for every entity id at
// once (65,536 frames, 256 passes); the share, not this count, is what keeps
// a flood from holding the tick.
constexpr uint32_t NET_BUSY_PASSES_MAX = 600;
static_assert(NET_BUSY_PASSES_MAX * NET_FRAMES_PER_STEP > 2 * 65536, "an honest burst of DeleteAcks must fit");

// The TLS states in which no application data moves: the session is still to
// start, in its handshake or in its close.
constexpr uint32_t PLAYER_TLS_BUSY = PLAYER_TLS_PENDING | PLAYER_TLS_HANDSHAKE | PLAYER_TLS_CLOSING;

// Write as much of the send buffer as the connection takes now; 1 means the
// player must be dropped.
int net_flush_plain(Server* server, Player* player);
int net_flush_tls(Server* server, Player* player);
// Read what has arrived and hand each complete frame to the handler; not 0
// means the player must be dropped.
int net_receive_plain(Server* server, Player* player, NetMessageHandler handler);
int net_receive_tls(Server* server, Player* player, NetMessageHandler handler);

// The one Kick frame of a connection refused before it got a slot, written
// with a single send; the caller closes the socket.
void net_send_refusal(int socket, const char* text);
void net_queue_greeting(Player* player, uint8_t net_flags);
void net_queue_kick(Player* player, const char* reason);
// The ListingReply; the icon goes only with with_icon.
void net_queue_listing_reply(Network* network, Player* player, const std::string& info, const std::string& news,
                             bool with_icon);
// A running mod whose client files and start list go to players.
bool net_mod_sends_client_files(const Mod* mod);
// True while bytes wait in the send buffer.
inline bool net_send_pending(const Player* player) { return player->send_head < player->send_len; }
