// The handshake and the dispatch of a server driven step by step: hello and
// join refusals, listing, Ready, network events and the messages a state
// does not allow.
#include "tests/support/test_pack.h"
#include "tests/unit/net_fixture.h"

namespace {

using namespace std::string_literals;

const std::string text_version = "Your version is not supported, please switch to version 12.";
const std::string text_name = "Your username is invalid or not allowed, please change it.";

struct HelloCase {
    const char* what;
    std::string payload;
    std::string refusal;  // empty: admitted
};

// The s suffix keeps the NUL bytes inside a literal, which a plain char pointer would lose.
// "zuv12_r1x" is 9 bytes long, as the tag with its NUL would be, so the last byte alone gives it
// away. The length limit is tried on both sides: 23 letters are admitted, 24 refused.
const std::vector<HelloCase> hello_cases = {
    {"short hello", hello_payload("").substr(0, 13), text_version},
    {"version 11", hello_payload("alice", false, 11), text_version},
    {"another tag", hello_payload("alice", false, 12, "zuv12_r2\0"s), text_version},
    {"tag without its NUL", hello_payload("alice", false, 12, "zuv12_r1x"), text_version},
    {"empty name", hello_payload(""), text_name},
    {"empty name before a NUL", hello_payload("\0pw"s), text_name},
    {"24 letters", hello_payload(std::string(24, 'a')), text_name},
    {"a dash", hello_payload("al-ice"), text_name},
    {"a space", hello_payload("al ice"), text_name},
    {"23 letters", hello_payload(std::string(23, 'a')), ""},
    {"name to the end of the frame", hello_payload("alice_9"), ""},
    {"name, NUL and nothing more", hello_payload("alice\0"s), ""},
    {"password without a TLS session", hello_payload("alice\0x"s),
     "Failed to sign in. Accounts are not enabled on this server."},
};

class NetHandshake : public NetFixture {};

TEST_F(NetHandshake, JoinRequestsAreAdmittedOrKickedWithTheirText)
{
    start();
    for (const HelloCase& c : hello_cases) {
        int fd = connect_client();
        // The Greeting arrives before the hello is sent and has to be read off first, or it would
        // be taken for the reply.
        ASSERT_TRUE(next_frame(fd)) << c.what;
        send_frame(fd, CMSG_JOIN_REQUEST, c.payload);
        auto reply = next_frame(fd);
        ASSERT_TRUE(reply) << c.what;
        if (c.refusal.empty()) {
            EXPECT_EQ(reply->type, MSG_JOINED) << c.what;
        } else {
            EXPECT_EQ(reply->type, MSG_KICK) << c.what;
            EXPECT_EQ(reply->payload, c.refusal) << c.what;
        }
        // Closes this end and gives the server five pumps to notice, so that earlier cases do not
        // go on holding slots.
        close(fd);
        for (int i = 0; i < 5; i++) pump();
    }
    std::string printed = output();
    EXPECT_EQ(printed.find("kicked"), std::string::npos) << "players not yet connected are kicked quietly";
}

TEST_F(NetHandshake, RefusedListingRequestsCarryTheTextAsInfo)
{
    start("server_name: Srv\n");
    for (const HelloCase& c : hello_cases) {
        // Admitted hellos have no refusal to look for. The 'F' picks out the sign-in text, since
        // the version and name texts both begin with 'Y'; a new refusal beginning with 'F' would
        // be skipped here too.
        if (c.refusal.empty() || c.refusal[0] == 'F') continue;
        int fd = connect_client();
        ASSERT_TRUE(next_frame(fd));
        send_frame(fd, CMSG_LISTING_REQUEST, c.payload);
        auto reply = next_frame(fd);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->type, MSG_LISTING_REPLY) << c.what;
        // Field by field: the name and its NUL, the refusal in place of the info, one NUL to end
        // it and one for the empty news, four zero bytes for an icon of length 0, then two 16-bit
        // counts, low byte first: 0 players of 16, with no server_players set.
        EXPECT_EQ(reply->payload, "Srv\0"s + c.refusal + "\0\0"s + "\0\0\0\0"s + "\0\0\x10\0"s) << c.what;
        EXPECT_TRUE(closed_by_server(fd)) << c.what;
    }
}

TEST_F(NetHandshake, TheDefaultNameIsRefusedOnlyInExactCase)
{
    start("no_default_name: true\n");
    int fd = connect_client();
    auto greeting = next_frame(fd);
    ASSERT_TRUE(greeting);
    // The whole byte is compared, so no other flag may be set with this one. The cast keeps a high
    // bit from making the value negative where char is signed.
    EXPECT_EQ(uint8_t(greeting->payload[0]), NET_NO_DEFAULT_NAME);
    send_frame(fd, CMSG_JOIN_REQUEST, hello_payload("player"));
    auto kick = next_frame(fd);
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->payload, "You must choose a unique username to play on this server.");
    int other = connect_client();
    ASSERT_TRUE(next_frame(other));
    send_frame(other, CMSG_JOIN_REQUEST, hello_payload("Player"));
    auto joined = next_frame(other);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->type, MSG_JOINED);
}

TEST_F(NetHandshake, ListingRunsTheEventAndAnswersWithNameInfoNewsIconAndCounts)
{
    // The handler prints the info before replacing it, which shows that server_info is filled in
    // ahead of the event. It then sets a number, to be sent as the text 42, and 2100 letters of
    // news, 100 over the limit.
    start("server_name: Srv\nserver_info: Default info\nserver_icon: icon.bin\nserver_players: 3\n"
          "show_listing: true\n",
          "RegisterLocalEventHandler('PlayerListing', function(p, t) print('listing', t.info) t.info = 42 "
          "t.news = string.rep('n', 2100) end)\n"
          "RegisterLocalEventHandler('PlayerDropped', function() print('dropped event') end)\n",
          {{"icon.bin", "ICON"}});
    enter_game("alice");
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));
    send_frame(fd, CMSG_LISTING_REQUEST, hello_payload("lister", true));
    auto reply = next_frame(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MSG_LISTING_REPLY);
    // The three texts end at a NUL, whereas the icon comes after its length, 4 for "ICON". The
    // counts are 1, for alice in game, and 3, from server_players.
    std::string expected = "Srv\0"s + "42\0"s + std::string(2000, 'n') + "\0"s + u32_bytes(4) + "ICON" + "\x01\0\x03\0"s;
    EXPECT_EQ(reply->payload, expected);
    EXPECT_TRUE(closed_by_server(fd));
    std::string printed = output();
    EXPECT_NE(printed.find("listing\tDefault info"), std::string::npos) << printed;
    EXPECT_NE(printed.find("{lister} provided listing info"), std::string::npos);
    EXPECT_EQ(printed.find("dropped event"), std::string::npos) << "a listing is never connected";
}

TEST_F(NetHandshake, ListingTextIsCutAtItsFirstNulBeforeTheLimit)
{
    // A NUL inside a field would end it early on the wire and shift every
    // field after it; the limit counts only what is left.
    start("server_name: Srv\n",
          "RegisterLocalEventHandler('PlayerListing', function(p, t) t.info = 'in\\0fo' "
          "t.news = 'ne\\0' .. string.rep('w', 2100) end)\n");
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));
    send_frame(fd, CMSG_LISTING_REQUEST, hello_payload("lister"));
    auto reply = next_frame(fd);
    ASSERT_TRUE(reply);
    // The doubled backslash in the script leaves it to Lua to make the NUL. The info 'in\0fo' is
    // sent as "in", and the news, 2103 bytes long in the script, as "ne".
    EXPECT_EQ(reply->payload, "Srv\0"s + "in\0"s + "ne\0"s + u32_bytes(0) + "\0\0\x10\0"s);
}

TEST_F(NetHandshake, ReadyNeedsSixRecordsAndBuildsTheScriptTable)
{
    start("",
          "RegisterLocalEventHandler('PlayerConnected', function(p, t) print('table', t.act ~= nil, t.world ~= nil, "
          "table.getn(t), t[1] and t[1].name, t[2] and t[2].name, t[3] and t[3].name, t[4] and t[4].name) end)\n");
    struct ReadyCase {
        std::string payload;
        bool dropped;
    };
    std::string records = ready_payload(6);
    // Makes a record of 4 + 20 = 24 bytes. A name of 20 letters leaves no room for a NUL, so its
    // reader has to stop at the end of the field.
    auto record = [](const std::string& name) {
        std::string padded = name;
        padded.resize(20, '\0');
        return u32_bytes(7) + padded;
    };
    // Six records take 6 * 24 = 144 bytes: 143 is one short, and six bytes on top make no whole
    // record. Six alone leave the list part of the script table empty; the four added ones become
    // t[1] to t[4].
    const ReadyCase cases[] = {
        {records.substr(0, 143), true},
        {records + "123456", true},
        {records, false},
        {records + record("first") + record(std::string(20, 'L')) + record("bad\x01name") + record(""), false},
    };
    for (const ReadyCase& c : cases) {
        int fd = join("alice");
        send_frame(fd, CMSG_READY, c.payload);
        if (c.dropped) {
            EXPECT_TRUE(closed_by_server(fd));
        } else {
            // Lets the first Ready take effect. The close below does not tell which of the two
            // messages caused it; the table lines checked after the loop show that the first was
            // accepted.
            for (int i = 0; i < 5; i++) pump();
            send_frame(fd, CMSG_READY, c.payload);  // a second Ready drops
            EXPECT_TRUE(closed_by_server(fd));
        }
    }
    std::string printed = output();
    EXPECT_NE(printed.find("table\ttrue\ttrue\t0\tnil\tnil\tnil\tnil"), std::string::npos) << printed;
    EXPECT_NE(printed.find("table\ttrue\ttrue\t4\tfirst\tLLLLLLLLLLLLLLLL...\t?\t"), std::string::npos) << printed;
}

TEST_F(NetHandshake, ReadyBeyondTheGamePlayerLimitIsKickedAsFull)
{
    start("server_players: 1\n", "RegisterLocalEventHandler('PlayerDropped', function() print('dropped event') end)\n");
    enter_game("first");
    // The hello still succeeds with the only game place taken, because the limit is applied at
    // Ready. Being connected by then, this player gets a printed kick and a PlayerDropped event,
    // unlike one refused at its hello.
    int second = join("second");
    send_frame(second, CMSG_READY, ready_payload(6));
    auto kick = next_frame(second);
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->type, MSG_KICK);
    EXPECT_EQ(kick->payload, "Sorry, the server is full!");
    std::string printed = output();
    EXPECT_NE(printed.find("{second} kicked from the server: Sorry, the server is full!"), std::string::npos);
    EXPECT_NE(printed.find("dropped event"), std::string::npos);
}

struct EventCase {
    const char* what;
    std::string payload;
    const char* printed;  // null: the player is dropped
};

TEST_F(NetHandshake, NetworkEventsPassTheirArgumentsOrDropThePlayer)
{
    // select('#', ...) counts trailing nils as well, and tostring is needed because table.concat
    // does not accept nil. Printing at most three arguments keeps the case with 150 short.
    start("", "RegisterNetworkEventHandler('ev', function(p, ...) local parts = {'got', select('#', ...)} "
              "for i = 1, math.min(select('#', ...), 3) do table.insert(parts, tostring((select(i, ...)))) end "
              "print(table.concat(parts, ',')) end)\n"
              "RegisterNetworkEventHandler('tab', function(p, t, extra) print('tab', t.k, extra) end)\n"
              "RegisterLocalEventHandler('PlayerFailed', function(p, code) print('failed', code) end)\n");
    pack::Table three;
    three.array = {pack::Value("a")};
    three.set("n", 3);
    pack::Table many;
    for (int i = 1; i <= 150; i++) many.array.push_back(pack::Value(i));
    many.set("n", 150);
    pack::Table negative;
    negative.set("n", -1);
    pack::Table keyed;
    keyed.set("k", "v");
    // A fresh player in game sends the event; it is printed or the player dropped.
    auto check = [&](const EventCase& c, const char* player, uint8_t type) {
        int fd = enter_game(player);
        // Takes away what entering the game printed, so that the search below sees only what came
        // after the event.
        output();
        send_frame(fd, type, c.payload);
        for (int i = 0; i < 5; i++) pump();
        if (c.printed) {
            EXPECT_NE(output().find(c.printed), std::string::npos) << c.what;
            close(fd);
        } else {
            EXPECT_TRUE(closed_by_server(fd)) << c.what;
        }
        for (int i = 0; i < 5; i++) pump();
    };
    // A missing table means no arguments. The field n may exceed the values present, the rest
    // being nil, but 150 is cut to 99. Without n the length of the list counts, 2 for {5, 6}. A
    // negative n or a name without its NUL costs the sender its connection.
    const EventCase cases[] = {
        {"name only", "ev\0"s, "got,0"},
        {"n = 3 with one value", "ev\0"s + pack::write(three), "got,3,a,nil,nil"},
        {"n = 150", "ev\0"s + pack::write(many), "got,99,1,2,3"},
        {"length without n", "ev\0"s + pack::write(pack::Table{pack::Value(5), pack::Value(6)}), "got,2,5,6"},
        {"n = -1", "ev\0"s + pack::write(negative), nullptr},
        {"corrupt table", "ev\0\x77"s, nullptr},
        {"empty payload", "", nullptr},
        {"name without NUL", "ev", nullptr},
    };
    for (const EventCase& c : cases) check(c, "alice", CMSG_NETWORK_EVENT);
    // This event hands the table over whole as one argument, as the nil printed for extra shows.
    // Leaving the table out drops the player here, while the plain event above accepts it.
    const EventCase table_cases[] = {
        {"table event", "tab\0"s + pack::write(keyed), "tab\tv\tnil"},
        {"table event without table", "tab\0"s, nullptr},
        {"table event without NUL", "tab", nullptr},
    };
    for (const EventCase& c : table_cases) check(c, "bob", CMSG_NETWORK_EVENT_TABLE);
    int fd = enter_game("carol");
    // Carol is still in game after the code 1234, so the later close is due to the code 0 alone.
    // Dave shows that 8 bytes are refused although the code in them is a valid one.
    send_frame(fd, CMSG_SCRIPT_FAILURE, u32_bytes(1234));
    for (int i = 0; i < 5; i++) pump();
    EXPECT_NE(output().find("failed\t1234"), std::string::npos);
    send_frame(fd, CMSG_SCRIPT_FAILURE, u32_bytes(0));
    EXPECT_TRUE(closed_by_server(fd));
    fd = enter_game("dave");
    send_frame(fd, CMSG_SCRIPT_FAILURE, u32_bytes(5) + u32_bytes(5));
    EXPECT_TRUE(closed_by_server(fd));
}

TEST_F(NetHandshake, MessagesTheStateDoesNotAllowDropThePlayer)
{
    start();
    struct StateCase {
        const char* what;
        bool in_game;
        uint8_t type;
        std::string payload;
    };
    // The network event and the script failure carry payloads of the form accepted in the test
    // before, which leaves the state as the reason for the drop.
    const StateCase cases[] = {
        {"heartbeat before Ready", false, CMSG_HEARTBEAT, ""},
        {"network event before Ready", false, CMSG_NETWORK_EVENT, "ev\0"s},
        {"script failure before Ready", false, CMSG_SCRIPT_FAILURE, u32_bytes(3)},
        {"second hello", false, CMSG_JOIN_REQUEST, hello_payload("alice")},
        {"listing after the hello", true, CMSG_LISTING_REQUEST, hello_payload("alice")},
        {"delete ack without sync", true, CMSG_DELETE_ACK, "\1\0"s},
        {"sync update without sync", true, CMSG_SYNC_UPDATE, ""},
        {"seat request without sync", true, CMSG_SEAT_REQUEST, "\1\0"s},
        {"seat ack without sync", true, CMSG_SEAT_ACK, "\1\0"s},
        {"type 12", true, 12, ""},
        {"type 255", true, 255, ""},
    };
    for (const StateCase& c : cases) {
        // join stops after the hello, enter_game goes on past Ready. Each drop frees the name
        // alice for the next case.
        int fd = c.in_game ? enter_game("alice") : join("alice");
        send_frame(fd, c.type, c.payload);
        EXPECT_TRUE(closed_by_server(fd)) << c.what;
        EXPECT_NE(output().find("{alice} disconnected from the server\n"), std::string::npos) << c.what;
    }
    // A first message that is no hello drops quietly.
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));
    send_frame(fd, CMSG_HEARTBEAT, "");
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(output().find("disconnected"), std::string::npos);
}

TEST_F(NetHandshake, TheLauncherByteIsKept)
{
    start();
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));
    send_frame(fd, CMSG_JOIN_REQUEST, hello_payload("launched", true));
    ASSERT_TRUE(next_frame(fd));
    ASSERT_NE(slot_of("launched"), nullptr);
    EXPECT_TRUE(slot_of("launched")->flags & PLAYER_LAUNCHER);
    join("plain");
    EXPECT_FALSE(slot_of("plain")->flags & PLAYER_LAUNCHER);
}

}  // namespace
