// One input through the message dispatcher of a player slot: the first byte
// picks the slot's state, the second the network flags, the rest arrives on
// the player's socket and is read, cut into frames and dispatched as in a
// receive step. A broken invariant aborts.
#pragma once

#include <cstddef>
#include <cstdint>

void net_fuzz_one(const uint8_t* data, size_t size);
