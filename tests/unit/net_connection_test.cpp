// Connections of a server driven step by step: access lists and limits,
// the silence and kick time-outs, heartbeats, drops and kicks.
#include <fcntl.h>
#include <sys/mman.h>

#include "net/handshake_turns.h"
#include "tests/unit/net_fixture.h"

namespace {

using namespace std::string_literals;

// Each test starts an in-process server through the fixture, moves its clock by hand with
// set_time, and lets it work only in pumps, which next_frame and closed_by_server also run in each
// of their rounds. Server time stands still between set_time calls however long the sockets are
// polled, so limits can be checked to the millisecond. A stamp is taken at the clock value of the
// pump that handles a connection or message, so tests pump before they move the clock on. Results
// are read from the client's sockets, the slots and the captured output.
class NetConnection : public NetFixture {
protected:
    // The first frame a new connection gets.
    std::optional<RawFrame> first_frame()
    {
        int fd = connect_client();
        // The socket stays open after the return, so each call keeps one more place occupied until
        // the fixture closes its sockets.
        return next_frame(fd);
    }
};

struct AccessCase {
    const char* what;
    std::string config;
    std::string refusal;  // empty: greeted
};

TEST_F(NetConnection, AccessListsAreReadAtEveryAccept)
{
    // The last case puts the client's address on both lists and expects a greeting: with
    // whitelist_instead on, the blacklist no longer counts. The case before it shows that an empty
    // whitelist then refuses everybody, even an address that is not blacklisted.
    const AccessCase cases[] = {
        {"no lists", "", ""},
        {"blacklisted", "blacklist_ip: 10.1.1.1\nblacklist_ip: 127.0.0.1\n", "You are not allowed on this server."},
        {"another address blacklisted", "blacklist_ip: 127.0.0.2\n", ""},
        {"whitelist instead, empty", "whitelist_instead: true\nblacklist_ip: 10.0.0.1\n",
         "You are not allowed on this server."},
        {"whitelisted", "whitelist_instead: true\nwhitelist_ip: 127.0.0.1\nblacklist_ip: 127.0.0.1\n", ""},
    };
    for (const AccessCase& c : cases) {
        start(c.config);
        auto frame = first_frame();
        ASSERT_TRUE(frame) << c.what;
        if (c.refusal.empty()) {
            EXPECT_EQ(frame->type, MSG_GREETING) << c.what;
        } else {
            EXPECT_EQ(frame->type, MSG_KICK) << c.what;
            EXPECT_EQ(frame->payload, c.refusal) << c.what;
        }
        // TearDown stops only the server held at the end, so each earlier one is stopped here
        // before the next start replaces it.
        server->stop();
    }
}

TEST_F(NetConnection, TheLimitPerAddressCountsConnectionsInTheirHandshake)
{
    start("limit_per_ip: 1\n");
    // This client is greeted but never sends a hello, so it is still in its handshake when it uses
    // up the limit of 1.
    int first = connect_client();
    ASSERT_TRUE(next_frame(first));
    auto refused = first_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, MSG_KICK);
    EXPECT_EQ(refused->payload, "Sorry, the server is full!");
    close(first);
    // The descriptor is already closed, so recv fails after a single pump and this returns at
    // once. The five pumps below give the server further rounds to notice the closed connection
    // and stop counting it.
    EXPECT_FALSE(next_frame(first, 20));
    for (int i = 0; i < 5; i++) pump();
    // The new socket may get the descriptor number just closed; connect_client empties the inbox
    // kept under that number, so no old bytes are read as its frame.
    auto greeted = first_frame();
    ASSERT_TRUE(greeted);
    EXPECT_EQ(greeted->type, MSG_GREETING);
}

TEST_F(NetConnection, SixteenSlotsBeyondThePlayerLimitThenRefusal)
{
    start("server_players: 2\n");
    // Two players plus the sixteen extra slots make 18.
    EXPECT_EQ(net()->slot_count, 18);
    for (int i = 0; i < 18; i++) {
        auto frame = first_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->type, MSG_GREETING) << i;
    }
    // The clock has not moved, so this is no refusal after a wait. The newcomer shares its address
    // with the silent clients holding the places; in the next test one from an address of its own
    // is put in line instead.
    auto refused = first_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, MSG_KICK);
    EXPECT_EQ(refused->payload, "Sorry, the server is full!");
}

// Every place held by silent connections, one from each address: a newcomer
// waits in line, with nothing sent, until the oldest passes its 2 s grace,
// then takes its place; the next takes the next oldest at once. One more
// from an address already in line is refused.
TEST_F(NetConnection, ANewcomerWaitsInLineForTheOldestSilentPlacePastTheGrace)
{
    start("server_players: 1\n");
    std::vector<int> silent;
    for (int i = 0; i < net()->slot_count; i++) {
        // Arrivals 10 ms apart make the graces run out one at a time: the first client's ends
        // after 2000, the second's after 2010. Reading the greeting before the next step makes the
        // server accept each client at its own time.
        set_time(uint32_t(10 * i));
        silent.push_back(connect_client("127.0.1." + std::to_string(i + 1)));
        ASSERT_TRUE(next_frame(silent.back()));
    }
    set_time(1000);
    int waiting = connect_client("127.0.0.2");
    // Twenty rounds without a frame show that the newcomer is neither greeted nor refused while it
    // is in line.
    EXPECT_FALSE(next_frame(waiting, 20));
    EXPECT_EQ(net()->waiting.size(), 1u);
    int again = connect_client("127.0.0.2");
    auto refused = next_frame(again);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, "Sorry, the server is full!");

    // The first client connected at 0, so its age is exactly the grace here. The place is given up
    // only when the age exceeds it, one millisecond later.
    set_time(NET_HELLO_GRACE_MS);
    pump();
    EXPECT_EQ(net()->waiting.size(), 1u) << "the oldest is just within its grace";
    set_time(NET_HELLO_GRACE_MS + 1);
    auto greeting = next_frame(waiting);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->type, MSG_GREETING);
    EXPECT_TRUE(closed_by_server(silent[0]));
    EXPECT_TRUE(net()->waiting.empty());
    // The second client connected at 10, so at 2011 its age is 2001 and its place can be taken
    // without any wait.
    set_time(NET_HELLO_GRACE_MS + 11);
    int next = connect_client("127.0.0.3");
    ASSERT_TRUE(next_frame(next));
    EXPECT_TRUE(closed_by_server(silent[1]));
    // The third client connected at 20 and is only 1991 ms old, and those after it are younger, so
    // none of them may lose its place.
    for (size_t i = 2; i < silent.size(); i++) EXPECT_FALSE(closed_by_server(silent[i], 2)) << i;
}

// Places held by players that sent their hello are never taken: with one
// silent place, the first in line gets it once it passes the grace and the
// second, whose turn would come only after the newcomer's own grace, is
// refused after waiting 3 s. With no place held before the hello a newcomer
// is refused at once.
TEST_F(NetConnection, TheLineIsServedInOrderAndAWaiterIsRefusedAfterThreeSeconds)
{
    start("server_players: 1\n");
    std::vector<int> players;
    // Stops one short of slot_count: with 17 slots, 16 clients send their hello and the last place
    // is left for the silent one.
    for (int i = 0; i + 1 < net()->slot_count; i++) {
        players.push_back(connect_client("127.0.1." + std::to_string(i + 1)));
        send_frame(players.back(), CMSG_JOIN_REQUEST, hello_payload("p" + std::to_string(i)));
        ASSERT_TRUE(next_frame(players.back()));
    }
    int silent = connect_client("127.0.0.9");
    ASSERT_TRUE(next_frame(silent));
    int first = connect_client("127.0.0.2");
    // Both connect before the next pump, so they join the line in the order of their connections
    // and both wait from time 0.
    int second = connect_client("127.0.0.3");
    EXPECT_FALSE(next_frame(first, 20));
    EXPECT_EQ(net()->waiting.size(), 2u);

    // The first in line takes the silent place at 2001 and starts a grace of its own, which lasts
    // beyond 4000. The second reaches its 3000 ms limit before that, so no place can come free for
    // it.
    set_time(NET_HELLO_GRACE_MS + 1);
    auto greeting = next_frame(first);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->type, MSG_GREETING);
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_FALSE(next_frame(second, 20));
    // Unlike the grace, the wait is over as soon as its full length is reached: waiting since 0,
    // the second is refused at exactly 3000.
    set_time(NET_PLACE_WAIT_MS);
    auto refused = next_frame(second);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, MSG_KICK);
    EXPECT_EQ(refused->payload, "Sorry, the server is full!");
    EXPECT_TRUE(net()->waiting.empty());

    // This hello turns the last silent place into a player's. The pumps must read it before the
    // newcomer connects, or there would still be a place worth waiting for.
    send_frame(first, CMSG_JOIN_REQUEST, hello_payload("late"));
    for (int i = 0; i < 5; i++) pump();
    int newcomer = connect_client("127.0.0.4");
    auto at_once = next_frame(newcomer);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->payload, "Sorry, the server is full!");
    for (int player : players) EXPECT_FALSE(closed_by_server(player, 2));
}

TEST_F(NetConnection, TheGreetingHasItsExactBytes)
{
    start("no_default_name: true\n");
    auto frame = first_frame();
    ASSERT_TRUE(frame);
    // The length counts itself: 4 bytes of length, 1 of type and 13 of payload give 18, or 0x12.
    // The version 12 is little-endian, and the tag has no closing zero, unlike the one in
    // hello_payload. The s suffix keeps the zero bytes, at which a plain literal would be cut off
    // when made into a string.
    EXPECT_EQ(frame_bytes(frame->type, frame->payload), "\x12\0\0\0\x01\x04\x0c\0\0\0zuv12_r1"s);
}

TEST_F(NetConnection, ASilentClientIsDroppedAfterEightSeconds)
{
    start();
    set_time(1000);
    int waiting = connect_client();
    ASSERT_TRUE(next_frame(waiting));
    int joined = join("alice");
    // Both clients were last heard at 1000, so 8999 is 7999 ms of silence and 9000 is the full
    // eight seconds.
    set_time(8999);
    EXPECT_FALSE(closed_by_server(waiting, 5));
    EXPECT_FALSE(closed_by_server(joined, 5));
    set_time(9000);
    EXPECT_TRUE(closed_by_server(waiting));
    EXPECT_TRUE(closed_by_server(joined));
    std::string printed = output();
    EXPECT_NE(printed.find("{alice} disconnected from the server (timed out)"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("{127.0.0.1}"), std::string::npos) << "a client in its handshake leaves quietly";
}

TEST_F(NetConnection, EveryMessageRestartsTheSilenceTimeOut)
{
    start();
    int fd = enter_game("alice");
    // The heartbeat is read at 7000, which moves the cut-off from 8000 to 15000. Without the pumps
    // it would be read, and stamped, only after the next set_time.
    set_time(7000);
    send_frame(fd, CMSG_HEARTBEAT, "");
    for (int i = 0; i < 5; i++) pump();
    set_time(14999);
    EXPECT_FALSE(closed_by_server(fd, 5));
    set_time(15000);
    EXPECT_TRUE(closed_by_server(fd));
}

// A pass that began 10 s late (a mod's long call) counts as one slice of
// serving time: the player is neither dropped nor owed an early heartbeat,
// and a silence after it is still cut off 8 s of serving time later.
TEST_F(NetConnection, TheServersOwnStallDoesNotCountAgainstThePlayers)
{
    start();
    int fd = enter_game("alice");
    set_time(1000);
    send_frame(fd, CMSG_HEARTBEAT, "");
    for (int i = 0; i < 5; i++) pump();
    // The part of the stall left out of serving time. At 11000 on the clock, serving time is
    // therefore 1000 plus one slice.
    const uint32_t unserved = 10000 - NET_LATE_PASS_SLICE_MS;
    set_time(11000);
    // Has to come before the pumps: they would otherwise see 10 s of silence, more than the
    // time-out, and drop the player.
    net_count_late_pass(net(), 10000);
    for (int i = 0; i < 5; i++) pump();
    EXPECT_EQ(net_serving_time(srv()), 11000 - unserved);
    EXPECT_FALSE(closed_by_server(fd, 5));
    EXPECT_FALSE(next_frame(fd, 5)) << "no heartbeat before 2 s of serving time";
    // The last message was stamped at 1000 of serving time. Adding the unserved part turns the
    // heartbeat and time-out limits back into clock values.
    set_time(1000 + NET_HEARTBEAT_MS + unserved);
    auto heartbeat = next_frame(fd);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->type, MSG_HEARTBEAT);
    set_time(1000 + NET_TIMEOUT_MS + unserved - 1);
    EXPECT_FALSE(closed_by_server(fd, 5));
    set_time(1000 + NET_TIMEOUT_MS + unserved);
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_NE(output().find("{alice} disconnected from the server (timed out)"), std::string::npos);
}

TEST_F(NetConnection, AHeartbeatGoesOutTwoSecondsAfterTheLastMessage)
{
    start();
    int fd = enter_game("alice");  // at time 0
    set_time(1999);
    for (int i = 0; i < 5; i++) pump();
    set_time(2000);
    auto heartbeat = next_frame(fd);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->type, MSG_HEARTBEAT);
    EXPECT_EQ(heartbeat->payload, "");
    // The next one only after the client's own heartbeat.
    set_time(5000);
    // Three seconds after the heartbeat nothing more is sent, because the client has not been
    // heard since.
    EXPECT_FALSE(next_frame(fd, 10));
    // Read at 5000, so the next heartbeat is due at 7000.
    send_frame(fd, CMSG_HEARTBEAT, "");
    for (int i = 0; i < 5; i++) pump();
    set_time(7000);
    heartbeat = next_frame(fd);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->type, MSG_HEARTBEAT);
}

TEST_F(NetConnection, AKickedClientIsClosedEightSecondsAfterTheKickAndIgnored)
{
    // The mod prints one line per event, so the number of lines in the output is the number of
    // times the event ran.
    start("", "RegisterLocalEventHandler('PlayerDropped', function() print('dropped event') end)\n");
    int fd = enter_game("alice");
    Player* player = slot_of("alice");
    ASSERT_NE(player, nullptr);
    set_time(100);
    net_player_kick(srv(), player, "Go away", server->lua());
    auto kick = next_frame(fd);
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->type, MSG_KICK);
    EXPECT_EQ(kick->payload, "Go away");
    set_time(5000);
    send_frame(fd, CMSG_HEARTBEAT, "");  // ignored: no drop, no new stamp
    send_frame(fd, CMSG_NETWORK_EVENT, "");
    // Kicked at 100, the client is closed at 8100. Had the heartbeat sent at 5000 counted, the
    // connection would have lasted until 13000.
    set_time(8099);
    EXPECT_FALSE(closed_by_server(fd, 10));
    set_time(8100);
    EXPECT_TRUE(closed_by_server(fd));
    std::string printed = output();
    EXPECT_NE(printed.find("{alice} kicked from the server: Go away"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("disconnected"), std::string::npos);
    // The output covers both the kick and the later close, and a second search from just past the
    // first match proves that only one of them raised the event.
    size_t first = printed.find("dropped event");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(printed.find("dropped event", first + 1), std::string::npos);
}

TEST_F(NetConnection, PlayerDroppedRunsOnceForADropAndOnceForAKick)
{
    start("", "RegisterLocalEventHandler('PlayerDropped', function() print('dropped event') end)\n");
    int dropped = enter_game("alice");
    close(dropped);
    for (int i = 0; i < 5; i++) pump();
    // Taking the output here empties the capture, so the count further down sees only bob's
    // events.
    std::string printed = output();
    EXPECT_NE(printed.find("{alice} disconnected from the server\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("dropped event"), std::string::npos);

    int kicked = enter_game("bob");
    net_player_kick(srv(), slot_of("bob"), "", server->lua());
    ASSERT_TRUE(next_frame(kicked));
    close(kicked);  // the client leaves first: closed at once, no second event
    for (int i = 0; i < 5; i++) pump();
    printed = output();
    // With an empty reason the line ends right after "server"; the newline in the search text
    // makes sure that no colon follows.
    EXPECT_NE(printed.find("{bob} kicked from the server\n"), std::string::npos) << printed;
    size_t first = printed.find("dropped event");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(printed.find("dropped event", first + 1), std::string::npos);
    // The clock never moved, so the slot was freed by the client's leaving and not by the
    // eight-second limit.
    EXPECT_EQ(slot_of("bob"), nullptr);
}

TEST_F(NetConnection, AnOverflowingSendBufferDropsBeforeAnyOfItIsWritten)
{
    start();
    int fd = enter_game("alice");
    Player* player = slot_of("alice");
    // At most 100 bytes remain after this message, so the 200 bytes of the next one cannot fit and
    // the overflow flag is set.
    std::string big(NET_BUFFER_SIZE - 100, 'x');
    net_queue_message(player, MSG_NETWORK_EVENT, big.data(), big.size());
    net_queue_message(player, MSG_NETWORK_EVENT, big.data(), 200);
    EXPECT_TRUE(player->flags & PLAYER_SEND_OVERFLOW);
    // Only the send step runs, so the drop has to come from its handling of the flag, before it
    // writes.
    net_send_step(srv(), net());
    EXPECT_NE(output().find("{alice} disconnected from the server (send buffer exausted)"), std::string::npos);
    char byte;
    // A result of 0 is the end of the stream. If any part of the buffer had been written, the
    // first recv would return 1 byte, and on a connection still open the non-blocking socket would
    // give -1.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "nothing of the buffer went out";
}

TEST_F(NetConnection, ADroppedSlotIsWipedAndReused)
{
    start();
    int fd = enter_game("alice");
    Player* player = slot_of("alice");
    // Kept before the drop, since the wipe clears the slot. The pointer itself stays usable
    // because it refers to an entry of the slot array.
    uint32_t id = player->id;
    close(fd);
    for (int i = 0; i < 5; i++) pump();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(player);
    size_t nonzero = 0;
    // Covers all that lies before send_buf and the first 4096 bytes of that buffer; the loop below
    // does the same for the start of recv_buf. The rest of the buffers is not looked at.
    for (size_t i = 0; i < offsetof(Player, send_buf) + 4096; i++) nonzero += bytes[i] != 0;
    for (size_t i = 0; i < 4096; i++) nonzero += player->recv_buf[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    join("bob");
    EXPECT_EQ(slot_of("bob")->id, id);
}

TEST_F(NetConnection, DroppingLeavesUntouchedBufferPagesOutOfMemory)
{
    start();
    int fd = enter_game("alice");
    Player* player = slot_of("alice");
    close(fd);
    for (int i = 0; i < 5; i++) pump();
    // The last pages of both buffers were never touched, not even by the wipe.
    long page = sysconf(_SC_PAGESIZE);
    // mincore accepts only a page-aligned address, so the address is rounded down: with 4096-byte
    // pages, 0x12345 becomes 0x12000. The lowest bit of its answer tells whether the page is in
    // memory.
    auto resident = [&](const uint8_t* address) {
        uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(page - 1);
        unsigned char in_core = 0;
        mincore(reinterpret_cast<void*>(start), size_t(page), &in_core);
        return in_core & 1;
    };
    // Rounding down from one page before the end gives a page that ends inside the buffer, so a
    // neighbouring field cannot bring it into memory.
    EXPECT_FALSE(resident(player->send_buf + NET_BUFFER_SIZE - page));
    EXPECT_FALSE(resident(player->recv_buf + NET_BUFFER_SIZE - page));
}

TEST_F(NetConnection, TheServerFlagsAndKeysThatNeedTlsRefuseOrWarnWithoutIt)
{
    struct StartCase {
        std::string config;
        bool starts;
        const char* message;
    };
    // The icon sizes sit on both sides of the limit: 102400 bytes start, 102401 do not. The
    // server_ip case uses an address reserved for documentation, which the machine is not expected
    // to own, so bind fails.
    const StartCase cases[] = {
        {"account_only: true\n", false, "account_only is on without SSL enabled, which would make it impossible to join"},
        {"encrypt_game: true\n", true, "encrypt_game is on without SSL enabled, meaning it will do nothing"},
        {"ssl_cert: missing.pem\n", false, "failed to load SSL certificate: missing.pem"},
        {"ssl_chain: missing.pem\n", false, "failed to load SSL certificate: missing.pem"},
        {"server_icon: empty.bin\n", false, "failed to read icon"},
        {"server_icon: big.bin\n", false, "icon is too large (102401 / 102400 bytes)"},
        {"server_icon: nothing.bin\n", false, "failed to load icon (No such file or directory: nothing.bin)"},
        {"server_icon: max.bin\n", true, "quolt's script server"},
        {"server_players: 0\n", false, "server_players is too low (0 players)"},
        {"server_players: 241\n", false, "server_players is too high (241 / 240 players)"},
        {"server_name: " + std::string(51, 'n') + "\n", false, "server_name is too long (51 / 50 characters)"},
        {"server_port: 123456\n", false, "server_port is too long (6 / 5 characters)"},
        {"server_port: nope\n", false, "server_port must be a number from 1 to 65535 (nope)"},
        {"server_ip: 192.0.2.1\n", false, "failed to bind listening socket (reason: Cannot assign requested address)"},
    };
    // The fixture's start, which would begin the capture, is not used here because it asserts
    // success and most of these cases must fail.
    capture();
    for (const StartCase& c : cases) {
        // The directory belongs to the TestServer, so the icon files can be written only once it
        // exists, and must be there before start reads them. The files named missing.pem and
        // nothing.bin are left out on purpose.
        server = std::make_unique<TestServer>(c.config);
        server->dir().write("empty.bin", "");
        server->dir().write("big.bin", std::string(102401, 'b'));
        server->dir().write("max.bin", std::string(102400, 'b'));
        EXPECT_EQ(server->start(), c.starts) << c.config;
        std::string printed = output();
        EXPECT_NE(printed.find(c.message), std::string::npos) << c.config << printed;
        // A refused start has to report the general networking failure as well as its own reason.
        if (!c.starts) EXPECT_NE(printed.find("failed to setup networking"), std::string::npos) << c.config;
        server->stop();
    }
}

}  // namespace
