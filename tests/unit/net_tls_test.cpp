// When TLS starts on a connection, and when it must not.
#include "tests/support/test_tls.h"
#include "tests/unit/net_fixture.h"

namespace {

using namespace std::string_literals;

class NetTls : public NetFixture {
protected:
    TempDir certificates;

    void start_tls(const std::string& extra = "")
    {
        auto made = make_test_certificate(certificates.path());
        ASSERT_TRUE(made) << "openssl could not make a certificate";
        start("ssl_cert: " + made->cert + "\nssl_key: " + made->key + "\n" + extra);
    }

    Player* only_slot()
    {
        for (int i = 0; i < net()->slot_count; i++)
            if (net()->slots[i].flags & PLAYER_IN_USE) return &net()->slots[i];
        return nullptr;
    }
};

TEST_F(NetTls, TheHandshakeBeginsInTheStepThatWroteTheGreeting)
{
    start_tls();
    int fd = connect_client();
    net_receive_step(srv(), net());
    Player* player = only_slot();
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->flags & PLAYER_TLS_PENDING);
    EXPECT_EQ(player->tls, nullptr);
    net_send_step(srv(), net());
    EXPECT_FALSE(player->flags & PLAYER_TLS_PENDING);
    EXPECT_NE(player->tls, nullptr);
    EXPECT_TRUE(player->flags & PLAYER_TLS_HANDSHAKE);
    char greeting[64];
    EXPECT_EQ(recv(fd, greeting, sizeof greeting, 0), 18);
    EXPECT_EQ(uint8_t(greeting[5]), NET_TLS);
}

TEST_F(NetTls, PlainBytesBeforeTheSessionDropThePlayer)
{
    start_tls();
    int fd = connect_client();
    send_all(fd, "\x20\0\0"s);  // part of a frame, in plain
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(only_slot(), nullptr);
}

TEST_F(NetTls, AKickedConnectionNeverStartsTls)
{
    start_tls();
    int fd = connect_client();
    // With the accept: a password before TLS is refused in plain.
    send_frame(fd, CMSG_JOIN_REQUEST, hello_payload("alice\0secret"s));
    auto greeting = next_frame(fd);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->type, MSG_GREETING);
    auto kick = next_frame(fd);
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->payload, "Failed to sign in. Accounts are not enabled on this server.");
    Player* player = only_slot();
    ASSERT_NE(player, nullptr);
    for (int i = 0; i < 10; i++) pump();
    EXPECT_EQ(player->tls, nullptr);
    EXPECT_FALSE(player->flags & PLAYER_TLS_PENDING);
    // The password does not stay in the receive buffer.
    std::string buffer(reinterpret_cast<const char*>(player->recv_buf), 64);
    EXPECT_EQ(buffer.find("secret"), std::string::npos);
    EXPECT_EQ(output().find("secret"), std::string::npos);
}

TEST_F(NetTls, AnEarlyGuestHelloWithEncryptGameConnectsAtOnceInPlain)
{
    start_tls("encrypt_game: true\n");
    int fd = connect_client();
    send_frame(fd, CMSG_JOIN_REQUEST, hello_payload("guest"));
    auto greeting = next_frame(fd);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(uint8_t(greeting->payload[0]), NET_TLS | NET_ENCRYPT_GAME);
    auto joined = next_frame(fd);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->type, MSG_JOINED);
    Player* player = slot_of("guest");
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->flags & (PLAYER_TLS_PENDING | PLAYER_TLS_CLOSING | PLAYER_TLS_HANDSHAKE), 0u);
    EXPECT_EQ(player->tls, nullptr);
    EXPECT_TRUE(player->flags & PLAYER_CONNECTED);
}

TEST_F(NetTls, ASilentClientInItsHandshakeTimesOut)
{
    start_tls();
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));
    pump();
    ASSERT_NE(only_slot(), nullptr);
    EXPECT_NE(only_slot()->tls, nullptr);
    set_time(7999);
    pump();
    EXPECT_NE(only_slot(), nullptr);
    set_time(8000);
    pump();
    EXPECT_EQ(only_slot(), nullptr);
    EXPECT_TRUE(closed_by_server(fd));
}

// Every slot held by one address's handshakes that never go on: a newcomer
// from another address takes the oldest one's place, one more from the
// same address is refused, and a player in game keeps its place.
TEST_F(NetTls, OneAddressWaitingHandshakesLeaveAPlaceForAnotherAddress)
{
    start_tls("server_players: 1\n");
    int player = connect_client("127.0.0.3");
    send_frame(player, CMSG_JOIN_REQUEST, hello_payload("guest"));  // in plain, before the session
    ASSERT_TRUE(next_frame(player));  // the Greeting
    ASSERT_NE(slot_of("guest"), nullptr);
    std::vector<int> silent;
    while (int(silent.size()) + 1 < net()->slot_count) {
        set_time(uint32_t(10 * (silent.size() + 1)));
        silent.push_back(connect_client("127.0.0.3"));
        ASSERT_TRUE(next_frame(silent.back()));
    }
    pump();

    int other = connect_client("127.0.0.2");
    auto greeting = next_frame(other);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->type, MSG_GREETING);
    EXPECT_TRUE(closed_by_server(silent.front()));
    int again = connect_client("127.0.0.3");
    auto refusal = next_frame(again);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, MSG_KICK);
    EXPECT_EQ(refusal->payload, "Sorry, the server is full!");
    EXPECT_NE(slot_of("guest"), nullptr);
    for (size_t i = 1; i < silent.size(); i++) EXPECT_FALSE(closed_by_server(silent[i], 2)) << i;
}

// A guest keeps its TLS session for the game. Its frames come in one record,
// more than one pass's share: what the share leaves behind waits in the
// server's buffers, where the kernel no longer shows it, and must still be
// handled in the passes after, with no more bytes arriving.
TEST_F(NetTls, FramesLeftByTheShareInsideTlsAreHandledInLaterPasses)
{
    auto made = make_test_certificate(certificates.path());
    ASSERT_TRUE(made);
    start("ssl_cert: " + made->cert + "\nssl_key: " + made->key + "\n",
          "local n = 0\n"
          "RegisterNetworkEventHandler('count', function(p) n = n + 1 if n == 600 then print('counted 600') end end)\n");
    int fd = connect_client();
    ASSERT_TRUE(next_frame(fd));  // the Greeting, in plain
    auto tls = TlsSession::client(fd);
    ASSERT_TRUE(tls);
    TlsStatus status = TlsStatus::WantRead;
    for (int i = 0; i < 400 && status != TlsStatus::Done; i++) {
        pump();
        status = tls->handshake();
        pollfd p {fd, POLLIN, 0};
        poll(&p, 1, 2);
    }
    ASSERT_EQ(status, TlsStatus::Done) << tls->error_text();
    std::string bytes = frame_bytes(CMSG_JOIN_REQUEST, hello_payload("guest")) + frame_bytes(CMSG_READY, ready_payload(6));
    for (int i = 0; i < 600; i++) bytes += frame_bytes(CMSG_NETWORK_EVENT, "count"s + '\0');
    // One record: the first pass takes it from the socket whole.
    TlsResult written = tls->write(bytes.data(), bytes.size());
    ASSERT_EQ(written.status, TlsStatus::Done);
    ASSERT_EQ(written.bytes, bytes.size());
    Player* player = only_slot();
    ASSERT_NE(player, nullptr);
    pollfd arrived {player->socket, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 1000), 1);
    // Three passes' shares hold the 602 frames; a few more passes add nothing.
    std::string printed;
    for (int pass = 0; pass < 6; pass++) {
        pump();
        printed += output();
    }
    EXPECT_NE(printed.find("counted 600"), std::string::npos);
    EXPECT_NE(slot_of("guest"), nullptr);
}

}  // namespace
