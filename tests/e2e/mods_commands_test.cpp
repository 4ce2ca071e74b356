// The mod console commands as a server owner sees them.
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test starts from the same three mods: alpha, a folder with a running thread; beta.lua, a
// single file inside the group folder [grp]; and gamma, which does not start by itself. The tests
// compare the whole output of a command, so a change to these files changes many expected texts.
class ModCommands : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        dir.write("scripts/alpha/config.ini", "main_script: main.lua\n");
        // The endless loop keeps the main thread alive, which is what "threads: 1" counts;
        // beta.lua runs one statement and shows 0.
        dir.write("scripts/alpha/main.lua", "function main() while true do coroutine.yield() end end\n");
        dir.write("scripts/[grp]/beta.lua", "x = 1\n");
        dir.write("scripts/gamma/config.ini", "auto_start: false\n");
        dir.write("zunconfig.ini", test_config(free_port()));
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
        // Console lines run only once start-up, with its automatic start, is over.
        run("echo started");
    }

    void TearDown() override
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0) << server->output();
    }

    // What the server printed for one console line.
    std::string run(const std::string& line) { return server->run_command(line); }
};

// Holds only while alpha keeps index 1 from the automatic start; after a restart the index can
// differ, as in the Restart test.
const char AlphaRunning[] =
    "[alpha] type: NORMAL, status: RUNNING, flags: 00000100000000011, index: 1, scripts: 1, threads: 1, "
    "directory: scripts/\n";

TEST_F(ModCommands, List)
{
    EXPECT_EQ(run("list"), "[TOTAL MODS: 3]\n [RUNNING] alpha\n [RUNNING] beta.lua\n [INACTIVE] gamma\n");
    EXPECT_EQ(run("list running"), "[RUNNING MODS: 2]\n [RUNNING] alpha\n [RUNNING] beta.lua\n");
    // The filter ignores case and the heading shows it in capitals. A status that does not exist
    // gives a count of 0, not an error.
    EXPECT_EQ(run("list Inactive"), "[INACTIVE MODS: 1]\n [INACTIVE] gamma\n");
    EXPECT_EQ(run("list bogus"), "[BOGUS MODS: 0]\n");
}

TEST_F(ModCommands, Check)
{
    EXPECT_EQ(run("check"), "expected mod name\n");
    EXPECT_EQ(run("check delta"), "unknown mod \"delta\"\n");
    EXPECT_EQ(run("check ALPHA"), AlphaRunning);
    // The words after the mod pick its scripts, then the threads of those scripts. Each "*" opens
    // one more level, and a level not asked for is not printed.
    EXPECT_EQ(run("check alpha *"), std::string(AlphaRunning) + " [main.lua] threads: 1\n");
    EXPECT_EQ(run("check alpha * *"), std::string(AlphaRunning) + " [main.lua] threads: 1\n  [main] type: GAME\n");
    EXPECT_EQ(run("check alpha main.lua Main"),
              std::string(AlphaRunning) + " [main.lua] threads: 1\n  [main] type: GAME\n");
    // A thread name that matches nothing just leaves out the thread lines.
    EXPECT_EQ(run("check alpha * other"), std::string(AlphaRunning) + " [main.lua] threads: 1\n");
    // A stopped mod has no index and no script or thread counts, and asking for its scripts adds
    // nothing.
    EXPECT_EQ(run("check gamma *"),
              "[gamma] type: NORMAL, status: INACTIVE, flags: 00000100000000011, directory: scripts/\n");
    EXPECT_EQ(run("check *"),
              std::string(AlphaRunning) +
                  "[beta.lua] type: STANDALONE, status: RUNNING, flags: 00000100000000001, index: 2, scripts: 1, "
                  "threads: 0, directory: scripts/[grp]/\n"
                  "[gamma] type: NORMAL, status: INACTIVE, flags: 00000100000000011, directory: scripts/\n");
}

TEST_F(ModCommands, Stop)
{
    EXPECT_EQ(run("stop"), "expected mod name\n");
    EXPECT_EQ(run("stop gamma"), "gamma is already stopped\n");
    EXPECT_EQ(run("stop alpha"), "stopping alpha\n");
    EXPECT_EQ(run("stop *"), "stopping all mods\n");
    EXPECT_EQ(run("list"), "[TOTAL MODS: 3]\n [INACTIVE] alpha\n [INACTIVE] beta.lua\n [INACTIVE] gamma\n");
    // Stopping everything prints the same line when nothing runs, unlike a single mod, which is
    // reported as already stopped.
    EXPECT_EQ(run("stop *"), "stopping all mods\n");
}

TEST_F(ModCommands, Start)
{
    EXPECT_EQ(run("start"), "expected mod name\n");
    EXPECT_EQ(run("start delta"), "unknown mod \"delta\"\n");
    EXPECT_EQ(run("start gamma"), "starting gamma\n");
    // Starting a mod that runs restarts it, and the answer uses the mod's own spelling, not the
    // one typed.
    EXPECT_EQ(run("start GAMMA"), "restarting gamma\n");
    EXPECT_EQ(run("stop *"), "stopping all mods\n");
    // The first character is enough: what follows the "*" does not matter. Gamma starts too, as
    // auto_start only concerns the server's own start.
    EXPECT_EQ(run("start *anything"), "starting / restaring all mods\n");
    EXPECT_EQ(run("list running"),
              "[RUNNING MODS: 3]\n [RUNNING] alpha\n [RUNNING] beta.lua\n [RUNNING] gamma\n");
}

TEST_F(ModCommands, Restart)
{
    EXPECT_EQ(run("restart"), "expected mod name\n");
    EXPECT_EQ(run("restart *"), "restaring running mods\n");
    // "restart *" leaves stopped mods alone, so gamma is still inactive, whereas naming it in the
    // next command starts it.
    EXPECT_EQ(run("list"), "[TOTAL MODS: 3]\n [RUNNING] alpha\n [RUNNING] beta.lua\n [INACTIVE] gamma\n");
    EXPECT_EQ(run("restart gamma"), "starting gamma\n");
    EXPECT_EQ(run("restart alpha"), "restarting alpha\n");
    // Alpha was started last, after beta.lua and gamma, and now has index 3 where it had 1.
    EXPECT_EQ(run("check alpha"),
              "[alpha] type: NORMAL, status: RUNNING, flags: 00000100000000011, index: 3, scripts: 1, threads: 1, "
              "directory: scripts/\n");
}

TEST_F(ModCommands, RefusalsArePrintedAfterTheCommandsOwnLine)
{
    // Written while the server runs, so the start command must find a mod that was not there at
    // start-up.
    dir.write("scripts/needy/config.ini", "require_version: 13\n");
    EXPECT_EQ(run("start needy"), "starting needy\n[needy] ZUN 13 is required (running ZUN 12)\n");
    // A refused start leaves the mod in a status of its own, FAILED and not INACTIVE.
    EXPECT_EQ(run("list failed"), "[FAILED MODS: 1]\n [FAILED] needy\n");
}

TEST_F(ModCommands, HelpNamesAModOrACommand)
{
    // Replaces the configuration of a mod that is known but stopped; help shows the new text
    // without a start in between.
    dir.write("scripts/gamma/config.ini", "mod_help: \"Gamma does things.\"\n");
    EXPECT_EQ(run("help gamma"), "Gamma does things.\n");
    EXPECT_EQ(run("help alpha"), "no help available for this mod\n");
    EXPECT_EQ(run("help list"),
              "Usage: list [status]\nLists all mods, optionally using a status to filter which ones to list.\n");
}

}  // namespace
