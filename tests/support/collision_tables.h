// Tables whose keys or strings all land in one chain of the interpreter's
// string table or of the table holding them under the old, unseeded hash
// (strings: only every other byte of a 32-byte string was read; numbers: the
// float's bits modulo the slot count less one; light userdata: the value
// modulo the slot count less one), and random tables of the same
// size and shape to compare them with. The hash-flooding test, its benchmark
// and the fuzz corpora build their inputs here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/test_pack.h"

namespace collision {

// Strings whose packed array fills at most this many bytes fit one
// ClientNetworkEventTable frame with a short event name.
constexpr size_t kFramePackBytes = 1048576 - 5 - 16;

// An array of distinct 32-byte strings, as many as fit bytes of packed table,
// that differ only in their even bytes (the ones the old hash skipped).
pack::Table skipped_byte_strings(size_t bytes);
// As many random 32-byte strings.
pack::Table random_strings(size_t bytes, uint32_t seed);

// An array of `tables` tables of `keys` pairs each (keys <= 37,000): distinct
// finite non-integer number keys whose float bits are equal modulo 65,535 (one
// bucket of a table pre-sized to 65,536 slots), each value true.
pack::Table same_bucket_numbers(int tables, int keys);
// The same shape with random non-integer number keys.
pack::Table random_numbers(int tables, int keys, uint32_t seed);

// An array of `tables` tables of `keys` pairs each (keys <= 65,536): distinct
// light userdata keys 1 + k * 65,535 (one bucket of a table pre-sized to
// 65,536 slots), each value true.
pack::Table same_bucket_pointers(int tables, int keys);
// The same shape with random light userdata keys.
pack::Table random_pointers(int tables, int keys, uint32_t seed);

}  // namespace collision
