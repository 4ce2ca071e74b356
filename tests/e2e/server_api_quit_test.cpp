// "QuitServer" called while the server is still being built: the stop takes
// effect before the first tick, and a restart request is kept or cleared as
// the last call said.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the real server binary on a throwaway folder and judges it by exit code and printed text.
// Each QuitCase supplies extra config lines and the files to write; the one test body writes them,
// waits for the process to end and counts the banners, one per run. TickProbe is part of each
// case's scripts, so its text in the output would show that a tick ran before the stop took
// effect.
const std::string Banner = "quolt's script server: version 12";

// A thread that reports the first tick it sees.
const std::string TickProbe = "CreateThread(function() Wait(0) print('tick ran') Wait(0) print('tick ran') end)\n";

struct QuitCase {
    const char* name;
    const char* extra_config;
    std::map<std::string, std::string> files;
    int builds;  // banners printed: one per server run
};

void PrintTo(const QuitCase& c, std::ostream* out)
{
    *out << c.name;
}

class QuitDuringStartup : public testing::TestWithParam<QuitCase> {};

TEST_P(QuitDuringStartup, StopsBeforeTheFirstTick)
{
    const QuitCase& c = GetParam();
    TempDir dir;
    // The case's text is appended straight after a complete line, so it has to bring its own line
    // ends.
    dir.write("zunconfig.ini", test_config(free_port(), std::string("console_no_input: true\n") + c.extra_config));
    for (const auto& [path, text] : c.files) dir.write(path, text);
    ServerProcess server(dir.path(), true);
    // Nothing here tells the process to stop; the scripts have to. Waiting first also lets the
    // search for absent text cover the whole run.
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    std::string out = server.plain_output();
    EXPECT_EQ(out.find("tick ran"), std::string::npos) << out;
    size_t banners = 0;
    for (size_t at = out.find(Banner); at != std::string::npos; at = out.find(Banner, at + 1)) banners++;
    EXPECT_EQ(banners, static_cast<size_t>(c.builds)) << out;
    EXPECT_NE(out.find("server shutdown"), std::string::npos) << out;
}

// The restart case rebuilds once: the marker file tells the second run.
const char* const QuitThenRestartOnce =
    "if pcall(LoadTable, 'marker.bin') then QuitServer() else SaveTable('marker.bin', {}) QuitServer(true) end\n";

// RestartRequestedAtAutoStart expects 2 banners: the first run finds no marker.bin, so pcall
// returns false, the table is saved and a restart is requested; the second run loads it and quits
// for good. LaterCallClearsTheRestart relies on script a starting before b, so that the plain
// QuitServer() is the last call.
INSTANTIATE_TEST_SUITE_P(ServerApi, QuitDuringStartup, testing::Values(
    QuitCase {"MainChunkAtAutoStart", "",
              {{"scripts/quitter/config.ini", "main_script: main.lua\n"},
               {"scripts/quitter/main.lua", TickProbe + "QuitServer()\n"}},
              1},
    QuitCase {"RestartRequestedAtAutoStart", "",
              {{"scripts/quitter/config.ini", "main_script: main.lua\n"},
               {"scripts/quitter/main.lua", TickProbe + QuitThenRestartOnce}},
              2},
    QuitCase {"LaterCallClearsTheRestart", "",
              {{"scripts/a/config.ini", "main_script: main.lua\n"},
               {"scripts/a/main.lua", TickProbe + "QuitServer(true)\n"},
               {"scripts/b/config.ini", "main_script: main.lua\n"},
               {"scripts/b/main.lua", "QuitServer()\n"}},
              1},
    QuitCase {"Gamemain", "",
              {{"scripts/quitter/config.ini", "main_script: main.lua\n"},
               {"scripts/quitter/main.lua", TickProbe + "function gamemain() QuitServer() end\n"}},
              1},
    QuitCase {"CommandFile", "auto_start: false\ncmd_file: commands.txt\n",
              {{"commands.txt", "start quitter\n"},
               {"scripts/quitter/config.ini", "main_script: main.lua\n"},
               {"scripts/quitter/main.lua", TickProbe + "QuitServer()\n"}},
              1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
