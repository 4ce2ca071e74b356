// Private to the network: how TLS handshakes share the main loop's time, and
// how connections that have not sent their hello share the player slots,
// when arrivals outrun them. Both go by source address, so that arriving
// often buys no more than arriving rarely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/network.h"

// Time from getting its place in which a connection keeps it before its
// hello against newcomers from addresses holding no more than its own. An
// honest client needs a round trip for the Greeting, two for the TLS
// handshake and one for the hello, and the server's handshake steps: well
// under this even far away, unless costly handshakes from many addresses
// keep its steps waiting for their turns.
constexpr uint32_t NET_HELLO_GRACE_MS = 2000;
// Newcomers that may wait in line for a place when none can be taken, and
// how long: by then every place held before the hello has passed its grace
// and gone to those ahead, or the server is full of players.
constexpr size_t NET_WAITING_MAX = 64;
constexpr uint32_t NET_PLACE_WAIT_MS = 3000;

// Takes the steps of the handshakes that have work, in turn, while this
// receive pass's allowance lasts.
void net_advance_handshakes(Server* server, Network* network);

// The order in which the handshakes that have work take their steps: the
// addresses take turns, beginning with the one after last_address (the
// address whose handshake took the last step); within an address,
// handshakes under way first, then the oldest that can still finish before
// the time-out, then the rest.
std::vector<Player*> net_handshake_turns(std::vector<Player*> due, uint32_t now, const std::string& last_address);

// When every slot is in use: the slot that a newcomer from address may take,
// among the connections that have not sent their hello. First the oldest of
// the address holding the most, when that address holds at least two more
// than the newcomer's; else the oldest that has waited longer than
// NET_HELLO_GRACE_MS since it got its place, of an address holding at least
// as many as the newcomer's; null when there is none. A connection that has
// sent its hello is never taken.
Player* net_place_for_newcomer(Network* network, const char* address, uint32_t now);

// When no place can be taken now: whether a newcomer from address may wait
// in line for one. An address that holds a place before its hello, or
// already waits, has one try at a time; a line makes sense only while some
// place is held before the hello (it will pass the grace), and it is short.
bool net_may_wait_for_place(const Network* network, const char* address);
