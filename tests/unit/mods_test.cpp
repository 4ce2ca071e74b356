// Mod discovery, the mod file layer, starting and stopping mods, the client
// file cache and the ways script code re-enters a start.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/commands.h"
#include "core/config.h"
#include "core/server.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/test_server.h"

extern "C" {
#include <lauxlib.h>
}

namespace fs = std::filesystem;

namespace {

// The tests share one order of calls: write the files, call start(), then issue console lines and
// check the outcome. The helpers that take a manager or a mod go through server.server(), so they
// need a started server.
class Mods : public testing::Test {
protected:
    // Automatic starting is off so that start() only brings the server up and finds the mods. Each
    // test then starts mods by command and can look at the state before and after.
    TestServer server{"auto_start: false\n"};

    void write(const std::string& path, const std::string& text) { server.dir().write(path, text); }

    // This is a void helper because ASSERT_TRUE returns from the function it stands in. A failure
    // ends start() and marks the test as failed, but the calling test body goes on.
    void start()
    {
        ASSERT_TRUE(server.start());
    }

    ModManager* manager() { return server.server()->mods.get(); }
    Mod* mod(const char* name) { return mod_find_by_name(manager(), name); }

    // The status is worked out from the collection and the flags together, which is why a mod
    // deleted on disk can still read as running. An unknown name gives "(none)" instead of a null
    // dereference, so a comparison fails with readable text.
    std::string status(const char* name)
    {
        Mod* m = mod(name);
        return m ? mod_status_name(m->collection, m->flags) : "(none)";
    }

    // Runs console lines and gives what they printed, without colours.
    std::string command(const std::string& line)
    {
        // GoogleTest allows one stdout capture at a time, so command() and rescan() cannot be used
        // inside another capture. Tests that capture for themselves call cmd_run_line directly.
        testing::internal::CaptureStdout();
        cmd_run_line(server.server()->commands.get(), line.c_str());
        return strip_colours(testing::internal::GetCapturedStdout());
    }

    // This calls the scan itself instead of a console command, so the returned text holds what the
    // scan printed and no command output around it.
    std::string rescan()
    {
        testing::internal::CaptureStdout();
        mod_rescan(manager());
        return strip_colours(testing::internal::GetCapturedStdout());
    }

    // Lets scheduled threads run and finished collections go.
    void ticks(int count = 3)
    {
        for (int i = 0; i < count; i++) server.tick();
    }

    // The search moves on by one character after each hit, so overlapping matches count too: "aa"
    // is found twice in "aaa". The messages counted here do not overlap themselves.
    static size_t count_of(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
        return count;
    }
};

// --- discovery

TEST_F(Mods, ScanFindsEveryKindOfModInNameOrder)
{
    write("scripts/beta/config.ini", "mod_help: beta help\n");
    write("scripts/Alpha.lua", "");
    write("scripts/[maps]/race/x.lua", "");
    write("scripts/[maps]/dm.LUR", "");
    write("scripts/[maps]/[inner]/deep.lua", "");
    write("scripts/Gamma.zip", "");
    // These two files are neither folders nor scripts nor zip files, so neither name may appear in
    // the list below.
    write("scripts/readme.txt", "");
    write("scripts/noextension", "");
    // A group folder needs both brackets. With one of them missing, the folder is an ordinary mod
    // and keeps the bracket in its name.
    write("scripts/[half/x.lua", "");
    write("scripts/half]/x.lua", "");
    start();

    std::vector<std::string> names;
    for (auto& m : manager()->mods) names.push_back(m->name);
    // The order ignores case by comparing lower case letters: "[" sorts before "a", so "[half"
    // leads, and "Gamma.zip" falls between "dm.LUR" and "half]". A plain byte comparison would put
    // "Alpha.lua" and "Gamma.zip" in front of "[half".
    EXPECT_EQ(names, (std::vector<std::string>{"[half", "Alpha.lua", "beta", "deep.lua", "dm.LUR", "Gamma.zip",
                                                "half]", "race"}));

    struct Expect {
        const char* name;
        const char* prefix;
        const char* type;
        const char* status;
    };
    // The prefix keeps every group folder on the way down, so the mod two groups deep has
    // "scripts/[maps]/[inner]/". The zip file gets a record of its own but reads MISSING, because
    // it cannot be run.
    const Expect expected[] = {
        {"[half", "scripts/", "NORMAL", "INACTIVE"},
        {"Alpha.lua", "scripts/", "STANDALONE", "INACTIVE"},
        {"beta", "scripts/", "NORMAL", "INACTIVE"},
        {"deep.lua", "scripts/[maps]/[inner]/", "STANDALONE", "INACTIVE"},
        {"dm.LUR", "scripts/[maps]/", "STANDALONE", "INACTIVE"},
        {"Gamma.zip", "scripts/", "STANDALONE", "MISSING"},
        {"race", "scripts/[maps]/", "NORMAL", "INACTIVE"},
    };
    for (const Expect& e : expected) {
        Mod* m = mod(e.name);
        ASSERT_NE(m, nullptr) << e.name;
        EXPECT_EQ(m->prefix, e.prefix) << e.name;
        EXPECT_STREQ(mod_type_name(m->flags), e.type) << e.name;
        EXPECT_EQ(status(e.name), e.status) << e.name;
    }
    // The return value tells whether the mod exists, and the optional tells whether it has help.
    // The same variable is reused on purpose: after "beta help", the call for "race" has to empty
    // it while still returning true.
    std::optional<std::string> help;
    EXPECT_TRUE(mod_get_help(server.server(), "BETA", &help));
    EXPECT_EQ(help, "beta help");
    EXPECT_TRUE(mod_get_help(server.server(), "race", &help));
    EXPECT_FALSE(help);
    EXPECT_FALSE(mod_get_help(server.server(), "nothing", &help));
    // The zip message belongs to each scan, not just the first: the scan during start() has
    // already met the file, and this one prints the line once more.
    EXPECT_EQ(count_of(rescan(), "[Gamma.zip] zip files are not supported in this version"), 1u);
}

// The choice between the two names depends on which file can be opened, not on what it holds. A
// config.ini without keys still wins and leaves the help unset, and a mod with neither file ends
// up with the name config.txt and still counts as present.
TEST_F(Mods, ConfigIniWinsAndConfigTxtIsTheFallback)
{
    write("scripts/ini/config.ini", "mod_help: from ini\n");
    write("scripts/ini/config.txt", "mod_help: from txt\n");
    write("scripts/txt/config.txt", "mod_help: from txt\n");
    write("scripts/keyless/config.ini", "# nothing here\n");
    write("scripts/keyless/config.txt", "mod_help: from txt\n");
    // Writing a file below config.ini makes config.ini a folder. It cannot serve as the
    // configuration, so config.txt is read.
    write("scripts/folder/config.ini/x", "");
    write("scripts/folder/config.txt", "mod_help: from txt\n");
    write("scripts/none/x.lua", "");
    start();

    struct Expect {
        const char* mod;
        const char* config_name;
        std::optional<std::string> help;
    };
    const Expect expected[] = {
        {"ini", "config.ini", "from ini"},
        {"txt", "config.txt", "from txt"},
        {"keyless", "config.ini", std::nullopt},
        {"folder", "config.txt", "from txt"},
        {"none", "config.txt", std::nullopt},
    };
    for (const Expect& e : expected) {
        Mod* m = mod(e.mod);
        ASSERT_NE(m, nullptr) << e.mod;
        EXPECT_STREQ(m->config_name, e.config_name) << e.mod;
        EXPECT_EQ(m->help, e.help) << e.mod;
        EXPECT_TRUE(m->flags & MOD_PRESENT) << e.mod;
    }
}

TEST_F(Mods, AFifoConfigIsPassedOverWithoutBlocking)
{
    write("scripts/piped/config.txt", "mod_help: from txt\n");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A scan
    // that opened it that way would hang in start() instead of failing a check.
    ASSERT_EQ(mkfifo(server.dir().file("scripts/piped/config.ini").c_str(), 0600), 0);
    start();
    Mod* m = mod("piped");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->help, "from txt");
}

TEST_F(Mods, ANameClashAcrossGroupFoldersIsReportedOnce)
{
    write("scripts/[a]/dup/config.ini", "mod_help: the first\n");
    start();
    command("start dup");  // a running mod cannot move, whatever the listing order
    // The folder differs from the first one only in case, which is enough for a clash because mod
    // names are compared without regard to case.
    write("scripts/[b]/Dup/config.ini", "mod_help: the second\n");
    std::string first = rescan();
    std::string second = rescan();
    // The output of both scans is joined before counting, so the check covers two things: the
    // clash is reported, and the second scan does not report it again.
    EXPECT_EQ(count_of(first + second, "cannot have two mods of the same name (scripts/[a]/dup, scripts/[b]/Dup)"), 1u)
        << first << second;
    EXPECT_EQ(mod("dup")->prefix, "scripts/[a]/");
    EXPECT_EQ(mod("dup")->help, "the first");
    EXPECT_EQ(manager()->mods.size(), 1u);
}

TEST_F(Mods, AStoppedModThatMovedKeepsItsRecord)
{
    write("scripts/mover/x", "");
    start();
    // The pointer is kept to check identity later. A move has to update this very record, since a
    // new record under the same name would leave other holders of the pointer with a stale mod.
    Mod* before = mod("mover");
    fs::create_directories(server.dir().file("scripts/[g]"));
    fs::rename(server.dir().file("scripts/mover"), server.dir().file("scripts/[g]/Mover"));
    EXPECT_NE(rescan().find("[Mover] moved to scripts/[g]/"), std::string::npos);
    EXPECT_EQ(mod("mover"), before);
    // Lookup ignores case, so finding the mod does not show which spelling is stored. The name is
    // therefore checked directly.
    EXPECT_EQ(before->name, "Mover");
    EXPECT_EQ(before->prefix, "scripts/[g]/");
    EXPECT_EQ(manager()->mods.size(), 1u);
}

TEST_F(Mods, AStoppedModRenamedInAnotherCaseOpensItsFilesUnderTheNewSpelling)
{
    write("scripts/Case/config.ini", "mod_help: found\nmain_script: main.lua\n");
    write("scripts/Case/main.lua", "x = 1\n");
    start();
    Mod* before = mod("case");
    // On a file system that respects case, the old spelling no longer opens anything. The record
    // must take the new one even though the two names compare as equal.
    fs::rename(server.dir().file("scripts/Case"), server.dir().file("scripts/case"));
    rescan();
    EXPECT_EQ(mod("case"), before);
    EXPECT_EQ(before->name, "case");
    EXPECT_EQ(before->help, "found");
    command("start case");
    EXPECT_EQ(status("case"), "RUNNING");
    // A running status alone does not prove that main.lua was opened, because a mod without
    // scripts runs too. A script in the collection does.
    EXPECT_NE(before->collection->scripts, nullptr);
}

TEST_F(Mods, ARunningModDeletedOnDiskRunsOnAndThenReadsMissing)
{
    write("scripts/gone/config.ini", "main_script: main.lua\n");
    write("scripts/gone/main.lua", "x = 1\n");
    start();
    command("start gone");
    EXPECT_EQ(status("gone"), "RUNNING");
    // The files go while the collection lives. The status stays RUNNING through a rescan and turns
    // to MISSING once the stop has finished and the collection is gone.
    fs::remove_all(server.dir().file("scripts/gone"));
    rescan();
    EXPECT_EQ(status("gone"), "RUNNING");
    command("stop gone");
    ticks();
    EXPECT_EQ(status("gone"), "MISSING");
    EXPECT_NE(command("list").find(" [MISSING] gone"), std::string::npos);
}

// The scan prints a message, the message calls the handler, and the handler runs commands that
// scan again and stop its own mod. The outer scan must survive all this while it is still going
// through the mods.
TEST_F(Mods, AConsolePrintedHandlerThatRunsModCommandsDuringAScan)
{
    write("scripts/a.zip", "");
    write("scripts/watcher/config.ini", "main_script: watch.lua\n");
    write("scripts/watcher/watch.lua", R"(
        RegisterLocalEventHandler("ConsolePrinted", function(text, level)
            if string.find(text, "zip files") then
                _G.heard = (_G.heard or 0) + 1
                RunCommand("list")
                RunCommand("stop watcher")
                RunCommand("check * * *")
            end
        end)
    )");
    start();
    // The watcher has to run before the next scan, since the handler hears only what is printed
    // after it was registered.
    command("start watcher");
    std::string output = command("list");
    // The nested list command must not repeat the message, either in the output or to the handler.
    // That is why the count here and the heard counter below are both one.
    EXPECT_EQ(count_of(output, "[a.zip] zip files are not supported in this version"), 1u) << output;
    // The run helper gives an empty string when the chunk raises nothing. The tests pass values
    // through _G because a mod's plain globals stay in its own environment and cannot be seen from
    // here.
    EXPECT_EQ(server.run("assert(heard == 1, heard)"), "");
    ticks();
    EXPECT_EQ(status("watcher"), "INACTIVE");
}

// The handler stops the mod as soon as the line with its type is printed, when the scripts and
// threads are still to come. The command must go on printing what it saw at the beginning without
// touching anything the stop has released.
TEST_F(Mods, CheckPrintsWhatItSawWhenAHandlerStopsTheModMidway)
{
    write("scripts/watcher/config.ini", "main_script: one.lua\nmain_script: two.lua\n");
    write("scripts/watcher/one.lua", R"(
        RegisterLocalEventHandler("ConsolePrinted", function(text)
            if string.find(text, "^%[watcher%] type") then RunCommand("stop watcher") end
        end)
        function main() while true do coroutine.yield() end end
    )");
    write("scripts/watcher/two.lua", "function main() while true do coroutine.yield() end end\n");
    start();
    command("start watcher");
    // One tick lets both main threads run to their first yield. They loop forever, so they are
    // still there to be listed when the check begins.
    ticks(1);
    std::string output = command("check watcher * *");
    EXPECT_NE(output.find(" [two.lua] threads: 1\n  [main] type: GAME\n"), std::string::npos) << output;
    EXPECT_EQ(status("watcher"), "INACTIVE");
}

// --- names and the file layer

TEST(ModNames, ClientFileTypes)
{
    // A name without a dot is allowed, but one that ends in a dot is not. In "sub.dir/file" the
    // dot of the folder counts as well, so the name is refused although the file itself has no
    // extension.
    const std::pair<const char*, bool> cases[] = {
        {"noextension", true}, {"image.PNG", true}, {"data.bin", true}, {"tool.exe", false},
        {"trailing.", false},  {"sub.dir/file", false}, {"a/b/c.txt", true},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(mod_client_file_allowed(path), allowed) << path;
}

TEST(ModNames, ClientFileNamesStayInTheModFolder)
{
    // Names are judged part by part: empty, "." and ".." parts are refused wherever they stand,
    // while "..hidden.txt" merely begins with dots and passes. Backslashes and control characters
    // are refused too, including 0x7f.
    const std::pair<const char*, bool> cases[] = {
        {"client.lua", true},    {"sub/dir/file.txt", true}, {"", false},          {"/etc/passwd", false},
        {"../x.txt", false},     {"a/../../x.txt", false},   {"./x.txt", false},   {"a//b.txt", false},
        {"a/", false},           {"a\\b.txt", false},        {"a\nb.txt", false},  {"a\x7f.txt", false},
        {"..hidden.txt", true},
    };
    for (const auto& [path, safe] : cases) EXPECT_EQ(mod_client_file_name_safe(path), safe) << path;
}

// A script needs a dot followed by exactly lua or lur in any case. The bare name "lua" has no
// extension, and "luac" is more than a prefix match may accept.
TEST(ModNames, ScriptFiles)
{
    EXPECT_TRUE(mod_is_script_file("a.lua"));
    EXPECT_TRUE(mod_is_script_file("a.b.LUR"));
    EXPECT_FALSE(mod_is_script_file("lua"));
    EXPECT_FALSE(mod_is_script_file("a.luac"));
}

TEST(ModPlayerSets, SlotsMapToWordsAndBits)
{
    PlayerSet set;
    EXPECT_FALSE(player_set_any(&set));
    player_set_add(&set, 33);
    // Slot 33 lies in word 33 / 32 = 1 at bit 33 % 32 = 1, and that bit has the value 2.
    EXPECT_EQ(set.words[1], 2u);
    EXPECT_TRUE(player_set_test(&set, 33));
    player_set_remove(&set, 33);
    EXPECT_FALSE(player_set_any(&set));
    player_set_fill(&set);
    EXPECT_TRUE(player_set_test(&set, 255));
    // The set was just filled, so this result comes from the range check and not from a clear bit.
    // Slot 255 is the last valid one.
    EXPECT_FALSE(player_set_test(&set, 256));
}

TEST_F(Mods, FileLayerOpensOnlyRegularFilesInsideTheModsRoot)
{
    write("scripts/plain.txt", "hello");
    write("scripts/folder/x", "");
    write("outside.txt", "secret");
    start();
    // The pipe is made after start(), so the file layer meets it here and not the scan at start.
    // Opening it has to be refused without waiting for a writer.
    ASSERT_EQ(mkfifo(server.dir().file("scripts/pipe").c_str(), 0600), 0);
    Server* s = server.server();

    // The size begins at -1, so the 5 below can only come from the call. With a null mod, the path
    // is taken from the scripts folder, which is why "../outside.txt" would leave it.
    long size = -1;
    ModFilePtr file = mod_file_open(s, nullptr, "plain.txt", "rb", &size);
    ASSERT_TRUE(file);
    EXPECT_EQ(size, 5);
    EXPECT_STREQ(mod_file_strerror(), "no error");
    char buffer[16];
    EXPECT_EQ(mod_file_read(file.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(mod_file_read(file.get(), buffer, sizeof buffer), 0);

    // A null message stands for an error text that is not pinned down here. Such a case still has
    // to leave something other than "no error" behind.
    const std::pair<const char*, const char*> refused[] = {
        {"folder", nullptr}, {"pipe", "not a regular file"}, {"../outside.txt", "forbidden file path"},
        {"missing.txt", nullptr},
    };
    for (const auto& [path, message] : refused) {
        EXPECT_FALSE(mod_file_open(s, nullptr, path, "rb", nullptr)) << path;
        EXPECT_STRNE(mod_file_strerror(), "no error") << path;
        if (message) EXPECT_STREQ(mod_file_strerror(), message) << path;
    }
    EXPECT_FALSE(mod_file_open(s, nullptr, "plain.txt", "x", nullptr));
    EXPECT_STREQ(mod_file_strerror(), "invalid access mode");
}

TEST_F(Mods, AReadErrorIsNotTheEndOfTheFile)
{
    write("scripts/plain.txt", "hello");
    start();
    // The file is opened for writing, so reading from it fails. The read has to give -1, while 0
    // is kept for the end of the file, or a caller copying in a loop would take a failure for a
    // complete file.
    ModFilePtr file = mod_file_open(server.server(), nullptr, "plain.txt", "wb", nullptr);
    ASSERT_TRUE(file);
    char buffer[4];
    EXPECT_EQ(mod_file_read(file.get(), buffer, sizeof buffer), -1);
}

// --- start refusals

struct RefusalCase {
    const char* config;
    const char* message;
};

// The fixture joins the shared helpers with a parameter, so each refusal runs as its own test with
// a fresh server.
class ModRefusals : public Mods, public testing::WithParamInterface<RefusalCase> {};

// These mods are turned down without a collection being left behind, so no ticks are needed before
// the checks. The status reads FAILED at once.
TEST_P(ModRefusals, RefuseTheStartWithTheirMessage)
{
    write("scripts/m/config.ini", GetParam().config);
    start();
    std::string output = command("start m");
    EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
    EXPECT_EQ(status("m"), "FAILED");
    EXPECT_EQ(mod("m")->collection, nullptr);
}

// A required version is a minimum, so 13 is refused by 12, whereas an exact version of 11 is
// refused although 12 is newer. The last message is cut at the bracket because the text after it
// is not compared.
INSTANTIATE_TEST_SUITE_P(
    Each, ModRefusals,
    testing::Values(
        RefusalCase{"require_version: 13\n", "[m] ZUN 13 is required (running ZUN 12)"},
        RefusalCase{"require_exact_version: 11\n",
                    "[m] ZUN 11 is required (running ZUN 12, mod not backwards compatible)"},
        RefusalCase{"require_system_access: true\n", "[m] system access is required (see ZUN config)"},
        RefusalCase{"require_name: other\n", "[m] name was expected to be other (likely installed improperly)"},
        RefusalCase{"require_sync: true\n", "[m] sync is required (see ZUN config)"},
        RefusalCase{"require_dependency: nothere\n", "[m] missing dependency \"nothere\""},
        RefusalCase{"main_script: absent.lua\n", "[m] failed to open main script ("}));

TEST_F(Mods, VersionRequirementsThatPass)
{
    // The position in this array gives the mod its name, so "require_name: M3" must stay at index
    // 3. It passes for the mod m3 because the comparison ignores case. The bound of 5 in both
    // loops has to match the number of entries.
    const char* configs[] = {"require_exact_version: 12\n", "require_version: 12\n", "require_version: 0\n",
                             "require_name: M3\n", "mod_help: no requirement\n"};
    for (int i = 0; i < 5; i++) write("scripts/m" + std::to_string(i) + "/config.ini", configs[i]);
    start();
    command("start *");
    for (int i = 0; i < 5; i++) {
        std::string name = "m" + std::to_string(i);
        EXPECT_EQ(status(name.c_str()), "RUNNING") << configs[i];
    }
}

TEST_F(Mods, AMissingModCannotStart)
{
    write("scripts/m/x", "");
    start();
    // The folder is removed after the server has found the mod. The start command has to notice
    // this by itself, since the test asks for no rescan in between.
    fs::remove_all(server.dir().file("scripts/m"));
    EXPECT_NE(command("start m").find("[m] the files for this mod are missing"), std::string::npos);
}

// --- main scripts and dependencies

TEST_F(Mods, MainScriptsRunInOrderAndStandaloneModsRunTheirOwnFile)
{
    write("scripts/multi/config.ini", "main_script: one.lua\nmain_script: two.lua\n");
    write("scripts/multi/one.lua", "_G.order = (_G.order or '') .. 'one'\n");
    // Unlike one.lua, this script has no fallback for a missing value. Run first, it would raise
    // an error on joining nil, so the order is checked by the start as well as by the final text.
    write("scripts/multi/two.lua", "_G.order = _G.order .. 'two'\n");
    write("scripts/solo.lua", "solo_ran = true\n");
    write("scripts/empty/config.ini", "mod_help: nothing to run\n");
    start();
    command("start *");
    EXPECT_EQ(status("multi"), "RUNNING");
    EXPECT_EQ(status("solo.lua"), "RUNNING");
    EXPECT_EQ(status("empty"), "RUNNING");
    // A mod with nothing to run still gets a collection and counts as running, which lets other
    // mods depend on it.
    EXPECT_EQ(mod("empty")->collection->scripts, nullptr);
    std::string output = command("check multi *");
    EXPECT_NE(output.find("scripts: 2"), std::string::npos) << output;
    EXPECT_NE(output.find(" [one.lua] threads: 0"), std::string::npos) << output;
    EXPECT_EQ(server.run("assert(order == 'onetwo', order)"), "");
    EXPECT_EQ(server.run("assert(solo_ran == nil, 'environments are separate')"), "");
}

TEST_F(Mods, ALuaMainScriptFallsBackToLur)
{
    write("scripts/m/config.ini", "main_script: main.lua\n");
    write("scripts/m/main.lur", "x = 1\n");
    start();
    command("start m");
    ASSERT_EQ(status("m"), "RUNNING");
    ASSERT_NE(mod("m")->collection->scripts, nullptr);
    // The script is recorded under the name of the file that was opened, not the one the
    // configuration asked for.
    EXPECT_EQ(mod("m")->collection->scripts->name, "main.lur");
}

// By the time the second script turns out to be absent, the first one is already part of the
// collection. That collection has to be taken apart first, hence the ticks, and the status must
// still end as FAILED and not as INACTIVE.
TEST_F(Mods, ALaterMainScriptThatCannotBeOpenedFailsTheStart)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: absent.lua\n");
    write("scripts/m/one.lua", "x = 1\n");
    start();
    std::string output = command("start m");
    EXPECT_NE(output.find("[m] failed to open main script ("), std::string::npos) << output;
    ticks();
    EXPECT_EQ(status("m"), "FAILED");
}

struct ChunkErrorCase {
    const char* chunk;
    const char* message;  // "" when nothing may be printed
    bool auto_start;
    const char* status;
};

// GoogleTest finds this function through the namespace of its argument and uses it to describe a
// failing case. Without it, the parameter would be shown as raw bytes.
void PrintTo(const ChunkErrorCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::string(c.chunk)) << (c.auto_start ? " at auto start" : " by command");
}

// This does not build on Mods because the server's configuration has to differ from case to case,
// and the fixture fixes it at construction.
class MainChunkErrors : public testing::TestWithParam<ChunkErrorCase> {};

TEST_P(MainChunkErrors, AreReportedByKind)
{
    const ChunkErrorCase& c = GetParam();
    TestServer server(c.auto_start ? "auto_start: true\n" : "auto_start: false\n");
    server.dir().write("scripts/m/config.ini", "main_script: main.lua\n");
    server.dir().write("scripts/m/main.lua", c.chunk);
    // The capture begins before the server starts, since in the automatic case the chunk runs, and
    // may print, inside start().
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    if (!c.auto_start) cmd_run_line(server.server()->commands.get(), "start m");
    for (int i = 0; i < 3; i++) server.tick();
    std::string output = strip_colours(testing::internal::GetCapturedStdout());
    if (*c.message) EXPECT_NE(output.find(c.message), std::string::npos) << output;
    else EXPECT_EQ(output.find("[m]"), std::string::npos) << output;
    Mod* m = mod_find_by_name(server.server()->mods.get(), "m");
    EXPECT_STREQ(mod_status_name(m->collection, m->flags), c.status);
}

// Level 0 keeps Lua from adding a position, so the message is exactly "broken". A table has no
// text to show and gets the general message. Raising nil ends the chunk silently, and then only
// the way of starting decides between INACTIVE and FAILED.
INSTANTIATE_TEST_SUITE_P(
    Each, MainChunkErrors,
    testing::Values(ChunkErrorCase{"error('broken', 0)\n", "[m] broken", false, "FAILED"},
                    ChunkErrorCase{"error({})\n", "[m] an unknown error has occurred while running main.lua", false,
                                   "FAILED"},
                    ChunkErrorCase{"error(nil)\n", "", true, "INACTIVE"},
                    ChunkErrorCase{"error(nil)\n", "", false, "FAILED"},
                    ChunkErrorCase{"x = = 1\n", "[m] ", false, "FAILED"}));

TEST(ModAutoStart, SkipsModsThatOptOut)
{
    TestServer server("auto_start: true\n");
    server.dir().write("scripts/on/config.ini", "mod_help: starts\n");
    server.dir().write("scripts/off/config.ini", "auto_start: false\n");
    // This mod opts out from its own code, so its chunk has to run before the server learns of it,
    // while the mod "off" is excluded by its configuration alone. The opt out must print nothing,
    // and it does not apply to a start by command.
    server.dir().write("scripts/manual.lua", "DontAutoStartScript()\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    std::string output = strip_colours(testing::internal::GetCapturedStdout());
    ModManager* mods = server.server()->mods.get();
    auto status = [mods](const char* name) {
        Mod* m = mod_find_by_name(mods, name);
        return std::string(mod_status_name(m->collection, m->flags));
    };
    EXPECT_EQ(status("on"), "RUNNING");
    EXPECT_EQ(status("off"), "INACTIVE");
    EXPECT_EQ(status("manual.lua"), "INACTIVE");
    EXPECT_EQ(output.find("[manual.lua]"), std::string::npos) << output;
    cmd_run_line(server.server()->commands.get(), "start manual.lua");
    EXPECT_EQ(status("manual.lua"), "RUNNING");
}

// Starting a leads to b, and b leads to c, which runs first and adds "c". When b then asks for a,
// that start is already under way and counts as satisfied, so b adds "b" and a adds "a", giving
// "cba". Waiting for a at that point would never end.
TEST_F(Mods, DependenciesStartFirstAndCyclesAreSatisfied)
{
    write("scripts/a/config.ini", "require_dependency: b\nmain_script: a.lua\n");
    write("scripts/a/a.lua", "_G.order = (_G.order or '') .. 'a'\n");
    write("scripts/b/config.ini", "require_dependency: c\nrequire_dependency: a\nmain_script: b.lua\n");
    write("scripts/b/b.lua", "_G.order = (_G.order or '') .. 'b'\n");
    write("scripts/c/config.ini", "main_script: c.lua\n");
    write("scripts/c/c.lua", "_G.order = (_G.order or '') .. 'c'\n");
    start();
    command("start a");
    EXPECT_EQ(status("a"), "RUNNING");
    EXPECT_EQ(status("b"), "RUNNING");
    EXPECT_EQ(status("c"), "RUNNING");
    EXPECT_EQ(server.run("assert(order == 'cba', order)"), "");
}

TEST_F(Mods, AStoppingDependencyRefusesTheStart)
{
    write("scripts/a/config.ini", "require_dependency: b\n");
    write("scripts/b/config.ini", "main_script: b.lua\n");
    // The cleanup thread keeps b stopping until the next tick.
    write("scripts/b/b.lua", "function MissionCleanup() coroutine.yield() end\n");
    start();
    command("start b");
    command("stop b");
    ASSERT_EQ(status("b"), "STOPPING");
    std::string output = command("start a");
    // The start neither waits for the dependency nor turns its stop into a restart. It is refused,
    // and b goes on to finish stopping.
    EXPECT_NE(output.find("[a] dependency \"b\" is stopping"), std::string::npos) << output;
    EXPECT_EQ(status("a"), "FAILED");
    ticks();
    EXPECT_EQ(status("b"), "INACTIVE");
}

// The dependency meets its requirements and fails only at its client file. The mod that asked for
// it must see that outcome and give up, instead of taking an earlier stage of the start as
// success.
TEST_F(Mods, ADependencyThatFailsLateIsNotSatisfied)
{
    write("scripts/a/config.ini", "require_dependency: b\n");
    write("scripts/b/config.ini", "client_file: tool.exe\n");
    write("scripts/b/tool.exe", "x");
    start();
    std::string output = command("start a");
    EXPECT_NE(output.find("[b] client file type is not allowed (tool.exe)"), std::string::npos) << output;
    EXPECT_NE(output.find("[a] failed to start dependency \"b\""), std::string::npos) << output;
    EXPECT_EQ(mod("a")->collection, nullptr);
    ticks();
    // A refused client file ends as an ordinary stop, so the mod reads INACTIVE here, unlike the
    // FAILED left by an unmet requirement.
    EXPECT_EQ(status("b"), "INACTIVE");
}

// --- client files

TEST_F(Mods, ClientFilesAreCachedWithTheirFolders)
{
    write("scripts/m/config.ini",
          "client_script: client.lua\nclient_file: data/maps/one.dat\npre_connection: true\n");
    write("scripts/m/client.lua", "print('client')\n");
    // The file is long enough that a partial copy would show in the comparison, and its two folder
    // levels have to be created in the cache.
    write("scripts/m/data/maps/one.dat", std::string(20000, 'x'));
    start();
    command("start m");
    ASSERT_EQ(status("m"), "RUNNING");
    const TempDir& dir = server.dir();
    EXPECT_EQ(dir.read("cache/client/m/client.lua"), "print('client')\n");
    EXPECT_EQ(dir.read("cache/client/m/data/maps/one.dat"), std::string(20000, 'x'));
    // The configuration is cached along with the listed files although no key names it.
    EXPECT_EQ(dir.read("cache/client/m/config.ini"), dir.read("scripts/m/config.ini"));
    EXPECT_TRUE(mod("m")->flags & MOD_PRE_CONNECTION);
    EXPECT_TRUE(mod("m")->flags & MOD_CLIENT_FILES);
    // No player has joined in this test, yet slot 200 is already marked, so whoever takes the slot
    // later is known to need the files.
    EXPECT_TRUE(mod_player_needs_files(mod("m"), 200));
}

TEST_F(Mods, RefusedClientFileNamesStopTheStart)
{
    const std::pair<const char*, const char*> cases[] = {
        {"../escape.txt", "[m] client file name is not allowed (../escape.txt)"},
        {"/tmp/abs.txt", "[m] client file name is not allowed (/tmp/abs.txt)"},
        {"a\\b.txt", "[m] client file name is not allowed (a\\b.txt)"},
        {"tool.exe", "[m] client file type is not allowed (tool.exe)"},
        {"absent.txt", "[m] failed to open client file for caching ("},
    };
    // The file exists, so its refusal below comes from the file type and not from a failed open.
    write("scripts/m/tool.exe", "x");
    write("escape.txt", "x");
    start();
    for (const auto& [file, message] : cases) {
        // The configuration is rewritten while the server runs, so each start command has to read
        // it afresh for the case to count.
        write("scripts/m/config.ini", std::string("main_script: main.lua\nclient_file: ") + file + "\n");
        write("scripts/m/main.lua", "x = 1\n");
        std::string output = command("start m");
        EXPECT_NE(output.find(message), std::string::npos) << output;
        // The collection of the refused start has to be gone before the next round, or the next
        // command would meet a mod that is still stopping.
        ticks();
        EXPECT_EQ(status("m"), "INACTIVE") << file;
    }
    EXPECT_FALSE(server.dir().exists("cache/escape.txt"));
    // Joined to the mod's cache folder, "../escape.txt" would land here. The line above checks one
    // level further up.
    EXPECT_FALSE(server.dir().exists("cache/client/escape.txt"));
}

TEST_F(Mods, TheCacheDoesNotWriteThroughALink)
{
    write("scripts/m/config.ini", "client_file: data.txt\n");
    write("scripts/m/data.txt", "new");
    write("victim.txt", "keep");
    start();
    fs::create_directories(server.dir().file("cache/client/m"));
    // The link stands exactly where the cached copy would go. Writing through it would replace
    // "keep" with "new" in a file outside the cache, so creating the copy has to fail.
    fs::create_symlink(server.dir().file("victim.txt"), server.dir().file("cache/client/m/data.txt"));
    std::string output = command("start m");
    EXPECT_NE(output.find("[m] failed to create client file cache ("), std::string::npos) << output;
    EXPECT_EQ(server.dir().read("victim.txt"), "keep");
}

TEST_F(Mods, ATooLongClientFilePathIsRefused)
{
    // The room left for a file name is what the mod's own name leaves, never
    // less than nothing.
    const std::string long_mod(130, 'n');
    // In the first case the long name has no extension, which is an allowed type, so the length is
    // what stops it. The file is never created, which shows that the length is checked before the
    // open. In the second, even the 5 bytes of "a.txt" exceed the 0 that are left.
    const struct {
        std::string mod, file, message;
    } cases[] = {
        {"m", std::string(130, 'f'), "[m] client file path is too big (130 / 125 bytes)"},
        {long_mod, "a.txt", "[" + long_mod + "] client file path is too big (5 / 0 bytes)"},
    };
    for (const auto& c : cases) {
        write("scripts/" + c.mod + "/config.ini", "client_file: " + c.file + "\n");
        write("scripts/" + c.mod + "/a.txt", "x");
    }
    start();
    for (const auto& c : cases) {
        std::string output = command("start " + c.mod);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

// --- stop and restart

TEST_F(Mods, StopAndRestartEndInTheCollectionHook)
{
    write("scripts/m/config.ini", "main_script: main.lua\n");
    write("scripts/m/main.lua", "starts = (starts or 0) + 1\n");
    start();
    command("start m");
    ASSERT_EQ(status("m"), "RUNNING");
    // The number is read after the first start so that the check below is relative. A restart
    // moves it on by two, not one.
    uint32_t sequence = mod("m")->start_sequence;
    command("restart m");
    ticks();
    EXPECT_EQ(status("m"), "RUNNING");
    EXPECT_EQ(mod("m")->start_sequence, sequence + 2);
    // The configuration in use belongs to the running collection: it is there again after a
    // restart, and it is gone once a stop has finished.
    EXPECT_NE(mod("m")->running_config, nullptr);
    command("stop m");
    ticks();
    EXPECT_EQ(status("m"), "INACTIVE");
    EXPECT_EQ(mod("m")->running_config, nullptr);
}

TEST_F(Mods, StopCancelsARestartAndStartTurnsAStopIntoOne)
{
    write("scripts/b/config.ini", "main_script: b.lua\n");
    // The cleanup thread keeps b stopping until the next tick.
    write("scripts/b/b.lua", "function MissionCleanup() coroutine.yield() end\n");
    start();
    command("start b");
    // The comparisons of the whole output also show that nothing else was printed, such as an
    // error about the mod being busy.
    EXPECT_EQ(command("restart b"), "restarting b\n");
    EXPECT_EQ(status("b"), "RESTARTING");
    EXPECT_EQ(command("stop b"), "stopping b\n");
    EXPECT_EQ(status("b"), "STOPPING");
    // The command only records what should follow. The cleanup thread ends during these ticks, and
    // the last request made before them decides whether the mod starts again.
    ticks();
    EXPECT_EQ(status("b"), "INACTIVE");

    command("start b");
    command("stop b");
    EXPECT_EQ(command("start b"), "restarting b\n");
    EXPECT_EQ(status("b"), "RESTARTING");
    ticks();
    EXPECT_EQ(status("b"), "RUNNING");
}

TEST_F(Mods, StartAllTurnsStopsIntoRestartsAndRestartAllLeavesThemAlone)
{
    // Each cleanup thread keeps its mod stopping until the next tick.
    for (const char* name : {"s", "r"}) {
        write(std::string("scripts/") + name + "/config.ini", "main_script: main.lua\n");
        write(std::string("scripts/") + name + "/main.lua", "function MissionCleanup() coroutine.yield() end\n");
    }
    write("scripts/idle/config.ini", "mod_help: never started\n");
    write("scripts/gone.zip", "");
    start();
    command("start s");
    command("start r");
    command("stop s");
    ASSERT_EQ(status("s"), "STOPPING");

    EXPECT_NE(command("restart *").find("restaring running mods\n"), std::string::npos);
    EXPECT_EQ(status("s"), "STOPPING");
    EXPECT_EQ(status("r"), "RESTARTING");
    EXPECT_EQ(status("idle"), "INACTIVE");
    ticks();
    ASSERT_EQ(status("r"), "RUNNING");
    ASSERT_EQ(status("s"), "INACTIVE");

    command("start s");
    command("stop s");
    std::string output = command("start *");
    // A start of all mods passes over a missing one in silence, whereas naming such a mod in the
    // command reports it.
    EXPECT_EQ(output.find("gone.zip] the files"), std::string::npos) << output;
    EXPECT_EQ(status("s"), "RESTARTING");
    // The star form of start does not skip running mods: r was running and is restarted.
    EXPECT_EQ(status("r"), "RESTARTING");
    EXPECT_EQ(status("idle"), "RUNNING");
    EXPECT_EQ(status("gone.zip"), "MISSING");
    ticks();
    EXPECT_EQ(status("s"), "RUNNING");
    EXPECT_EQ(status("r"), "RUNNING");
}

TEST_F(Mods, AFailingSecondMainScriptStopsTheFirstWithItsCleanup)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: two.lua\n");
    // The yield holds the collection in its stopping state, so the test can see STOPPING before
    // the ticks. After them, the failure must still be remembered, and the mod reads FAILED.
    write("scripts/m/one.lua", "function MissionCleanup() _G.cleaned = true coroutine.yield() end\n");
    write("scripts/m/two.lua", "error('second broke', 0)\n");
    start();
    std::string output = command("start m");
    EXPECT_NE(output.find("[m] second broke"), std::string::npos) << output;
    EXPECT_EQ(status("m"), "STOPPING");
    ticks();
    EXPECT_EQ(server.run("assert(cleaned == true)"), "");
    EXPECT_EQ(status("m"), "FAILED");
}

// --- re-entrant starts

TEST_F(Mods, AMainChunkThatStopsItsOwnCollectionEndsTheStart)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: two.lua\nclient_file: data.txt\n");
    // The stop comes from inside the start that is running this chunk. When the chunk returns, the
    // start has to see that its collection is going away and leave out both the second script and
    // the caching of data.txt.
    write("scripts/m/one.lua", "StopCurrentScriptCollection()\n");
    write("scripts/m/two.lua", "_G.two_ran = true\n");
    write("scripts/m/data.txt", "x");
    start();
    command("start m");
    ticks();
    EXPECT_EQ(status("m"), "INACTIVE");
    EXPECT_EQ(server.run("assert(two_ran == nil)"), "");
    EXPECT_FALSE(server.dir().exists("cache/client/m/data.txt"));
}

TEST_F(Mods, StoppingItsOwnCollectionAgainRaises)
{
    write("scripts/m/config.ini", "main_script: one.lua\n");
    // The first call returns to the chunk, so the second can run in the same chunk. It raises an
    // error, and pcall turns that into the false and the message, which print joins with tabs.
    write("scripts/m/one.lua", "StopCurrentScriptCollection() print('again', pcall(StopCurrentScriptCollection))\n");
    start();
    std::string output = command("start m");
    EXPECT_NE(output.find("[m] again\tfalse\tfailed to stop current script collection\n"), std::string::npos) << output;
    ticks();
    EXPECT_EQ(status("m"), "INACTIVE");
}

TEST_F(Mods, AMainChunkThatRestartsItselfThroughACommand)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: two.lua\n");
    write("scripts/m/one.lua", "RunCommand('restart m')\n");
    write("scripts/m/two.lua", "x = 1\n");
    start();
    command("start m");
    ticks();
    // A restart asked for while the start is still on the stack ends that start, and the mod does
    // not come back by itself. The stop that follows must find nothing left over.
    EXPECT_EQ(status("m"), "INACTIVE");
    command("stop m");
    ticks();
    EXPECT_EQ(mod("m")->collection, nullptr);
}

TEST_F(Mods, AMainChunkThatStartsItselfAgainDoesNothing)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: two.lua\n");
    write("scripts/m/one.lua", "_G.one_runs = (_G.one_runs or 0) + 1 RunCommand('stop m') RunCommand('start m')\n");
    write("scripts/m/two.lua", "x = 1\n");
    start();
    command("start m");
    // The extra ticks give a wrongly remembered start time to run the script again, which would
    // raise the counter above one.
    ticks(5);
    // The stop stands: the start asked for meanwhile neither ran the mod
    // again nor went on with its next script.
    EXPECT_EQ(status("m"), "INACTIVE");
    EXPECT_EQ(server.run("assert(one_runs == 1 and x == nil)"), "");
    command("stop m");
    ticks();
    EXPECT_EQ(mod("m")->collection, nullptr);
}

TEST_F(Mods, AMainChunkThatStartsADependencyWhileMoreScriptsRemain)
{
    write("scripts/m/config.ini", "main_script: one.lua\nmain_script: two.lua\nclient_file: data.txt\n");
    // The dependency is started from within the chunk, so its whole start runs nested inside that
    // of m. Afterwards m has to go on with two.lua and its client file.
    write("scripts/m/one.lua", "RequireDependency('dep')\n");
    write("scripts/m/two.lua", "two_ran = true\n");
    write("scripts/m/data.txt", "x");
    write("scripts/dep/config.ini", "main_script: dep.lua\n");
    // The dependency rescans, which replaces the scan's configuration of m.
    write("scripts/dep/dep.lua", "RunCommand('list') RunCommand('check * * *')\n");
    start();
    command("start m");
    ticks();
    EXPECT_EQ(status("dep"), "RUNNING");
    EXPECT_NE(mod("m")->collection, nullptr);
    // The copy is made after the scripts, from the client_file key. Its presence shows that the
    // start still had a valid configuration after the nested rescan.
    EXPECT_EQ(server.dir().read("cache/client/m/data.txt"), "x");
}

TEST_F(Mods, ScriptCodeThatRestartsItsOwnModFromAThreadOrAHandler)
{
    // The restart starts the new collection while the old one is taken apart
    // under the running thread or handler.
    write("scripts/t/config.ini", "main_script: main.lua\n");
    // The counter lives in _G so that it outlasts each collection. It is 1 and then 2 when main
    // asks for a restart, and at 3 the thread just ends, which keeps the mod from restarting
    // forever.
    write("scripts/t/main.lua", R"(
        _G.t_starts = (_G.t_starts or 0) + 1
        function main()
            if _G.t_starts < 3 then RunCommand('restart t') end
            coroutine.yield()
        end
    )");
    write("scripts/h/config.ini", "main_script: main.lua\n");
    write("scripts/h/main.lua", R"(
        _G.h_starts = (_G.h_starts or 0) + 1
        RegisterLocalEventHandler("ConsolePrinted", function(text)
            if text == "poke h" and _G.h_starts < 3 then RunCommand('restart h') end
        end)
    )");
    start();
    command("start t");
    command("start h");
    ticks(6);
    // The first two lines take h_starts from 1 to 3, and the third finds the limit reached. Each
    // new collection has to register its handler again to hear the next line.
    for (int i = 0; i < 3; i++) command("echo poke h");
    ticks(2);
    EXPECT_EQ(server.run("assert(t_starts == 3, t_starts) assert(h_starts == 3, h_starts)"), "");
    EXPECT_EQ(status("t"), "RUNNING");
    EXPECT_EQ(status("h"), "RUNNING");
}

TEST_F(Mods, AStartOfAModInItsDependencyPhaseDoesNothing)
{
    // b rescans while a reads its dependency list; c asks for a again.
    write("scripts/a/config.ini", "require_dependency: b\nrequire_dependency: c\nmain_script: a.lua\n");
    write("scripts/a/a.lua", "x = 1\n");
    write("scripts/b/config.ini", "main_script: b.lua\n");
    write("scripts/b/b.lua", "RunCommand('check * * *')\n");
    write("scripts/c/config.ini", "main_script: c.lua\n");
    write("scripts/c/c.lua", "RunCommand('start a')\n");
    start();
    // The nested start of a must return without starting a second copy and without an error, or c
    // would fail and take a down with it. That c runs at all shows that the dependency list was
    // still readable after the rescan by b.
    command("start a");
    EXPECT_EQ(status("a"), "RUNNING");
    EXPECT_EQ(status("b"), "RUNNING");
    EXPECT_EQ(status("c"), "RUNNING");
}

}  // namespace
