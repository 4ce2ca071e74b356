// "quit" belongs to the server from the first line of start-up: a mod that
// tries to take it during the automatic start gets nothing, and stopping that
// mod leaves the server's own "quit" in place.
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(QuitReserved, ModsCannotTakeQuitDuringOrAfterStartUp)
{
    TempDir dir;
    dir.write("scripts/taker/config.ini", "main_script: main.lua\n");
    dir.write("scripts/taker/main.lua",
              "print('at start ' .. tostring(SetCommand('quit', function() print('mod quit ran') end, true, 'mine')))\n"
              "print('mixed case ' .. tostring(SetCommand('//QuIt', function() print('mod quit ran') end)))\n"
              "SetCommand('takerping', function() print('takerping ran') end)\n"
              "function main() while true do coroutine.yield() end end\n");
    dir.write("commands.txt", "quit\n");
    dir.write("zunconfig.ini", test_config(free_port(), "cmd_file: commands.txt\n"));
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.wait_for("mixed case false")) << server.output();
    EXPECT_NE(server.plain_output().find("at start false"), std::string::npos) << server.output();
    EXPECT_NE(server.plain_output().find("cannot set \"/quit\" because it is reserved by ZUN"), std::string::npos);
    // Command files still cannot stop a half-built server.
    EXPECT_TRUE(server.wait_for("[commands.txt:1] failed to run command")) << server.output();

    server.send_line("help quit");
    ASSERT_TRUE(server.wait_for("Safely terminate (or restart) the server")) << server.output();
    server.send_line("stop taker");
    server.send_line("takerping");
    ASSERT_TRUE(server.wait_for("command does not exist")) << server.output();
    server.send_line("quit");
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    EXPECT_EQ(server.plain_output().find("mod quit ran"), std::string::npos);
}

}  // namespace
