// Private to the network: how TLS handshakes share the main loop's time and
// the player slots when arrivals outrun them. Both are shared by source
// address, so that arriving often buys no more than arriving rarely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/network.h"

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
// which is the oldest unfinished handshake of the address holding the most,
// when that address holds at least two more than the newcomer's; null when
// the newcomer is refused. Connections past their handshake are never taken.
Player* net_handshake_place_for(Network* network, const char* address, uint32_t now);
