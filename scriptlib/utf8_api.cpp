// The "utf8" table: UTF-8 strings with the rules of the later interpreter's
// library, positions and code points as script numbers.
//
// utf8.offset(s, n [, i]) -> position | nil
// utf8.codepoint(s [, i [, j [, lax]]]) -> code points...
// utf8.char(...) -> string
// utf8.len(s [, i [, j [, lax]]]) -> count | nil, position
// utf8.codes(s [, lax]) -> iterator, s, 0
// utf8.charpattern -> string

#include <cstdint>

#include "scriptlib/scriptlib.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

// The largest value a six-byte sequence carries: one bit in the lead byte plus five times six
// bits, 31 in all. Strict decoding also applies the lower limit below.
constexpr uint32_t MAX_UTF = 0x7FFFFFFF;
constexpr uint32_t MAX_UNICODE = 0x10FFFF;
// Holds a zero byte just after the bracket, so it has to be handed over with its length; as a
// plain C string it would end at "[".
constexpr char CHAR_PATTERN[] = "[\0-\x7F\xC2-\xFD][\x80-\xBF]*";

// True for bytes of the form 10xxxxxx. The zero byte that closes a Lua string is not one, which is
// what ends the forward walks below.
bool is_continuation(const char* p) { return (static_cast<unsigned char>(*p) & 0xC0) == 0x80; }

// An explicit nil counts as an absent argument, so a script can skip i and still give j.
int64_t opt_int(lua_State* L, int index, int64_t fallback)
{
    return lua_isnoneornil(L, index) ? fallback : check_int32(L, index);
}

// A position counted from the end (negative) made absolute; 0 when it
// reaches before the start.
int64_t absolute_position(int64_t position, size_t length)
{
    // With length 5, -1 gives 5, -5 gives 1 and -6 gives 0. Zero and positions past the end pass
    // through, so callers check the range themselves.
    if (position >= 0) return position;
    if (static_cast<uint64_t>(-position) > length) return 0;
    return static_cast<int64_t>(length) + position + 1;
}

// Decodes the sequence at s (the string is followed by a zero byte); the
// position after it, or null when it is invalid.
const char* utf8_read_sequence(const char* s, uint32_t* value, bool strict)
{
    // Smallest value allowed for each number of continuation bytes, which rejects overlong forms:
    // C0 80 decodes to 0, below 0x80. Entry 0 exceeds every result, so a continuation byte in lead
    // position fails too.
    static const uint32_t lowest[] = {~0u, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    uint32_t c = static_cast<unsigned char>(s[0]);
    uint32_t result = 0;
    if (c < 0x80) {
        result = c;
    } else {
        int count = 0;
        // Each further length bit of the lead byte moves into the 0x40 position and calls for one
        // more byte. The closing zero byte fails the continuation test, so a truncated sequence
        // stops there.
        for (; c & 0x40; c <<= 1) {
            if (count == 5) return nullptr;  // lead bytes 0xFE and 0xFF
            uint32_t cc = static_cast<unsigned char>(s[++count]);
            if ((cc & 0xC0) != 0x80) return nullptr;
            result = (result << 6) | (cc & 0x3F);
        }
        // The lead byte has moved left count times, so its payload needs only five more bits per
        // continuation byte. For E2 82 AC, count is 2, the loop leaves 0xAC, and 0x08 << 10 adds
        // 0x2000, giving 0x20AC.
        result |= (c & 0x7F) << (count * 5);
        if (result > MAX_UTF || result < lowest[count]) return nullptr;
        s += count;
    }
    if (strict && (result > MAX_UNICODE || (result >= 0xD800 && result <= 0xDFFF))) return nullptr;
    if (value) *value = result;
    return s + 1;
}

void add_utf8(luaL_Buffer* text, uint32_t code)
{
    if (code < 0x80) {
        luaL_addchar(text, static_cast<char>(code));
        return;
    }
    char bytes[6];
    int count = 0;
    // Bytes are filled from the back. For 0x20AC the loop stores AC, then 82, leaving code 2 and
    // lead_limit 0x0F; the lead byte becomes 0xE0 | 2 = E2.
    uint32_t lead_limit = 0x3F;  // the largest value that fits beside the lead marker
    do {
        bytes[5 - count++] = static_cast<char>(0x80 | (code & 0x3F));
        code >>= 6;
        lead_limit >>= 1;
    } while (code > lead_limit);
    bytes[5 - count] = static_cast<char>((~lead_limit << 1) | code);
    luaL_addlstring(text, bytes + 5 - count, count + 1);
}

int utf8_char(lua_State* L)
{
    // Read before the buffer starts, because a luaL_Buffer may keep pieces of its text on the
    // stack and change the top.
    int count = lua_gettop(L);
    luaL_Buffer text;
    luaL_buffinit(L, &text);
    for (int i = 1; i <= count; i++) {
        lua_Number number = luaL_checknumber(L, i);
        // NaN is the one number unequal to itself; it becomes -1 and fails the range check.
        int64_t code = number == number ? number_to<int64_t>(number) : -1;
        luaL_argcheck(L, code >= 0 && code <= MAX_UTF, i, "value out of range");
        add_utf8(&text, static_cast<uint32_t>(code));
    }
    luaL_pushresult(&text);
    return 1;
}

int utf8_len(lua_State* L)
{
    size_t length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    int64_t i = absolute_position(opt_int(L, 2, 1), length);
    int64_t j = absolute_position(opt_int(L, 3, -1), length);
    bool strict = !lua_toboolean(L, 4);
    luaL_argcheck(L, 1 <= i && i - 1 <= static_cast<int64_t>(length), 2, "initial position out of bounds");
    // i may be one past the end, so an empty string gives a count of 0.
    luaL_argcheck(L, j - 1 < static_cast<int64_t>(length), 3, "final position out of bounds");
    int64_t position = i - 1;
    int64_t count = 0;
    // j limits where a character starts, not where it ends: a two-byte character at position 1 is
    // counted in full when j is 1.
    while (position <= j - 1) {
        const char* next = utf8_read_sequence(s + position, nullptr, strict);
        if (!next) {
            lua_pushnil(L);
            lua_pushnumber(L, static_cast<lua_Number>(position + 1));
            return 2;
        }
        position = next - s;
        count++;
    }
    lua_pushnumber(L, static_cast<lua_Number>(count));
    return 1;
}

int utf8_codepoint(lua_State* L)
{
    size_t length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    int64_t i = absolute_position(opt_int(L, 2, 1), length);
    // j defaults to i, so a call with one position returns the single character there.
    int64_t j = absolute_position(opt_int(L, 3, i), length);
    bool strict = !lua_toboolean(L, 4);
    luaL_argcheck(L, i >= 1, 2, "out of bounds");
    luaL_argcheck(L, j <= static_cast<int64_t>(length), 3, "out of bounds");
    if (i > j) return 0;
    // Keeps j - i + 1 within int for the stack request, which takes one slot per byte, the most
    // the slice can need.
    if (j - i >= INT32_MAX) return luaL_error(L, "string slice too long");
    luaL_checkstack(L, static_cast<int>(j - i + 1), "string slice too long");
    int count = 0;
    const char* end = s + j;
    for (const char* p = s + i - 1; p < end;) {
        uint32_t code = 0;
        p = utf8_read_sequence(p, &code, strict);
        if (!p) return luaL_error(L, "invalid UTF-8 code");
        lua_pushnumber(L, static_cast<lua_Number>(code));
        count++;
    }
    return count;
}

int utf8_offset(lua_State* L)
{
    size_t length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    int64_t n = check_int32(L, 2);
    int64_t len = static_cast<int64_t>(length);
    // Counting back starts from just past the end by default, so n = -1 finds the last character.
    int64_t i = absolute_position(opt_int(L, 3, n >= 0 ? 1 : len + 1), length);
    luaL_argcheck(L, 1 <= i && i - 1 <= len, 3, "position out of bounds");
    int64_t position = i - 1;
    if (n == 0) {
        while (position > 0 && is_continuation(s + position)) position--;
    } else {
        if (is_continuation(s + position)) return luaL_error(L, "initial position is a continuation byte");
        if (n < 0) {
            // Each turn steps over one whole character. In the bytes 61 C3 A9, n = -1 goes from
            // index 3 to 1 and returns position 2.
            for (; n < 0 && position > 0; n++) {
                do position--;
                while (position > 0 && is_continuation(s + position));
            }
        } else {
            // The character at i is the first, so n = 1 returns i itself. One more than the
            // character count gives the position after the end.
            for (n--; n > 0 && position < len; n--) {
                do position++;
                while (is_continuation(s + position));  // stops at the closing zero byte
            }
        }
    }
    // n left over means the string ran out before enough characters were passed.
    if (n != 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushnumber(L, static_cast<lua_Number>(position + 1));
    return 1;
}

// Strictness is part of the function, so the iterator carries no state besides the string and the
// last position.
template <bool STRICT>
int utf8_codes_step(lua_State* L)
{
    size_t length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    // The last 1-based position equals the index of the byte after that character's lead byte; the
    // loop below skips the rest of the character.
    uint64_t position = static_cast<uint32_t>(number_to<int64_t>(lua_tonumber(L, 2)));
    while (position < length && is_continuation(s + position)) position++;
    if (position >= length) return 0;
    uint32_t code = 0;
    const char* next = utf8_read_sequence(s + position, &code, STRICT);
    // A stray continuation byte behind a valid character is an error here; otherwise the next step
    // would skip it unnoticed.
    if (!next || is_continuation(next)) return luaL_error(L, "invalid UTF-8 code");
    lua_pushnumber(L, static_cast<lua_Number>(position + 1));
    lua_pushnumber(L, static_cast<lua_Number>(code));
    return 2;
}

int utf8_codes(lua_State* L)
{
    bool lax = lua_toboolean(L, 2);
    const char* s = luaL_checkstring(L, 1);
    // The first step would skip leading continuation bytes, so they are refused before iteration
    // begins.
    luaL_argcheck(L, !is_continuation(s), 1, "invalid UTF-8 code");
    lua_pushcfunction(L, lax ? utf8_codes_step<false> : utf8_codes_step<true>);
    lua_pushvalue(L, 1);
    lua_pushnumber(L, 0);
    return 3;
}

}  // namespace

void utf8_open(lua_State* L)
{
    static const luaL_Reg functions[] = {
        {"offset", utf8_offset},
        {"codepoint", utf8_codepoint},
        {"char", utf8_char},
        {"len", utf8_len},
        {"codes", utf8_codes},
        {nullptr, nullptr},
    };
    // Leaves the table on the stack for charpattern; the final pop balances it.
    luaL_register(L, "utf8", functions);
    lua_pushlstring(L, CHAR_PATTERN, sizeof CHAR_PATTERN - 1);
    lua_setfield(L, -2, "charpattern");
    lua_pop(L, 1);
}
