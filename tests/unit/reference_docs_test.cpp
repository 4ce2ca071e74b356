// The reference in docs/ lists exactly what the server offers: every global
// function it registers, every event it runs and every configuration key it
// reads has an entry, and no entry names something the server lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/config.h"
#include "sync/sync.h"
#include "tests/support/test_server.h"

namespace {

const std::string SourceDir = ZUN_SOURCE_DIR;

std::string read_source(const std::string& relative)
{
    std::ifstream in(SourceDir + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every first capture of pattern in text.
std::set<std::string> captures(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
    return found;
}

// The sources of the given subsystem folders, joined.
std::string sources_of(std::initializer_list<const char*> folders)
{
    std::string all;
    for (const char* folder : folders)
        for (const auto& entry : std::filesystem::directory_iterator(SourceDir + "/" + folder))
            if (entry.path().extension() == ".cpp")
                all += read_source(std::string(folder) + "/" + entry.path().filename().string());
    return all;
}

// Entry headings of a reference page: "### `Name(...)" or "### `Name`".
std::set<std::string> headings(const std::string& page, const std::string& name_pattern)
{
    return captures(read_source("docs/" + page), std::regex("\n### `(" + name_pattern + ")[`(]"));
}

// Names in a but not in b, comma-separated.
std::string missing(const std::set<std::string>& a, const std::set<std::string>& b)
{
    std::string list;
    for (const std::string& name : a)
        if (!b.count(name)) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// The page's entries and what the server offers are the same names.
void expect_entries(const std::string& page, const std::set<std::string>& entries, const std::set<std::string>& offered)
{
    EXPECT_EQ(missing(offered, entries), "") << "docs/" << page << " has no entry for these";
    EXPECT_EQ(missing(entries, offered), "") << "docs/" << page << " has entries the server does not offer";
}

TEST(ReferenceDocs, ListsEveryRegisteredFunction)
{
    TestServer server("dev_dump_global_functions: true\ndev_add_debug_functions: true\n"
                      "console_logging: true\nuse_sync: true\n");
    testing::internal::CaptureStdout();
    bool started = server.start();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << out;
    std::set<std::string> registered;
    std::stringstream log(server.dir().read("logs/functions.log"));
    for (std::string line; std::getline(log, line);) registered.insert(line);
    ASSERT_GT(registered.size(), 150u);
    // A field of every script's environment rather than a global.
    registered.insert("ImportScript");

    expect_entries("functions.md", headings("functions.md", "[A-Za-z_][A-Za-z0-9_.]*"), registered);
}

// Local events are run by name at event_run call sites; the sync events by
// their table of names.
std::set<std::string> events_in_code()
{
    std::set<std::string> events = captures(sources_of({"core", "scripting", "scriptlib", "net", "sync", "accounts"}),
                                            std::regex(R"(event_run\([^;]*?EVENT_LOCAL,\s*"([^"]+)\")"));
    for (const char* name : SYNC_EVENT_NAMES) events.insert(name);
    return events;
}

TEST(ReferenceDocs, ListsEveryEventTheServerRuns)
{
    std::set<std::string> events = events_in_code();
    for (const char* known : {"ServerShutdown", "ConsolePrinted", "ScriptShutdown", "ScriptDestroyed", "PlayerListing",
                              "PlayerConnecting", "PlayerConnected", "PlayerDropped", "PlayerFailed"})
        ASSERT_TRUE(events.count(known)) << known << " is no longer found at an event_run call: update this test";
    expect_entries("events.md", headings("events.md", "[A-Za-z:]+"), events);
}

// Keys of the default text, commented out or not, and every key that the
// subsystems read from the main configuration.
std::set<std::string> main_config_keys()
{
    std::string text(DefaultConfigText, DefaultConfigTextSize);
    std::set<std::string> keys = captures(text, std::regex(R"((?:^|\n)#?([a-z][a-z0-9_]*)(?::| \d))"));
    std::set<std::string> read = captures(sources_of({"core", "net", "sync", "accounts"}),
                                          std::regex(R"(config_get\w*\(\s*[^,;]*config[^,;]*,\s*"([a-z0-9_]+)\")"));
    keys.insert(read.begin(), read.end());
    return keys;
}

TEST(ReferenceDocs, ListsEveryConfigurationKey)
{
    std::set<std::string> keys = main_config_keys();
    for (const char* known : {"config_version", "server_icon", "allow_system_access", "dev_add_debug_functions"})
        ASSERT_TRUE(keys.count(known)) << known << " is no longer found: update this test";
    expect_entries("configuration.md", headings("configuration.md", "[a-z0-9_]+"), keys);
}

TEST(ReferenceDocs, ListsEveryModConfigurationKey)
{
    std::set<std::string> keys =
        captures(read_source("scripting/mods.cpp") + read_source("scripting/mod_start.cpp"),
                 std::regex(R"((?:config_get\w*|config_text)\([^;]*?"([a-z_]+)\")"));
    ASSERT_TRUE(keys.count("main_script"));
    std::string page = read_source("docs/scripting.md");
    for (const std::string& key : keys)
        EXPECT_NE(page.find("| `" + key + "` |"), std::string::npos)
            << "docs/scripting.md lacks the mod configuration key " << key;
}

}  // namespace
