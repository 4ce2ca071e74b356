// The interpreter's own 5.0 behaviours and its integer paths on script
// numbers: every case here is one a mod can write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/collision_tables.h"
#include "tests/support/script_eval.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}
// The interpreter's own records, to count the length of its hash chains.
#include <lstate.h>
#include <lstring.h>
#include <ltable.h>

namespace {

struct Case {
    std::string expression;
    const char* expected;
};

class Interpreter : public testing::Test {
protected:
    std::unique_ptr<lua_State, decltype(&lua_close)> state{luaL_newstate(), lua_close};
    lua_State* L = state.get();

    void SetUp() override { luaL_openlibs(L); }
    std::string eval(const std::string& expression) { return script_eval(L, expression); }
    void expect_cases(const Case* begin, const Case* end)
    {
        for (const Case* c = begin; c != end; c++) EXPECT_EQ(eval(c->expression), c->expected) << c->expression;
    }
};

// Runs body as a function and gives what it returns.
std::string call(const std::string& body)
{
    return "(function() " + body + " end)()";
}

TEST_F(Interpreter, CollectGarbageTakesAThresholdNumber)
{
    const Case cases[] = {
        // 0 collects at once, as 5.0 did, and returns nothing.
        {call("local t = setmetatable({}, {__mode = 'k'}) t[{}] = 1 "
              "return select('#', collectgarbage(0)), next(t)"),
         "0, nil"},
        {call("collectgarbage(0) collectgarbage(100000) local count, threshold = gcinfo() "
              "collectgarbage(0) return threshold"),
         "100000"},
        // A threshold below what is in use collects too.
        {call("local t = setmetatable({}, {__mode = 'k'}) t[{}] = 1 collectgarbage(1) return next(t)"), "nil"},
        {call("local t = setmetatable({}, {__mode = 'k'}) t[{}] = 1 collectgarbage(-5) return next(t)"), "nil"},
        {call("local count, threshold = gcinfo() return count > 0, threshold > 0, select('#', gcinfo())"),
         "true, true, 2"},
        // The option words stay.
        {"type(collectgarbage('count')), collectgarbage('step', 0) ~= nil, collectgarbage()", "number, true, 0"},
        {"collectgarbage('bogus')", "error: eval:1: bad argument #1 to `collectgarbage' (invalid option `bogus')"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, TableSizeCountsUpToTheFirstNil)
{
    const Case cases[] = {
        {"table.getn({1, nil, 3})", "1"},
        {"table.getn({}), table.getn({nil, 2})", "0, 0"},
        {call("local t = {} t[1] = 1 t[2] = 2 t[4] = 4 return table.getn(t)"), "2"},
        {call("local t = {1, nil, 3} table.insert(t, 'x') return t[2], t[3]"), "x, 3"},
        {"unpack({1, nil, 3})", "1"},
        {"table.concat({'a', nil, 'c'})", "a"},
        {call("local t = {1, nil, 3} return table.remove(t), t[1], t[3]"), "1, nil, 3"},
        {call("local t = {3, 1, nil, 2} table.sort(t) return t[1], t[2], t[4]"), "1, 3, 2"},
        // "n" and table.setn still come first; the length operator keeps its own rule.
        {"table.getn({n = 5}), table.getn({1, 2, n = 1})", "5, 1"},
        {call("local t = {1, 2, 3} table.setn(t, 1) return table.getn(t)"), "1"},
        {"#{1, nil, 3}", "3"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, FormatConvertsIntegersTo32Bits)
{
    const Case cases[] = {
        {"string.format('%x %X %o', -1, -1, -1)", "ffffffff FFFFFFFF 37777777777"},
        {"string.format('%d %i %u', -1, -7, 3000000000)", "-1 -7 3000000000"},
        {"string.format('%d %d', 2^31, -2^40)", "2147483647 -2147483648"},
        {"string.format('%x %x %x', 255, 2^32, -2^31)", "ff ffffffff 80000000"},
        {"string.format('%5.3d|%-4x|', 7, 10)", "  007|a   |"},
        {"string.format('%c%c', 65, 66.9)", "AB"},
        {"string.format('%d %x', 0/0, 0/0)", "0 0"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, IndexArithmeticNeverOverflows)
{
    const Case cases[] = {
        {"unpack({}, -2147483648, 0)", "error: eval:1: too many results to unpack"},
        {"unpack({}, -2^31, 0)", "error: eval:1: too many results to unpack"},
        {"unpack({}, -1e30, 1e30)", "error: eval:1: too many results to unpack"},
        {"select('#', unpack({}, 2^31, 2^31)), select('#', unpack({}, 2^31, 0))", "1, 0"},
        {"unpack({1, 2, 3}, 2, 3)", "2, 3"},
        {"string.rep('ab', -2^31), string.rep('x', -1e30), string.rep('ab', 2)", ", , abab"},
        {"string.sub('hello', -2^31, 2^31), string.sub('hello', 2^40), string.sub('hello', -1e30, -4)", "hello, , he"},
        {"string.byte('abc', -1e30, 1e30)", "97, 98, 99"},
        {"string.find('abc', 'b', -2^31), string.find('abc', 'b', 2^31)", "2, nil"},
        // 2^31 stays at the top of the range instead of wrapping to -2^31 and
        // shifting 2^31 slots.
        {call("local t = {1} table.insert(t, 2^31, 'v') return t[2^31], t[2], table.getn(t)"), "v, nil, 2.14748365e+09"},
        {"table.insert({n = 2^31}, 'x')", "error: eval:1: table is too large to insert into"},
        {"select('#', table.remove({1, 2}, 2^31)), select('#', table.remove({1, 2}, -2^31))", "0, 0"},
        {"select(2^31, 'a', 'b')", ""},
        {"select(-2^31, 'a')", "error: eval:1: bad argument #1 to `select' (index out of range)"},
        {"select(-1, 'a', 'b')", "b"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, MostNegativeIntegerKeysAreOrdinaryKeys)
{
    const Case cases[] = {
        {"-2147483648, -2^31", "-2.14748365e+09, -2.14748365e+09"},
        {call("local t = {} t[-2^31] = 'a' t[-2147483648] = 'b' return t[-2^31], next(t)"), "b, -2.14748365e+09, b"},
        {call("local t = {[-2147483648] = 1, [2147483648] = 2} return t[-2^31], t[2^31]"), "1, 2"},
        {call("local t = {} t[1e30] = 1 t[-1e30] = 2 return t[1e30], t[-1e30]"), "1, 2"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, TracebackLevelsClampToTheStack)
{
    const Case cases[] = {
        {"debug.traceback('m', 1e30)", "m\nstack traceback:"},
        {"debug.traceback('m', 2^31)", "m\nstack traceback:"},
        // A negative level counts from the top of the stack instead of
        // listing 2^31 tail calls.
        {"string.len(debug.traceback('m', -2^31)) < 1000", "true"},
        {"string.find(debug.traceback('m', -2^31), 'stack traceback:\\n\\t%[C%]: in function `traceback')", "3, 47"},
        {"string.find(debug.traceback('m', 1), 'eval:1: in main chunk')", "21, 41"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, LoadReadersAreCapped)
{
    // An endless comment: memory stays flat, but the reader never ends.
    const Case cases[] = {
        {call("local piece = '--' .. string.rep('x', 2^20) local calls = 0 "
              "local f, message = load(function() calls = calls + 1 return piece end) "
              "return f, message, calls"),
         "nil, eval:1: chunk is too large to load, 64"},
        {call("local parts = {'return ', '4', '2'} local i = 0 "
              "return load(function() i = i + 1 return parts[i] end)()"),
         "42"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, EarlierFiveZeroForms)
{
    const Case cases[] = {
        {call("local sum = 0 for k, v in {10, 20, x = 5} do sum = sum + v end return sum"), "35"},
        {"string.gsub('abcb', 'b', function() return nil end)", "ac, 2"},
        {"string.gsub('abc', 'b', function() return false end)", "ac, 1"},
        {"string.gsub('abc', 'b', function() return {} end)", "ac, 1"},
        {"string.gsub('abc', 'b', function() return 5 end)", "a5c, 1"},
        {call("for i = 1, 20000 do local r = math.random() local n = math.random(100) "
              "if r >= 1 or r < 0 or n < 1 or n > 100 then return i end end return 'in range'"),
         "in range"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, PatternsNestedPastTheLimitRaiseACatchableError)
{
    const Case cases[] = {
        // A client's query as the pattern of a help search: refused, not a
        // C stack overflow that no pcall can catch.
        {"pcall(string.find, 'spawn: go back', string.rep('x*', 300000))", "false, pattern too complex"},
        {"pcall(string.match, string.rep('a', 300), string.rep('a?', 300))", "false, pattern too complex"},
        {"pcall(string.gsub, 'aaa', string.rep('a-', 100000), '')", "false, pattern too complex"},
        {"pcall(string.gmatch('aaa', string.rep('a-', 100000)))", "false, pattern too complex"},
        {"string.find(string.rep('x', 300), string.rep('x*', 200))", "error: eval:1: pattern too complex"},
        // Within the limit patterns match as before; plain characters do not nest.
        {"string.find(string.rep('x', 300), string.rep('x*', 199))", "1, 300"},
        {"string.gsub(string.rep('ab', 150), string.rep('a?b', 150), 'x')", "x, 1"},
        {"string.find(string.rep('a', 5000), string.rep('a', 5000))", "1, 5000"},
        {"string.match('key = value', '^(%w+)%s*=%s*(%w+)$')", "key, value"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, ANumericForWhoseStepIsLostRaisesAnError)
{
    const char* lost = "error: eval:1: `for' step is lost at this magnitude";
    const Case cases[] = {
        // Past 2^24 adding 1 to a float gives the same float: the limit
        // was never passed.
        {call("local n = 0 for i = 2^24 - 3, 2^24 + 10 do n = n + 1 end return n"), lost},
        {call("for i = -2^24 + 3, -2^24 - 10, -1 do end"), lost},
        {call("for i = 1e30, 1e30 do end"), lost},
        {call("for i = 2^25, 2^26, 2 do end"), lost},
        // Every loop that ends runs as before.
        {call("for i = 2^24 - 3, 2^24 do end"), lost},
        {call("local n = 0 for i = 2^24 - 3, 2^24 - 1 do n = n + 1 end return n"), "3"},
        {call("local n = 0 for i = 2^24, 2^25, 2^20 do n = n + 1 end return n"), "17"},
        {call("local n = 0 for i = 2^30, 0, -2^28 do n = n + 1 end return n"), "5"},
        {call("local n = 0 for i = 0, 1, 0.25 do n = n + 1 end return n"), "5"},
        {call("local n = 0 for i = 2^25, 2^25 - 5 do n = n + 1 end return n"), "0"},
        // A zero step never moved the counter: the body decides when to stop.
        {call("local n = 0 for i = 10, 1, 0 do n = n + 1 if n == 3 then break end end return n"), "3"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Interpreter, GetinfoRefusesOptionsThatReadTheStackTop)
{
    const Case cases[] = {
        {"debug.getinfo(1, '>S')", "error: eval:1: bad argument #2 to `getinfo' (invalid option)"},
        {"debug.getinfo(print, '>S')", "error: eval:1: bad argument #2 to `getinfo' (invalid option)"},
        {"debug.getinfo(coroutine.create(function() end), 0, '>')", "error: eval:1: bad argument #3 to `getinfo' (invalid option)"},
        {"debug.getinfo(1, 'S').short_src, debug.getinfo(print, 'S').what", "eval, C"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

// Draws 2,000 numbers from the expression and says whether all were whole and
// within [low, high]; also whether both halves of the range were reached.
std::string draws(const std::string& expression, const std::string& low, const std::string& high)
{
    return call("local below, above = false, false "
                "for i = 1, 2000 do local r = " + expression +
                " if r < " + low + " or r > " + high + " or r ~= math.floor(r) then return 'out of range', r end "
                "below = below or r < (" + low + ") / 2 + (" + high + ") / 2 "
                "above = above or r > (" + low + ") / 2 + (" + high + ") / 2 end "
                "return below and above");
}

TEST_F(Interpreter, RandomRangesWiderThanAnIntStayInRange)
{
    const Case cases[] = {
        {draws("math.random(-2^31, 2^31 - 1)", "-2^31", "2^31"), "true"},
        {draws("math.random(1, 1e10)", "1", "1e10"), "true"},
        {draws("math.random(2^31)", "1", "2^31"), "true"},
        {draws("math.random(-3, 3)", "-3", "3"), "true"},
        // Limits are truncated as before; an empty interval is still an error.
        {"math.random(5, 5), math.random(-2.5, -2.5), math.random(1.9)", "5, -2, 1"},
        {"math.random(2, 1)", "error: eval:1: bad argument #2 to `random' (interval is empty)"},
        {"math.random(0)", "error: eval:1: bad argument #1 to `random' (interval is empty)"},
        {"math.random(0/0)", "error: eval:1: bad argument #1 to `random' (interval is empty)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

// The longest chain of the interpreter's string table.
size_t longest_string_chain(lua_State* L)
{
    const stringtable& strings = G(L)->strt;
    size_t longest = 0;
    for (int i = 0; i < strings.size; i++) {
        size_t length = 0;
        for (const GCObject* o = strings.hash[i]; o; o = o->gch.next) length++;
        longest = std::max(longest, length);
    }
    return longest;
}

// The longest chain among the slots of the table on the stack top.
size_t longest_slot_chain(lua_State* L)
{
    const Table* t = static_cast<const Table*>(lua_topointer(L, -1));
    int size = sizenode(t);
    std::vector<bool> linked(size_t(size), false);
    for (int i = 0; i < size; i++)
        if (gnext(gnode(t, i))) linked[size_t(gnext(gnode(t, i)) - gnode(t, 0))] = true;
    size_t longest = 0;
    for (int i = 0; i < size; i++) {
        if (linked[size_t(i)] || ttisnil(gkey(gnode(t, i)))) continue;
        size_t length = 0;
        for (const Node* n = gnode(t, i); n; n = gnext(n)) length++;
        longest = std::max(longest, length);
    }
    return longest;
}

// Pushes a string, number or light userdata key.
void push_key(lua_State* L, const pack::Value& key)
{
    switch (key.kind) {
    case pack::Value::Kind::String: lua_pushlstring(L, key.bytes.data(), key.bytes.size()); break;
    case pack::Value::Kind::Pointer: lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(key.integer))); break;
    default: lua_pushnumber(L, key.number); break;
    }
}

// Fills a table pre-sized for slots keys (as the unpacker sizes one; by
// default for the keys given) with key = true and leaves it on the stack top.
void fill_table(lua_State* L, const pack::Table& keys, int slots = 0)
{
    lua_createtable(L, 0, slots ? slots : int(keys.array.size() + keys.pairs.size()));
    for (const pack::Value& value : keys.array) {
        push_key(L, value);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    for (const auto& [key, value] : keys.pairs) {
        push_key(L, key);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
}

// Chains stay short whatever the keys: with 4,096 or 37,000 keys in as many
// slots, random keys make chains of a handful.
constexpr size_t ShortChain = 32;

TEST_F(Interpreter, StringsThatDifferOnlyInEveryOtherByteSpreadOverTheChains)
{
    fill_table(L, collision::skipped_byte_strings(8 + 37 * 4096));
    EXPECT_LT(longest_slot_chain(L), ShortChain);
    EXPECT_LT(longest_string_chain(L), ShortChain);
}

TEST_F(Interpreter, NumberKeysWhoseBitsAgreeModuloTheSlotsSpreadOverTheChains)
{
    pack::Table one = *collision::same_bucket_numbers(1, 37000).array[0].table;
    ASSERT_EQ(one.pairs.size(), 37000u);
    fill_table(L, one);
    EXPECT_LT(longest_slot_chain(L), ShortChain);
    EXPECT_EQ(eval(call("local t = {} t[0] = 'zero' return t[-0], t[0.5], t[1]")), "zero, nil, nil");
}

// Light userdata as a client sends them: any 32-bit value. A slice of the
// crafted keys, in the table of 65,536 slots they were crafted for, keeps the
// old pointer hash's one long chain quick to build.
TEST_F(Interpreter, PointerKeysWhoseValuesAgreeModuloTheSlotsSpreadOverTheChains)
{
    pack::Table crafted = *collision::same_bucket_pointers(1, 8192).array[0].table;
    fill_table(L, crafted, 65536);
    EXPECT_LT(longest_slot_chain(L), ShortChain);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(1 + 65535)));
    lua_rawget(L, -2);
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(2)));
    lua_rawget(L, -3);
    EXPECT_TRUE(lua_isnil(L, -1));
}

TEST_F(Interpreter, TheStringHashReadsEveryByte)
{
    std::string text(130, 'x');
    for (size_t length = 1; length <= text.size(); length++) {
        unsigned int hash = luaS_hash(text.data(), length);
        EXPECT_NE(hash, luaS_hash(text.data(), length - 1)) << length;
        for (size_t at = 0; at < length; at++) {
            std::string changed = text.substr(0, length);
            changed[at] = 'y';
            ASSERT_NE(luaS_hash(changed.data(), length), hash) << "length " << length << ", byte " << at;
        }
    }
}

}  // namespace
