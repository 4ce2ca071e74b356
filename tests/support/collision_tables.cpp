#include "tests/support/collision_tables.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

namespace collision {

namespace {

constexpr size_t kStringLength = 32;
constexpr size_t kPackedString = 1 + 4 + kStringLength;  // tag, length, bytes
constexpr size_t kTableHeader = 8;                       // array and pair counts
constexpr uint32_t kBucketModulus = 65535;

size_t strings_in(size_t bytes)
{
    return bytes > kTableHeader ? (bytes - kTableHeader) / kPackedString : 0;
}

float float_of(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

bool usable_key(float value)
{
    return std::isfinite(value) && value != 0 && std::floor(value) != value;
}

// `tables` tables of `keys` pairs each, keyed by what make_key gives for
// distinct random 32-bit values (those it refuses are skipped), each value
// true.
template <class MakeKey>
pack::Table random_keys(int tables, int keys, uint32_t seed, MakeKey make_key)
{
    std::mt19937 random(seed);
    pack::Table outer;
    for (int i = 0; i < tables; i++) {
        pack::Table one;
        std::unordered_set<uint32_t> seen;
        while (int(one.pairs.size()) < keys) {
            uint32_t bits = uint32_t(random());
            std::optional<pack::Value> key = make_key(bits);
            if (key && seen.insert(bits).second) one.set(*key, true);
        }
        outer.array.emplace_back(std::move(one));
    }
    return outer;
}

}  // namespace

pack::Table skipped_byte_strings(size_t bytes)
{
    pack::Table table;
    size_t count = strings_in(bytes);
    for (size_t i = 0; i < count; i++) {
        std::string text(kStringLength, 'q');
        size_t rest = i;
        for (size_t at = 0; at < kStringLength; at += 2, rest /= 26) text[at] = char('a' + rest % 26);
        table.array.emplace_back(std::move(text));
    }
    return table;
}

pack::Table random_strings(size_t bytes, uint32_t seed)
{
    std::mt19937 random(seed);
    pack::Table table;
    size_t count = strings_in(bytes);
    for (size_t i = 0; i < count; i++) {
        std::string text(kStringLength, '\0');
        for (char& c : text) c = char(random());
        table.array.emplace_back(std::move(text));
    }
    return table;
}

pack::Table same_bucket_numbers(int tables, int keys)
{
    pack::Table one;
    for (uint64_t bits = 1; bits <= UINT32_MAX && int(one.pairs.size()) < keys; bits += kBucketModulus) {
        float value = float_of(uint32_t(bits));
        if (usable_key(value)) one.set(value, true);
    }
    pack::Table outer;
    for (int i = 0; i < tables; i++) outer.array.emplace_back(one);
    return outer;
}

pack::Table random_numbers(int tables, int keys, uint32_t seed)
{
    return random_keys(tables, keys, seed, [](uint32_t bits) -> std::optional<pack::Value> {
        float value = float_of(bits);
        if (!usable_key(value)) return std::nullopt;
        return value;
    });
}

pack::Table same_bucket_pointers(int tables, int keys)
{
    pack::Table one;
    for (uint32_t k = 0; k < uint32_t(keys); k++) one.set(pack::Value::pointer(1 + k * kBucketModulus), true);
    pack::Table outer;
    for (int i = 0; i < tables; i++) outer.array.emplace_back(one);
    return outer;
}

pack::Table random_pointers(int tables, int keys, uint32_t seed)
{
    return random_keys(tables, keys, seed, [](uint32_t bits) -> std::optional<pack::Value> {
        return pack::Value::pointer(bits);
    });
}

}  // namespace collision
