// The pack format: exact bytes, round trips, limits, hostile input and the
// four script functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "core/util.h"
#include "scripting/pack.h"
#include "tests/support/test_server.h"

namespace {

// Runs the packer inside a Lua state and compares its output with bytes written as hex text, which
// hex_bytes and to_hex convert. In the Pack fixture, run executes a chunk and returns its error
// text, while pack and unpack wrap the C++ calls and check the stack around them. Scripts pass
// their data through globals: a case defines t, unpack stores its result in u, and deepeq compares
// the two. Tables of cases cover exact bytes, refused types, corrupt input and the script
// functions. The last fixture repeats the object cases with the objects of a started server.
std::string hex_bytes(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        // Digits are taken in pairs, so "3f" gives 63; a byte must always be written with two
        // digits.
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return bytes;
}

std::string to_hex(const std::string& bytes)
{
    std::string hex;
    char two[4];
    // The unsigned type matters: where char is signed, 0x80 would widen to a negative int and
    // print as ffffff80.
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        if (!hex.empty()) hex += ' ';
        hex += two;
    }
    return hex;
}

// Object(type, word): a 4-byte object of a registered type, as the library makes them.
int make_object(lua_State* L)
{
    const char* type = luaL_checkstring(L, 1);
    uint32_t word = number_to<uint32_t>(luaL_checknumber(L, 2));
    void* block = lua_newuserdata(L, sizeof word);
    memcpy(block, &word, sizeof word);
    // Pushes nil for a name that was never registered, and the object would then have no
    // metatable. SetUp registers the names used here.
    luaL_getmetatable(L, type);
    lua_setmetatable(L, -2);
    return 1;
}

// Word(object) -> the 4-byte value of an object; nothing for other values.
int object_word(lua_State* L)
{
    // A light userdata has a different type code and stops here, so its number is not followed as
    // an address.
    if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
    uint32_t word;
    // Reads four bytes whatever the object is, so a block passed to Word must be at least that
    // large.
    memcpy(&word, lua_touserdata(L, 1), sizeof word);
    lua_pushnumber(L, static_cast<lua_Number>(word));
    return 1;
}

// Light(n): a light userdata holding the number n.
int make_light(lua_State* L)
{
    lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(luaL_checknumber(L, 1))));
    return 1;
}

// deepeq walks a to compare values, then b to find keys that a lacks. A table or object used as a
// key comes back as a new one, so rawget cannot find it; such keys are counted up in a and down in
// b, and the sum must be 0. The values behind them are therefore not compared. Two NaNs count as
// equal, and rawget keeps metamethods out.
const char* const LuaHelpers = R"(
-- Keys that are tables or objects can only be counted, not looked up.
local function by_identity(k) return type(k) == "table" or (type(k) == "userdata" and Word(k)) end
function deepeq(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) == "number" then return a == b or (a ~= a and b ~= b) end
    if type(a) == "userdata" then
        return a == b or (Word(a) ~= nil and Word(a) == Word(b) and getmetatable(a) == getmetatable(b))
    end
    if type(a) ~= "table" then return a == b end
    local identity_keys = 0
    for k, v in pairs(a) do
        if by_identity(k) then identity_keys = identity_keys + 1
        elseif not deepeq(v, rawget(b, k)) then return false end
    end
    for k in pairs(b) do
        if by_identity(k) then identity_keys = identity_keys - 1
        elseif rawget(a, k) == nil then return false end
    end
    return identity_keys == 0
end
function hex(s)
    return (string.gsub(s, ".", function(c) return string.format("%02x", string.byte(c)) end))
end
)";

class Pack : public testing::Test {
protected:
    lua_State* L = luaL_newstate();

    void SetUp() override
    {
        luaL_openlibs(L);
        // Objects need a registered metatable before Object can make them. The player type is
        // there to be refused, while the other two can be packed.
        for (const char* type : {"bitfield", "accurate_timer", "player"}) {
            new_metatable(L, type);
            lua_pop(L, 1);
        }
        lua_register(L, "Object", make_object);
        lua_register(L, "Word", object_word);
        lua_register(L, "Light", make_light);
        pack_register_api(L);
        ASSERT_EQ(run(LuaHelpers), "");
    }
    void TearDown() override { lua_close(L); }

    // "" on success, else the error message.
    std::string run(const std::string& code)
    {
        // pcall runs only if the chunk loaded; either failure leaves one message on top. The chunk
        // name "=test" is why expected script errors begin with "test:1:".
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)";
            lua_pop(L, 1);
            return message;
        }
        return "";
    }

    // The value of a Lua expression, left on the stack.
    void push(const std::string& expression)
    {
        std::string code = "return " + expression;
        // A failed ASSERT leaves only push, not the test that called it, so the caller then goes
        // on with the error message on top of the stack.
        ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "=expr"), 0) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    }

    // Packs the table the expression gives; the bytes, or "error: " and the message.
    std::string pack(const std::string& expression)
    {
        push(expression);
        int top = lua_gettop(L);
        PackedBytes packed;
        // pack_table consumes the table on top. On success the stack is one shorter; on failure
        // the message takes the table's place and the height stays the same.
        if (!pack_table(L, &packed)) {
            EXPECT_EQ(lua_gettop(L), top) << "exactly one message in the table's place";
            std::string message = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return message;
        }
        EXPECT_EQ(lua_gettop(L), top - 1);
        // Built from the size, since packed data is full of zero bytes.
        return std::string(reinterpret_cast<const char*>(packed.data.get()), packed.size);
    }

    // Unpacks bytes into the global "u"; true when they unpacked.
    bool unpack(const std::string& bytes)
    {
        int top = lua_gettop(L);
        bool ok = pack_unpack(L, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Success and failure both add exactly one value, so a caller has one thing to pop in
        // either case.
        EXPECT_EQ(lua_gettop(L), top + 1) << "one table or one message";
        if (!ok) {
            EXPECT_STREQ(lua_tostring(L, -1), "cannot unpack corrupted data");
            lua_pop(L, 1);
            return false;
        }
        EXPECT_TRUE(lua_istable(L, -1));
        // Also pops the table, which brings the stack back to its earlier height.
        lua_setglobal(L, "u");
        return true;
    }
};

// Each case is read in both directions. The hex must look just as to_hex prints it, in lower case
// with single spaces, and t must be a global, because a local ends with the setup chunk.
struct BytesCase {
    const char* name;
    const char* setup;  // Lua run before; defines t
    const char* hex;
};

class PackBytes : public Pack, public testing::WithParamInterface<BytesCase> {};

TEST_P(PackBytes, PacksToExactlyTheseBytesAndBack)
{
    const BytesCase& c = GetParam();
    ASSERT_EQ(run(c.setup), "");
    EXPECT_EQ(to_hex(pack("t")), c.hex);
    // Unpacks the literal from the case and not the packer's output, so an error made alike in
    // writing and reading cannot cancel itself out.
    ASSERT_TRUE(unpack(hex_bytes(c.hex)));
    // Numbers are compared with plain ==, so a value such as 0.1, stored in four bytes, comes back
    // equal only if the Lua state itself works in single precision.
    EXPECT_EQ(run("assert(deepeq(t, u))"), "");
}

// A table is an array count and a pair count, four little-endian bytes each, then the array values
// without keys, then key and value of each pair. A tag leads each value: 01 boolean, 02 light
// userdata, 03 number, 04 string with its length, 05 table, 09 bitfield, 0b accurate_timer. The
// array ends at the first gap, so key 4 after 1 and 2 becomes a pair. Keep at most one pair per
// table in a case, since Lua does not fix the order of several.
const BytesCase bytes_cases[] = {
    {"Empty", "t = {}", "00 00 00 00 00 00 00 00"},
    {"OnePair", "t = {x = 1}", "00 00 00 00 01 00 00 00 04 01 00 00 00 78 03 00 00 80 3f"},
    {"ArrayAndNestedTable", "t = {true, 'hi', n = {}}",
     "02 00 00 00 01 00 00 00 01 01 04 02 00 00 00 68 69 04 01 00 00 00 6e 05 00 00 00 00 00 00 00 00"},
    {"GapMovesTheRestToPairs", "t = {[1] = 1, [2] = 2, [4] = 4}",
     "02 00 00 00 01 00 00 00 03 00 00 80 3f 03 00 00 00 40 03 00 00 80 40 03 00 00 80 40"},
    {"FloatKeysOfTheArrayAreNotRepeated", "t = {}; t[1.0] = false; t[2.0] = true",
     "02 00 00 00 00 00 00 00 01 00 01 01"},
    {"FractionalKeyIsAPair", "t = {7}; t[1.5] = 7",
     "01 00 00 00 01 00 00 00 03 00 00 e0 40 03 00 00 c0 3f 03 00 00 e0 40"},
    {"ZeroKeyIsAPair", "t = {[0] = true}", "00 00 00 00 01 00 00 00 03 00 00 00 00 01 01"},
    {"NegativeKeyIsAPair", "t = {[-1] = true}", "00 00 00 00 01 00 00 00 03 00 00 80 bf 01 01"},
    {"StringWithZeroBytes", "t = {'a\\0b\\0'}", "01 00 00 00 00 00 00 00 04 04 00 00 00 61 00 62 00"},
    {"EmptyString", "t = {''}", "01 00 00 00 00 00 00 00 04 00 00 00 00"},
    {"Infinities", "t = {1/0, -1/0}", "02 00 00 00 00 00 00 00 03 00 00 80 7f 03 00 00 80 ff"},
    {"NegativeZero", "local z = 0; t = {-z}", "01 00 00 00 00 00 00 00 03 00 00 00 80"},
    {"SinglePrecision", "t = {0.1}", "01 00 00 00 00 00 00 00 03 cd cc cc 3d"},
    {"BooleanKey", "t = {[false] = 'x'}", "00 00 00 00 01 00 00 00 01 00 04 01 00 00 00 78"},
    {"TableKey", "t = {[{}] = 1}",
     "00 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 00 03 00 00 80 3f"},
    {"Bitfield", "t = {Object('bitfield', 0x80000100)}", "01 00 00 00 00 00 00 00 09 00 01 00 80"},
    {"AccurateTimer", "t = {Object('accurate_timer', 1234)}", "01 00 00 00 00 00 00 00 0b d2 04 00 00"},
    {"LightUserdata", "t = {Light(0x1234)}", "01 00 00 00 00 00 00 00 02 34 12 00 00"},
};

// The name field becomes part of the test's name, so it must be unique within the table and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Examples, PackBytes, testing::ValuesIn(bytes_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pack, ValueObjectsComeBackAsObjectsOfTheirType)
{
    ASSERT_EQ(run("t = {Object('bitfield', 5), Object('accurate_timer', 4294967295)}"), "");
    ASSERT_TRUE(unpack(pack("t")));
    lua_getglobal(L, "u");
    lua_rawgeti(L, -1, 1);
    EXPECT_EQ(*static_cast<uint32_t*>(check_udata(L, -1, "bitfield")), 5u);
    // The first value now lies on top of u, so the table has moved from -1 to -2.
    lua_rawgeti(L, -2, 2);
    // All 32 bits are set here, so a word read back as a signed or shortened value would show.
    EXPECT_EQ(*static_cast<uint32_t*>(check_udata(L, -1, "accurate_timer")), 4294967295u);
    lua_pop(L, 3);
}

TEST_F(Pack, NaNAndLightUserdataKeepTheirBits)
{
    lua_newtable(L);
    // Pushed from C++ so that the bit pattern is known. The sign of a NaN computed as 0/0 in a
    // script depends on the processor, and the bytes are compared exactly.
    lua_pushnumber(L, std::nanf(""));
    lua_rawseti(L, -2, 1);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x765432)));
    lua_rawseti(L, -2, 2);
    lua_setglobal(L, "t");
    std::string bytes = pack("t");
    ASSERT_EQ(to_hex(bytes), "02 00 00 00 00 00 00 00 03 00 00 c0 7f 02 32 54 76 00");
    ASSERT_TRUE(unpack(bytes));
    EXPECT_EQ(run("assert(u[1] ~= u[1]); assert(u[2] == Light(0x765432))"), "");
}

TEST_F(Pack, LargerTablesRoundTrip)
{
    // Besides the array of 300, the keys include numbers that must not be taken for array slots: a
    // fraction, a negative, both infinities and 2^31, which is past a signed 32-bit int. The
    // repacked string is only checked to exist, because the order of the pairs may differ.
    ASSERT_EQ(run(R"(
        t = {sub = {deep = {deeper = {1, 2, 3}}}, [100] = 'far', flag = false}
        for i = 1, 300 do t[i] = i * 0.5 end
        for i = 1, 100 do t['k' .. i] = {i, tostring(i), i % 2 == 0} end
        t[0.25] = 'quarter'; t[-7] = 'negative'
        t[1e30] = 'huge'; t[math.huge] = 'infinite'; t[-math.huge] = 'negative infinite'; t[2^31] = 'past int'
        local s = PackTable(t)
        assert(deepeq(t, UnpackTable(s)))
        assert(PackTable(UnpackTable(s)) ~= nil)
    )"), "");
}

TEST_F(Pack, NestingLimit)
{
    // 100 tables in a chain pack; 101 do not.
    ASSERT_EQ(run("function chain(n) local t = {} for i = 2, n do t = {t} end return t end"), "");
    std::string ok = pack("chain(100)");
    // Every table writes 8 bytes of counts, and each except the outermost has a tag in front: 800
    // + 99 = 899.
    EXPECT_EQ(ok.size(), 100u * 8 + 99);
    EXPECT_EQ(pack("chain(101)"), "error: cannot pack table because it is too big (or is self-referencing)");
    EXPECT_TRUE(unpack(ok));

    std::string nest;
    // Each round is 9 bytes: a table with one array element, and the tag of the table inside it.
    // With the closing empty table that makes 101 levels, which the reader refuses; cutting off
    // the first 9 bytes leaves 100, which it accepts. Writer and reader thus share one limit.
    for (int i = 0; i < 100; i++) nest += hex_bytes("01 00 00 00 00 00 00 00 05");
    EXPECT_FALSE(unpack(nest + hex_bytes("00 00 00 00 00 00 00 00")));
    EXPECT_TRUE(unpack(nest.substr(9) + hex_bytes("00 00 00 00 00 00 00 00")));
}

TEST_F(Pack, SelfReferenceRunsOutOfBudget)
{
    const char* deep = "error: cannot pack table because it is too big (or is self-referencing)";
    // One table holds itself as a value, the other as a key. Both must use up the nesting budget,
    // so keys have to be counted like values.
    ASSERT_EQ(run("loop = {}; loop.self = loop; keyloop = {}; keyloop[keyloop] = 1"), "");
    EXPECT_EQ(pack("loop"), deep);
    EXPECT_EQ(pack("keyloop"), deep);
}

TEST_F(Pack, SizeLimitIsFourMiBExactly)
{
    // 8 for the counts, 1 tag, 4 length: the string fills the rest.
    size_t fill = PACK_MAX_SIZE - 13;
    ASSERT_EQ(run("fill = " + std::to_string(fill)), "");
    EXPECT_EQ(pack("{string.rep('x', fill)}").size(), PACK_MAX_SIZE);
    // One more character passes the limit by a single byte. This message is shorter than the
    // nesting one, so the tests can tell which limit stopped the packer.
    EXPECT_EQ(pack("{string.rep('x', fill + 1)}"), "error: cannot pack table because it is too big");
}

TEST_F(Pack, SharedSubtablesStopAtTheSizeLimitInsteadOfExploding)
{
    // 2^60 paths through a shared table: the walk must end at the size limit.
    ASSERT_EQ(run("wide = {} for i = 1, 60 do wide = {wide, wide} end"), "");
    // The tables are only 61 deep, well below the nesting limit, so the running size is what ends
    // this walk.
    EXPECT_EQ(pack("wide"), "error: cannot pack table because it is too big");
}

struct UnsupportedCase {
    const char* name;
    const char* table;
    // The type name as Lua gives it: "thread" for a coroutine, and "userdata" for an object
    // whatever its metatable says.
    const char* type;
};

class PackUnsupported : public Pack, public testing::WithParamInterface<UnsupportedCase> {};

TEST_P(PackUnsupported, NamesTheType)
{
    EXPECT_EQ(pack(GetParam().table), std::string("error: cannot pack unsupported type \"") + GetParam().type + "\"");
}

// Values, keys and nested tables all have to go through the same check. newproxy() makes a
// userdata with no metatable, so the packer must not count on finding one.
const UnsupportedCase unsupported_cases[] = {
    {"FunctionValue", "{print}", "function"},
    {"FunctionKey", "{[print] = 1}", "function"},
    {"DeepFunction", "{a = {b = {print}}}", "function"},
    {"Coroutine", "{coroutine.create(function() end)}", "thread"},
    {"OtherObjectType", "{Object('player', 1)}", "userdata"},
    {"UserdataWithoutMetatable", "{newproxy()}", "userdata"},
    {"ObjectKey", "{[Object('player', 1)] = true}", "userdata"},
};

INSTANTIATE_TEST_SUITE_P(Values, PackUnsupported, testing::ValuesIn(unsupported_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pack, UserdataFormLeavesTheBytesOnTheStack)
{
    push("{x = 1}");
    int top = lua_gettop(L);
    PackedBytes packed;
    // With the last argument true, the bytes go into a userdata that takes the table's place, so
    // the height does not change. size is still filled in, while data stays null because Lua owns
    // the memory.
    ASSERT_TRUE(pack_table(L, &packed, true));
    ASSERT_EQ(lua_gettop(L), top);
    ASSERT_EQ(lua_type(L, -1), LUA_TUSERDATA);
    EXPECT_EQ(packed.size, 19u);
    EXPECT_EQ(packed.data, nullptr);
    // Copied before the pop: once off the stack, the userdata can be collected.
    std::string bytes(static_cast<const char*>(lua_touserdata(L, -1)), packed.size);
    EXPECT_EQ(to_hex(bytes), "00 00 00 00 01 00 00 00 04 01 00 00 00 78 03 00 00 80 3f");
    lua_pop(L, 1);
}

TEST_F(Pack, WeakEntryCollectedBetweenThePassesFailsCleanly)
{
    // Every allocation now runs a whole collection cycle, so the userdata
    // made between the size pass and the write pass clears the weak entry.
    ASSERT_EQ(run("weak = setmetatable({}, {__mode = 'v'}) "
                  "collectgarbage('setpause', 0); collectgarbage('setstepmul', 1000000); collectgarbage()"),
              "");
    lua_getglobal(L, "weak");
    int top = lua_gettop(L);
    lua_newtable(L);  // collects before it allocates, so this table lives until the next allocation
    // From here on the weak entry is the only reference to the inner table, so any collection may
    // remove it.
    lua_rawseti(L, top, 1);
    PackedBytes packed;
    // The size pass sees one inner table, 8 + 1 + 8 = 17 bytes, but by the write pass the entry is
    // gone and only 8 would be written. The packer has to notice the mismatch and leave its
    // message where the table was.
    ASSERT_FALSE(pack_table(L, &packed, true));
    ASSERT_EQ(lua_gettop(L), top);
    EXPECT_STREQ(lua_tostring(L, -1), "failed to pack table");
    lua_pop(L, 1);
}

struct CorruptCase {
    const char* name;
    const char* hex;
};

class PackCorrupt : public Pack, public testing::WithParamInterface<CorruptCase> {};

TEST_P(PackCorrupt, IsRefusedWithOneMessage)
{
    // Marks the stack below the call. A refusal halfway through must remove its unfinished tables
    // without touching this value.
    lua_pushstring(L, "below");
    EXPECT_FALSE(unpack(hex_bytes(GetParam().hex)));
    EXPECT_STREQ(lua_tostring(L, -1), "below");
    lua_pop(L, 1);
}

// The input must be used up exactly: too few bytes for a count or length is corrupt, and so is one
// byte too many. In PairCountPastTheEnd the count says 2, but 01 01 01 01 holds only the pair true
// = true. Lua raises an error for a nil or NaN key, so the reader has to refuse these itself; tag
// 0a, an entity, reads as nil without sync.
const CorruptCase corrupt_cases[] = {
    {"Empty", ""},
    {"ShortHeader", "00 00 00 00 00 00 00"},
    {"TrailingByte", "00 00 00 00 00 00 00 00 00"},
    {"ArrayCountPastTheEnd", "01 00 00 00 00 00 00 00"},
    {"HugeCounts", "ff ff ff ff ff ff ff ff 01 01"},
    {"PairCountPastTheEnd", "00 00 00 00 02 00 00 00 01 01 01 01"},
    {"TruncatedNumber", "01 00 00 00 00 00 00 00 03 00 00"},
    {"TruncatedBoolean", "01 00 00 00 00 00 00 00 01"},
    {"StringLengthPastTheEnd", "01 00 00 00 00 00 00 00 04 05 00 00 00 61 62"},
    {"StringLengthHuge", "01 00 00 00 00 00 00 00 04 ff ff ff ff 61"},
    {"Tag0", "01 00 00 00 00 00 00 00 00"},
    {"Tag6", "01 00 00 00 00 00 00 00 06 00 00 00 00"},
    {"Tag7", "01 00 00 00 00 00 00 00 07 00 00 00 00"},
    {"Tag8", "01 00 00 00 00 00 00 00 08 00 00 00 00"},
    {"Tag12", "01 00 00 00 00 00 00 00 0c 00 00 00 00"},
    {"Tag255", "01 00 00 00 00 00 00 00 ff 00 00 00 00"},
    {"NaNKey", "00 00 00 00 01 00 00 00 03 00 00 c0 7f 01 01"},
    {"EntityKeyWithoutSync", "00 00 00 00 01 00 00 00 0a 01 00 01 01"},
    {"TruncatedNestedTable", "01 00 00 00 00 00 00 00 05 01 00 00 00 00 00 00 00"},
    {"NestedTableEndsEarly", "01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"},
    {"CountsClaimTheParentsBytes", "02 00 00 00 00 00 00 00 05 00 00 00 00 01 00 00 00 01"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, PackCorrupt, testing::ValuesIn(corrupt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pack, ReaderDetails)
{
    // Any nonzero byte after the boolean tag reads as true, here 02.
    ASSERT_TRUE(unpack(hex_bytes("02 00 00 00 00 00 00 00 01 02 01 00")));
    EXPECT_EQ(run("assert(u[1] == true and u[2] == false)"), "");
    // An entity without sync is nil: its array slot stays empty.
    ASSERT_TRUE(unpack(hex_bytes("02 00 00 00 01 00 00 00 0a 05 00 01 01 04 01 00 00 00 6b 0a 07 00")));
    // The missing entity does not shift the array: true stays at index 2. The pair "k" has a nil
    // value and so leaves no entry, which the call to next confirms.
    EXPECT_EQ(run("assert(u[1] == nil and u[2] == true and u.k == nil and next(u, 2) == nil)"), "");
    // A NaN as a value is fine.
    ASSERT_TRUE(unpack(hex_bytes("01 00 00 00 00 00 00 00 03 00 00 c0 7f")));
    EXPECT_EQ(run("assert(u[1] ~= u[1])"), "");
}

TEST_F(Pack, ArrayLengthStopsAtTheFirstNilWithRawReads)
{
    // The last table answers every key through __index, so a read that used metamethods would
    // never meet a nil and never stop. In {1, 2, nil, 4} the count must be 2, although Lua's own
    // length operator may give 4.
    struct Case {
        const char* table;
        int length;
    } cases[] = {
        {"{}", 0},
        {"{1, 2, nil, 4}", 2},
        {"{nil, 2}", 0},
        {"{[1] = 'a', [2] = 'b', [3] = 'c', x = 1}", 3},
        {"setmetatable({}, {__index = function(t, k) return k end})", 0},
    };
    for (const Case& c : cases) {
        push(c.table);
        int top = lua_gettop(L);
        EXPECT_EQ(table_array_length(L, -1), c.length) << c.table;
        // Called with a relative index, the function may push while it reads but must restore the
        // height.
        EXPECT_EQ(lua_gettop(L), top);
        lua_pop(L, 1);
    }
}

TEST_F(Pack, IsPackableFollowsTheDepthBudget)
{
    ASSERT_EQ(run("function chain(n) local t = {} for i = 2, n do t = {t} end return t end"), "");
    // The value is judged as if it already sat inside one table: depth + 1 + its own nesting may
    // not exceed 100. So chain(99) fits at depth 0 (0 + 1 + 99) but not at depth 1, and a plain 1
    // fits at 99 but not at 100. This is why chain(100) fails here although pack accepts it as the
    // outermost table.
    struct Case {
        const char* value;
        int depth;
        bool packable;
    } cases[] = {
        {"1", 0, true},       {"print", 0, false},   {"{print}", 0, false}, {"chain(99)", 0, true},
        {"chain(100)", 0, false}, {"chain(98)", 1, true}, {"chain(99)", 1, false}, {"1", 99, true},
        {"{}", 99, false},    {"1", 100, false},
    };
    for (const Case& c : cases) {
        push(c.value);
        int top = lua_gettop(L);
        EXPECT_EQ(pack_is_packable(L, c.depth), c.packable) << c.value << " at depth " << c.depth;
        EXPECT_EQ(lua_gettop(L), top);
        lua_pop(L, 1);
    }
}

// error is compared as a whole, including the "test:1:" prefix, so failing code must stay on the
// first line of its chunk.
struct ScriptCase {
    const char* name;
    const char* code;
    const char* error;  // "" when the code must run
};

class PackScript : public Pack, public testing::WithParamInterface<ScriptCase> {};

TEST_P(PackScript, Runs)
{
    EXPECT_EQ(run(GetParam().code), GetParam().error);
}

// PackData stores its arguments with their count in the field n, and UnpackData returns that many
// values, so nil holes survive: (nil, 2) comes back as two values. n arrives with the data, so odd
// values need an answer: "2" is converted, 2.7 is cut to 2 and NaN gives none. A negative, a huge
// or an infinite n is refused, and so is 2048, while 2000 still fits on the Lua stack.
const ScriptCase script_cases[] = {
    {"PackDataOfNothing", "assert(select('#', UnpackData(PackData())) == 0); "
                          "assert(hex(PackData()) == '00000000010000000401000000' .. '6e' .. '0300000000')", ""},
    {"PackDataKeepsHoles", "local a, b = UnpackData(PackData(nil, 2)); assert(a == nil and b == 2); "
                           "assert(select('#', UnpackData(PackData(nil, 2))) == 2)", ""},
    {"PackDataValues", "local a, b, c = UnpackData(PackData(1, 'two', {3})); assert(a == 1 and b == 'two' and c[1] == 3)", ""},
    {"MissingN", "UnpackData(PackTable({1, 2}))", "test:1: bad argument #1 to `UnpackData' (data table missing \"n\")"},
    {"TextN", "local a, b = UnpackData(PackTable({1, 2, n = '2'})); assert(b == 2)", ""},
    {"NegativeN", "UnpackData(PackTable({n = -1}))", "test:1: failed to unpack data table"},
    {"FractionalN", "assert(select('#', UnpackData(PackTable({1, 2, 3, n = 2.7}))) == 2)", ""},
    {"NaNN", "assert(select('#', UnpackData(PackTable({1, n = 0/0}))) == 0)", ""},
    {"HugeN", "UnpackData(PackTable({n = 1e30}))", "test:1: failed to unpack data table"},
    {"InfiniteN", "UnpackData(PackTable({n = 1/0}))", "test:1: failed to unpack data table"},
    {"NPastTheStackLimit", "UnpackData(PackTable({n = 2048}))", "test:1: failed to unpack data table"},
    {"NWithinTheStackLimit", "assert(select('#', UnpackData(PackTable({n = 2000}))) == 2000)", ""},
    {"PackDataOfAFunction", "PackData(1, print)", "test:1: cannot pack unsupported type \"function\""},
    {"PackTableOfAFunction", "PackTable({print})", "test:1: cannot pack unsupported type \"function\""},
    {"PackTableNeedsATable", "PackTable('x')", "test:1: bad argument #1 to `PackTable' (table expected, got string)"},
    {"UnpackTableNeedsAString", "UnpackTable({})",
     "test:1: bad argument #1 to `UnpackTable' (string expected, got table)"},
    {"UnpackTableTrailingByte", "UnpackTable(PackTable({}) .. 'x')", "test:1: cannot unpack corrupted data"},
    {"UnpackDataCorrupt", "UnpackData('junk')", "test:1: cannot unpack corrupted data"},
    {"ExtraArgumentsIgnored", "assert(deepeq(UnpackTable(PackTable({1}, 'extra'), 'more'), {1}))", ""},
};

INSTANTIATE_TEST_SUITE_P(Functions, PackScript, testing::ValuesIn(script_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's own objects, as a running server registers them.
class PackInServer : public testing::Test {
protected:
    TestServer server;
    void SetUp() override { ASSERT_TRUE(server.start()); }
};

TEST_F(PackInServer, LibraryValueObjectsTravelAsTheirValues)
{
    // Gives the timer a known value that needs the full word: single precision would round
    // 4000000123 to 4000000000, so the string check fails if the value travels as a number.
    server.server()->elapsed_ms = 4000000123u;
    // Comparing with a fresh bitfield proves that == does not simply hold for any two. The key is
    // found by looping, because the copy's key is a new object and indexing with the old one would
    // miss it.
    EXPECT_EQ(server.run(R"(
        local field = CreateBitfield()
        field[0] = true; field[31] = true
        local timer = GetAccurateTimer()
        local copy = UnpackTable(PackTable({field, [field] = 'key', timer = timer}))
        assert(copy[1] == field and copy[1] ~= CreateBitfield(), 'bitfield value')
        assert(type2(copy.timer) == 'accurate_timer' and tostring(copy.timer) == 'accurate_timer: 4000000123 ms', 'timer value')
        local key
        for k, v in pairs(copy) do if v == 'key' then key = k end end
        assert(type2(key) == 'bitfield' and key[31] and key[0] and not key[1], 'bitfield key')
    )"),
              "");
}

TEST_F(PackInServer, OtherLibraryObjectsAreRefused)
{
    // Each entry is an expression placed inside a table constructor, so it must yield an object.
    // Both have types of their own in the library, yet the message says only "userdata".
    const char* const refused[] = {
        "vec3(1, 2, 3)",
        "RegisterLocalEventHandler('x', function() end)",
    };
    for (const char* value : refused) {
        EXPECT_EQ(server.run(std::string("PackTable({") + value + "})"),
                  "test:1: cannot pack unsupported type \"userdata\"")
            << value;
    }
}

}  // namespace
