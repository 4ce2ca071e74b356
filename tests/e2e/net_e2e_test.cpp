// Game clients against the real binary: the join road as a server owner sees
// it, and the TLS matrix {guest, signed in} x "encrypt_game" x where the hello
// arrives (inside TLS or early, in plain TCP).
#include <gtest/gtest.h>

#include <map>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string Banner = "quolt's script server: version 12";

class NetE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void start(const std::string& extra = "")
    {
        dir.write("zunconfig.ini", test_config(port, extra));
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for(Banner)) << server->output();
        ASSERT_TRUE(server->wait_for("\n\n")) << server->output();
    }

    // A server with a fresh self-signed certificate.
    void start_tls(const std::string& extra = "")
    {
        auto certificate = make_test_certificate(dir.path());
        ASSERT_TRUE(certificate) << "openssl could not make a certificate";
        start("ssl_cert: " + certificate->cert + "\nssl_key: " + certificate->key + "\n" + extra);
    }

    void connect(GameClient& client)
    {
        ASSERT_TRUE(client.connect(port, 5s));
    }

    // Connects and sends the hello at once, so that the server reads it with
    // the accept, before TLS could start. Should the server take the
    // connection in the moment between the two (it then starts TLS and drops
    // the client for its plain bytes), the client tries again.
    void connect_early(GameClient& client, const std::string& name,
                       std::optional<std::string> password = std::nullopt)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            connect(client);
            client.clear_inbox();
            ASSERT_TRUE(client.send_join_request(name, password));
            ASSERT_TRUE(client.read_greeting());
            auto reply = client.wait_for_any({wire::Joined, wire::Kick}, 5s);
            if (reply) {
                replies_[&client] = *reply;
                return;
            }
        }
        FAIL() << "the early hello never arrived before TLS started";
    }
    std::map<const GameClient*, wire::Message> replies_;

    void TearDown() override
    {
        if (HasFailure() && server) std::cout << server->plain_output();
    }
};

TEST_F(NetE2e, TheOwnerSeesPlayersConnectAndLeave)
{
    start();
    GameClient client;
    connect(client);
    ASSERT_TRUE(client.join("alice"));
    EXPECT_EQ(client.greeting()->flags, 0);
    EXPECT_EQ(client.joined()->payload, "");
    EXPECT_EQ(client.file_count(), 0u);
    EXPECT_TRUE(server->wait_for("{alice} connecting to the server"));
    EXPECT_TRUE(server->wait_for("{alice} connected to the server"));
    client.disconnect();
    EXPECT_TRUE(server->wait_for("{alice} disconnected from the server"));
}

TEST_F(NetE2e, JoinedCarriesTheTickRateWithSync)
{
    start("use_sync: true\nserver_hz: 20\n");
    GameClient client;
    connect(client);
    // The Ready goes to the entity sync; the Joined before it is what counts here.
    ASSERT_TRUE(client.read_greeting());
    ASSERT_TRUE(client.send_join_request("alice"));
    auto joined = client.wait_for(wire::Joined);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->payload, std::string(1, '\x14'));
}

struct GuestCase {
    bool encrypt_game;
    bool early_hello;
    bool keeps_tls;
};

TEST_F(NetE2e, GuestsContinueInPlainOrInTlsAsTheRuleSays)
{
    const GuestCase cases[] = {
        {false, false, true},
        {true, false, false},
        {false, true, false},
        {true, true, false},
    };
    start_tls("encrypt_game: true\n");
    for (const GuestCase& c : cases) {
        if (!c.encrypt_game) continue;  // the other half: GuestsKeepTlsWithoutEncryptGame
        GameClient client;
        std::string name = std::string("guest") + (c.early_hello ? "_early" : "_tls");
        if (!c.early_hello) connect(client);
        if (c.early_hello) {
            connect_early(client, name);
            ASSERT_EQ(replies_[&client].type, wire::Joined) << name;
            ASSERT_TRUE(client.wait_for(wire::FileCount)) << name;
            ASSERT_TRUE(client.send_ready());
        } else {
            ASSERT_TRUE(client.join(name)) << name << " " << client.kick_reason().value_or("");
        }
        EXPECT_EQ(client.greeting()->flags, wire::TlsFollows | wire::EncryptGame);
        EXPECT_EQ(client.tls_active(), c.keeps_tls) << name;
        EXPECT_TRUE(server->wait_for("{" + name + "} connected to the server")) << name;
        // The connection still carries messages: a heartbeat keeps it in game.
        ASSERT_TRUE(client.send_heartbeat());
        client.pump(100ms);
        EXPECT_TRUE(client.is_open()) << name;
    }
}

TEST_F(NetE2e, GuestsKeepTlsWithoutEncryptGame)
{
    start_tls();
    for (bool early : {false, true}) {
        GameClient client;
        std::string name = early ? "early" : "inside";
        if (early) {
            connect_early(client, name);
            ASSERT_EQ(replies_[&client].type, wire::Joined);
            ASSERT_TRUE(client.send_ready());
        } else {
            connect(client);
            ASSERT_TRUE(client.join(name)) << client.kick_reason().value_or("");
        }
        EXPECT_EQ(client.greeting()->flags, wire::TlsFollows);
        EXPECT_EQ(client.tls_active(), !early) << name;
        EXPECT_TRUE(server->wait_for("{" + name + "} connected to the server")) << name;
        ASSERT_TRUE(client.send_heartbeat());
        client.pump(100ms);
        EXPECT_TRUE(client.is_open()) << name;
    }
}

TEST_F(NetE2e, AListingInsideTlsIsAnsweredThere)
{
    start_tls("server_name: Secure\nserver_info: Hello\n");
    GameClient client;
    connect(client);
    ASSERT_TRUE(client.read_greeting());
    ASSERT_TRUE(client.start_tls());
    ASSERT_TRUE(client.send_listing_request("lister"));
    auto reply = client.wait_for(wire::ListingReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.substr(0, 13), std::string("Secure\0Hello\0", 13));
    // The server closes its session before the socket.
    client.end_tls(5s);
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(NetE2e, AccountOnlyRefusesGuests)
{
    start_tls("account_only: true\n");
    GameClient client;
    connect(client);
    EXPECT_FALSE(client.join("guest"));
    EXPECT_EQ(client.greeting()->flags, wire::TlsFollows | wire::AccountOnly);
    EXPECT_EQ(client.kick_reason(), "You must sign in to play on this server.");
}

// An early hello is one sent right after connecting: the server reads it
// with the accept, before the Greeting went out and TLS could start.

// Signed-in players: a password in an early hello is always refused; inside
// TLS the account store decides, and a player it signs in continues in plain
// TCP whatever "encrypt_game" says, under the account's own spelling.
struct SignInCase {
    const char* what;
    std::string name;
    std::string password;
    bool early_hello;
    const char* refusal;  // null: signed in
};

const char* const WrongDetails = "Failed to sign in. Make sure your account details are correct.";
const char* const NoAccounts = "Failed to sign in. Accounts are not enabled on this server.";

TEST_F(NetE2e, SignInFollowsTheTlsRule)
{
    const SignInCase cases[] = {
        {"right password", "alice", "Sesame-7", false, nullptr},
        {"name in another case", "ALICE", "Sesame-7", false, nullptr},
        {"wrong password", "alice", "sesame-7", false, WrongDetails},
        {"no such account", "bob", "Sesame-7", false, WrongDetails},
        {"early hello", "alice", "Sesame-7", true, NoAccounts},
        {"early hello, no such account", "bob", "Sesame-7", true, NoAccounts},
    };
    // A client script, so that the files arrive over whichever road the
    // player continues on.
    dir.write("scripts/hud/config.ini", "client_script: hud.lua\n");
    dir.write("scripts/hud/hud.lua", "print('hud')\n");
    for (bool encrypt_game : {false, true}) {
        dir.write("zunconfig.ini", "");
        start_tls(encrypt_game ? "encrypt_game: true\n" : "");
        // Made on the first start; the second finds it in the account file.
        if (!encrypt_game) EXPECT_EQ(server->run_command("account create Alice Sesame-7"), "");
        uint8_t flags = wire::TlsFollows | (encrypt_game ? wire::EncryptGame : 0);
        for (const SignInCase& c : cases) {
            std::string what = std::string(c.what) + (encrypt_game ? " (encrypt_game)" : "");
            GameClient client;
            if (c.early_hello) {
                connect_early(client, c.name, c.password);
                EXPECT_EQ(replies_[&client].type, wire::Kick) << what;
                EXPECT_EQ(replies_[&client].payload, c.refusal) << what;
                EXPECT_FALSE(client.tls_active()) << "no TLS starts on a kicked connection";
                continue;
            }
            connect(client);
            bool joined = client.join(c.name, c.password);
            EXPECT_EQ(client.greeting()->flags, flags) << what;
            if (c.refusal) {
                EXPECT_FALSE(joined) << what;
                EXPECT_EQ(client.kick_reason(), c.refusal) << what;
                continue;
            }
            ASSERT_TRUE(joined) << what << ": " << client.kick_reason().value_or("");
            EXPECT_EQ(client.account_name(), "Alice") << what;
            EXPECT_FALSE(client.tls_active()) << what;
            EXPECT_EQ(client.file_count(), 2u) << what;
            ASSERT_EQ(client.files().size(), 2u) << what;
            EXPECT_EQ(client.files()[0].path, "hud/hud.lua") << what;
            EXPECT_EQ(client.files()[0].data, "print('hud')\n") << what;
            EXPECT_TRUE(client.files()[1].complete) << what;
            EXPECT_TRUE(server->wait_for("{Alice} connected to the server")) << what;
            // The game goes on in plain TCP: a heartbeat keeps it in game.
            ASSERT_TRUE(client.send_heartbeat());
            client.pump(100ms);
            EXPECT_TRUE(client.is_open()) << what;
            client.disconnect();
            EXPECT_TRUE(server->wait_for("{Alice} disconnected from the server")) << what;
        }
        EXPECT_EQ(server->plain_output().find("Sesame-7"), std::string::npos) << "a password is never printed";
        EXPECT_EQ(server->plain_output().find("esame"), std::string::npos);
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        port = free_port();
    }
}

// A mod holds the tick for some 10 s once (a long call, a slow save): the
// player that answers heartbeats stays in game and its events, sent while the
// server was busy, are answered after; a client that has gone silent is still
// dropped, on the server's serving time.
TEST_F(NetE2e, AModHoldingTheTickTenSecondsLeavesAnsweringPlayersInGame)
{
    dir.write("scripts/hold/config.ini", "main_script: main.lua\n");
    dir.write("scripts/hold/main.lua", R"(
RegisterNetworkEventHandler("hold", function(p, seconds)
	local stop = os.clock() + seconds
	while os.clock() < stop do end
	SendNetworkEvent(p, "held")
end)
RegisterNetworkEventHandler("ping", function(p, n) SendNetworkEvent(p, "pong", n) end)
)");
    start("allow_system_access: true\n");
    GameClient alice, mallory;
    for (auto [client, name] : {std::pair {&alice, "alice"}, std::pair {&mallory, "mallory"}}) {
        connect(*client);
        ASSERT_TRUE(client->join(name)) << client->kick_reason().value_or("");
        ASSERT_TRUE(server->wait_for(std::string("{") + name + "} connected to the server"));
    }
    mallory.set_auto_heartbeat(false);  // from here on mallory sends nothing

    // The busy loop's own processor time: at least as long on the clock.
    ASSERT_TRUE(alice.send_event("hold", {10}));
    ASSERT_TRUE(alice.send_event("ping", {1}));
    auto answered = [&](const std::string& name) {
        for (const Message& message : alice.log()) {
            auto event = wire::parse_event(message);
            if (event && event->name == name) return true;
        }
        return false;
    };
    for (auto give_up = std::chrono::steady_clock::now() + 90s;
         !(answered("held") && answered("pong")) && alice.is_open() && std::chrono::steady_clock::now() < give_up;)
        alice.pump(50ms);
    EXPECT_TRUE(answered("held"));
    EXPECT_TRUE(answered("pong")) << "the event sent during the hold was answered after it";

    // Alice answers every heartbeat while mallory's silence runs out.
    bool mallory_dropped = false;
    for (auto give_up = std::chrono::steady_clock::now() + 90s;
         !mallory_dropped && alice.is_open() && std::chrono::steady_clock::now() < give_up;) {
        mallory_dropped = server->wait_for("{mallory} disconnected from the server (timed out)", 50ms);
        alice.pump(50ms);
    }
    EXPECT_TRUE(mallory_dropped);
    EXPECT_TRUE(mallory.wait_closed(10s));

    alice.clear_inbox();
    ASSERT_TRUE(alice.send_event("ping", {2}));
    auto reply = alice.wait_for(wire::NetworkEvent, 15s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(wire::parse_event(*reply)->name, "pong");
    EXPECT_TRUE(alice.is_open());
    EXPECT_EQ(server->plain_output().find("{alice} disconnected"), std::string::npos);
}

// One account, two players: the account stays in use (and cannot be
// deleted) until the last of them has left.
TEST_F(NetE2e, SignOutHappensAtTheDropAndSessionsAreCounted)
{
    start_tls();
    EXPECT_EQ(server->run_command("account create Alice pw"), "");
    GameClient first, second;
    for (GameClient* client : {&first, &second}) {
        connect(*client);
        ASSERT_TRUE(client->join("alice", "pw")) << client->kick_reason().value_or("");
        ASSERT_TRUE(server->wait_for("{Alice} connected to the server"));
    }
    const std::string in_use = "failed to delete account\n";
    EXPECT_EQ(server->run_command("account delete alice"), in_use);
    first.disconnect();
    ASSERT_TRUE(server->wait_for("{Alice} disconnected from the server"));
    EXPECT_EQ(server->run_command("account delete alice"), in_use);
    second.disconnect();
    ASSERT_TRUE(server->wait_for("{Alice} disconnected from the server"));
    EXPECT_EQ(server->run_command("account delete alice"), "");
    EXPECT_EQ(server->run_command("account list"), "no accounts registered\n");
}

}  // namespace
