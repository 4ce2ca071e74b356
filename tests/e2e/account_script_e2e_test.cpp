// The account script functions as a mod sees them, against the real binary:
// a game client signed in with a real account beside a guest, roles given and
// taken through the account file, and a data table that outlives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// "acct", "give", "take" and "level" name a player in game; each prints one
// line with what the account functions answered.
const char Script[] = R"(
local function find(name)
	for p in AllPlayers() do
		if GetPlayerName(p) == name then return p end
	end
	error("no player " .. name)
end
SetCommand("acct", function(name)
	local p = find(name)
	local t = GetPlayerAccountTable(p, "progress")
	print("acct " .. name .. " signed=" .. tostring(IsPlayerSignedIn(p)) ..
		" exists=" .. tostring(DoesAccountExist(name)) ..
		" admin=" .. tostring(DoesPlayerHaveRole(p, "admin")) ..
		" vip=" .. tostring(DoesPlayerHaveRole(p, "vip")) ..
		" level=" .. (t and tostring(t.level) or "no table") ..
		" same=" .. tostring(t ~= nil and t == GetPlayerAccountTable(p, "progress")))
end)
SetCommand("give", function(name, role)
	print("give " .. tostring(GivePlayerAccountRole(find(name), role)))
end)
SetCommand("take", function(name, role)
	print("take " .. tostring(RemovePlayerAccountRole(find(name), role)))
end)
SetCommand("level", function(name, level)
	local p = find(name)
	local t = GetPlayerAccountTable(p, "progress")
	if t then t.level = tonumber(level) end
	print("save " .. tostring(SavePlayerAccountTable(p)))
end)
)";

// The fixture only prepares files in SetUp. Each test calls start() itself, so it can change the
// configuration or the script first, and it can call stop() and start() again over the same
// directory to see what survives a restart.
class AccountScriptE2e : public testing::Test {
protected:
    // Declared ahead of server: members are destroyed in reverse order, so the process object goes
    // before the directory it runs in.
    TempDir dir;
    // Picked once per test, so a restarted server listens where the configuration file already
    // says and enter() finds it again.
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        auto certificate = make_test_certificate(dir.path());
        ASSERT_TRUE(certificate) << "openssl could not make a certificate";
        // These two account_role lines matter to the steps below: "admin" and "vip" can be given,
        // while "owner", which is not listed, is refused.
        dir.write("zunconfig.ini", test_config(port, "ssl_cert: " + certificate->cert + "\nssl_key: " +
                                                         certificate->key + "\naccount_role: admin\naccount_role: vip\n"));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
    }

    void TearDown() override
    {
        // Has to come before stop(), which resets server and takes the captured output with it.
        if (HasFailure() && server) std::cout << server->plain_output();
        stop();
    }

    // Returns nothing because the ASSERT macros need a void function; a start that fails is
    // reported through the test's failure state.
    void start()
    {
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
        // The blank line that ends the start-up output.
        ASSERT_TRUE(server->wait_for("\n\n")) << server->output();
    }

    // Does nothing when no server runs, so a test may stop the server itself and TearDown can
    // still call this, also when SetUp failed before any start.
    void stop()
    {
        if (!server) return;
        server->send_line("quit");
        // An EXPECT rather than an ASSERT, so that the reset below runs even after a bad exit
        // status.
        EXPECT_EQ(server->wait_exit(), 0);
        server.reset();
    }

    // Joins a client and returns once the server has announced it, so a console command that
    // follows can look the player up. The name typed and the name shown may differ: "alice" with a
    // password appears as "Alice", the spelling of the account. Without a password the client
    // joins as a guest.
    std::unique_ptr<GameClient> enter(const std::string& name, std::optional<std::string> password,
                                      const std::string& shown)
    {
        auto client = std::make_unique<GameClient>();
        EXPECT_TRUE(client->connect(port, 5s));
        EXPECT_TRUE(client->join(name, password)) << client->kick_reason().value_or("");
        EXPECT_TRUE(server->wait_for("{" + shown + "} connected to the server")) << server->plain_output();
        return client;
    }
};

// The steps share one server and build on each other, so their order is part of the test: moving
// or removing one changes what later lines print.
TEST_F(AccountScriptE2e, SignedInPlayersAndGuestsThroughEveryAccountFunction)
{
    start();
    ASSERT_EQ(server->run_command("account create Alice pw"), "");
    // The account was created as "Alice" and is addressed as "alice" here, so this also covers
    // lookup that ignores case. It gives the vip role that the first "acct Alice" step expects.
    ASSERT_EQ(server->run_command("account promote alice vip"), "");
    auto alice = enter("alice", "pw", "Alice");
    auto guest = enter("gus", std::nullopt, "gus");

    // Giving admin twice answers true both times, so a role already held is no failure.
    // "level=nil" and "no table" are different answers: Alice has a table without a level, the
    // guest has no table. "same" checks that two calls return the identical Lua table, without
    // which a change made through one would not be seen through the other.
    const std::pair<std::string, std::string> steps[] = {
        {"acct Alice", "[game] acct Alice signed=true exists=true admin=false vip=true level=nil same=true\n"},
        {"acct gus", "[game] acct gus signed=false exists=false admin=false vip=false level=no table same=false\n"},
        {"give Alice admin", "[game] give true\n"},
        {"give Alice admin", "[game] give true\n"},
        {"give Alice owner", "[game] give false\n"},
        {"give gus admin", "[game] give false\n"},
        {"take Alice vip", "[game] take true\n"},
        {"take gus vip", "[game] take false\n"},
        // The changes reached the store and its file.
        {"account roles alice", "admin\n"},
        {"level Alice 7", "[game] save true\n"},
        {"level gus 7", "[game] save false\n"},
        {"acct Alice", "[game] acct Alice signed=true exists=true admin=true vip=false level=7 same=true\n"},
    };
    // A failing step does not end the loop, and the console line in the message tells which of the
    // steps it was.
    for (const auto& [line, output] : steps) EXPECT_EQ(server->run_command(line), output) << line;
    // Written by the "level Alice 7" step, the only one whose save succeeded.
    EXPECT_TRUE(dir.exists("accounts/00000000.bin"));

    alice->disconnect();
    guest->disconnect();
    ASSERT_TRUE(server->wait_for("{gus} disconnected from the server"));
    stop();

    // A new process reads the roles and the table back from the files.
    start();
    // A third spelling of the name signs in to the same account and is still shown as "Alice".
    auto again = enter("ALICE", "pw", "Alice");
    EXPECT_EQ(server->run_command("acct Alice"),
              "[game] acct Alice signed=true exists=true admin=true vip=false level=7 same=true\n");
}

// A data save that fails names the file and the cause, and loses nothing:
// the table is saved once the way is clear.
TEST_F(AccountScriptE2e, AFailedDataSaveNamesItsCause)
{
    start();
    ASSERT_EQ(server->run_command("account create Alice pw"), "");
    auto alice = enter("alice", "pw", "Alice");
    // A directory at the temporary path cannot be opened for writing, which gives the cause "Is a
    // directory". The message names the .bin file all the same, since that is the file the save
    // was for.
    ASSERT_EQ(mkdir(dir.file("accounts/00000000.tmp").c_str(), 0700), 0);
    EXPECT_EQ(server->run_command("level Alice 7"),
              "failed to save accounts/00000000.bin: Is a directory\n[game] save false\n");
    // The failed save must not leave a .bin file behind.
    EXPECT_FALSE(dir.exists("accounts/00000000.bin"));
    ASSERT_EQ(rmdir(dir.file("accounts/00000000.tmp").c_str()), 0);
    // The same session saves again with no restart or new sign-in, as soon as the directory is
    // gone.
    EXPECT_EQ(server->run_command("level Alice 8"), "[game] save true\n");
    EXPECT_TRUE(dir.exists("accounts/00000000.bin"));
}

// A role change whose save fails is taken back and says why on the console;
// the script sees false.
TEST_F(AccountScriptE2e, AFailedRoleSaveNamesItsCause)
{
    start();
    ASSERT_EQ(server->run_command("account create Alice pw"), "");
    ASSERT_EQ(server->run_command("account promote alice vip"), "");
    auto alice = enter("alice", "pw", "Alice");
    // The store is moved aside, not deleted, because it is put back below. A directory takes its
    // place, so the save of the role cannot put a file there.
    ASSERT_EQ(rename(dir.file("accounts/accounts.bin").c_str(), dir.file("accounts.away").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("accounts/accounts.bin").c_str(), 0700), 0);
    EXPECT_EQ(server->run_command("give Alice admin"),
              "failed to give role \"admin\" to \"Alice\", as accounts/accounts.bin failed to save: Is a directory\n"
              "[game] give false\n");
    // rmdir removes only an empty directory, so this also checks that the failed save left nothing
    // inside it.
    ASSERT_EQ(rmdir(dir.file("accounts/accounts.bin").c_str()), 0);
    ASSERT_EQ(rename(dir.file("accounts.away").c_str(), dir.file("accounts/accounts.bin").c_str()), 0);
    // The second failure has another cause: an accounts.tmp that is already there, even an empty
    // one, makes the server refuse to save.
    dir.write("accounts/accounts.tmp", "");
    // The role is printed as it was typed, "VIP", although the account holds it as "vip".
    EXPECT_EQ(server->run_command("take Alice VIP"),
              "failed to remove role \"VIP\" from \"Alice\", as accounts/accounts.tmp exists, which means manual "
              "recovery is required\n[game] take false\n");
    // One line proves both changes were taken back: admin is absent after the failed give, and vip
    // is present after the failed take.
    EXPECT_EQ(server->run_command("account roles alice"), "vip\n");
}

// The handler of a player that leaves reads it and keeps a count of its
// visits in its account table; "visits" reads the count of a player in game.
const char DropScript[] = R"(
RegisterLocalEventHandler("PlayerDropped", function(p)
	local t = GetPlayerAccountTable(p, "progress")
	t.visits = (t.visits or 0) + 1
	print("dropped " .. GetPlayerName(p) .. " " .. GetPlayerIp(p) ..
		" signed=" .. tostring(IsPlayerSignedIn(p)) ..
		" launcher=" .. tostring(DidPlayerUseLauncher(p)) ..
		" vip=" .. tostring(DoesPlayerHaveRole(p, "vip")) ..
		" save=" .. tostring(SavePlayerAccountTable(p)))
end)
SetCommand("visits", function(name)
	print("visits " .. tostring(GetPlayerAccountTable(find(name), "progress").visits))
end)
SetCommand("kick", function(name) KickPlayer(find(name), "bye") end)
)";

enum class Departure { Disconnect, TimeOut, Kick };

// console_line is what the server prints for this kind of departure; the test waits for it before
// it looks for the handler's own line.
struct DepartureCase {
    const char* name;
    Departure how;
    const char* console_line;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// DepartureCase. Without it a failure would show the bytes of the struct.
void PrintTo(const DepartureCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one AccountScriptE2e already has.
class AccountOnDeparture : public AccountScriptE2e, public testing::WithParamInterface<DepartureCase> {};

TEST_P(AccountOnDeparture, DroppedHandlerSavesTheAccountTable)
{
    const DepartureCase& c = GetParam();
    // Both scripts go into one file, with Script first, because DropScript calls its local
    // function find, which is visible only further down the same chunk. The file must be replaced
    // before start().
    dir.write("scripts/game/main.lua", std::string(Script) + DropScript);
    start();
    ASSERT_EQ(server->run_command("account create Alice pw"), "");
    ASSERT_EQ(server->run_command("account promote alice vip"), "");
    auto alice = enter("alice", "pw", "Alice");

    if (c.how == Departure::Disconnect) alice->disconnect();
    if (c.how == Departure::Kick) server->send_line("kick Alice");
    // Time-out: the client stays silent, answering no heartbeat.
    ASSERT_TRUE(server->wait_for(c.console_line, 20s)) << server->plain_output();
    // The handler runs while the player can still be read: name, address, sign-in and roles all
    // answer, and its table can still be saved.
    ASSERT_TRUE(server->wait_for("[game] dropped Alice 127.0.0.1 signed=true launcher=false vip=true save=true"))
        << server->plain_output();
    // The client is held until the handler's line has appeared, so in the time-out case the
    // departure comes from silence and not from a client that went away.
    alice.reset();

    auto again = enter("alice", "pw", "Alice");
    // The handler counts from nothing, (nil or 0) + 1 = 1, so 1 means that it ran exactly once and
    // that its change is there at the next sign-in. A second run would give 2.
    EXPECT_EQ(server->run_command("visits Alice"), "[game] visits 1\n");
}

// The lambda turns the case name into the test name, so names must be unique and made of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Departures, AccountOnDeparture, testing::Values(
    DepartureCase {"Disconnect", Departure::Disconnect, "{Alice} disconnected from the server"},
    DepartureCase {"TimeOut", Departure::TimeOut, "{Alice} disconnected from the server (timed out)"},
    DepartureCase {"Kick", Departure::Kick, "{Alice} kicked from the server: bye"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
