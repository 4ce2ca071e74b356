// require, dofile, loadfile, loadstring and load.
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/server.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// Each test gets its own server and package files. Starting is left to the test, so one that needs
// further files can write them first and call start() afterwards.
class Loaders : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override
    {
        // The global runs counts how often the body executes, and the fresh table it returns lets
        // rawequal tell a cached result from a second run.
        write("packages/util.lua", "runs = (runs or 0) + 1 return {name = _REQUIREDNAME}");
        // The same name exists with and without the extension, so the returned text shows which
        // file require picked.
        write("packages/both", "return 'no extension'");
        write("packages/both.lua", "return 'lua'");
        write("packages/other.lur", "return 'lur'");
        write("packages/nothing.lua", "local x = 1");
        write("packages/syntax.lua", "return +");
        // The counter goes up before the error, so it records attempts that never finished. Level
        // 0 keeps a position out of the message.
        write("packages/fails.lua", "fail_runs = (fail_runs or 0) + 1 error('package failed', 0)");
        // A named field takes only the first result of pcall, so script is a plain flag: false
        // means GetCurrentScript raised an error.
        write("packages/context.lua",
              "return {path = GetScriptFilePath(), script = pcall(GetCurrentScript), leaked = true}");
        write("packages/sub/deep.lua", "return 'deep'");
        // The trailing ... exposes the chunk's arguments: a loadfile result called with 3 gives
        // "1, two, 3", while dofile passes nothing on and gives "1, two".
        write("scripts/m/values.lua", "return 1, 'two', ...");
        write("scripts/m/syntax.lua", "x = = 1");
    }

    void write(const std::string& path, const std::string& text) { server.dir().write(path, text); }
    void start() { ASSERT_TRUE(server.start()); }
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
};

// One row of a table test: the Lua expression and its results as text, joined by ", ", or "error:
// " and the message if it raised.
struct EvalCase {
    const char* expression;
    const char* expected;
};

TEST_F(Loaders, RequireLoadsOnceAndCachesUnderThePath)
{
    start();
    EXPECT_EQ(eval("require('util').name"), "packages/util.lua");
    // Both spellings resolve to one path and so share one cache entry.
    EXPECT_EQ(eval("rawequal(require('util'), require('util.lua'))"), "true");
    // Three require calls have been made by now, yet the body ran once.
    EXPECT_EQ(eval("runs"), "1");
    EXPECT_EQ(eval("rawequal(_LOADED['packages/util.lua'], require('util'))"), "true");
    EXPECT_EQ(eval("_REQUIREDNAME"), "packages/util.lua");
    EXPECT_EQ(eval("require('sub/deep')"), "deep");
}

TEST_F(Loaders, RequireTriesTheNameThenLuaThenLur)
{
    start();
    // A package that returns nothing yields true. The second argument turns a missing package into
    // false only when it is true, and an explicit nil is refused, unlike leaving it out. The name
    // limit is 100 characters: 101 is a bad argument, while 100 passes the check and is merely not
    // found.
    const EvalCase cases[] = {
        {"require('both')", "no extension"},
        {"require('other')", "lur"},
        {"require('nothing')", "true"},
        {"require('missing')", "error: eval:1: could not load package `missing'"},
        {"require('missing', true)", "false"},
        {"require('missing', false)", "error: eval:1: could not load package `missing'"},
        {"require('missing', 'yes')", "error: eval:1: bad argument #2 to `require' (boolean expected, got string)"},
        {"require('missing', nil)", "error: eval:1: bad argument #2 to `require' (boolean expected, got nil)"},
        {"require(5)", "error: eval:1: bad argument #1 to `require' (string expected, got number)"},
        {"require(string.rep('a', 101))", "error: eval:1: bad argument #1 to `require' (package name is too long)"},
        {"require(string.rep('a', 100), true)", "false"},
        {"require('sub', true)", "false"},  // a folder is passed over
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(Loaders, RequireFailuresLeaveNothingCached)
{
    start();
    EXPECT_EQ(eval("require('syntax')"), "error: packages/syntax.lua:1: unexpected symbol near `+'");
    EXPECT_EQ(eval("require('fails')"), "error: package failed");
    EXPECT_EQ(eval("require('fails')"), "error: package failed");
    // Two failed calls ran the body twice, so a failure is retried instead of being remembered.
    EXPECT_EQ(eval("fail_runs, _LOADED['packages/fails.lua']"), "2, nil");
    // The cache is reached through the global _LOADED, which a script can replace, so require has
    // to check its type.
    EXPECT_EQ(eval("(function() _LOADED = 5 return require('util') end)()"), "error: eval:1: `_LOADED' is not a table");
}

TEST_F(Loaders, PackagesRunOutsideEveryScriptWithTheGlobalTable)
{
    write("scripts/user/config.ini", "main_script: main.lua\n");
    // The results go into _G because eval reads them from outside the script. The value of after
    // shows that the script is current again once require has returned.
    write("scripts/user/main.lua",
          "local package = require('context')\n"
          "_G.package_path, _G.package_script = package.path, package.script\n"
          "_G.after = rawequal(GetCurrentScript(), GetCurrentScript()) and GetScriptFilePath()\n");
    start();
    cmd_run_line(server.server()->commands.get(), "start user");
    EXPECT_EQ(eval("package_path, package_script, after"), "scripts/, false, scripts/user/");
}

TEST_F(Loaders, DofileAndLoadfileTakePathsFromTheWorkingFolder)
{
    start();
    // For the same bad path dofile raises an error, while loadfile returns nil and the message.
    const EvalCase cases[] = {
        {"dofile('scripts/m/values.lua')", "1, two"},
        {"loadfile('scripts/m/values.lua')(3)", "1, two, 3"},
        {"dofile('zunconfig.ini')", "error: eval:1: forbidden file path"},
        {"loadfile('zunconfig.ini')", "nil, forbidden file path"},
        {"loadfile('scripts/m/none.lua')", "nil, No such file or directory: scripts/m/none.lua"},
        {"dofile('scripts/m/none.lua')", "error: No such file or directory: scripts/m/none.lua"},
        {"loadfile('scripts/m')", "nil, Is a directory: scripts/m"},
        {"loadfile('scripts/m/syntax.lua')", "nil, scripts/m/syntax.lua:1: unexpected symbol near `='"},
        {"dofile(5)", "error: eval:1: bad argument #1 to `dofile' (string expected, got number)"},
        {"dofile()", "error: eval:1: bad argument #1 to `dofile' (string expected, got no value)"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(Loaders, LoadstringAndLoad)
{
    start();
    // The source text names the chunk unless a second argument does. Pieces from a reader are
    // joined before parsing, so '4' and '2' become 42, and a reader that returns nothing ends the
    // input.
    const EvalCase cases[] = {
        {"loadstring('')()", ""},
        {"loadstring('return ...')(1, 2)", "1, 2"},
        {"loadstring(12)", "nil, [string \"12\"]:1: unexpected symbol near `12'"},
        {"loadstring('x =')", "nil, [string \"x =\"]:1: unexpected symbol near `<eof>'"},
        {"loadstring('x =', '=chunk')", "nil, chunk:1: unexpected symbol near `<eof>'"},
        {"load(function() end)()", ""},
        {"(function() local parts = {'return ', '4', '2'} "
         "return load(function() return table.remove(parts, 1) end)() end)()",
         "42"},
        {"load(function() return {} end)", "nil, eval:1: reader function must return a string"},
        {"load('text')", "error: eval:1: bad argument #1 to `load' (function expected, got string)"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(Loaders, PrecompiledChunksNeedSystemAccess)
{
    start();
    // The reader clears code after handing it over, so its second call returns nil and ends the
    // input. Both ways of loading must refuse the chunk.
    const EvalCase cases[] = {
        {"loadstring(string.dump(function() return 42 end), '=dumped')",
         "nil, dumped: precompiled chunks are not allowed"},
        {"(function() local code = string.dump(function() return 42 end) "
         "return load(function() local piece = code code = nil return piece end, '=dumped') end)()",
         "nil, dumped: precompiled chunks are not allowed"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

// Not a fixture test, because this server needs a different configuration.
TEST(LoadersSystemAccess, PrecompiledChunksLoad)
{
    TestServer server("auto_start: false\nallow_system_access: true\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(script_eval(server.lua(), "loadstring(string.dump(function() return 42 end))()"), "42");
    EXPECT_EQ(script_eval(server.lua(), "(function() local code = string.dump(function() return 7 end) "
                                        "return load(function() local piece = code code = nil return piece end)() end)()"),
              "7");
    // The path is no longer forbidden: the file is opened and the error now comes from the Lua
    // parser.
    EXPECT_EQ(script_eval(server.lua(), "dofile('zunconfig.ini')"),
              "error: zunconfig.ini:1: `=' expected near `5'");
}

}  // namespace
