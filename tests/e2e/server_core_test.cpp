// The server binary's start-up, console, commands, log files and stopping.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "core/config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Starts the real server binary in a temporary folder, feeds it config files, console lines,
// command files and signals, and checks its output, exit code and the files it leaves behind.
// Tests that need a running server go through start(), which writes a valid config and returns
// once start-up has been printed; those about bad configs or a closed standard input create
// ServerProcess themselves. Scripts, command files and configs have to be written before the
// process is created, because start-up reads them. A test ends the server with "quit" or SIGTERM
// and checks wait_exit() before it looks for text that must be absent.
const std::string Notice = "A new config file has been generated, please configure your server before restarting.";
const std::string Banner = "quolt's script server: version 12";
// Built with an explicit size, so the comparison covers exactly that many bytes and does not
// depend on a terminating zero.
const std::string DefaultText(DefaultConfigText, DefaultConfigTextSize);

// GoogleTest builds a new fixture for each test, so no test sees another's folder, and the port
// stays the same across restarts within one test.
class ServerCore : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();

    // Replaces the whole file, so a second call drops the extra lines of the first. The restart
    // test uses this to change the config under a running server.
    void write_config(const std::string& extra = "")
    {
        dir.write("zunconfig.ini", test_config(port, extra));
    }

    // Starts the server and waits until its first start-up is complete.
    std::unique_ptr<ServerProcess> start(const std::string& extra = "")
    {
        write_config(extra);
        auto server = std::make_unique<ServerProcess>(dir.path());
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one. After a failure here the caller still gets the
        // process.
        EXPECT_TRUE(server->wait_for(Banner)) << server->output();
        EXPECT_TRUE(server->wait_for("\n\n")) << server->output();  // the empty line ends start-up
        return server;
    }

    // Runs a console line and returns what the server printed for it.
    std::string command_output(ServerProcess& server, const std::string& line) { return server.run_command(line); }
};

// One config file found at start-up. old_text is written only if file_exists is set; backup says
// whether that text must survive in another file.
struct ReplaceCase {
    const char* name;
    bool file_exists;
    const char* old_text;
    bool backup;
};

void PrintTo(const ReplaceCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the parameter through WithParamInterface, since ServerCore already derives from
// testing::Test and TestWithParam would bring in a second copy of it.
class ConfigReplacement : public ServerCore, public testing::WithParamInterface<ReplaceCase> {};

TEST_P(ConfigReplacement, WritesTheDefaultTextAndEndsTheStart)
{
    const ReplaceCase& c = GetParam();
    if (c.file_exists) dir.write("zunconfig.ini", c.old_text);
    ServerProcess server(dir.path());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.plain_output().find(Notice), std::string::npos) << server.output();
    EXPECT_EQ(dir.read("zunconfig.ini"), DefaultText);

    // The backup's name is left open: whatever else lies in the folder counts as the backup, and
    // its text is compared with the old config. With no other file the string stays empty, which
    // is what the cases without a backup expect.
    std::string backup;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name != "zunconfig.ini") backup = dir.read(name);
    }
    EXPECT_EQ(backup, c.backup ? c.old_text : "");
}

// A text without a config_version line is treated like an old version: replaced, but kept as a
// backup.
INSTANTIATE_TEST_SUITE_P(Startup, ConfigReplacement, testing::Values(
    ReplaceCase {"Missing", false, "", false},
    ReplaceCase {"Empty", true, "", false},
    ReplaceCase {"OldVersion", true, "config_version 4\nserver_players: 8\n", true},
    ReplaceCase {"NoVersion", true, "server_players: 8\n", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerCore, SecondBackupDoesNotOverwriteTheFirst)
{
    dir.write("zunconfig.ini", "config_version 3\n");
    // The temporary lives until the end of the statement, so the first run is over before the next
    // config is written.
    ServerProcess(dir.path()).wait_exit();
    dir.write("zunconfig.ini", "config_version 4\n");
    ServerProcess(dir.path()).wait_exit();
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string text = dir.read(entry.path().filename().string());
        // Counts by content, not by name. The live config holds the default text by now and adds
        // nothing, so 2 means both old texts survived; an overwritten first backup would give 1.
        backups += text == "config_version 3\n" || text == "config_version 4\n";
    }
    EXPECT_EQ(backups, 2);
}

TEST_F(ServerCore, AnOldConfigWithEveryBackupNameTakenIsKept)
{
    dir.write("zunconfig.ini", "config_version 4\n");
    dir.write("zunconfig.ini.old", "");
    // Together with the plain .old this takes 999 names: .old, then .old2 to .old999. The server
    // must then give up and leave the old config as it was, rather than replace a text it could
    // not save.
    for (int counter = 2; counter < 1000; counter++) dir.write("zunconfig.ini.old" + std::to_string(counter), "");
    ServerProcess server(dir.path());
    EXPECT_EQ(server.wait_exit(), 1);
    std::string out = server.plain_output();
    EXPECT_NE(out.find("failed to back up zunconfig.ini (File exists)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to update config file\n"), std::string::npos) << out;
    EXPECT_EQ(dir.read("zunconfig.ini"), "config_version 4\n");
}

TEST_F(ServerCore, ConfigThatIsAFolderIsNotReplaced)
{
    std::filesystem::create_directory(dir.file("zunconfig.ini"));
    ServerProcess server(dir.path());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.plain_output().find("failed to generate default config"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("zunconfig.ini")));
}

// Unlike a config that has settings but no version, this one is not replaced. Start-up goes on
// with no settings read, so the player count is 0 and the network step refuses it.
TEST_F(ServerCore, CommentOnlyConfigEndsAtTheNetworkStep)
{
    dir.write("zunconfig.ini", "# nothing but a comment\n[SERVER]\n");
    ServerProcess server(dir.path());
    EXPECT_EQ(server.wait_exit(), 1);
    std::string out = server.plain_output();
    EXPECT_NE(out.find("server_players is too low (0 players)"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to setup networking"), std::string::npos) << out;
    EXPECT_EQ(dir.read("zunconfig.ini"), "# nothing but a comment\n[SERVER]\n");
}

TEST_F(ServerCore, VersionWithBasePrefixIsAccepted)
{
    // Written by hand instead of through write_config(), because the version line itself is under
    // test: 0x5 has to be read as a number with its base prefix.
    dir.write("zunconfig.ini", "config_version 0x5\nserver_players: 4\nserver_ip: 127.0.0.1\nserver_port: " +
                                   std::to_string(port) + "\n");
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.wait_for(Banner)) << server.output();
    server.send_line("quit");
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(ServerCore, BannerThenQuitEndsWithShutdown)
{
    auto server = start();
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
    const std::string& out = server->output();
    // "server shutdown\n" is 16 characters long, so a last match at size - 16 means that nothing
    // was printed after it. The raw output is used because the next check looks for the colour
    // reset in front of the banner.
    EXPECT_EQ(out.rfind("server shutdown\n"), out.size() - 16) << out;
    EXPECT_NE(out.find("\x1b[0m" + Banner + "\n"), std::string::npos);
}

TEST_F(ServerCore, DebugFunctionsAreAnnounced)
{
    auto server = start("dev_add_debug_functions: true\n");
    // The extra line stands between the banner and the empty line that start() waits for, so it
    // has already arrived here.
    EXPECT_NE(server->plain_output().find(Banner + "\n + debug functions\n\n"), std::string::npos) << server->output();
}

TEST_F(ServerCore, EchoHelpAndUnknownCommands)
{
    auto server = start();
    // Spaces inside the argument are kept and those at the end are cut. Further down, a line of
    // spaces is reported as an unknown command while an empty line prints nothing, and "quit
    // restart now" is refused without stopping the server, which goes on to answer "clear".
    EXPECT_EQ(command_output(*server, "echo hello  world  "), "hello  world  \n");
    EXPECT_EQ(command_output(*server, "help echo"),
              "Usage: echo [...]\nPrints the argument into the console, meant for command files.\n");
    EXPECT_EQ(command_output(*server, "HELP QUIT"),
              "Usage: quit [\"restart\"]\nSafely terminate (or restart) the server as soon as possible.\n");
    EXPECT_EQ(command_output(*server, "help clear"), "Usage: clear\nClears the console.\n");
    EXPECT_EQ(command_output(*server, "help nothing"), "no help available for non-existant commands\n");
    EXPECT_EQ(command_output(*server, "nothing at all"), "command does not exist\n");
    EXPECT_EQ(command_output(*server, "   "), "command does not exist\n");
    EXPECT_EQ(command_output(*server, ""), "");
    EXPECT_EQ(command_output(*server, "quit restart now"), "unknown option for quit command\n");
    EXPECT_EQ(command_output(*server, "clear"), "console clearing unsupported\n");
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServerCore, ColoursByLevel)
{
    auto server = start();
    server->send_line("nothing");
    // Needs the raw text, colour codes included: the line end comes before the reset, inside the
    // coloured part.
    EXPECT_TRUE(server->wait_for("\x1b[31mcommand does not exist\n\x1b[0m")) << server->output();
}

TEST_F(ServerCore, HelpListsEveryCommandInNameOrder)
{
    auto server = start();
    std::string out = command_output(*server, "help");
    EXPECT_EQ(out.find("Follow /help with another command name *or* mod name for more specific help.\n"), 0u) << out;
    // Eight names per line, separated by tabs, in name order.
    std::string listing = out.substr(out.find('\n') + 1);
    // pop_back() on an empty string is undefined, hence the fatal check. Dropping the last
    // character, the final line end, makes getline reach the end of the stream while reading the
    // last row.
    ASSERT_FALSE(listing.empty());
    listing.pop_back();
    std::vector<std::string> names;
    std::stringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream words(line);
        std::string name;
        size_t count = 0;
        while (std::getline(words, name, '\t')) {
            names.push_back(name);
            count++;
        }
        // Only the last row may be shorter, and it is the one that sets eof. With 10 names the
        // first row is checked for 8 and the second, with 2, is not.
        if (!lines.eof()) EXPECT_EQ(count, 8u) << listing;
    }
    ASSERT_GE(names.size(), 4u);
    // The order ignores case, so a byte-wise comparison would be wrong for names in mixed case.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }));
    for (const char* expected : {"/clear", "/echo", "/help", "/quit"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

TEST_F(ServerCore, QuitRestartRebuildsFromAFreshConfig)
{
    auto server = start();
    // Changed while the first run is still up: the debug line can appear only if the restart reads
    // the file again. The mixed-case option also shows that its case does not matter.
    write_config("dev_add_debug_functions: true\n");
    server->send_line("quit ReStArT");
    EXPECT_TRUE(server->wait_for(Banner)) << server->output();
    EXPECT_TRUE(server->wait_for(" + debug functions")) << server->output();
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServerCore, TwoLinesInOneWriteRunInTurn)
{
    auto server = start();
    // Both lines arrive together, so the server must not drop what follows the first line end;
    // without the second line it would never quit.
    server->send_raw("echo first\nquit\n");
    EXPECT_EQ(server->wait_exit(), 0);
    EXPECT_NE(server->plain_output().find("first\n"), std::string::npos);
}

TEST_F(ServerCore, OverlongConsoleLineIsDiscarded)
{
    auto server = start();
    server->send_line("echo " + std::string(5000, 'x'));
    EXPECT_TRUE(server->wait_for("console line is too long")) << server->output();
    EXPECT_EQ(command_output(*server, "echo after"), "after\n");
    // Ten x and a line end would match the tail of the long line had any of it been echoed. The
    // command before this shows that the discarding stops at the line end.
    EXPECT_EQ(server->plain_output().find("xxxxxxxxxx\n"), std::string::npos);
}

TEST_F(ServerCore, SigtermStopsWithExitCodeZero)
{
    auto server = start();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
    EXPECT_NE(server->output().find("server shutdown\n"), std::string::npos);
}

TEST_F(ServerCore, SigtermPreventsARequestedRestart)
{
    auto server = start();
    server->send_line("quit restart");
    // Sent without waiting for the quit line to take effect, so the server may see the two in
    // either order. It has to end with code 0 both ways.
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServerCore, RunsWithStandardInputClosed)
{
    write_config();
    // start() cannot be used, as it leaves out the second argument. With no console to take
    // "quit", the server is stopped by signal.
    ServerProcess server(dir.path(), true);
    ASSERT_TRUE(server.wait_for(Banner)) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(ServerCore, ConsoleInputCanBeTurnedOff)
{
    auto server = start("console_no_input: true\n");
    server->send_line("quit");
    // Success here means waiting the full 500 ms, since the text must not come. The server is then
    // still running and needs the signal to end.
    EXPECT_FALSE(server->wait_for("server shutdown", std::chrono::milliseconds(500)));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServerCore, CommandFilesRunTheirLines)
{
    dir.write("commands.txt", "echo one\n# a comment\n\n   \nnothing\necho two");
    dir.write("crlf.txt", "echo three\r\necho four\rignored\r\nquit\n");
    auto server = start("cmd_file: missing.txt\ncmd_file: commands.txt\ncmd_file: crlf.txt\n");
    server->send_line("echo done");
    ASSERT_TRUE(server->wait_for("done")) << server->output();
    std::string out = server->plain_output();
    EXPECT_NE(out.find("failed to run cmd_file (No such file or directory: missing.txt)"), std::string::npos) << out;
    EXPECT_NE(out.find("one\n[commands.txt:5] failed to run command\ntwo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("three\nfour\n[crlf.txt:3] failed to run command\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ignored"), std::string::npos);
}

TEST_F(ServerCore, CommandFileLineLimit)
{
    // "echo " is 5 characters, so the first line has 1023 and fits, while the second has 1024 and
    // is refused. The refusal also ends that file: its "echo after" never runs.
    dir.write("fits.txt", "echo " + std::string(1018, 'y') + "\n");
    dir.write("long.txt", "echo " + std::string(1019, 'z') + "\necho after\n");
    auto server = start("cmd_file: fits.txt\ncmd_file: long.txt\n");
    server->send_line("echo done");
    ASSERT_TRUE(server->wait_for("done")) << server->output();
    std::string out = server->plain_output();
    EXPECT_NE(out.find(std::string(1018, 'y') + "\n"), std::string::npos);
    EXPECT_NE(out.find("[long.txt:1] command is too long"), std::string::npos) << out;
    EXPECT_EQ(out.find("after"), std::string::npos);
}

// Gives the path without an extension, so that callers can add ".log" or a numbered ending such as
// "_2.log". It uses local time.
std::string today_log_name()
{
    char name[64];
    time_t now = time(nullptr);
    strftime(name, sizeof name, "logs/%Y_%m_%d", localtime(&now));
    return name;
}

TEST_F(ServerCore, EachStartGetsItsOwnLogFile)
{
    std::string date_before = today_log_name();
    auto server = start("console_logging: true\n");
    command_output(*server, "nothing");
    server->send_line("quit restart");
    ASSERT_TRUE(server->wait_for(Banner));
    server->send_line("quit restart");
    ASSERT_TRUE(server->wait_for(Banner));
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
    // Taken after the last run has ended, so that the two dates enclose all three starts.
    std::string base = today_log_name();
    // A start just before midnight could split the runs over two dates.
    if (base != date_before) GTEST_SKIP() << "the date changed during the test";
    // Three starts on one date give the plain name, then _2 and _3. In the file, lines end in
    // CRLF, begin with eight characters in brackets, and carry the level as a word such as
    // [ERROR].
    ASSERT_TRUE(dir.exists(base + ".log")) << server->output();
    EXPECT_TRUE(dir.exists(base + "_3.log")) << server->output();
    std::string first = dir.read(base + ".log");
    EXPECT_NE(first.find("] " + Banner + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("] [ERROR] command does not exist\r\n"), std::string::npos) << first;
    EXPECT_EQ(first[0], '[');
    EXPECT_EQ(first[9], ']');
    EXPECT_TRUE(dir.exists(base + "_2.log"));
}

}  // namespace

namespace {

// A thread that holds one pass for 150 ms: at 30 ticks per second the next
// poll is four ticks ahead, so three were missed.
const char* const SlowPassMod = R"(
    CreateThread(function()
        Wait(200)
        local started = GetSystemTimer()
        while GetSystemTimer() - started < 150 do end
        print("slow pass done")
    end)
)";

TEST_F(ServerCore, LateTicksAreReportedWithTickWarnings)
{
    dir.write("scripts/slow/config.ini", "main_script: main.lua\n");
    dir.write("scripts/slow/main.lua", SlowPassMod);
    auto server = start("tick_warnings: true\n");
    ASSERT_TRUE(server->wait_for("slow pass done")) << server->output();
    ASSERT_TRUE(server->wait_for("missed ")) << server->output();
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
    // The slow pass's own report is the first after it; an earlier pass on a
    // loaded machine may have missed a tick of its own.
    std::string out = server->plain_output();
    // Searches from the mod's own line onwards, so a report printed earlier is passed over. The
    // count is then read from the text at that place.
    size_t at = out.find("missed ", out.find("slow pass done"));
    unsigned missed = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "missed %u ticks", &missed), 1) << out;
    EXPECT_GE(missed, 3u);  // a loaded machine may lose more
}

TEST_F(ServerCore, LateTicksAreQuietWithoutTickWarnings)
{
    dir.write("scripts/slow/config.ini", "main_script: main.lua\n");
    dir.write("scripts/slow/main.lua", SlowPassMod);
    auto server = start();
    ASSERT_TRUE(server->wait_for("slow pass done")) << server->output();
    // The answer shows that the server has polled its console again after the slow pass, so it had
    // the chance to print a report before the output is searched.
    server->send_line("echo after");
    ASSERT_TRUE(server->wait_for("after"));
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
    EXPECT_EQ(server->plain_output().find("missed "), std::string::npos);
}

}  // namespace
