// One hostile client against the real binary while a well-behaved player
// stays in game: a flood of network events, and a burst of TLS connections.
// The player must never be kicked and must get an answer to every event.
// And one address flooding TLS handshakes while guests from another join.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/collision_tables.h"
#include "tests/support/address_flood.h"
#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char Script[] = R"(
RegisterNetworkEventHandler("ping", function(p, n) SendNetworkEvent(p, "pong", n) end)
RegisterNetworkEventHandler("spam", function(p) end)
RegisterNetworkEventHandler("flood", function(p, t) SendNetworkEvent(p, "took") end)
RegisterLocalEventHandler("PlayerConnected", function(p) SendNetworkEvent(p, "welcome") end)
)";

class NetFloodE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;
    int pings = 0;

    void start(const std::string& extra = "")
    {
        dir.write("zunconfig.ini", test_config(port, extra));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12"));
    }

    // An EC key, or an RSA key of rsa_bits, whose handshakes are the costly kind.
    void start_tls(int rsa_bits = 0, const std::string& extra = "")
    {
        auto certificate = rsa_bits ? make_test_rsa_certificate(dir.path(), rsa_bits) : make_test_certificate(dir.path());
        ASSERT_TRUE(certificate) << "openssl could not make a certificate";
        start(extra + "ssl_cert: " + certificate->cert + "\nssl_key: " + certificate->key + "\n");
    }

    void enter(GameClient& client, const std::string& name)
    {
        ASSERT_TRUE(client.connect(port, 5s));
        ASSERT_TRUE(client.join(name)) << client.kick_reason().value_or("");
        ASSERT_TRUE(server->wait_for("{" + name + "} connected to the server"));
    }

    // One round of the well-behaved player: a ping, then a short read.
    void play(GameClient& player)
    {
        ASSERT_TRUE(player.send_event("ping", {pings++}));
        player.pump(10ms);
    }

    // The network events of that name the client has received.
    static size_t events_named(const GameClient& client, const std::string& name)
    {
        size_t count = 0;
        for (const Message& message : client.log()) {
            auto event = wire::parse_event(message);
            count += event && event->name == name;
        }
        return count;
    }

    static size_t pongs(const GameClient& player) { return events_named(player, "pong"); }

    // Reads until every ping has its pong, for at most the time given.
    void collect_answers(GameClient& player, std::chrono::milliseconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (pongs(player) < size_t(pings) && player.is_open() && Clock::now() < deadline) player.pump(20ms);
    }

    void expect_still_playing(GameClient& player)
    {
        collect_answers(player, 10s);
        EXPECT_TRUE(player.is_open());
        EXPECT_EQ(player.count(wire::Kick), 0u);
        EXPECT_EQ(pongs(player), size_t(pings));
    }

    // Starts the server, lets a player and an attacker in, and has the
    // attacker send frames (each answered "took") while the player plays as
    // a player does: an event, its answer, a pause. Every frame must be
    // handled within the deadline, and the player must get every answer.
    void flood_while_playing(const std::string& frames, size_t answers);

    void TearDown() override
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        if (HasFailure()) std::cout << server->plain_output();
    }
};

// Writes bytes as fast as the socket takes them, keeping frames whole across
// short writes: once, or over and over. False once the server closed it.
class Flood {
public:
    Flood(int fd, std::string bytes, bool repeat) : fd_(fd), bytes_(std::move(bytes)), repeat_(repeat) {}

    bool write_some()
    {
        for (int writes = 0; writes < 64 && !done(); writes++) {
            ssize_t sent = send(fd_, bytes_.data() + at_, bytes_.size() - at_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) return errno == EAGAIN || errno == EINTR;
            at_ += size_t(sent);
            if (repeat_ && at_ == bytes_.size()) at_ = 0;
        }
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    int fd_;
    std::string bytes_;
    bool repeat_;
    size_t at_ = 0;
};

void NetFloodE2e::flood_while_playing(const std::string& frames, size_t answers)
{
    start();
    GameClient player;
    enter(player, "alice");
    GameClient attacker;
    enter(attacker, "attacker");
    // Its answer to a Heartbeat would land inside a frame the flood has half
    // written: the attacker answers only once the frames are all out. Each
    // frame handled restarts its time-out meanwhile.
    attacker.set_auto_heartbeat(false);
    bool answering = false;
    Flood flood(attacker.fd(), frames, false);

    auto deadline = Clock::now() + 60s;
    while (player.is_open() && Clock::now() < deadline) {
        flood.write_some();
        if (flood.done() && !answering) {
            answering = true;
            attacker.set_auto_heartbeat(true);
            attacker.send_heartbeat();
        }
        attacker.pump(1ms);
        if (flood.done() && events_named(attacker, "took") >= answers) break;
        play(player);
        auto pause = Clock::now() + 500ms;
        while (pongs(player) < size_t(pings) && player.is_open() && Clock::now() < deadline) {
            flood.write_some();
            player.pump(10ms);
        }
        while (Clock::now() < pause) {
            flood.write_some();
            player.pump(10ms);
        }
    }
    EXPECT_EQ(events_named(attacker, "took"), answers) << "the crafted frames were not all handled";
    for (int i = 0; i < 5; i++) play(player);
    expect_still_playing(player);
}

std::string spam_frames()
{
    std::string frame = wire::encode_frame(wire::ClientNetworkEvent, std::string("spam\0", 5));
    std::string frames;
    for (int i = 0; i < 6000; i++) frames += frame;
    return frames;
}

TEST_F(NetFloodE2e, AFloodingClientIsDroppedWhileAPlayerInGameKeepsPlaying)
{
    // A fast tick rate makes the passes before the drop go by in seconds.
    start("server_hz: 120\n");
    GameClient player;
    enter(player, "alice");
    GameClient attacker;
    enter(attacker, "attacker");

    // An honest burst, below one pass's share, is answered in full.
    for (int i = 0; i < 200; i++) ASSERT_TRUE(player.send_event("ping", {pings++}));
    collect_answers(player, 10s);
    ASSERT_EQ(pongs(player), size_t(pings));

    Flood flood(attacker.fd(), spam_frames(), true);
    bool dropped = false;
    auto deadline = Clock::now() + 30s;
    while (!dropped && Clock::now() < deadline) {
        dropped = !flood.write_some();
        play(player);
    }
    EXPECT_TRUE(dropped) << "the flood was never cut off";
    EXPECT_TRUE(server->wait_for("{attacker} sent messages faster than the server handles them"));
    EXPECT_TRUE(server->wait_for("{attacker} disconnected from the server"));
    for (int i = 0; i < 20; i++) play(player);
    expect_still_playing(player);
}

TEST_F(NetFloodE2e, ABurstOfTlsConnectionsLeavesAPlayerInGamePlaying)
{
    start_tls();
    GameClient player;
    enter(player, "alice");

    constexpr int Burst = 48;
    std::vector<std::unique_ptr<TlsArrival>> arrivals;
    for (int i = 0; i < Burst; i++) {
        arrivals.push_back(std::make_unique<TlsArrival>(port));
        ASSERT_GE(arrivals.back()->fd, 0);
    }
    auto deadline = Clock::now() + 30s;
    size_t finished = 0;
    while (finished < arrivals.size() && Clock::now() < deadline) {
        finished = 0;
        for (auto& arrival : arrivals) {
            arrival->step();
            finished += arrival->finished;
        }
        play(player);
    }
    // Each ends: its handshake completes, or the server closes it (a
    // connection whose handshake did not finish in the silence time-out).
    EXPECT_EQ(finished, arrivals.size());
    size_t completed = 0;
    for (auto& arrival : arrivals) completed += arrival->completed;
    EXPECT_GT(completed, 0u);
    expect_still_playing(player);
}

// Frames of strings or number keys that all shared one hash chain before the
// interpreter's hash was seeded (each cost the sanitizer build seconds): the
// four are handled and answered within the deadline, and the player beside
// them gets every answer.
TEST_F(NetFloodE2e, CraftedHashCollisionsLeaveAPlayerInGamePlaying)
{
    // Built before the attacker joins: on a loaded machine this takes
    // seconds, in which it would answer no heartbeat.
    std::string strings = wire::build_event("flood", pack::write(collision::skipped_byte_strings(collision::kFramePackBytes)));
    std::string numbers = wire::build_event("flood", pack::write(collision::same_bucket_numbers(4, 37000)));
    std::string frames;
    for (const std::string* payload : {&strings, &numbers, &strings, &numbers})
        frames += wire::encode_frame(wire::ClientNetworkEventTable, *payload);

    flood_while_playing(frames, 4);
}

// Frames of light userdata keys that all shared one bucket under the old
// pointer hash (the value modulo the slot count less one): each held the
// optimised build's loop for seconds.
TEST_F(NetFloodE2e, CraftedPointerKeysLeaveAPlayerInGamePlaying)
{
    std::string pointers = wire::build_event("flood", pack::write(collision::same_bucket_pointers(2, 65536)));
    std::string frames;
    for (int i = 0; i < 2; i++) frames += wire::encode_frame(wire::ClientNetworkEventTable, pointers);
    flood_while_playing(frames, 2);
}

// A guest from 127.0.0.2 that joins over TLS; true once it is in game (the
// script's welcome came).
bool guest_gets_in(int port, const std::string& name)
{
    GameClient guest;
    guest.set_source("127.0.0.2");
    bool in_game = guest.connect(port) && guest.join(name) && guest.wait_for(wire::NetworkEvent, 15s).has_value();
    tls_release_thread_cache();
    return in_game;
}

// One address floods TLS handshakes with arrivals that send a canned
// ClientHello and then close, or hold the connection without answering.
class GuestsBesideAHandshakeFlood : public NetFloodE2e, public testing::WithParamInterface<ArrivalFlood::After> {};

TEST_P(GuestsBesideAHandshakeFlood, GuestsFromAnotherAddressGetInGame)
{
    // A 4096-bit key makes the server's first handshake step cost
    // milliseconds; the flood's arrivals cost their sender nothing.
    start_tls(4096);
    std::string hello = canned_client_hello();
    ASSERT_FALSE(hello.empty());
    ArrivalFlood flood("127.0.0.3", port, 60, hello, GetParam(), 90s);
    // Under way for two seconds: arrivals hold every slot that handshake
    // time does not free.
    auto deadline = Clock::now() + 20s;
    while ((flood.opened() < 120 || flood.sent() < 32) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.sent(), 32);

    constexpr int Guests = 10;
    std::atomic<int> in_game {0};
    std::vector<std::thread> guests;
    for (int i = 0; i < Guests; i++) {
        guests.emplace_back([&, i] { in_game += guest_gets_in(port, "guest" + std::to_string(i)); });
        std::this_thread::sleep_for(500ms);
    }
    for (std::thread& guest : guests) guest.join();
    EXPECT_GE(in_game, 8) << "of " << Guests << " guests; the flood sent " << flood.sent() << " hellos";
}

INSTANTIATE_TEST_SUITE_P(NetFloodE2e, GuestsBesideAHandshakeFlood,
                         testing::Values(ArrivalFlood::After::Close, ArrivalFlood::After::Hold),
                         [](const testing::TestParamInfo<ArrivalFlood::After>& info) {
                             return info.param == ArrivalFlood::After::Close ? "ThenClose" : "ThenHold";
                         });

}  // namespace
