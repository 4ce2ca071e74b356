// One input through the client sync messages (DeleteAck, ClientSyncUpdate,
// SeatRequest, SeatAck) against a freshly seeded sync state: two players
// with peds, owned vehicles, a seated ped, an entity in a second dimension
// and a waiting id, and validation handlers that veto, delete and take
// ownership away. The first byte picks the sender; then come messages of a
// type byte, a u16 length and the payload. A post-update step follows. A
// broken invariant aborts.
#pragma once

#include <cstddef>
#include <cstdint>

void sync_fuzz_one(const uint8_t* data, size_t size);
