// The test game client against hand-made bytes and a fake server written here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Tests the test suite's own game client, so that its results can be relied on when it is used
// against the real server. The first parts compare the wire and pack encoders and decoders with
// bytes written out by hand, using hex and unhex to keep them readable. The rest runs GameClient
// against FakeServer, which plays a scripted server on its own thread over loopback, first in
// plain and then with TLS. Test and server script share local variables, so finish must join the
// thread before the test reads what the script recorded.
std::string hex(const std::string& text)
{
    std::string out;
    char byte[4];
    // Reads the bytes as unsigned; a negative char would be widened and print as "ffffff80"
    // instead of "80".
    for (unsigned char c : text) {
        // Two digits, the space and the closing NUL fill the four-byte buffer exactly.
        snprintf(byte, sizeof byte, "%02x ", c);
        out += byte;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    // Steps by three, over two digits and one separator: "05 00" is read at 0 and 3. The separator
    // itself isn't checked, and the last pair needs none after it.
    for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// ------------------------------------------------------------ wire

TEST(ClientWire, FramesCarryTotalLengthTypeAndPayload)
{
    // The length comes first, low byte first, and counts itself and the type: 4 + 1 = 5 for an
    // empty payload. Four payload bytes make 9.
    EXPECT_EQ(hex(wire::encode_frame(wire::FileAck)), "05 00 00 00 02");
    EXPECT_EQ(hex(wire::encode_frame(wire::ScriptFailure, wire::build_script_failure(7))),
              "09 00 00 00 07 07 00 00 00");
    // The raw variant writes the length it is given, even one that doesn't match, so that tests
    // can build broken frames.
    EXPECT_EQ(hex(wire::encode_raw_frame(3, 4, "x")), "03 00 00 00 04 78");
}

TEST(ClientWire, DecoderHandlesTrickledAndMergedFrames)
{
    std::string stream = wire::encode_frame(wire::Kick, "bye") + wire::encode_frame(wire::Heartbeat) +
                         wire::encode_frame(wire::FileData, std::string(3000, 'z'));
    wire::FrameDecoder trickled;
    std::vector<wire::Message> got;
    // Feeding single bytes cuts the stream at every possible place, including inside the length
    // field.
    for (char byte : stream) {
        trickled.feed(std::string_view(&byte, 1));
        while (auto message = trickled.next()) got.push_back(*message);
    }
    wire::FrameDecoder merged;
    merged.feed(stream);
    std::vector<wire::Message> at_once;
    while (auto message = merged.next()) at_once.push_back(*message);

    std::vector<wire::Message> expected{{wire::Kick, "bye"}, {wire::Heartbeat, ""},
                                        {wire::FileData, std::string(3000, 'z')}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(at_once, expected);
    EXPECT_EQ(merged.pending(), 0u);
}

TEST(ClientWire, DecoderRefusesLengthsOutsideTheFrameLimits)
{
    struct Case { uint32_t length; uint32_t limit; bool valid; };
    // 5 is the smallest length, a bare header, and kMaxFrame itself is still allowed. A limit of 0
    // switches the upper check off.
    for (Case c : {Case{0, wire::kMaxFrame, false}, Case{4, wire::kMaxFrame, false},
                   Case{5, wire::kMaxFrame, true}, Case{wire::kMaxFrame, wire::kMaxFrame, true},
                   Case{wire::kMaxFrame + 1, wire::kMaxFrame, false}, Case{wire::kMaxFrame + 1, 0, true}}) {
        wire::FrameDecoder decoder(c.limit);
        // Guards the unsigned subtraction: for lengths 0 and 4 it would wrap to a huge size.
        std::string payload(c.length >= 5 ? c.length - 5 : 0, 'p');
        decoder.feed(wire::encode_raw_frame(c.length, 1, payload));
        auto message = decoder.next();
        EXPECT_EQ(message.has_value(), c.valid) << c.length;
        // Tells a refused frame from one that is merely incomplete, since next returns nothing for
        // both.
        EXPECT_EQ(decoder.error().empty(), c.valid) << c.length;
        if (message) EXPECT_EQ(message->payload.size(), payload.size());
    }
}

TEST(ClientWire, HelloLayout)
{
    wire::Hello hello;
    hello.name = "bob";
    hello.launcher = 1;
    EXPECT_EQ(hex(wire::build_hello(hello)),
              "0c 00 00 00 7a 75 76 31 32 5f 72 31 00 01 62 6f 62 00");
    hello.password = std::string("p\0w", 3);
    // The name starts at 14, after the 4-byte version, the 8-character tag, its NUL and the
    // launcher byte. The password runs to the end of the payload with no NUL of its own, which is
    // why it may contain one.
    EXPECT_EQ(hex(wire::build_hello(hello).substr(14)), "62 6f 62 00 70 00 77");
    hello.password.reset();
    hello.name_nul = false;
    // 14 bytes and "bob" without its NUL make 17.
    EXPECT_EQ(wire::build_hello(hello).size(), 17u);
}

TEST(ClientWire, ReadyRecordsAre24BytesWithPaddedNames)
{
    auto records = wire::default_script_records();
    records.push_back({0xA1B2C3D4, "exactly_twenty_chars"});
    records.push_back({1, "a name longer than twenty bytes"});
    std::string ready = wire::build_ready(records);
    // Six default records and the two added here, each a 4-byte number and a 20-byte name.
    ASSERT_EQ(ready.size(), 8 * 24u);
    EXPECT_EQ(wire::get_u32(ready, 0), 0x11111111u);
    EXPECT_EQ(ready.substr(4, 20), std::string("act") + std::string(17, '\0'));
    EXPECT_EQ(wire::get_u32(ready, 6 * 24), 0xA1B2C3D4u);
    // A name of exactly 20 characters fills the field and has no NUL, so a reader must not look
    // for one. Longer names are cut at 20.
    EXPECT_EQ(ready.substr(6 * 24 + 4, 20), "exactly_twenty_chars");
    EXPECT_EQ(ready.substr(7 * 24 + 4, 20), "a name longer than t");
}

TEST(ClientWire, SyncRecordFieldsInReadOrder)
{
    wire::ClientSyncRecord record;
    record.id = 0x0102;
    record.model = 7;
    record.ack_area = 2;
    record.data = std::string("\0\0\0\0\0\0\0\0", 8);
    // The id 0x0102 appears as "02 01", low byte first. The whole record is compared, so a field
    // that moves or changes its width fails here.
    EXPECT_EQ(hex(wire::build_sync_record(record)),
              "02 01 29 02 00 00 00 07 00 08 00 00 00 00 00 00 00 00 00 00 00");
    // The seat is a single signed byte, so -1 becomes ff.
    EXPECT_EQ(hex(wire::build_seat_request(3, 4, -1)), "03 00 04 00 ff");
}

TEST(ClientWire, ParsesServerMessages)
{
    // The explicit size of 10 keeps the embedded NULs and the empty third string, which a plain
    // literal would lose at the first NUL.
    std::string listing = std::string("srv\0info\0\0", 10);
    wire::put_u32(listing, 2);
    listing += "ic";
    wire::put_u16(listing, 3);
    wire::put_u16(listing, 16);
    auto parsed = wire::parse_listing({wire::ListingReply, listing});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "srv");
    EXPECT_EQ(parsed->info, "info");
    EXPECT_EQ(parsed->news, "");
    EXPECT_EQ(parsed->icon, "ic");
    EXPECT_EQ(parsed->players, 3);
    EXPECT_EQ(parsed->max_players, 16);
    // One byte short cuts the last number in half, and the parser must refuse the whole message
    // instead of returning part of it.
    EXPECT_FALSE(wire::parse_listing({wire::ListingReply, listing.substr(0, listing.size() - 1)}));

    auto start = wire::parse_start_info({wire::StartInfo, std::string("\1a\0bb\0", 6)});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->batch, 1);
    EXPECT_EQ(start->mods, (std::vector<std::string>{"a", "bb"}));
    // A name that isn't closed by a NUL makes the message invalid.
    EXPECT_FALSE(wire::parse_start_info({wire::StartInfo, std::string("\0a", 2)}));
    EXPECT_FALSE(wire::parse_event({wire::NetworkEvent, "no nul"}));
}

// ------------------------------------------------------------ pack

TEST(ClientPack, WritesTheDocumentedExamples)
{
    EXPECT_EQ(hex(pack::write(pack::Table())), "00 00 00 00 00 00 00 00");
    // Two 4-byte counts come first, here 0 array values and 1 pair. Tag 04 is a string with its
    // length, "x", and tag 03 a 4-byte float, where 00 00 80 3f is 1.0.
    EXPECT_EQ(hex(pack::write(pack::Table().set("x", 1))),
              "00 00 00 00 01 00 00 00 04 01 00 00 00 78 03 00 00 80 3f");
    pack::Table mixed{true, "hi"};
    mixed.set("n", pack::Table());
    // The array values come before the pairs. The nested table under "n" has tag 05 and two zero
    // counts of its own.
    EXPECT_EQ(hex(pack::write(mixed)),
              "02 00 00 00 01 00 00 00 01 01 04 02 00 00 00 68 69 04 01 00 00 00 6e 05 "
              "00 00 00 00 00 00 00 00");
}

TEST(ClientPack, EveryTagRoundTrips)
{
    pack::Table inner{1.5, std::string("a\0b", 3)};
    pack::Table table{false, true, 0.1f, pack::Value::pointer(0xDEADBEEF), pack::Value::bitfield(5),
                      pack::Value::entity(65535), pack::Value::timer(1234), inner};
    table.set(pack::Value::entity(3), "entity key").set(2.5, "half").set(-1, pack::Table());
    auto back = pack::read(pack::write(table));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, table);
    EXPECT_EQ(back->get(2.5).bytes, "half");
    // The table's index operator counts from 1 like a script, so 8 is the last value, while the
    // array member underneath counts from 0.
    EXPECT_EQ((*back)[8].table->array[1].bytes, std::string("a\0b", 3));
}

TEST(ClientPack, HolesAndArgumentCount)
{
    pack::Table holes{1, pack::Value(), 3};
    // The first nil ends the array part, so only the 1 is stored there; the 3 becomes a pair with
    // key 3 and is still found by its index.
    EXPECT_EQ(holes.array.size(), 1u);
    EXPECT_EQ(holes[3].number, 3.0f);
    pack::Table args = pack::arguments({"a", pack::Value(), 7});
    EXPECT_EQ(args.array.size(), 1u);
    // "n" holds the number of arguments with nils included, so the receiver can tell that the
    // second was passed as nil.
    EXPECT_EQ(args["n"].number, 3.0f);
    EXPECT_TRUE(args[2].is_nil());
    EXPECT_EQ(args[3].number, 7.0f);
}

TEST(ClientPack, ReaderRefusesCorruptData)
{
    std::string valid = pack::write(pack::Table{"hi"});
    std::string nan_key = unhex("00 00 00 00 01 00 00 00 03 00 00 c0 7f 01 01");
    // Each case breaks one rule. The string claims 255 bytes and has one, and the count of 5 is
    // followed by only two booleans. The pair count of ffffffff has no data behind it at all.
    std::vector<std::pair<const char*, std::string>> cases{
        {"trailing byte", valid + "x"},
        {"truncated", valid.substr(0, valid.size() - 1)},
        {"short header", std::string(7, '\0')},
        {"string beyond the end", unhex("01 00 00 00 00 00 00 00 04 ff 00 00 00 61")},
        {"counts beyond the bytes", unhex("05 00 00 00 00 00 00 00 01 01 01 01")},
        {"huge pair count", unhex("00 00 00 00 ff ff ff ff")},
        {"nan key", nan_key},
    };
    // Eight zero bytes follow each tag, so that the reader doesn't refuse the data merely for
    // being too short.
    for (int tag : {0, 6, 7, 8, 12, 255})
        cases.emplace_back("bad tag", unhex("01 00 00 00 00 00 00 00") + std::string(1, static_cast<char>(tag)) +
                                          std::string(8, '\0'));
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(pack::read(bytes)) << what;

    auto two = pack::read(unhex("01 00 00 00 00 00 00 00 01 02"));
    ASSERT_TRUE(two);
    // Any boolean byte other than 0 reads as true, here 02.
    EXPECT_TRUE(two->array[0].boolean);
}

TEST(ClientPack, NestingLimitIsNinetyNineBelowTheOutermost)
{
    auto chain = [](int tables) {
        pack::Table table;
        // The loop starts at 1 because the innermost table already exists: 100 tables take 99
        // wraps. That is the deepest chain the reader accepts.
        for (int i = 1; i < tables; ++i) table = pack::Table{pack::Value(table)};
        return pack::write(table);
    };
    EXPECT_TRUE(pack::read(chain(100)));
    EXPECT_FALSE(pack::read(chain(101)));
}

// ------------------------------------------------------------ fake server

// A listening loopback socket; each accepted connection is served by a
// function on its own thread, with a blocking socket and a read time-out.
class FakeServer {
public:
    // Port 0 in the zeroed address lets the system choose a free one, and getsockname finds out
    // which. Listening starts here, so a client can connect before the thread reaches accept.
    FakeServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FakeServer()
    {
        // The join comes first because the thread still uses both sockets. After finish the thread
        // is no longer joinable and this is skipped.
        if (thread_.joinable()) thread_.join();
        if (peer_ >= 0) close(peer_);
        close(listener_);
    }
    int port() const { return port_; }

    void serve(std::function<void(FakeServer&)> body)
    {
        // The script is copied into the thread, which outlives this call. What it captured by
        // reference must live until the join.
        thread_ = std::thread([this, body] {
            peer_ = accept(listener_, nullptr, nullptr);
            timeval timeout{10, 0};
            // Ends a read after 10 seconds, so a client that stays silent fails the test instead
            // of hanging it. accept has no such limit, so the test has to connect.
            setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            body(*this);
            // The session is freed on the thread that used it, before that thread's TLS cache is
            // released.
            tls.reset();
            tls_release_thread_cache();
        });
    }
    // Call it once, and before reading anything the script wrote: the join is what makes those
    // values visible without a race.
    void finish() { thread_.join(); }

    // Plain or TLS, whichever is current.
    void write(const std::string& bytes)
    {
        if (tls) {
            tls->write(bytes.data(), bytes.size());
        } else {
            ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    void send(uint8_t type, const std::string& payload = {}) { write(wire::encode_frame(type, payload)); }
    // The next frame from the client; type 255 when the connection ended.
    wire::Message receive()
    {
        for (;;) {
            // One read can bring several frames, so those already buffered are handed out before
            // the socket is read again.
            if (auto message = decoder_.next()) return *message;
            char buffer[4096];
            long got = tls ? static_cast<long>(tls->read(buffer, sizeof buffer).bytes)
                           : static_cast<long>(recv(peer_, buffer, sizeof buffer, 0));
            // A closed connection, an error and a time-out all end here and look the same to the
            // script.
            if (got <= 0) return {255, ""};
            decoder_.feed(std::string_view(buffer, static_cast<size_t>(got)));
        }
    }
    void send_greeting(uint8_t flags)
    {
        std::string payload(1, static_cast<char>(flags));
        wire::put_u32(payload, 12);
        payload += "zuv12_r1";
        send(wire::Greeting, payload);
    }
    // Shuts the connection down but keeps the descriptor, which the destructor closes later.
    void close_peer() { shutdown(peer_, SHUT_RDWR); }

    int peer_ = -1;
    std::unique_ptr<TlsSession> tls;

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    wire::FrameDecoder decoder_;
};

std::string file_count(uint32_t count)
{
    std::string payload;
    wire::put_u32(payload, count);
    return payload;
}

// Joined .. final StartInfo of a delivery with one mod of one file.
void send_join_replies(FakeServer& server, std::vector<wire::Message>& acks)
{
    server.send(wire::Joined);
    server.send(wire::FileCount, file_count(1));
    server.send(wire::FileBegin, "mod/a.lua");
    server.send(wire::FileData, "print(1)");
    server.send(wire::FileEnd);
    // Waits for the three acknowledgements of begin, data and end before going on, so they can't
    // be mixed up with the Ready that follows.
    for (int i = 0; i < 3; ++i) acks.push_back(server.receive());
    server.send(wire::ModFilesDone, "mod");
    server.send(wire::StartInfo, std::string("\0mod\0", 5));
}

TEST(GameClient, AnswersHeartbeatsAndFileMessagesAndLogsEverything)
{
    FakeServer server;
    std::vector<wire::Message> answers;
    server.serve([&](FakeServer& s) {
        // Three frames in one write, then one trickled in two pieces.
        s.write(wire::encode_frame(wire::Heartbeat) + wire::encode_frame(wire::FileBegin, "m/f") +
                wire::encode_frame(wire::NetworkEvent, std::string("ev\0", 3)));
        std::string kick = wire::encode_frame(wire::Kick, "Go away");
        // Three bytes end inside the 4-byte length field, and the pause gives the client time to
        // read them on their own.
        s.write(kick.substr(0, 3));
        std::this_thread::sleep_for(50ms);
        s.write(kick.substr(3));
        answers.push_back(s.receive());
        answers.push_back(s.receive());
        s.close_peer();
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    auto event = client.wait_for(wire::NetworkEvent);
    ASSERT_TRUE(event);
    EXPECT_EQ(wire::parse_event(*event)->name, "ev");
    EXPECT_EQ(client.wait_kick(), "Go away");
    EXPECT_TRUE(client.wait_closed());
    server.finish();

    // Only the heartbeat and the file message are answered, in the order they came; the event and
    // the kick get no reply.
    EXPECT_EQ(answers, (std::vector<wire::Message>{{wire::ClientHeartbeat, ""}, {wire::FileAck, ""}}));
    ASSERT_EQ(client.log().size(), 4u);
    EXPECT_EQ(client.log()[0].type, wire::Heartbeat);
    EXPECT_EQ(client.log()[3].type, wire::Kick);
    EXPECT_FALSE(client.next(10ms));  // handled messages never reach the inbox
}

TEST(GameClient, AutomaticRepliesCanBeTurnedOff)
{
    FakeServer server;
    wire::Message first;
    server.serve([&](FakeServer& s) {
        s.send(wire::Heartbeat);
        s.send(wire::FileData, "x");
        first = s.receive();
    });
    GameClient client;
    // Set before connecting, so that not even the first frame is answered automatically.
    client.set_auto_heartbeat(false);
    client.set_auto_file_ack(false);
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.wait_for(wire::Heartbeat));
    EXPECT_TRUE(client.wait_for(wire::FileData));
    client.send_script_failure(9);
    server.finish();
    // The failure report is the first thing the server receives, which proves that neither message
    // was answered before it.
    EXPECT_EQ(first, (wire::Message{wire::ScriptFailure, wire::build_script_failure(9)}));
}

TEST(GameClient, WaitingEndsAtTheDeadlineOrWhenTheServerCloses)
{
    FakeServer server;
    server.serve([&](FakeServer& s) {
        s.receive();  // the test's signal to close
        s.close_peer();
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.wait_for(wire::Joined, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The earlier time-out must not have closed the connection; the server is still waiting for
    // the heartbeat below.
    EXPECT_FALSE(client.wait_closed(10ms));
    client.send_heartbeat();
    EXPECT_TRUE(client.wait_closed());
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(client.wait_for(wire::Joined));  // returns at once: nothing more can come
    server.finish();
}

TEST(GameClient, SendsTrickledAndBrokenFramesAsGiven)
{
    FakeServer server;
    std::string received;
    std::string expected = wire::encode_raw_frame(2, 9, "abc") + wire::encode_frame(wire::Ready, "r");
    server.serve([&](FakeServer& s) {
        char buffer[64];
        while (received.size() < expected.size()) {
            // Reads the socket directly, because the frame decoder would refuse the first frame's
            // length of 2.
            long got = recv(s.peer_, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send_pieces(expected, 3, 5ms));
    server.finish();
    EXPECT_EQ(hex(received), hex(expected));
}

TEST(GameClient, PlainJoinFollowsTheHandshake)
{
    FakeServer server;
    wire::Message hello, ready;
    std::vector<wire::Message> acks;
    server.serve([&](FakeServer& s) {
        s.send_greeting(0);
        hello = s.receive();
        send_join_replies(s, acks);
        ready = s.receive();
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    client.set_launcher(1);
    ASSERT_TRUE(client.join("alice"));
    server.finish();

    EXPECT_EQ(hello.type, wire::JoinRequest);
    wire::Hello expected_hello;
    expected_hello.name = "alice";
    expected_hello.launcher = 1;
    EXPECT_EQ(hello.payload, wire::build_hello(expected_hello));
    EXPECT_EQ(acks.size(), 3u);
    for (const auto& ack : acks) EXPECT_EQ(ack.type, wire::FileAck);
    // Ready comes only after the final StartInfo and carries the default records, since the test
    // set none.
    EXPECT_EQ(ready, (wire::Message{wire::Ready, wire::build_ready(wire::default_script_records())}));
    EXPECT_EQ(client.file_count(), 1u);
    ASSERT_EQ(client.files().size(), 1u);
    EXPECT_EQ(client.files()[0].path, "mod/a.lua");
    EXPECT_EQ(client.files()[0].data, "print(1)");
    EXPECT_TRUE(client.files()[0].complete);
    EXPECT_EQ(client.mods_done(), std::vector<std::string>{"mod"});
    EXPECT_FALSE(client.tls_active());
}

TEST(GameClient, JoinStopsAtAKick)
{
    FakeServer server;
    server.serve([&](FakeServer& s) {
        s.send_greeting(0);
        s.receive();
        s.send(wire::Kick, "Your username is invalid or not allowed, please change it.");
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.join("bad name"));
    // Well short of a time-out: the kick itself has to end the wait for the join.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(client.kick_reason(), "Your username is invalid or not allowed, please change it.");
    server.finish();
}

// ------------------------------------------------------------ TLS

class GameClientTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = make_test_certificate(dir_.path());
        ASSERT_TRUE(made) << "openssl could not make a certificate";
        certificate_ = *made;
    }
    // Greeting in plain, then the server side of the TLS handshake.
    void start_tls(FakeServer& s, uint8_t flags)
    {
        s.send_greeting(flags);
        s.tls = TlsSession::server(s.peer_, certificate_.cert, certificate_.key);
        ASSERT_TRUE(s.tls);
        // Runs on the server's thread, where a failed ASSERT only leaves this function; the script
        // goes on and the client side fails as well.
        ASSERT_EQ(s.tls->handshake(), TlsStatus::Done) << s.tls->error_text();
    }
    // Sends our close_notify, waits for the client's, then goes on in plain.
    static TlsStatus close_tls(FakeServer& s, const std::string& plain_right_after = {})
    {
        // The first shutdown sends our close_notify and the second waits for the client's. The
        // session is dropped only after that, and from then on write and receive use the plain
        // socket.
        TlsStatus first = s.tls->shutdown();
        // Goes straight to the socket, because write would still encrypt while the session exists.
        if (!plain_right_after.empty()) ::send(s.peer_, plain_right_after.data(), plain_right_after.size(), 0);
        TlsStatus second = first == TlsStatus::Done ? first : s.tls->shutdown();
        s.tls.reset();
        return second;
    }

    TempDir dir_;
    TestCertificate certificate_;
};

TEST_F(GameClientTls, SignedInJoinClosesTlsAndGoesOnInPlain)
{
    FakeServer server;
    wire::Message hello, ready;
    // Starts as Failed, so a script that never reaches the close can't pass the check.
    TlsStatus closed = TlsStatus::Failed;
    std::vector<wire::Message> acks;
    server.serve([&](FakeServer& s) {
        start_tls(s, wire::TlsFollows);
        hello = s.receive();
        // Plain bytes right behind the close_notify must not be swallowed by TLS.
        closed = close_tls(s, wire::encode_frame(wire::AccountName, "Alice"));
        send_join_replies(s, acks);
        ready = s.receive();
    });
    GameClient client;
    client.set_ca_file(certificate_.cert);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.join("alice", std::string("se\0cret", 7)));
    server.finish();

    EXPECT_EQ(closed, TlsStatus::Done);
    // Skips the 14 fixed bytes. The password arrives with its NUL intact: 5 + 1 + 7 = 13 bytes.
    EXPECT_EQ(hello.payload.substr(14), std::string("alice\0se\0cret", 13));
    EXPECT_EQ(client.account_name(), "Alice");
    EXPECT_EQ(acks.size(), 3u);
    EXPECT_EQ(ready.type, wire::Ready);
    EXPECT_FALSE(client.tls_active());
}

TEST_F(GameClientTls, GuestKeepsTlsUnlessEncryptGameIsSet)
{
    for (uint8_t flags : {uint8_t(wire::TlsFollows), uint8_t(wire::TlsFollows | wire::EncryptGame)}) {
        // For a guest, TLS ends after the join request only when EncryptGame is set; otherwise the
        // files and Ready travel through it too.
        bool closes = flags & wire::EncryptGame;
        FakeServer server;
        wire::Message ready;
        std::vector<wire::Message> acks;
        server.serve([&](FakeServer& s) {
            start_tls(s, flags);
            s.receive();
            if (closes) close_tls(s);
            send_join_replies(s, acks);
            ready = s.receive();
        });
        GameClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.join("guest")) << int(flags);
        server.finish();
        EXPECT_EQ(ready.type, wire::Ready);
        EXPECT_EQ(client.tls_active(), !closes);
        EXPECT_FALSE(client.account_name());
    }
}

TEST_F(GameClientTls, StepsAllowAHelloBeforeTlsAndSeeAClosedConnection)
{
    FakeServer server;
    wire::Message hello;
    server.serve([&](FakeServer& s) {
        s.send_greeting(wire::TlsFollows);
        // No session exists yet on the server's side, so this reads plain bytes although the
        // greeting announced TLS.
        hello = s.receive();  // arrives in plain
        s.send(wire::Kick, "Failed to sign in. Accounts are not enabled on this server.");
        s.close_peer();
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    auto greeting = client.read_greeting();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->flags, wire::TlsFollows);
    EXPECT_EQ(greeting->version, 12u);
    EXPECT_EQ(greeting->tag, "zuv12_r1");
    ASSERT_TRUE(client.send_join_request("early", "pw"));
    EXPECT_EQ(client.wait_kick(), "Failed to sign in. Accounts are not enabled on this server.");
    EXPECT_TRUE(client.wait_closed());
    server.finish();
    EXPECT_EQ(hello.type, wire::JoinRequest);
}

TEST_F(GameClientTls, TlsConnectionDroppedWithoutCloseIsSeenAsClosed)
{
    FakeServer server;
    server.serve([&](FakeServer& s) {
        start_tls(s, wire::TlsFollows);
        s.send(wire::Kick, "Failed to sign in. Make sure your account details are correct.");
        // Cuts the connection without a close_notify, which the client has to treat as a normal
        // end and not wait for.
        s.close_peer();
    });
    GameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.read_greeting());
    ASSERT_TRUE(client.start_tls());
    // Must return false without using up its 5 seconds' grace as a success: a kick is not the
    // close it waits for, but its reason is still kept.
    EXPECT_FALSE(client.end_tls(5s));  // the Kick comes instead of a close
    EXPECT_EQ(client.kick_reason(), "Failed to sign in. Make sure your account details are correct.");
    EXPECT_TRUE(client.wait_closed());
    server.finish();
}

}  // namespace
