// The server record's start-up steps that the console shows: the console log,
// the list of global functions, and the fatal interpreter error.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "tests/support/test_server.h"

namespace {

const std::string CountLine = " global functions (not counting ImportScript)";

// Starts the server with its standard output captured.
std::string start_quietly(TestServer& server, bool* started)
{
    testing::internal::CaptureStdout();
    *started = server.start();
    return testing::internal::GetCapturedStdout();
}

std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.insert(line);
    return lines;
}

// True when name ("f" or "table.f") is a function in a state that holds only
// the standard libraries that every server opens.
bool standard_function(lua_State* L, const std::string& name)
{
    size_t dot = name.find('.');
    lua_getglobal(L, dot == std::string::npos ? name.c_str() : name.substr(0, dot).c_str());
    if (dot != std::string::npos) {
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            return false;
        }
        lua_getfield(L, -1, name.substr(dot + 1).c_str());
        lua_remove(L, -2);
    }
    bool function = lua_isfunction(L, -1);
    lua_pop(L, 1);
    return function;
}

TEST(GlobalFunctionList, ListsWhatTheServerAddedAndCountsOnlyNewFunctions)
{
    TestServer server("dev_dump_global_functions: true\nconsole_logging: true\n");
    bool started = false;
    std::string out = start_quietly(server, &started);
    ASSERT_TRUE(started) << out;
    std::string log = server.dir().read("logs/functions.log");
    std::set<std::string> listed = lines_of(log);
    // Sorted, so that two runs give the same file whatever the table order.
    std::string sorted;
    for (const std::string& line : listed) sorted += line + "\n";
    EXPECT_EQ(log, sorted);
    for (const char* name : {"SetCommand", "CreateThread", "print", "utf8.len"})
        EXPECT_TRUE(listed.count(name)) << name;
    for (const char* name : {"ipairs", "string.format", "math.floor", "coroutine.resume"})
        EXPECT_FALSE(listed.count(name)) << name;

    // A replaced standard function is listed but not counted.
    lua_State* standard = luaL_newstate();
    for (lua_CFunction opener : {luaopen_base, luaopen_table, luaopen_string, luaopen_math, luaopen_debug}) {
        lua_pushcfunction(standard, opener);
        lua_call(standard, 0, 0);
    }
    size_t replaced = 0;
    for (const std::string& name : listed) replaced += standard_function(standard, name);
    lua_close(standard);
    EXPECT_GT(replaced, 0u);
    // Lua 5.0's base library had "require": the server's own replaces it.
    replaced += listed.count("require");
    std::string expected = "\x1b[0m" + std::to_string(listed.size() - replaced) + CountLine + "\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST(GlobalFunctionList, WithoutALogsFolderOnlyTheCountIsPrinted)
{
    TestServer server("dev_dump_global_functions: true\n");
    bool started = false;
    std::string out = start_quietly(server, &started);
    ASSERT_TRUE(started) << out;
    EXPECT_NE(out.find(CountLine), std::string::npos) << out;
    EXPECT_FALSE(server.dir().exists("logs"));
}

TEST(ServerStart, LogFileThatCannotBeOpenedEndsTheStart)
{
    TestServer server("console_logging: true\n");
    server.dir().write("logs", "a file where the folder belongs");
    bool started = false;
    std::string out = start_quietly(server, &started);
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("\x1b[31m\rfailed to setup console log\n\n\x1b[0m"), std::string::npos) << out;
    EXPECT_EQ(out.find("quolt's script server"), std::string::npos) << out;
}

TEST(ServerPanic, ScriptErrorOutsideEveryProtectedCallEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the log check below reads the child's file
    TestServer server("console_logging: true\n");
    bool started = false;
    std::string out = start_quietly(server, &started);
    ASSERT_TRUE(started) << out;
    lua_State* L = server.lua();
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
            lua_pushstring(L, "unprotected");
            lua_error(L);
        },
        testing::ExitedWithCode(1), "A severe Lua error has occurred\\.");
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(server.dir().file("logs")))
        log += server.dir().read("logs/" + entry.path().filename().string());
    EXPECT_NE(log.find("] [ERROR] A severe Lua error has occurred.\r\n"), std::string::npos) << log;
}

}  // namespace
