// One input through every reader of packed bytes: the unpacker (with a
// round trip through the packer), "UnpackData" and the "savedata.bin" image
// loader. A broken invariant aborts.
#pragma once

#include <cstddef>
#include <cstdint>

void pack_fuzz_one(const uint8_t* data, size_t size);
