// "file" objects, table files, folders and the path functions.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "core/commands.h"
#include "core/server.h"
#include "scripting/runtime.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// Starts a server with two known files under "scripts/", the folder that relative paths refer to
// when no mod is running. Files are written before the start, and expressions are compared by the
// text of their results or of their error.
class FileApi : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override
    {
        server.dir().write("scripts/data.txt", "hello world");
        server.dir().write("scripts/sub/inner.txt", "x");
        ASSERT_TRUE(server.start());
    }

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    // The assertion inside this helper ends only the helper, so a failed chunk is reported while
    // the calling test goes on.
    void run(const std::string& chunk) { ASSERT_EQ(server.run(chunk), "") << chunk; }
    const TempDir& dir() { return server.dir(); }
};

struct EvalCase {
    const char* expression;
    const char* expected;
};

TEST_F(FileApi, OpenModesAndSizes)
{
    // The second result of OpenFile is the size: 11 for "hello world", also when appending, and 0
    // for a new file. Modes ignore case and accept a "b", but no "+" and no mixture. A number is
    // refused as a path or mode, although Lua would turn it into text elsewhere.
    const EvalCase cases[] = {
        {"select(2, OpenFile('data.txt', 'r'))", "11"},
        {"select(2, OpenFile('data.txt', 'RB'))", "11"},
        {"select(2, OpenFile('data.txt', 'a'))", "11"},
        {"select(2, OpenFile('data.txt', 'aB'))", "11"},
        {"select(2, OpenFile('new.txt', 'w'))", "0"},
        {"tostring(OpenFile('data.txt', 'rb'))", "file: data.txt"},
        {"OpenFile('data.txt', 'r+')", "error: eval:1: bad argument #2 to `OpenFile' (invalid access mode)"},
        {"OpenFile('data.txt', 'rw')", "error: eval:1: bad argument #2 to `OpenFile' (invalid access mode)"},
        {"OpenFile('data.txt', '')", "error: eval:1: bad argument #2 to `OpenFile' (invalid access mode)"},
        {"OpenFile('data.txt', 1)", "error: eval:1: bad argument #2 to `OpenFile' (string expected, got number)"},
        {"OpenFile(1, 'r')", "error: eval:1: bad argument #1 to `OpenFile' (string expected, got number)"},
        {"OpenFile('missing.txt', 'r')", "error: eval:1: No such file or directory: missing.txt"},
        {"OpenFile('sub', 'r')", "error: eval:1: Is a directory: sub"},
        {"OpenFile('sub', 'w')", "error: eval:1: Is a directory: sub"},
        {"OpenFile('../zunconfig.ini', 'r')", "error: eval:1: forbidden file path: ../zunconfig.ini"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    EXPECT_TRUE(dir().exists("scripts/new.txt"));
    // Opening for reading or appending must leave the content alone.
    EXPECT_EQ(dir().read("scripts/data.txt"), "hello world");
}

// The cases share one global file, so each starts where the previous one stopped and their order
// matters. Reading 5 and skipping 1 leads to position 6, where "world" begins. Five bytes back
// from the end is 6 again, and a count of 2.9 reads 2 bytes.
TEST_F(FileApi, ReadsAndSeeks)
{
    run("f = OpenFile('data.txt', 'rb')");
    const EvalCase cases[] = {
        {"ReadFile(f, 5)", "hello"},
        {"SeekFile(f, 1, 'seek_cur')", ""},
        {"ReadFile(f, 5)", "world"},
        {"SeekFile(f, -5, 'SEEK_END')", ""},
        {"ReadFile(f, 2.9)", "wo"},
        {"SeekFile(f, 0, true)", ""},  // not text: from the start
        {"ReadFile(f, 1)", "h"},
        {"SeekFile(f, 6)", ""},
        {"ReadFile(f, 0)", "error: eval:1: bad argument #2 to `ReadFile' (cannot read zero bytes)"},
        {"ReadFile(f, -1)", "error: eval:1: bad argument #2 to `ReadFile' (cannot read a negative number of bytes)"},
        {"ReadFile(f, 6)", "error: eval:1: failed to read file"},
        // the short read moved the position to the end
        {"ReadFile(f, 1)", "error: eval:1: failed to read file"},
        {"SeekFile(f, 0, 'SEEK_BAD')", "error: eval:1: bad argument #3 to `SeekFile' (unknown seek type)"},
        {"SeekFile(f, 0, 1)", "error: eval:1: bad argument #3 to `SeekFile' (unknown seek type)"},
        {"SeekFile(f, -100)", "error: eval:1: failed to seek file"},
        {"ReadFile(f, 2147483647)", "error: eval:1: failed to read file"},
        {"WriteFile(f, 'x')", "error: eval:1: failed to write file"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(FileApi, WritesAppendsAndTruncates)
{
    // The number is written as the text "12", and an empty text is accepted. The flush is needed
    // because the test reads the file from disk while it is still open.
    run("f = OpenFile('out.txt', 'w') WriteFile(f, 'abc') WriteFile(f, 12) WriteFile(f, '') FlushFile(f)");
    EXPECT_EQ(dir().read("scripts/out.txt"), "abc12");
    // Append mode keeps "abc12" and adds at the end, whereas the later "wb" empties the file just
    // by opening it.
    run("CloseFile(f) f = OpenFile('out.txt', 'a') WriteFile(f, 'Z') CloseFile(f)");
    EXPECT_EQ(dir().read("scripts/out.txt"), "abc12Z");
    run("f = OpenFile('out.txt', 'wb') CloseFile(f)");
    EXPECT_EQ(dir().read("scripts/out.txt"), "");
    EXPECT_EQ(eval("WriteFile(OpenFile('out.txt', 'w'), {})"),
              "error: eval:1: bad argument #2 to `WriteFile' (string expected, got table)");
}

// Closing twice is harmless, but every other operation on a closed file is an error that names the
// function. The file still knows its path for tostring.
TEST_F(FileApi, ClosedFilesRefuseEverythingButClose)
{
    run("f = OpenFile('data.txt', 'r') CloseFile(f)");
    EXPECT_EQ(eval("CloseFile(f)"), "");
    for (const char* call : {"ReadFile(f, 1)", "WriteFile(f, 'x')", "SeekFile(f, 0)", "FlushFile(f)"}) {
        // Cuts the call at its bracket, so "ReadFile(f, 1)" gives "ReadFile" for the expected
        // message.
        std::string name = std::string(call).substr(0, std::string(call).find('('));
        EXPECT_EQ(eval(call), "error: eval:1: bad argument #1 to `" + name + "' (closed file)") << call;
    }
    EXPECT_EQ(eval("tostring(f)"), "file: data.txt");
    EXPECT_EQ(eval("ReadFile({}, 1)"), "error: eval:1: bad argument #1 to `ReadFile' (file expected, got table)");
}

// Lua finalises garbage of one cycle in reverse order of creation. The file was created after the
// proxy, so it is finalised first, and the proxy's finaliser then makes the finalised file
// reachable again. It must behave as closed instead of using a released handle.
TEST_F(FileApi, AFileReachedAfterItsFinaliserIsClosed)
{
    run("do local p = newproxy(true) local held = OpenFile('data.txt', 'r') "
        "getmetatable(p).__gc = function() resurrected = held end "
        "end collectgarbage() collectgarbage()");
    EXPECT_EQ(eval("tostring(resurrected)"), "file: data.txt");
    EXPECT_EQ(eval("ReadFile(resurrected, 1)"), "error: eval:1: bad argument #1 to `ReadFile' (closed file)");
}

// Finalisers run at the next allocation the interpreter checks for garbage,
// the first one inside the function called after arming them.
TEST_F(FileApi, AFileClosedByAFinaliserInTheMiddleOfACallIsNotUsed)
{
    // A pause of 0 starts the next cycle at once, and the large step multiplier lets it finish in
    // one go. The holder keeps the proxies alive through the full collection inside arm(), so
    // their finalisers wait until the caller drops it.
    const char* const arm =
        "local function arm(file) "
        "  local holder = {} "
        "  for i = 1, 3 do local p = newproxy(true) getmetatable(p).__gc = function() CloseFile(file) end "
        "    holder[i] = p end "
        "  collectgarbage('setpause', 0) collectgarbage('setstepmul', 100000) collectgarbage() "
        "  return holder "
        "end ";
    // pcall with the function and its arguments: no closure is made, nothing
    // allocates before the call.
    const EvalCase cases[] = {
        {"ReadFile, file, 5", "bad argument #1 to `?' (closed file)"},
        {"WriteFile, file, 12345", "bad argument #1 to `?' (closed file)"},
    };
    for (const EvalCase& c : cases) {
        // Clearing "armed" is what turns the proxies into garbage. The collector settings are put
        // back before the message is stored, and the global result carries it over to the separate
        // eval chunk.
        run(std::string(arm) + "local file = OpenFile('data.txt', 'a') local armed = arm(file) armed = nil " +
            "local ok, message = pcall(" + c.expression + ") " +
            "collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) result = message");
        EXPECT_EQ(eval("result"), c.expected) << c.expression;
    }
    // The write must not have reached the file. Append mode matters here, since "w" would have
    // emptied it on opening.
    EXPECT_EQ(dir().read("scripts/data.txt"), "hello world");
}

// The loop opens 600 files and keeps none, with at most 256 descriptors allowed. It can only
// finish if dropped files are closed along the way.
TEST_F(FileApi, DroppedFilesAreClosedBeforeDescriptorsRunOut)
{
    rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string result = server.run("for i = 1, 600 do OpenFile('data.txt', 'r') end");
    // Restored before the check, so that later tests get the usual limit whatever the result.
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(result, "");
}

TEST_F(FileApi, TablesRoundTripThroughFiles)
{
    // The table mixes list items, a named key and a nested table, and all of them must come back.
    run("SaveTable('t.bin', {1, 'two', x = {y = true}}) t = LoadTable('t.bin')");
    EXPECT_EQ(eval("t[1], t[2], t.x.y"), "1, two, true");
    dir().write("scripts/bad.bin", "garbage");
    dir().write("scripts/empty.bin", "");
    dir().write("scripts/keep.bin", "keep");
    const EvalCase cases[] = {
        {"LoadTable('bad.bin')", "error: eval:1: cannot unpack corrupted data"},
        {"LoadTable('empty.bin')", "error: eval:1: cannot unpack corrupted data"},
        {"LoadTable('none.bin')", "error: eval:1: No such file or directory: none.bin"},
        {"LoadTable('sub')", "error: eval:1: Is a directory: sub"},
        {"SaveTable('t.bin', 5)", "error: eval:1: bad argument #2 to `SaveTable' (table expected, got number)"},
        {"SaveTable('sub', {})", "error: eval:1: Is a directory: sub"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    // A table that cannot be packed touches no file.
    EXPECT_EQ(eval("SaveTable('keep.bin', {print})"), "error: eval:1: cannot pack unsupported type \"function\"");
    EXPECT_EQ(dir().read("scripts/keep.bin"), "keep");
    EXPECT_NE(eval("SaveTable('never.bin', {print})"), "");
    EXPECT_FALSE(dir().exists("scripts/never.bin"));
}

TEST_F(FileApi, CreatesFolders)
{
    // After both levels of escaping, the path is a/b\c. The backslash separates folders just like
    // the slash, and missing parents are created too.
    EXPECT_EQ(eval("CreateFolder('a/b\\\\c')"), "");
    EXPECT_TRUE(dir().exists("scripts/a/b/c"));
    // A folder that already exists is no error, even with a slash at the end, but a file of that
    // name is.
    EXPECT_EQ(eval("CreateFolder('a/b/c/')"), "");
    EXPECT_EQ(eval("CreateFolder('data.txt')"), "error: eval:1: failed to create folder");
    EXPECT_EQ(eval("CreateFolder('../made')"), "error: eval:1: forbidden file path");
    // The refused path would have ended up beside "scripts/".
    EXPECT_FALSE(dir().exists("made"));
}

TEST_F(FileApi, PathFunctionsOutsideEveryMod)
{
    // A nil path counts as no path, while a number is refused. GetPackageFilePath ignores its
    // second argument.
    const EvalCase cases[] = {
        {"GetScriptFilePath()", "scripts/"},
        {"GetScriptFilePath('x.lua')", "scripts/x.lua"},
        {"GetScriptFilePath(nil)", "scripts/"},
        {"GetScriptFilePath(5)", "error: eval:1: bad argument #1 to `GetScriptFilePath' (string expected, got number)"},
        {"GetPackageFilePath()", "packages/"},
        {"GetPackageFilePath('p.lua', 'ignored')", "packages/p.lua"},
        {"IsSystemAccessAllowed()", "false"},
        {"CanWriteFiles()", "true"},
        {"FindFile('x')", "error: eval:1: `FindFile' not supported"},
        {"FindFiles()", "error: eval:1: `FindFiles' not supported"},
    };
    for (const EvalCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

// The scriptless collection is made current by hand. It belongs to no mod, so functions that need
// a mod path fail, yet OpenFile still works.
TEST_F(FileApi, TheScriptlessCollectionHasNoModPath)
{
    ScriptRuntime* runtime = server.server()->runtime.get();
    ScriptContext saved;
    runtime_enter_script(runtime, runtime_get_scriptless(runtime), &saved);
    EXPECT_EQ(eval("GetScriptFilePath()"), "error: eval:1: failed to get current mod path");
    EXPECT_EQ(eval("CreateFolder('x')"), "error: eval:1: failed to get current mod path");
    // Files of the scriptless collection are under "scripts/".
    EXPECT_EQ(eval("select(2, OpenFile('data.txt', 'r'))"), "11");
    // Brings back the saved context. Each enter needs this matching leave, or later code would run
    // as the scriptless collection.
    runtime_leave_script(runtime, saved, server.lua());
}

// Uses its own server because the setting has to be in the configuration text before the start.
TEST(FileApiSystemAccess, IsReported)
{
    TestServer server("auto_start: false\nallow_system_access: true\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(script_eval(server.lua(), "IsSystemAccessAllowed()"), "true");
}

// Has no SetUp, so that a test can write its mods before it starts the server.
class FileApiInMods : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    void command(const std::string& line) { cmd_run_line(server.server()->commands.get(), line.c_str()); }
};

TEST_F(FileApiInMods, PathsAreRelativeToTheModsFolder)
{
    server.dir().write("scripts/[group]/folder_mod/config.ini", "main_script: main.lua\n");
    // The mod leaves its results in _G, where the expressions evaluated outside the mod can read
    // them. The folder must be created before the table is saved into it.
    server.dir().write("scripts/[group]/folder_mod/main.lua",
                       "_G.folder_path = GetScriptFilePath('f.txt')\n"
                       "local f = OpenFile('made.txt', 'w') WriteFile(f, 'mine') CloseFile(f)\n"
                       "CreateFolder('data/saves')\n"
                       "SaveTable('data/t.bin', {7})\n"
                       "_G.folder_table = LoadTable('data/t.bin')[1]\n");
    server.dir().write("scripts/[group]/solo.lua", "_G.solo_path = GetScriptFilePath()\n");
    ASSERT_TRUE(server.start());
    // Automatic start is off, so both mods are started by command. Their names do not include the
    // "[group]" folder.
    command("start folder_mod");
    command("start solo.lua");
    // A folder mod's paths begin in its own folder, while a single-file mod uses the folder that
    // contains it.
    EXPECT_EQ(eval("folder_path, solo_path, folder_table"), "scripts/[group]/folder_mod/f.txt, scripts/[group]/, 7");
    EXPECT_EQ(server.dir().read("scripts/[group]/folder_mod/made.txt"), "mine");
    EXPECT_TRUE(server.dir().exists("scripts/[group]/folder_mod/data/saves"));
}

}  // namespace
