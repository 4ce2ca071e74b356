// Frames on the wire: the exact bytes of every server message, appending at
// the buffer's edge, and cutting received bytes into frames.
#include <sys/socket.h>

#include <vector>

#include "net/wire.h"
#include "core/config.h"
#include "scripting/mods.h"
#include "tests/unit/net_fixture.h"

namespace {

// Checks the wire layer in two halves. The first calls the net_queue_ functions on slots without a
// socket and compares the unsent part of send_buf, from send_head to send_len, with literal bytes.
// The second puts a player on one end of a socket pair, writes frames into the other end and lets
// net_receive_plain cut them for record_frame, which collects them in the file-wide list handled.
// The flush tests go the other way and read at the peer what net_flush_plain wrote. Since handled
// and drop_on_type outlive a single test, SetUp resets them each time.
std::string queued(const Player* player)
{
    return std::string(reinterpret_cast<const char*>(player->send_buf) + player->send_head,
                       size_t(player->send_len - player->send_head));
}

using namespace std::string_literals;

struct BuilderCase {
    const char* what;
    void (*build)(Network* network, Player* player);
    // A std::string, not a char pointer, because the frames contain zero bytes; the s suffix on
    // the literals keeps them, so "\x05\0\0\0\0"s is five bytes long.
    std::string bytes;
};

// Sets the values that listing replies must carry: 240 appears as F0 00, and the two icon bytes
// follow their own count, 02 00 00 00. The info text does not turn up in the expected bytes; the
// texts passed as arguments do.
void fill_network(Network* network)
{
    network->name = "Srv";
    network->info = "info";
    network->icon = {0xAA, 0xBB};
    network->max_players = 240;
}

// Each frame starts with a little-endian length that counts itself and the type byte: "Bye" gives
// 4 + 1 + 3 = 8. Literals are split, as in "\x08" "ev\0", because a hex escape swallows every hex
// digit after it, and the e would be one. A network event has type 8, or 9 for a table, but the
// table flag counts only when there is data.
const BuilderCase builder_cases[] = {
    {"empty kick", [](Network*, Player* p) { net_queue_kick(p, ""); }, "\x05\0\0\0\0"s},
    {"kick", [](Network*, Player* p) { net_queue_kick(p, "Bye"); }, "\x08\0\0\0\0Bye"s},
    {"greeting", [](Network*, Player* p) { net_queue_greeting(p, NET_TLS | NET_ENCRYPT_GAME); },
     "\x12\0\0\0\x01\x09\x0c\0\0\0zuv12_r1"s},
    {"listing reply", [](Network* n, Player* p) { net_queue_listing_reply(n, p, "Hi", "News", true); },
     "\x1b\0\0\0\x02Srv\0Hi\0News\0\x02\0\0\0\xAA\xBB\0\0\xF0\0"s},
    {"refused listing", [](Network* n, Player* p) { net_queue_listing_message(n, p, "No"); },
     "\x15\0\0\0\x02Srv\0No\0\0\0\0\0\0\0\0\xF0\0"s},
    {"network event without arguments", [](Network*, Player* p) { net_queue_network_event(p, "ev", nullptr, 0, false); },
     "\x08\0\0\0\x08" "ev\0"s},
    {"network event", [](Network*, Player* p) { net_queue_network_event(p, "ev", "\x01\x02", 2, false); },
     "\x0a\0\0\0\x08" "ev\0\x01\x02"s},
    {"network event table", [](Network*, Player* p) { net_queue_network_event(p, "ev", "\x01\x02", 2, true); },
     "\x0a\0\0\0\x09" "ev\0\x01\x02"s},
    {"table flag without data", [](Network*, Player* p) { net_queue_network_event(p, "ev", nullptr, 0, true); },
     "\x08\0\0\0\x08" "ev\0"s},
    {"heartbeat", [](Network*, Player* p) { net_queue_message(p, MSG_HEARTBEAT, nullptr, 0); }, "\x05\0\0\0\x0a"s},
    {"joined with sync", [](Network*, Player* p) { net_queue_message(p, MSG_JOINED, "\x1e", 1); },
     "\x06\0\0\0\x0b\x1e"s},
    {"account name", [](Network*, Player* p) { net_queue_message(p, MSG_ACCOUNT_NAME, "Bob", 3); },
     "\x08\0\0\0\x0c" "Bob"s},
    {"file count", [](Network*, Player* p) { net_queue_message(p, MSG_FILE_COUNT, "\x03\0\0\0", 4); },
     "\x09\0\0\0\x0d\x03\0\0\0"s},
    {"seat reply", [](Network*, Player* p) { net_queue_message(p, MSG_SEAT_REPLY, "\x34\x12", 2); },
     "\x07\0\0\0\x1b\x34\x12"s},
};

TEST(NetWire, EveryServerMessageHasItsExactBytes)
{
    for (const BuilderCase& c : builder_cases) {
        // Network and slot are made anew for each case, so bytes left unsent by one cannot show up
        // in the next.
        Network network;
        fill_network(&network);
        PlayerSlots slots = net_alloc_slots(1);
        c.build(&network, &slots[0]);
        EXPECT_EQ(queued(&slots[0]), c.bytes) << c.what;
        // queued_bytes is a counter of its own beside send_len, so it is compared separately.
        EXPECT_EQ(slots[0].queued_bytes, c.bytes.size()) << c.what;
        EXPECT_FALSE(slots[0].flags & PLAYER_SEND_OVERFLOW) << c.what;
    }
}

TEST(NetWire, StartInfoListsRunningModsWithClientFiles)
{
    ModManager manager;
    auto add = [&](const char* name, uint32_t flags, bool running) {
        auto mod = std::make_unique<Mod>();
        mod->name = name;
        mod->flags = flags;
        // A non-null collection makes the mod count as running. The pointer does not lead to a
        // real ScriptCollection, so code reached from here must only test it, not follow it.
        mod->collection = running ? reinterpret_cast<ScriptCollection*>(&manager) : nullptr;
        manager.mods.push_back(std::move(mod));
    };
    // Only a and b can be listed: c is stopping, d is not running and e has no client files. With
    // the last argument true, only a remains, because it alone has MOD_PRE_CONNECTION.
    add("a", MOD_CLIENT_FILES | MOD_PRE_CONNECTION, true);
    add("b", MOD_CLIENT_FILES, true);
    add("c", MOD_CLIENT_FILES | MOD_STOPPING, true);
    add("d", MOD_CLIENT_FILES, false);
    add("e", 0, true);
    PlayerSlots slots = net_alloc_slots(1);
    EXPECT_EQ(net_queue_start_info(&manager, &slots[0], false), 0);
    EXPECT_EQ(queued(&slots[0]), "\x0a\0\0\0\x07\0a\0b\0"s);
    slots[0].send_len = 0;
    EXPECT_EQ(net_queue_start_info(&manager, &slots[0], true), 0);
    // The byte after the type repeats the last argument: 01 here, 00 in the frame above. The names
    // follow, each with its closing zero.
    EXPECT_EQ(queued(&slots[0]), "\x08\0\0\0\x07\x01" "a\0"s);
    // Takes the earlier mods out of the running set, so that the long name added next is the only
    // one counted against the limit.
    for (auto& mod : manager.mods) mod->collection = nullptr;
    slots[0].send_len = 0;
    // 16384 bytes of names fit; one more does not, and nothing is queued.
    add(std::string(16383, 'x').c_str(), MOD_CLIENT_FILES, true);
    EXPECT_EQ(net_queue_start_info(&manager, &slots[0], false), 0);
    // Four bytes of length, one of type and one for the flag make the 6; then come 16383 letters
    // and their closing zero.
    EXPECT_EQ(slots[0].send_len, 6 + 16384);
    slots[0].send_len = 0;
    // This name and its zero bring the total to 16386 bytes. The refusal is a return of 1 with
    // send_len still 0, so no half-built frame is left behind.
    add("y", MOD_CLIENT_FILES, true);
    EXPECT_EQ(net_queue_start_info(&manager, &slots[0], false), 1);
    EXPECT_EQ(slots[0].send_len, 0);
}

// A frame is appended piece by piece, and pieces already written are not taken back. A full buffer
// can therefore end in a broken frame, and PLAYER_SEND_OVERFLOW is the sign of it.
TEST(NetWire, APieceThatDoesNotFitMarksTheOverflow)
{
    PlayerSlots slots = net_alloc_slots(1);
    Player* player = &slots[0];
    player->send_len = NET_BUFFER_SIZE - 4;
    net_queue_message(player, MSG_HEARTBEAT, nullptr, 0);
    EXPECT_TRUE(player->flags & PLAYER_SEND_OVERFLOW);
    EXPECT_EQ(player->send_len, NET_BUFFER_SIZE);  // the length field went in, the type byte did not
    EXPECT_EQ(player->queued_bytes, 4u);
}

TEST(NetWire, SentBytesCountAppendedBytesAndResetWhenTaken)
{
    Network network;
    network.slots = net_alloc_slots(3);
    network.slot_count = 3;
    net_queue_message(&network.slots[0], MSG_HEARTBEAT, nullptr, 0);
    net_queue_kick(&network.slots[2], "ab");
    // 5 bytes of heartbeat plus 7 of kick (4 + 1 + 2). The idle slot between the two adds nothing
    // and must not end the sum early.
    EXPECT_EQ(net_take_sent_bytes(&network), 12u);
    EXPECT_EQ(net_take_sent_bytes(&network), 0u);
}

// ---- Reading and cutting on a socket pair, with a recording handler

std::vector<RawFrame> handled;
// A type byte lies between 0 and 255, so -1 matches no frame and the handler accepts everything.
int drop_on_type = -1;

// size counts the type byte but not the length field, so it must be at least 1: a five-byte frame
// arrives with size 1 and an empty payload. The frame is recorded before the answer is chosen, so
// one that asks for the drop is in handled too.
int record_frame(Server*, Player*, uint32_t size, const uint8_t* message)
{
    handled.push_back({message[0], std::string(reinterpret_cast<const char*>(message) + 1, size - 1)});
    return message[0] == drop_on_type ? 1 : 0;
}

class NetFraming : public NetFixture {
protected:
    PlayerSlots slots = net_alloc_slots(1);
    // Points into slots, which must stay declared above it because members are initialised in that
    // order.
    Player* player = &slots[0];
    // A test that closes this end itself sets it back to -1. Otherwise TearDown would close the
    // same number again, which could by then belong to another descriptor.
    int peer = -1;

    void SetUp() override
    {
        start();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // One thread plays both ends, so a blocking send into a full pair, or a blocking read from
        // an empty one, would wait for ever.
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        player->socket = pair[0];
        player->flags = PLAYER_IN_USE;
        strcpy(player->address, "10.0.0.1");
        peer = pair[1];
        handled.clear();
        drop_on_type = -1;
    }
    void TearDown() override
    {
        close(player->socket);
        close(peer);
        NetFixture::TearDown();
    }

    // Writes bytes to the player's socket, reading on the server side
    // whenever the pair is full, then reads pass after pass while frames are
    // handled; the last read's result.
    int deliver(const std::string& bytes)
    {
        size_t done = 0;
        int result = 0;
        while (done < bytes.size()) {
            ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // A full pair gives -1 and a nearly full one takes only part. Both are fine, because
            // the read below makes room before the next attempt.
            if (n > 0) done += size_t(n);
            result = net_receive_plain(srv(), player, record_frame);
            if (result) return result;
        }
        for (int pass = 0; pass < 100000; pass++) {
            size_t before = handled.size();
            result = net_receive_plain(srv(), player, record_frame);
            // A pass that handles nothing means that no complete frame is left; the bytes of an
            // unfinished one may still be buffered.
            if (result || handled.size() == before) break;
        }
        return result;
    }

    // frames empty frames: more than one pass's share for passes in a row.
    static std::string flood_over(uint32_t passes)
    {
        std::string bytes;
        // The extra frame matters: after the given number of full passes one frame is still
        // waiting, so even the last of them counts as over its share.
        for (uint32_t i = 0; i < passes * NET_FRAMES_PER_STEP + 1; i++) bytes += frame_bytes(5, "");
        return bytes;
    }
};

TEST_F(NetFraming, AFiveByteFrameReachesTheHandlerWithTheTypeByteOnly)
{
    EXPECT_EQ(deliver(frame_bytes(5, "")), 0);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].type, 5);
    EXPECT_EQ(handled[0].payload, "");
    EXPECT_EQ(player->recv_len, 0);
}

TEST_F(NetFraming, LengthFieldsBelowFiveDropWithInvalidEvent)
{
    for (uint32_t length : {0u, 1u, 2u, 3u, 4u}) {
        player->recv_len = 0;
        handled.clear();
        output();
        // Five bytes arrive, enough for the smallest frame, so it is the length value that gets
        // refused and not a lack of data.
        EXPECT_NE(deliver(u32_bytes(length) + "\x05"), 0) << length;
        EXPECT_TRUE(handled.empty()) << length;
        EXPECT_NE(output().find("{10.0.0.1} received invalid event"), std::string::npos) << length;
        char drain[64];
        // Bytes left in the socket would be read as the start of the next length. The loop ends
        // because the socket does not block.
        while (recv(player->socket, drain, sizeof drain, 0) > 0) {
        }
    }
}

TEST_F(NetFraming, MergedFramesAreHandledInOrderInOneCall)
{
    std::string bytes = frame_bytes(4, "one") + frame_bytes(6, "two") + frame_bytes(2, "");
    // Sent and read directly, since deliver repeats its reads and would hide a call that handled
    // fewer than all three frames.
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    EXPECT_EQ(net_receive_plain(srv(), player, record_frame), 0);
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0].payload, "one");
    EXPECT_EQ(handled[1].payload, "two");
    EXPECT_EQ(handled[2].type, 2);
}

TEST_F(NetFraming, ASplitFrameIsHandledWhenItsLastByteArrives)
{
    std::string bytes = frame_bytes(4, "split payload");
    for (size_t i = 0; i < bytes.size(); i++) {
        // Checked before each of the 18 bytes is sent (4 + 1 + 13), so only the last one can
        // complete the frame.
        EXPECT_TRUE(handled.empty());
        ASSERT_EQ(send(peer, bytes.data() + i, 1, 0), 1);
        EXPECT_EQ(net_receive_plain(srv(), player, record_frame), 0);
    }
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].payload, "split payload");
}

TEST_F(NetFraming, AFrameOfExactlyOneMebibyteIsHandled)
{
    // With its five header bytes this payload fills the receive buffer to the last byte. The small
    // frame behind it gets through only if that room is freed again.
    std::string payload(size_t(NET_BUFFER_SIZE - 5), 'p');
    EXPECT_EQ(deliver(frame_bytes(4, payload) + frame_bytes(5, "")), 0);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].payload.size(), payload.size());
    EXPECT_EQ(handled[1].type, 5);
}

TEST_F(NetFraming, ALargerFrameExhaustsTheBufferOnceAMebibyteArrived)
{
    // The length asks for one byte more than the buffer holds, so the buffer is full while the
    // frame is still incomplete.
    std::string bytes = u32_bytes(uint32_t(NET_BUFFER_SIZE) + 1) + std::string(size_t(NET_BUFFER_SIZE), 'x');
    EXPECT_NE(deliver(bytes), 0);
    EXPECT_TRUE(handled.empty());
    EXPECT_NE(output().find("{10.0.0.1} receive buffer space was exhausted"), std::string::npos);
}

TEST_F(NetFraming, AHandlerAskingForTheDropStopsTheRead)
{
    drop_on_type = 7;
    std::string bytes = frame_bytes(7, "") + frame_bytes(4, "after");
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    EXPECT_NE(net_receive_plain(srv(), player, record_frame), 0);
    // The second frame came in the same send, but nothing may be handled after the handler has
    // asked for the drop.
    EXPECT_EQ(handled.size(), 1u);
}

TEST_F(NetFraming, AFloodOfTinyFramesIsCutWithoutLosingAny)
{
    // The longest flood that is still handled: one pass short of the drop.
    std::string bytes = flood_over(NET_BUSY_PASSES_MAX - 1);
    EXPECT_EQ(deliver(bytes), 0);
    EXPECT_EQ(handled.size(), bytes.size() / 5);
    EXPECT_EQ(player->busy_passes, 0u);
}

TEST_F(NetFraming, EachPassHandlesAtMostItsShareOfFrames)
{
    std::string bytes = flood_over(3);
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    for (uint32_t pass = 1; pass <= 3; pass++) {
        ASSERT_EQ(net_receive_plain(srv(), player, record_frame), 0);
        EXPECT_EQ(handled.size(), pass * NET_FRAMES_PER_STEP);
        EXPECT_EQ(player->busy_passes, pass);
        // The socket is already empty at this point, so its readiness would not bring the server
        // back to the frames still buffered. io_again has to say that there is more to do.
        EXPECT_TRUE(player->io_again);
    }
    // The rest waits in the receive buffer, not in the socket.
    char probe;
    EXPECT_EQ(recv(player->socket, &probe, 1, MSG_PEEK), -1);
    ASSERT_EQ(net_receive_plain(srv(), player, record_frame), 0);
    EXPECT_EQ(handled.size(), bytes.size() / 5);
    // The fourth pass finds a single frame, stays within its share and so ends the run of busy
    // passes.
    EXPECT_EQ(player->busy_passes, 0u);
}

TEST_F(NetFraming, AConnectionOverItsShareForTooLongIsDropped)
{
    EXPECT_NE(deliver(flood_over(NET_BUSY_PASSES_MAX)), 0);
    // The pass that reaches the limit still handles its full share before the connection is
    // dropped; only the one extra frame is left out.
    EXPECT_EQ(handled.size(), size_t(NET_BUSY_PASSES_MAX) * NET_FRAMES_PER_STEP);
    EXPECT_NE(output().find("{10.0.0.1} sent messages faster than the server handles them"), std::string::npos);
}

TEST_F(NetFraming, ReadingStopsAtTheCapAndGoesOnInTheNextStep)
{
    // Keep more than the cap in flight by refilling between reads.
    std::string frame = frame_bytes(4, std::string(65531, 'z'));
    size_t frames_needed = NET_READ_CAP_PER_STEP / frame.size() + 8;
    std::string stream;
    for (size_t i = 0; i < frames_needed; i++) stream += frame;
    size_t sent = 0;
    int steps = 0;
    while (handled.size() < frames_needed && steps < 10000) {
        ssize_t n;
        while (sent < stream.size() && (n = send(peer, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL)) > 0)
            sent += size_t(n);
        size_t before = handled.size();
        ASSERT_EQ(net_receive_plain(srv(), player, record_frame), 0);
        // One step can also finish frames whose bytes an earlier step had buffered, hence the cap
        // plus one whole buffer.
        EXPECT_LE((handled.size() - before) * frame.size(), NET_READ_CAP_PER_STEP + size_t(NET_BUFFER_SIZE));
        steps++;
    }
    EXPECT_EQ(handled.size(), frames_needed);
}

TEST_F(NetFraming, APeerThatClosedEndsTheRead)
{
    close(peer);
    peer = -1;
    EXPECT_NE(net_receive_plain(srv(), player, record_frame), 0);
}

TEST_F(NetFraming, FlushWritesEverythingTheSocketTakesAndKeepsTheRest)
{
    std::string payload(300000, 'q');
    net_queue_message(player, MSG_NETWORK_EVENT, payload.data(), payload.size());
    net_queue_message(player, MSG_NETWORK_EVENT, payload.data(), payload.size());
    size_t total = size_t(player->send_len);
    std::string received;
    for (int i = 0; i < 1000 && received.size() < total; i++) {
        ASSERT_EQ(net_flush_plain(srv(), player), 0);
        // While bytes are left, a flush only moves send_head forward; send_len goes back to 0 once
        // everything is written.
        if (net_send_queued(player) > 0) EXPECT_EQ(player->send_len, int32_t(total)) << "a flush moved the rest";
        char chunk[65536];
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof chunk, 0)) > 0) received.append(chunk, size_t(n));
    }
    EXPECT_EQ(received.size(), total);
    EXPECT_EQ(player->send_len, 0);
    EXPECT_EQ(received.substr(0, 5), u32_bytes(uint32_t(payload.size() + 5)) + "\x08");
}

// After a partial write the written bytes stay in front of the rest until an
// append needs their room: then the rest moves to the front, in order.
TEST_F(NetFraming, AppendsThatNeedTheWrittenRoomKeepTheByteOrder)
{
    std::string first(600000, 'a');
    net_queue_message(player, MSG_NETWORK_EVENT, first.data(), first.size());
    ASSERT_EQ(net_flush_plain(srv(), player), 0);
    // Both checks guard the premise: without a partial write there is no written room to reuse,
    // and the rest of the test would prove nothing.
    ASSERT_GT(player->send_head, 0) << "the socket took nothing";
    ASSERT_LT(player->send_head, player->send_len) << "the socket took everything";
    // Saved now, because the append below moves the rest to the front and sets send_head to 0.
    int32_t written = player->send_head;

    // Fits only in the written room, and fills the buffer to the last byte.
    std::string second(size_t(NET_BUFFER_SIZE - net_send_queued(player) - NET_FRAME_HEADER), 'b');
    // Breaks up the run of equal letters so that a shifted copy shows. 4099 is 16 * 256 + 3, so
    // the stored low byte goes up by 3 each time: 0, 3, 6.
    for (size_t i = 0; i < second.size(); i += 4099) second[i] = char(i);
    net_queue_message(player, MSG_NETWORK_EVENT, second.data(), second.size());
    EXPECT_FALSE(player->flags & PLAYER_SEND_OVERFLOW);
    EXPECT_EQ(player->send_head, 0);
    EXPECT_EQ(player->send_len, NET_BUFFER_SIZE);
    // Nothing more fits, written room or not.
    net_queue_message(player, MSG_HEARTBEAT, nullptr, 0);
    EXPECT_TRUE(player->flags & PLAYER_SEND_OVERFLOW);
    // The buffer was full, so the heartbeat left no bytes in it, and the expected stream below has
    // no trace of it.
    player->flags &= ~PLAYER_SEND_OVERFLOW;

    std::string received;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(peer, chunk, sizeof chunk, 0)) > 0) received.append(chunk, size_t(n));
    // No second flush has run yet, so the peer can hold only what the first one wrote.
    ASSERT_EQ(received.size(), size_t(written));
    for (int i = 0; i < 1000 && net_send_pending(player); i++) {
        ASSERT_EQ(net_flush_plain(srv(), player), 0);
        while ((n = recv(peer, chunk, sizeof chunk, 0)) > 0) received.append(chunk, size_t(n));
    }
    EXPECT_EQ(player->send_len, 0);
    std::string expected = u32_bytes(uint32_t(first.size() + 5)) + "\x08" + first +
                           u32_bytes(uint32_t(second.size() + 5)) + "\x08" + second;
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(NetFraming, WritingToAPeerThatHasGoneFailsWithoutEndingTheProcess)
{
    close(peer);
    peer = -1;
    net_queue_message(player, MSG_HEARTBEAT, nullptr, 0);
    // Writing to a closed stream socket raises SIGPIPE, which ends the process by default.
    // Reaching the check at all shows that the flush suppressed it.
    EXPECT_EQ(net_flush_plain(srv(), player), 1);
    EXPECT_NE(output().find("{10.0.0.1} failed to send data (reason: "), std::string::npos);
}

}  // namespace
