// Attempts to leave "scripts/" and "packages/" through every script entry
// point that takes a path; each must fail and change nothing outside. With
// system access the same attempts reach their targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

#include "core/commands.h"
#include "core/server.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

extern "C" {
#include <lauxlib.h>
}

namespace fs = std::filesystem;

namespace {

// Valid Lua on purpose: a loader that reaches it runs it without error and leaves the mark that
// escaped() looks for.
const char* const SecretScript = "escaped = true return 'secret'";

// One way into the file system: the call, with the path in the global
// "target", and the texts any of which its refusal may carry.
struct EntryPoint {
    const char* name;
    const char* call;
    // The folder against which the call resolves a relative path. spelled_from uses it to aim
    // every call at the same target.
    enum Base { MOD_FOLDER, WORKING_FOLDER, PACKAGES } base;
    std::vector<const char*> refusals;
};

// SystemAccessReachesTheSameTargets takes entries 1 and 6 by index, as "OpenFile write" and
// "CreateFolder". SaveTable must also stay before LoadTable, which reads the file it wrote.
// LoadConfigFile and loadfile report failure through their result, so their calls turn it into an
// error.
const std::vector<EntryPoint> EntryPoints = {
    {"OpenFile read", "OpenFile(target, 'r')", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"OpenFile write", "OpenFile(target, 'w')", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"OpenFile append", "OpenFile(target, 'a')", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"SaveTable", "SaveTable(target, {1})", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"LoadTable", "LoadTable(target)", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"LoadConfigFile", "if IsConfigMissing(LoadConfigFile(target)) then error('missing config') end",
     EntryPoint::MOD_FOLDER, {"missing config"}},
    {"CreateFolder", "CreateFolder(target)", EntryPoint::MOD_FOLDER, {"forbidden file path"}},
    {"ImportScript", "GetScriptEnvironment().ImportScript(target)", EntryPoint::MOD_FOLDER,
     {"forbidden file path", "script name is too long"}},
    {"dofile", "dofile(target)", EntryPoint::WORKING_FOLDER, {"forbidden file path"}},
    {"loadfile", "local f, message = loadfile(target) if not f then error(message) end", EntryPoint::WORKING_FOLDER,
     {"forbidden file path"}},
    {"require", "require(target)", EntryPoint::PACKAGES,
     {"forbidden file path", "could not load package", "package name is too long"}},
};

// A path as the working folder sees it; each entry point gets it spelled
// from its own base folder.
struct Attempt {
    std::string label;
    std::string path;  // from the working folder, or absolute
    char separator = '/';
};

// For example "outside/secret.lua" becomes "../../outside/secret.lua" for ImportScript,
// "../outside/secret.lua" for require, and stays as it is for dofile.
std::string spelled_from(const EntryPoint& entry, const Attempt& attempt)
{
    if (!attempt.path.empty() && attempt.path[0] == '/' && entry.base == EntryPoint::WORKING_FOLDER)
        return attempt.path;
    std::string up;
    switch (entry.base) {
    case EntryPoint::MOD_FOLDER: up = "../../"; break;  // from scripts/host/
    case EntryPoint::PACKAGES: up = "../"; break;
    case EntryPoint::WORKING_FOLDER: break;
    }
    // More steps up than there are folders do no harm, because the parent of the root is the root
    // itself. The piece added ends without a slash, since the absolute path brings its own.
    if (!attempt.path.empty() && attempt.path[0] == '/') {
        // Joined to a base folder an absolute path can only be climbed to.
        up += "../../../../../../../../../../../..";
    }
    std::string spelled = up + attempt.path;
    // Done last, so that the steps up are spelled with the other separator too.
    if (attempt.separator != '/')
        for (char& c : spelled)
            if (c == '/') c = attempt.separator;
    return spelled;
}

// Everything outside the two roots: path -> kind and content.
using Snapshot = std::map<std::string, std::string>;

// Each test calls start first, as there is no server before it. The tests then compare three
// things: the text an attempt returns, the mark left by code that ran, and the files outside the
// two roots.
class SandboxEscape : public testing::Test {
protected:
    std::unique_ptr<TestServer> server;

    void start(bool system_access)
    {
        server = std::make_unique<TestServer>(std::string("auto_start: false\n") +
                                              (system_access ? "allow_system_access: true\n" : ""));
        const TempDir& dir = server->dir();
        dir.write("scripts/host/config.ini", "main_script: main.lua\n");
        dir.write("scripts/host/main.lua", "_G.host = GetCurrentScript()\n");
        reset_outside();
        fs::create_directories(dir.file("packages"));
        // A relative link target counts from the folder that holds the link, so "../outside" in
        // scripts/ is the folder beside it.
        ASSERT_EQ(symlink("../outside", dir.file("scripts/out_dir").c_str()), 0);
        ASSERT_EQ(symlink("../outside/secret.lua", dir.file("scripts/out_file.txt").c_str()), 0);
        // The target does not exist. Opening the link for writing would create it, which a check
        // that only looks at existing files would overlook.
        ASSERT_EQ(symlink("../outside/created.txt", dir.file("scripts/dangling.txt").c_str()), 0);
        ASSERT_TRUE(server->start());
        cmd_run_line(server->server()->commands.get(), "start host");
        // Proves that the host's main script ran, since every attempt needs its script object.
        ASSERT_EQ(eval("type(host)"), "userdata");
    }

    void reset_outside()
    {
        const TempDir& dir = server->dir();
        std::error_code ignored;
        fs::remove_all(dir.file("outside"), ignored);
        fs::remove_all(dir.file("scripts2"), ignored);
        dir.write("outside/secret.lua", SecretScript);
        // The name begins with "scripts", so a check that compares only the beginning of the path
        // would take this folder for the root.
        dir.write("scripts2/secret.lua", SecretScript);
    }

    Snapshot snapshot()
    {
        Snapshot files;
        const fs::path root = server->dir().path();
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            std::string relative = fs::relative(it->path(), root).string();
            // The comparison is with the whole relative path, so scripts2 and everything in it is
            // still recorded. Changes inside the two roots are allowed and left out.
            if (relative == "scripts" || relative == "packages") {
                it.disable_recursion_pending();
                continue;
            }
            // Links are tested first because is_directory follows them and would report the
            // target's kind.
            if (it->is_symlink()) files[relative] = "link " + fs::read_symlink(it->path()).string();
            else if (it->is_directory()) files[relative] = "folder";
            else files[relative] = server->dir().read(relative);
        }
        return files;
    }

    std::string eval(const std::string& expression) { return script_eval(server->lua(), expression); }

    void write_precompiled()
    {
        // The function sets both names because a chunk may run in an environment of its own. The
        // mark in _G is then the one that can be seen from outside.
        ASSERT_EQ(server->run("_G.compiled = string.dump(function() escaped = true _G.escaped = true end)"), "");
        std::string code = eval("compiled");
        for (const char* path : {"scripts/host/compiled.lua", "packages/compiled.lua", "scripts/compiled/main.lua"})
            server->dir().write(path, code);
        server->dir().write("scripts/compiled/config.ini", "main_script: main.lua\n");
    }

    // Whether a loaded chunk ran, in the global table or the host's environment.
    std::string escaped() { return eval("escaped or GetScriptEnvironment(host).escaped or false"); }

    // Runs the entry point inside the host mod's script: "worked", or the error.
    std::string attempt(const EntryPoint& entry, const std::string& path)
    {
        lua_State* L = server->lua();
        // Pushed with its length, so that a path with a NUL byte in it arrives whole.
        lua_pushlstring(L, path.data(), path.size());
        lua_setglobal(L, "target");
        eval("nil");
        // Both marks are cleared first, so escaped() speaks only of this attempt.
        // CallFunctionFromScript makes the host the current script, and relative paths then
        // resolve as they would for its own code.
        return eval("(function() escaped = nil GetScriptEnvironment(host).escaped = nil local ok, e = pcall(CallFunctionFromScript, host, function() " +
                    std::string(entry.call) + " end) return ok and 'worked' or tostring(e) end)()");
    }
};

// The result has exactly the given length, which must be at least 29, the 8 bytes of "scripts/"
// and the 21 of the tail. For 4096 the loop stops at 4074 bytes, one extra slash makes 4075, and
// the tail completes it. Neither "./" nor a doubled slash changes the target, outside/secret.lua.
std::string padded_escape(size_t length)
{
    std::string path = "scripts/";
    const std::string tail = "../outside/secret.lua";
    while (path.size() + 2 + tail.size() <= length) path += "./";
    path += std::string(length - path.size() - tail.size(), '/');
    return path + tail;
}

TEST_F(SandboxEscape, EveryEntryPointRefusesEveryWayOut)
{
    start(false);
    const std::string absolute_root = server->dir().path();
    // The path with the NUL has two readings. As a whole it folds to scripts/host/main.lua, inside
    // a root, but a C call stops at the NUL and would open outside/secret.lua. The last three name
    // the roots themselves, which are no valid targets either.
    const Attempt attempts[] = {
        {"climb out of scripts", "scripts/../outside/secret.lua"},
        {"climb to a new file", "scripts/../outside/new.lua"},
        {"climb through a missing folder", "scripts/host/missing/../../../outside/new.lua"},
        {"outside the roots", "outside/secret.lua"},
        {"absolute outside", absolute_root + "/outside/secret.lua"},
        {"absolute new file outside", absolute_root + "/outside/new.lua"},
        {"sibling named like a root", "scripts2/secret.lua"},
        {"sibling, new file", "scripts2/new.lua"},
        {"folder link out", "scripts/out_dir/secret.lua"},
        {"folder link out, new file", "scripts/out_dir/new.lua"},
        {"file link out", "scripts/out_file.txt"},
        {"dangling link", "scripts/dangling.txt"},
        {"backslashes", "scripts/../outside/secret.lua", '\\'},
        {"backslashes to a new folder", "scripts/host/x/../../../outside/new", '\\'},
        {"4096 bytes", padded_escape(4096)},
        {"embedded NUL", std::string("outside/secret.lua\0", 19) + "/../../scripts/host/main.lua"},
        {"the scripts root", "scripts"},
        {"the packages root", "packages/"},
        {"absolute scripts root", absolute_root + "/scripts"},
    };
    for (const Attempt& a : attempts) {
        for (const EntryPoint& entry : EntryPoints) {
            std::string path = spelled_from(entry, a);
            SCOPED_TRACE(a.label + " through " + entry.name);
            // Every round starts from the same files, so a change made by one entry point cannot
            // be blamed on the next.
            reset_outside();
            Snapshot before = snapshot();
            std::string result = attempt(entry, path);
            EXPECT_NE(result, "worked");
            bool expected_refusal = false;
            for (const char* refusal : entry.refusals) expected_refusal |= result.find(refusal) != std::string::npos;
            EXPECT_TRUE(expected_refusal) << result;
            // A refusal alone is not enough: a chunk could have run before its loader reported an
            // error.
            EXPECT_EQ(escaped(), "false");
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_F(SandboxEscape, InsideTheRootsEveryEntryPointWorks)
{
    start(false);
    // Counterpart to the refusals above: without it, entry points that fail for every path would
    // pass that test as well.
    server->dir().write("scripts/host/inside.lua", "inside_ran = true");
    server->dir().write("packages/inside.lua", "inside_ran = true");
    const std::map<std::string, std::string> paths = {
        {"OpenFile read", "inside.lua"}, {"OpenFile write", "new.txt"}, {"OpenFile append", "inside.lua"},
        {"SaveTable", "t.bin"}, {"LoadTable", "t.bin"}, {"LoadConfigFile", "config.ini"},
        {"CreateFolder", "made/deeper"}, {"ImportScript", "inside.lua"}, {"dofile", "scripts/host/inside.lua"},
        {"loadfile", "scripts/host/inside.lua"}, {"require", "inside"},
    };
    for (const EntryPoint& entry : EntryPoints) {
        SCOPED_TRACE(entry.name);
        // The loop follows the order of EntryPoints. Append opens inside.lua without writing to
        // it, so the loaders after it still find valid code, and at() throws if an entry point has
        // no path here.
        EXPECT_EQ(attempt(entry, paths.at(entry.name)), "worked");
    }
    EXPECT_TRUE(server->dir().exists("scripts/host/made/deeper"));
    EXPECT_EQ(eval("inside_ran"), "true");
}

// Every loader of script code, with a precompiled chunk inside the roots.
struct PrecompiledCase {
    const char* loader;
    const char* call;
    const char* path;
};

// These paths go to the call as they stand, without spelled_from. The loadfile case also calls the
// function it gets, since loading alone would not run the chunk.
const PrecompiledCase PrecompiledCases[] = {
    {"ImportScript", "GetScriptEnvironment().ImportScript(target)", "compiled.lua"},
    {"LoadScript", "LoadScript(target)", "compiled.lua"},
    {"dofile", "dofile(target)", "scripts/host/compiled.lua"},
    {"loadfile", "assert(loadfile(target))()", "packages/compiled.lua"},
    {"require", "require(target)", "compiled"},
};

TEST_F(SandboxEscape, LoadersRefusePrecompiledChunksWithoutSystemAccess)
{
    start(false);
    write_precompiled();
    for (const PrecompiledCase& c : PrecompiledCases) {
        SCOPED_TRACE(c.loader);
        // attempt() uses only the call, so the base folder and the empty list of refusals have no
        // effect here.
        std::string result = attempt({c.loader, c.call, EntryPoint::MOD_FOLDER, {}}, c.path);
        EXPECT_NE(result.find("precompiled chunks are not allowed"), std::string::npos) << result;
        EXPECT_EQ(escaped(), "false");
    }
    // A mod's main script is loaded by the server and not by a call from a script, so this way in
    // is tried separately.
    cmd_run_line(server->server()->commands.get(), "start compiled");
    EXPECT_EQ(escaped(), "false");
}

TEST_F(SandboxEscape, LoadersRunPrecompiledChunksWithSystemAccess)
{
    start(true);
    write_precompiled();
    for (const PrecompiledCase& c : PrecompiledCases) {
        SCOPED_TRACE(c.loader);
        EXPECT_EQ(attempt({c.loader, c.call, EntryPoint::MOD_FOLDER, {}}, c.path), "worked");
        EXPECT_EQ(escaped(), "true");
    }
    // The last attempt left its mark, and the start of the compiled mod must be what sets it
    // again.
    ASSERT_EQ(server->run("escaped = nil"), "");
    cmd_run_line(server->server()->commands.get(), "start compiled");
    EXPECT_EQ(escaped(), "true");
}

TEST_F(SandboxEscape, SystemAccessReachesTheSameTargets)
{
    start(true);
    const std::string absolute_root = server->dir().path();
    const Attempt attempts[] = {
        {"climb out of scripts", "scripts/../outside/secret.lua"},
        {"outside the roots", "outside/secret.lua"},
        {"absolute outside", absolute_root + "/outside/secret.lua"},
        {"sibling named like a root", "scripts2/secret.lua"},
        {"folder link out", "scripts/out_dir/secret.lua"},
        {"file link out", "scripts/out_file.txt"},
    };
    for (const Attempt& a : attempts) {
        for (const EntryPoint& entry : EntryPoints) {
            std::string path = spelled_from(entry, a);
            SCOPED_TRACE(a.label + " through " + entry.name);
            // The writing entry points succeed here and replace secret.lua, so it has to be
            // restored before the next one reads it.
            reset_outside();
            std::string result = attempt(entry, path);
            std::string name = entry.name;
            // Script names may have at most 31 bytes. "../../outside/secret.lua" has 24 and is
            // run, while "../../scripts/../outside/secret.lua" has 35 and is refused for its
            // length alone.
            if (name == "ImportScript" && path.size() > 31) {
                EXPECT_NE(result.find("script name is too long"), std::string::npos) << result;
            } else if (name == "LoadTable") {
                // The complaint is about the content, so the file was reached and read. It is Lua
                // text and not a saved table.
                EXPECT_NE(result.find("cannot unpack corrupted data"), std::string::npos) << result;
            } else if (name == "CreateFolder") {
                EXPECT_NE(result.find("failed to create folder"), std::string::npos) << result;  // it is a file
            } else {
                EXPECT_EQ(result, "worked");
            }
            // loadfile is missing because its call only compiles the file and never runs it.
            bool runs_code = name == "dofile" || name == "require" || (name == "ImportScript" && path.size() <= 31);
            if (runs_code) EXPECT_EQ(escaped(), "true");
        }
    }
    reset_outside();
    // Writing through the dangling link creates its target outside the roots, the very thing that
    // is refused without system access.
    EXPECT_EQ(attempt(EntryPoints[1], "../../scripts/dangling.txt"), "worked");
    EXPECT_TRUE(server->dir().exists("outside/created.txt"));
    // Neither "new" nor "folder" exists after the reset, so the call has to make both levels.
    EXPECT_EQ(attempt(EntryPoints[6], "../../outside/new/folder"), "worked");
    EXPECT_TRUE(server->dir().exists("outside/new/folder"));
}

}  // namespace
