// Saves that fail as a server owner sees them: each message names the cause
// with the system's own text. Under a file size limit (`ulimit -f`,
// LimitFSIZE=) every write that would pass it fails, the server says so and
// goes on, and a later save that fits succeeds. The tests run as root, whom
// no folder's rights stop: a file where a folder belongs stands for a folder
// that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// "persist <n>" saves n bytes of persistent data, "savetable <n>" n bytes
// with SaveTable, "shout <n>" prints a line of n characters.
const char SaverScript[] = R"(
SetCommand("persist", function(size)
	GetPersistentDataTable().blob = string.rep("x", tonumber(size))
	SavePersistentDataTables()
	print("persisted " .. size)
end)
SetCommand("savetable", function(size)
	local ok, message = pcall(SaveTable, "blob.bin", {string.rep("x", tonumber(size))})
	print("savetable " .. tostring(ok) .. " " .. tostring(message))
end)
SetCommand("shout", function(size) print(string.rep("y", tonumber(size))) end)
)";

constexpr uint64_t FILE_SIZE_LIMIT = 1024;

struct Case {
    std::string line;
    std::string output;
};

class SaveFailuresE2e : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        dir.write("scripts/saver/config.ini", "main_script: main.lua\n");
        dir.write("scripts/saver/main.lua", SaverScript);
    }

    void TearDown() override
    {
        if (HasFailure() && server) std::cout << server->plain_output();
    }

    void start(const std::string& extra_config, uint64_t file_size_limit)
    {
        dir.write("zunconfig.ini", test_config(free_port(), extra_config));
        server = std::make_unique<ServerProcess>(dir.path(), false, file_size_limit);
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
        server->run_command("echo started");
    }

    void run_cases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) ASSERT_EQ(server->run_command(c.line), c.output) << c.line;
    }

    void quit()
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
    }
};

TEST_F(SaveFailuresE2e, SavesPastTheFileSizeLimitFailAndTheServerGoesOn)
{
    start("account_role: admin\n", FILE_SIZE_LIMIT);
    // The account file holds 512 bytes of roles and 80 a account: 6 fit in 1 KiB.
    std::vector<Case> cases;
    for (int i = 0; i < 6; i++) cases.push_back({"account create user" + std::to_string(i) + " pw", ""});
    const std::string too_large = "failed to save file, try /account flush (accounts/accounts.bin: File too large)\n";
    cases.insert(cases.end(), {
        {"account create user6 pw", too_large},
        {"account promote user0 admin", too_large},
        {"account flush", "failed to save accounts/accounts.bin: File too large\n"},
        {"persist 2000", "failed to save savedata.bin: File too large\n[saver] persisted 2000\n"},
        {"savetable 2000", "[saver] savetable false failed to write table to file blob.bin: File too large\n"},
        // Saves that fit succeed, with every change kept in memory meanwhile.
        {"account delete user1", ""},
        {"account flush", ""},
        {"persist 100", "[saver] persisted 100\n"},
        {"savetable 100", "[saver] savetable true nil\n"},
        {"account list admin", "user0: admin\n"},
    });
    ASSERT_NO_FATAL_FAILURE(run_cases(cases));
    EXPECT_FALSE(dir.exists("accounts/accounts.tmp"));
    EXPECT_FALSE(dir.exists("savedata.bin.tmp"));
    EXPECT_EQ(dir.read("accounts/accounts.bin").size(), 512u + 6 * 80);
    quit();

    // What the saves that fitted wrote is there after a restart.
    start("account_role: admin\n", FILE_SIZE_LIMIT);
    EXPECT_EQ(server->run_command("account list"), "user0: admin\nuser2\nuser3\nuser4\nuser5\nuser6\n");
    quit();
}

TEST_F(SaveFailuresE2e, TheLogStopsAtTheFileSizeLimitAndTheServerGoesOn)
{
    start("console_logging: true\n", FILE_SIZE_LIMIT);
    ASSERT_NO_FATAL_FAILURE(
        run_cases({{"shout 3000", "[saver] " + std::string(3000, 'y') + "\n"}, {"echo still running", "still running\n"}}));
    int logs = 0;
    for (const auto& log : std::filesystem::directory_iterator(dir.file("logs"))) {
        EXPECT_LE(log.file_size(), FILE_SIZE_LIMIT) << log.path();
        logs++;
    }
    EXPECT_EQ(logs, 1);
    quit();
}

TEST_F(SaveFailuresE2e, AFileWhereTheAccountsFolderBelongsIsNamed)
{
    start("account_role: admin\n", 0);
    dir.write("roles.txt", "alice\n");
    ASSERT_NO_FATAL_FAILURE(run_cases({{"account create alice pw", ""}}));
    ASSERT_EQ(rename(dir.file("accounts").c_str(), dir.file("accounts.away").c_str()), 0);
    dir.write("accounts", "a file where the folder belongs");
    const std::string not_a_folder = "failed to save file, try /account flush (accounts/accounts.bin: Not a directory)\n";
    ASSERT_NO_FATAL_FAILURE(run_cases({
        {"account create bob pw", not_a_folder},
        {"account delete bob", not_a_folder},
        {"account rolefile roles.txt admin", not_a_folder},
        {"account flush", "failed to save accounts/accounts.bin: Not a directory\n"},
    }));
    ASSERT_EQ(remove(dir.file("accounts").c_str()), 0);
    ASSERT_EQ(rename(dir.file("accounts.away").c_str(), dir.file("accounts").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(run_cases({{"account flush", ""}, {"account list", "alice: admin\n"}}));
    quit();
}

}  // namespace
