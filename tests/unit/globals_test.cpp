/*
 * Pins down what the global functions offered to Lua code do, mostly by evaluating a snippet and
 * comparing its results, or its error message, as text. Most tests start their own server, prepare
 * Lua globals or the server's clock, then walk a table of expressions; the preparation must
 * succeed first, since the expressions read that same state. The tests on script lifetime start
 * and end scripts in one runtime and watch which globals disappear. The final test registers
 * function groups in a bare Lua state and counts them, so changing a group means changing its
 * number there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/server.h"
#include "core/util.h"
#include "scriptlib/scriptlib.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"
#include "tests/unit/runtime_fixture.h"

namespace {

struct Case {
    const char* expression;
    // Holds the whole result as one string: several return values are joined with ", ", and a
    // failing expression gives "error: " followed by the message.
    const char* expected;
};

class Globals : public testing::Test {
protected:
    TestServer server;
    // A fatal failure here makes the framework skip the test body, so no test goes on to use the
    // Lua state of a server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    void expect_cases(const Case* begin, const Case* end)
    {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the
        // expression is printed to show which row failed.
        for (const Case* c = begin; c != end; c++) EXPECT_EQ(eval(c->expression), c->expected) << c->expression;
    }
};

TEST_F(Globals, Hashes)
{
    // The short values can be worked out by hand with h = h * 131 + byte: 'ab' gives 97 * 131 + 98
    // = 12805 = 0x3205. The row with an embedded zero expects that same number, so hashing ends at
    // the zero byte. Byte 233 counts as signed, -23 or 0xFFFFFFE9, and clearing the top bit leaves
    // 0x7FFFFFE9. IsHash reads leading hex digits after optional blanks, sign and 0x; a text
    // starting with '#' has none and reads as 0, which equals the hash of the empty string.
    const Case cases[] = {
        {"GetHashString(GetHash('abc'))", "#001998F2"},
        {"GetHashString(GetHash('\\233'))", "#7FFFFFE9"},
        {"GetHashString(GetHash(''))", "#00000000"},
        {"GetHashString(GetHash('hello world'))", "#4E195644"},
        {"GetHashString(GetHash('The quick brown fox jumps over the lazy dog'))", "#45181667"},
        {"GetHashString(GetHash('ab\\0cd'))", "#00003205"},
        {"type(GetHash('x')), GetHash('abc') == GetHash('abc')", "userdata, true"},
        {"IsHash(GetHash('abc'), '001998f2'), IsHash(GetHash('abc'), '0x1998F2')", "true, true"},
        {"IsHash(GetHash('abc'), '#001998F2'), IsHash(GetHash(''), '#001998F2')", "false, true"},
        {"IsHash(GetHash('abc'), '  +1998f2zz'), IsHash(GetHash('abc'), '1998f3')", "true, false"},
        // Beyond 32 bits the text reads as 0xFFFFFFFF, not as its low bits.
        {"IsHash(GetHash('abc'), '1001998F2')", "false"},
        {"IsHash(GetHash(''), ''), IsHash(GetHash(''), '-0'), IsHash(GetHash(''), '- 0')", "true, true, true"},
        {"GetHash(5)", "error: eval:1: bad argument #1 to `GetHash' (string expected, got number)"},
        {"GetHashString(5)", "error: eval:1: bad argument #1 to `GetHashString' (hash expected, got number)"},
        {"IsHash('abc', 'abc')", "error: eval:1: bad argument #1 to `IsHash' (hash expected, got string)"},
        {"IsHash(GetHash('abc'), 5)", "error: eval:1: bad argument #2 to `IsHash' (string expected, got number)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Globals, Type2)
{
    // Bitfields, timers, matrices and matrix rows report their own names, while hashes and plain
    // proxies stay "userdata". An explicit nil is a valid argument with type "nil"; only a call
    // with no argument at all is an error.
    const Case cases[] = {
        {"type2(CreateBitfield()), type2(GetAccurateTimer())", "bitfield, accurate_timer"},
        {"type2(vec2(1, 2)), type2(mat2()[1])", "matrix, matrix_row"},
        {"type2(GetHash('x')), type2(newproxy(true))", "userdata, userdata"},
        {"type2(nil), type2(1), type2('s'), type2({}), type2(print)", "nil, number, string, table, function"},
        {"type2(coroutine.create(function() end)), type2(false)", "thread, boolean"},
        {"type2()", "error: eval:1: bad argument #1 to `type2' (value expected)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Globals, BitfieldKeys)
{
    // With all 32 bits set, a key that names a bit reads true and a key that names none reads nil,
    // so the rows below test the key conversion alone.
    ASSERT_EQ(server.run("full = CreateBitfield(); for i = 0, 31 do full[i] = true end"), "");
    // Fractions are cut off, so 2.9 names bit 2. A numeric string such as '5' works, but '0' is
    // refused just like 'x'. For 2^32 + 512 the low 32 bits are 512, which is above 31 and so
    // gives nil.
    const Case cases[] = {
        {"full[0], full[31], full[2.9], full['5']", "true, true, true, true"},
        {"full[32], full[-1], full['0'], full['x'], full[true]", "nil, nil, nil, nil, nil"},
        // The key's low 32 bits count: whole multiples of 2^32, NaN and the
        // infinities all name bit 0.
        {"full[2^32], full[-2^32], full[0/0], full[1/0], full[-1/0], full[1e30]", "true, true, true, true, true, true"},
        {"full[2^32 + 512]", "nil"},
        {"tostring(full)", "bitfield: 11111111111111111111111111111111"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Globals, BitfieldWrites)
{
    // The text form prints bit 31 first and bit 0 last, so setting bits 0, 2, 5 and 31 ends in
    // 100101. The NaN key names bit 0 for writes as it does for reads.
    EXPECT_EQ(server.run("b = CreateBitfield(); b[0] = true; b['5'] = true; b[2.9] = true; b[31] = true\n"
                         "assert(tostring(b) == 'bitfield: 10000000000000000000000000100101')\n"
                         "b[31] = false; assert(b[31] == false and b[5] == true)\n"
                         "b[0/0] = false; assert(b[0] == false)"),
              "");
    // Unlike reads, which give nil, writes to a key outside the bits raise an error, even when the
    // value is false. The value must be a real boolean: neither 1 nor nil is converted.
    const Case errors[] = {
        {"CreateBitfield()[32] = true", "invalid bit"},
        {"CreateBitfield()['0'] = true", "invalid bit"},
        {"CreateBitfield()['x'] = true", "invalid bit"},
        {"CreateBitfield()[-1] = false", "invalid bit"},
        {"CreateBitfield()[1] = 1", "boolean expected, got number"},
        {"CreateBitfield()[1] = nil", "boolean expected, got nil"},
    };
    // Assignments are statements, so they go through run, which returns the error text; only a
    // part of it is searched for.
    for (const Case& c : errors) EXPECT_NE(server.run(c.expression).find(c.expected), std::string::npos) << c.expression;
}

TEST_F(Globals, BitfieldValues)
{
    // Equality compares the bits and not the identity of the objects. A copy has its own storage:
    // setting bit 4 in the source afterwards leaves the copy with bit 3 alone. Passing nil gives
    // an empty bitfield.
    EXPECT_EQ(server.run("local a, b = CreateBitfield(), CreateBitfield()\n"
                         "assert(a == b); a[3] = true; assert(a ~= b); b[3] = true; assert(a == b)\n"
                         "local copy = CreateBitfield(a); a[4] = true\n"
                         "assert(copy[3] and not copy[4] and copy ~= a)\n"
                         "assert(tostring(CreateBitfield(nil)) == 'bitfield: ' .. string.rep('0', 32))"),
              "");
    EXPECT_EQ(eval("CreateBitfield(5)"),
              "error: eval:1: bad argument #1 to `CreateBitfield' (bitfield expected, got number)");
    // Being userdata is not enough, the object has to be a bitfield; the message gives the plain
    // Lua type rather than the name type2 would return.
    EXPECT_EQ(eval("CreateBitfield(vec2(1, 2))"),
              "error: eval:1: bad argument #1 to `CreateBitfield' (bitfield expected, got userdata)");
}

TEST_F(Globals, TimersSubtractAcrossTheWrap)
{
    // Setting the elapsed time by hand makes each timer's value exact, with no dependence on real
    // time.
    Server* s = server.server();
    s->elapsed_ms = 5;
    ASSERT_EQ(server.run("early = GetAccurateTimer()"), "");
    s->elapsed_ms = 10;
    ASSERT_EQ(server.run("late = GetAccurateTimer()"), "");
    // This is two below 2^32, so the later value 3 lies five milliseconds ahead: 3 - 0xFFFFFFFE is
    // 5 modulo 2^32.
    s->elapsed_ms = 0xFFFFFFFE;
    ASSERT_EQ(server.run("before_wrap = GetAccurateTimer()"), "");
    s->elapsed_ms = 3;
    ASSERT_EQ(server.run("after_wrap = GetAccurateTimer()"), "");
    // Differences are unsigned 32-bit values. Subtracting the later timer from the earlier one, 5
    // - 10, gives 4294967291, printed with nine significant digits as 4.2949673e+09.
    const Case cases[] = {
        {"late - early, early - late", "5, 4.2949673e+09"},
        {"after_wrap - before_wrap, before_wrap - after_wrap", "5, 4.2949673e+09"},
        {"tostring(before_wrap), tostring(early)", "accurate_timer: 4294967294 ms, accurate_timer: 5 ms"},
        {"early - 5", "error: eval:1: attempt to subtract incompatible types"},
        {"5 - early", "error: eval:1: attempt to subtract incompatible types"},
        {"early - CreateBitfield()", "error: eval:1: attempt to subtract incompatible types"},
        {"early == GetAccurateTimer(), early == early", "false, true"},
    };
    expect_cases(std::begin(cases), std::end(cases));
    EXPECT_NE(eval("early < late").find("attempt to compare"), std::string::npos);
    // Both orders give a positive number, so the sign of a difference cannot tell a script which
    // timer is older.
    EXPECT_EQ(eval("(late - early) >= 0 and (early - late) > 0"), "true");
}

TEST_F(Globals, Clocks)
{
    server.server()->delta_ms = 33;
    // The frame time is in seconds: 33 ms becomes 0.033, and the digits shown are those of the
    // nearest 4-byte float.
    EXPECT_EQ(eval("GetFrameTime()"), "0.0329999998");
    server.server()->delta_ms = 0;
    EXPECT_EQ(eval("GetFrameTime()"), "0");
    // The clock is read through a 4-byte float: equal up to its rounding.
    double before = monotonic_ms();
    double read = std::strtod(eval("GetSystemTimer()").c_str(), nullptr);
    double after = monotonic_ms();
    // The reading must fall between the two clock samples. The margin of one part in 2^23 is twice
    // the largest relative error of rounding to the nearest float.
    EXPECT_GE(read, before - before / (1 << 23));
    EXPECT_LE(read, after + after / (1 << 23));
}

TEST_F(Globals, TypeAndArgumentErrors)
{
    // These functions live in a chunk of their own, so a position starting with "eval" in the
    // results can only be that of their caller.
    ASSERT_EQ(server.run("function Bar(x) typerror(1, 'number') end\n"
                         "function Two(a, b) typerror(3, 'table') end\n"
                         "function Baz(x) argerror(2, 'too big') end\n"
                         "T = {}; function T:method(x) typerror(1, 'number') end\n"
                         "Keyed = {f = function(x) typerror(1, 'number') end, g = function() argerror(3, 'odd') end}"),
              "");
    const Case cases[] = {
        {"select(2, pcall(function()\n Bar('s') end))", "eval:2: bad argument #1 to `Bar' (number expected, got string)"},
        {"select(2, pcall(function()\n Two(1, 2) end))", "eval:2: bad argument #3 to `Two' (table expected, got none)"},
        {"select(2, pcall(function()\n Baz() end))", "eval:2: bad argument #2 to `Baz' (too big)"},
        // A method call gets no adjustment for its self argument.
        {"select(2, pcall(function()\n T:method(1) end))", "eval:2: bad argument #1 to `method' (number expected, got table)"},
        {"select(2, pcall(function() typerror(1, 'number') end))", "bad argument #1 (number expected)"},
        {"select(2, pcall(function() argerror(4, 'odd') end))", "bad argument #4 (odd)"},
        {"select(2, pcall(typerror, 1))", "bad argument #2 to `?' (string expected, got no value)"},
        // A function called through a variable key has no name.
        {"select(2, pcall(function()\n local k = 'f'; Keyed[k]('s') end))", "eval:2: bad argument #1 (number expected)"},
        {"select(2, pcall(function()\n local k = 'g'; Keyed[k]() end))", "eval:2: bad argument #3 (odd)"},
        {"select(2, pcall(function()\n Keyed.f('s') end))", "eval:2: bad argument #1 to `f' (number expected, got string)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(Globals, RegisteredFunctions)
{
    ASSERT_EQ(server.run("RegisterFunction('Wrapped', function()\n"
                         "\n"
                         "    error('boom')\n"
                         "end, true)\n"
                         "RegisterFunction('Plain', function()\n"
                         "\n"
                         "    error('boom')\n"
                         "end)\n"
                         "RegisterFunction('Sum', function(a, b) return a + b, a - b end, true)"),
              "");
    const Case cases[] = {
        // The error names the place where the registered global was called.
        {"select(2, pcall(function()\n\n local r = Wrapped() end))", "eval:3: boom"},
        {"select(2, pcall(function()\n\n local r = Plain() end))", "test:7: boom"},
        {"Sum(5, 3)", "8, 2"},
        {"select(2, pcall(Wrapped, 1))", "boom"},
        {"type(Wrapped), rawget(_G, 'Sum') == Sum", "function, true"},
        {"RegisterFunction('X', print, 1)",
         "error: eval:1: bad argument #3 to `RegisterFunction' (boolean expected, got number)"},
        {"RegisterFunction(5, print)",
         "error: eval:1: bad argument #1 to `RegisterFunction' (string expected, got number)"},
        {"RegisterFunction('X')",
         "error: eval:1: bad argument #2 to `RegisterFunction' (function expected, got no value)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
    // Non-string error values pass through unchanged.
    EXPECT_EQ(server.run("RegisterFunction('Thrower', function() error({code = 7}) end, true)\n"
                         "local ok, e = pcall(Thrower); assert(not ok and e.code == 7)"),
              "");
}

class GlobalsOfScripts : public RuntimeFixture {
protected:
    int scripts_with_globals()
    {
        // The registry table has one entry per script, not per global: a script that registers two
        // functions still counts once. A missing table counts as 0, and the final pop removes
        // whatever was fetched, so the stack is left as it was.
        lua_getfield(L, LUA_REGISTRYINDEX, "_zun_globals");
        int count = 0;
        if (lua_istable(L, -1)) {
            for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1)) count++;
        }
        lua_pop(L, 1);
        return count;
    }
};

TEST_F(GlobalsOfScripts, RegisteredGlobalsGoWithTheirScript)
{
    // The second script replaces the first one's Foo. Ending the first must therefore leave Foo
    // alone, and ending the second removes it without bringing the earlier function back.
    ScriptCollection* c = collection();
    Script* first = start(c, "first.lua", "RegisterFunction('Foo', function() return 'first' end)");
    Script* second = start(c, "second.lua", "RegisterFunction('Foo', function() return 'second' end)");
    Script* third = start(c, "third.lua", "RegisterFunction('Bar', function() return 'bar' end, true)\n"
                                          "RegisterFunction('Baz', function() return 'baz' end)");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(scripts_with_globals(), 3);
    EXPECT_EQ(script_eval(L, "Foo(), Bar(), Baz()"), "second, bar, baz");
    script_terminate(first, L, false);
    EXPECT_EQ(script_eval(L, "Foo()"), "second");
    script_terminate(second, L, false);
    EXPECT_EQ(script_eval(L, "Foo"), "nil");
    // A global that code assigned since is left alone.
    ASSERT_EQ(run("Baz = 5"), "");
    script_terminate(third, L, false);
    EXPECT_EQ(script_eval(L, "Bar, Baz"), "nil, 5");
    EXPECT_EQ(scripts_with_globals(), 0);
}

TEST_F(GlobalsOfScripts, GlobalsRegisteredWithoutAScriptStay)
{
    ScriptCollection* c = collection();
    // Registered from code that runs outside any script, Kept has no owner whose end could remove
    // it, while Other goes away with its script.
    ASSERT_EQ(run("RegisterFunction('Kept', function() return 1 end)"), "");
    Script* script = start(c, "user.lua", "RegisterFunction('Other', function() return 2 end)");
    ASSERT_TRUE(script);
    script_terminate(script, L, false);
    EXPECT_EQ(script_eval(L, "Kept(), Other"), "1, nil");
}

TEST(GlobalsDebug, RegistryOnlyWithDebugFunctions)
{
    TestServer plain;
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(script_eval(plain.lua(), "GetRegistry"), "nil");
    TestServer debug("dev_add_debug_functions: true\n");
    ASSERT_TRUE(debug.start());
    EXPECT_EQ(script_eval(debug.lua(), "type(GetRegistry()), GetRegistry().bitfield ~= nil"), "table, true");
}

// Counts the globals that hold functions.
int global_functions(lua_State* L)
{
    int count = 0;
    // Popping only the value leaves the key on top for the next lua_next call. The globals index
    // is a pseudo-index, so the pushed key does not shift it.
    for (lua_pushnil(L); lua_next(L, LUA_GLOBALSINDEX); lua_pop(L, 1))
        if (lua_isfunction(L, -1)) count++;
    return count;
}

TEST(GlobalsRegistration, CountsOfTheLibraryGroups)
{
    // The new state has no standard libraries loaded. Each group is measured as a difference, and
    // a function that overwrote an existing global function would not raise the count.
    lua_State* L = luaL_newstate();
    ASSERT_TRUE(L);
    int before = global_functions(L);
    matrix_register_api(L);
    EXPECT_EQ(global_functions(L) - before, 31);
    before = global_functions(L);
    script_register_globals(L);
    EXPECT_EQ(global_functions(L) - before, 17);
    // These functions go into a table, which global_functions does not look into, so they are
    // counted separately.
    utf8_open(L);
    lua_getglobal(L, "utf8");
    ASSERT_TRUE(lua_istable(L, -1));
    int utf8_functions = 0;
    for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1))
        if (lua_isfunction(L, -1)) utf8_functions++;
    lua_pop(L, 1);
    EXPECT_EQ(utf8_functions, 5);
    // An empty stack shows that the registration calls left nothing behind on it.
    EXPECT_EQ(lua_gettop(L), 0);
    lua_close(L);
}

}  // namespace
