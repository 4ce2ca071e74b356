// debug.getlocal and debug.setlocal reach the named locals of script
// functions only: the stack slots of native functions stay out of reach of
// scripts, which would otherwise change values that host code relies on.
#include <gtest/gtest.h>

#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

class DebugLocals : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override
    {
        // Level 2 from the package's main chunk is "require" itself; its
        // second slot holds the table of loaded packages.
        server.dir().write("packages/rewrites.lua",
                           "seen = {debug.getlocal(2, 2)} set = debug.setlocal(2, 2, 12345) return 'kept'");
        ASSERT_TRUE(server.start());
    }

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
};

struct EvalCase {
    const char* expression;
    const char* expected;
};

TEST_F(DebugLocals, NativeFramesAndTemporariesAreOutOfReach)
{
    const EvalCase cases[] = {
        {"require('rewrites'), #seen, set", "kept, 0, nil"},
        {"_LOADED['packages/rewrites.lua']", "kept"},
        {"pcall(function() return debug.getlocal(2, 1) end)", "true, nil"},
        {"pcall(function() return debug.setlocal(2, 1, 'x') end)", "true, nil"},
        {"(function() local x = 1 local t = {debug.getlocal(1, 2)} return t[1] end)()", "nil"},
        {"(function() local n = 0 for i = 1, 3 do n = n + 1 debug.setlocal(1, 2, 10) end return n end)()", "3"},
        {"debug.getlocal(50, 1)", "error: eval:1: bad argument #1 to `getlocal' (level out of range)"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(DebugLocals, NamedLocalsOfScriptFunctionsStayReachable)
{
    const EvalCase cases[] = {
        {"(function() local x = 5 return debug.getlocal(1, 1) end)()", "x, 5"},
        {"(function() local x = 5 local name = debug.setlocal(1, 1, 7) return name, x end)()", "x, 7"},
        {"(function() local co = coroutine.create(function() local inner = 'here' coroutine.yield() end) "
         "coroutine.resume(co) return debug.getlocal(co, 1, 1) end)()",
         "inner, here"},
        {"(function() local co = coroutine.create(function() local inner = 'here' coroutine.yield() return inner end) "
         "coroutine.resume(co) debug.setlocal(co, 1, 1, 'changed') return select(2, coroutine.resume(co)) end)()",
         "changed"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

}  // namespace
