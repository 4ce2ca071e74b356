// Server control from scripts: stopping, the timer, object name hashes and
// calls made on behalf of another script.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/commands.h"
#include "core/server.h"
#include "scripting/runtime.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

// Runs Lua expressions against a started server and compares what they return and what they leave
// in the server record: flags, timer values and the runtime's current script. ServerApi evaluates
// from outside any script; CallFromScript also starts two small scripts that publish their handles
// as the globals target and caller. eval gives the results as one text joined with commas, or a
// text starting with "error: ". gtest builds a new fixture for each test, so values set by hand
// don't reach the next one.
class ServerApi : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    uint32_t& flags() { return server.server()->flags; }

    // The number a hash light userdata stands for.
    uintptr_t hash_of(const std::string& name)
    {
        lua_State* L = server.lua();
        lua_getglobal(L, "ObjectNameToHashID");
        // Pushed with its length, so that the empty name and bytes above 0x7F arrive as they are.
        lua_pushlstring(L, name.data(), name.size());
        EXPECT_EQ(lua_pcall(L, 1, 1, 0), 0);
        EXPECT_EQ(lua_type(L, -1), LUA_TLIGHTUSERDATA);
        // The number sits in the pointer itself; there is no object behind it to read.
        auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, -1));
        // A failed call leaves one value too, its message, so this pop keeps the stack level
        // across the loop of cases.
        lua_pop(L, 1);
        return value;
    }
};

TEST_F(ServerApi, QuitServerSetsAndClearsTheRestartRequest)
{
    EXPECT_EQ(eval("QuitServer(true)"), "");
    EXPECT_FALSE(flags() & SERVER_RUNNING);
    EXPECT_TRUE(flags() & SERVER_RESTART);
    // The first call cleared this bit; unless it is set again, the next check proves nothing about
    // QuitServer().
    flags() |= SERVER_RUNNING;
    EXPECT_EQ(eval("QuitServer()"), "");
    EXPECT_FALSE(flags() & SERVER_RUNNING);
    EXPECT_FALSE(flags() & SERVER_RESTART);
    flags() |= SERVER_RUNNING | SERVER_RESTART;
    EXPECT_EQ(eval("QuitServer(false)"), "");
    EXPECT_FALSE(flags() & SERVER_RESTART);
}

TEST_F(ServerApi, QuitServerRefusesAnythingButABoolean)
{
    flags() |= SERVER_RUNNING | SERVER_RESTART;
    // 'restart' and 1 count as true in Lua, and an explicit nil differs from no argument: each
    // must be refused before a flag changes.
    for (const char* call : {"QuitServer(nil)", "QuitServer('restart')", "QuitServer(1)"}) {
        EXPECT_NE(eval(call).find("boolean expected"), std::string::npos) << call;
        EXPECT_TRUE(flags() & SERVER_RUNNING) << call;
        EXPECT_TRUE(flags() & SERVER_RESTART) << call;
    }
}

TEST_F(ServerApi, GetTimerCountsThePastWraps)
{
    EXPECT_EQ(eval("GetTimer()"), "0");
    server.server()->elapsed_ms = 1234;
    EXPECT_EQ(eval("GetTimer()"), "1234");
    server.server()->elapsed_ms = 0;
    server.server()->wraps = 1;
    // One wrap stands for 2^32 ms, 4294967296, printed here with eight significant digits.
    EXPECT_EQ(eval("GetTimer()"), "4.2949673e+09");
    server.server()->elapsed_ms = 0xFFFFFFFF;
    // The sum is 4294967296 + 4294967295 = 8589934591; comparing inside Lua avoids the digits that
    // printing drops.
    EXPECT_EQ(eval("GetTimer() > 8589934000"), "true");
}

TEST_F(ServerApi, ObjectNameHashes)
{
    struct HashCase {
        std::string name;
        uintptr_t hash;
    };
    // Plain names follow hash = hash * 131 + upper-cased byte, cut to 31 bits: "ab" gives 65 * 131
    // + 66 = 8581, and 0xE9 counts as -23, whose low 31 bits are 0x7FFFFFE9. After "#" the rest is
    // read as hexadecimal up to the first character that doesn't fit.
    const HashCase cases[] = {
        {"", 0},
        {"A", 65},
        {"ab", 65 * 131 + 66},
        {"\xe9", 0x7FFFFFE9},  // a byte above 0x7F counts as negative
        {"#1A", 26},
        {"#", 0},
        {"#  0x1a", 26},
        {"#ffz", 255},
        {"#FFFFFFFFF", 0xFFFFFFFF},
        {"#80000000", 0x80000000},  // given directly, the top bit stays
    };
    for (const HashCase& c : cases) EXPECT_EQ(hash_of(c.name), c.hash) << c.name;
    EXPECT_EQ(hash_of("Player_Ped7"), hash_of("PLAYER_ped7"));
    EXPECT_LE(hash_of("a long object name that wraps around many times"), 0x7FFFFFFFu);
    EXPECT_EQ(eval("ObjectNameToHashID('abc') == ObjectNameToHashID('ABC')"), "true");
    EXPECT_EQ(eval("ObjectNameToHashID(12)"),
              "error: eval:1: bad argument #1 to `ObjectNameToHashID' (string expected, got number)");
}

class CallFromScript : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override
    {
        server.dir().write("scripts/target/config.ini", "main_script: main.lua\n");
        server.dir().write("scripts/target/main.lua", "_G.target = GetCurrentScript()\n");
        server.dir().write("scripts/caller/config.ini", "main_script: main.lua\n");
        // Level 0 keeps error from putting a position before 'boom', so the test can compare the
        // message exactly. rawequal compares the handles without any metamethod.
        server.dir().write("scripts/caller/main.lua",
                           "_G.caller = GetCurrentScript()\n"
                           "_G.call_failing = function()\n"
                           "  local ok, message = pcall(CallFunctionFromScript, target, function() error('boom', 0) end)\n"
                           "  return ok, message, rawequal(GetCurrentScript(), caller)\n"
                           "end\n");
        ASSERT_TRUE(server.start());
        command("start target");
        command("start caller");
    }

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    void command(const std::string& line) { cmd_run_line(server.server()->commands.get(), line.c_str()); }
};

TEST_F(CallFromScript, RunsInTheGivenScriptAndReturnsEveryResult)
{
    EXPECT_EQ(eval("CallFunctionFromScript(target, function(a, b) "
                   "return rawequal(GetCurrentScript(), target), a, b end, 1, 'two')"),
              "true, 1, two");
    // select counts the results, which tells no result at all from a single nil.
    EXPECT_EQ(eval("select('#', CallFunctionFromScript(target, function() end))"), "0");
    EXPECT_EQ(eval("CallFunctionFromScript(target, function() return pcall(Wait, 1) end)"),
              "false, no ZUN thread running");
    EXPECT_EQ(server.server()->runtime->current_script, nullptr);
}

TEST_F(CallFromScript, AnErrorReachesTheCallerInItsOwnContext)
{
    // Called from the caller's context, the error comes back unchanged and
    // the caller is current again.
    EXPECT_EQ(eval("CallFunctionFromScript(caller, call_failing)"), "false, boom, true");
    EXPECT_EQ(eval("(function() local ok, e = pcall(CallFunctionFromScript, target, function() error({code = 7}) end) "
                   "return ok, e.code end)()"),
              "false, 7");
    // eval runs outside any script, so after both failures the context must be back to none.
    EXPECT_EQ(server.server()->runtime->current_script, nullptr);
    EXPECT_EQ(server.server()->runtime->current_collection, nullptr);
}

TEST_F(CallFromScript, RefusesGoneScriptsAndNonFunctions)
{
    EXPECT_EQ(eval("CallFunctionFromScript(target, 5)"),
              "error: eval:1: bad argument #2 to `CallFunctionFromScript' (function expected, got number)");
    EXPECT_EQ(eval("CallFunctionFromScript({}, print)"),
              "error: eval:1: bad argument #1 to `CallFunctionFromScript' (script expected, got table)");
    command("stop target");
    for (int i = 0; i < 3; i++) server.tick();
    // The global still holds the old handle, so the refusal is "invalid script" and not a wrong
    // type.
    EXPECT_EQ(eval("CallFunctionFromScript(target, function() ran = true end)"),
              "error: eval:1: bad argument #1 to `CallFunctionFromScript' (invalid script)");
    // The message alone would not show that the function was never entered.
    EXPECT_EQ(eval("ran"), "nil");
}

}  // namespace
