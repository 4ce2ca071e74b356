// DeleteAck deadlines at the server's own pace. At one tick a second the
// server reads 512 frames a second of each client: a client that answers a
// large deletion at once waits on the server, and is never dropped for that;
// one that answers nothing beside it still is, at the usual deadline. The
// network runs on real loopback sockets, the server time is stepped a tick a
// second by the test.
#include "net/wire.h"
#include "sync/sync.h"
#include "tests/unit/net_fixture.h"

namespace {

struct PaceCase {
    const char* name;
    uint32_t deletions;
    uint32_t holder_dropped_ms;  // after the deletion, on the stepped server time
};

// 16000 answers take 31 s to read: longer than the time-out of one id.
// 30000 stay over the debt limit for 27 s: longer than the grace.
const PaceCase PaceCases[] = {
    {"time_out_of_one_id", 16000, SYNC_ACK_TIMEOUT_MS},
    {"grace_over_the_debt_limit", 30000, SYNC_ACK_DEBT_GRACE_MS},
};

constexpr uint32_t TICK_MS = 1000;

// One test client: what it read and what it still has to write.
struct PaceClient {
    int fd = -1;
    bool answers = true;      // answers EntityDeleted
    uint32_t heartbeats = 1;    // sent every tick
    std::string in, out;
};

class AckPaceFixture : public NetFixture {
protected:
    uint32_t now = 1000;

    // The real loop's order: two receive passes, then the sends.
    void tick()
    {
        now += TICK_MS;
        set_time(now);
        net_receive_step(srv(), net());
        net_receive_step(srv(), net());
        net_send_step(srv(), net());
    }

    // Reads what came, answers every EntityDeleted (when it answers) and adds
    // its Heartbeats, as a client in game sends something every tick. Writes
    // as much as the socket takes.
    static void client_step(PaceClient* client)
    {
        char chunk[65536];
        ssize_t n;
        while ((n = recv(client->fd, chunk, sizeof chunk, 0)) > 0) client->in.append(chunk, size_t(n));
        size_t at = 0;
        while (client->in.size() - at >= 5) {
            uint32_t length = 0;
            for (int i = 0; i < 4; i++) length |= uint32_t(uint8_t(client->in[at + i])) << (8 * i);
            if (client->in.size() - at < length) break;
            uint8_t type = uint8_t(client->in[at + 4]);
            if (type == MSG_ENTITY_DELETED && client->answers)
                client->out += frame_bytes(CMSG_DELETE_ACK, client->in.substr(at + 5, 2));
            at += length;
        }
        client->in.erase(0, at);
        for (uint32_t i = 0; i < client->heartbeats; i++) client->out += frame_bytes(CMSG_HEARTBEAT, "");
        while (!client->out.empty()) {
            n = send(client->fd, client->out.data(), client->out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            client->out.erase(0, size_t(n));
        }
    }

    uint32_t owed(const char* name)
    {
        Player* player = slot_of(name);
        return player ? net()->sync->ack_debts[player->id].owed : 0;
    }

    // A script deletes that many entities at once; the deletions go out.
    void delete_entities(uint32_t deletions)
    {
        set_time(now);
        std::string churn = "for i = 1, " + std::to_string(deletions) + " do DeleteSyncEntity(CreateSyncEntity(1)) end";
        ASSERT_EQ(server->run(churn), "");
        net_send_step(srv(), net());
    }

    // Ticks until the honest client owes nothing and the holder is gone, for
    // at most that many ticks; the server time at which the holder went, or 0.
    // The honest client must never be dropped.
    uint32_t run_until_settled(PaceClient* honest, PaceClient* holder, uint32_t ticks, uint32_t deleted_at)
    {
        uint32_t holder_gone_at = 0;
        for (uint32_t i = 0; i < ticks && (owed("honest") || !holder_gone_at); i++) {
            client_step(honest);
            if (!holder_gone_at) client_step(holder);
            tick();
            if (!holder_gone_at && !slot_of("holder")) holder_gone_at = now;
            EXPECT_NE(slot_of("honest"), nullptr) << "dropped " << now - deleted_at << " ms after the deletion";
            if (!slot_of("honest")) break;
        }
        return holder_gone_at;
    }
};

class SyncAckPace : public AckPaceFixture, public testing::WithParamInterface<PaceCase> {};

}  // namespace

TEST_P(SyncAckPace, AnsweringAtOnceOutlastsTheDeadlinesOnlyAHolderIsDropped)
{
    const PaceCase& c = GetParam();
    start("use_sync: true\n");
    PaceClient honest {enter_game("honest")}, holder {enter_game("holder"), false};
    ASSERT_NE(slot_of("honest"), nullptr);
    ASSERT_NE(slot_of("holder"), nullptr);
    const uint32_t deleted_at = now;
    ASSERT_NO_FATAL_FAILURE(delete_entities(c.deletions));
    ASSERT_EQ(owed("honest"), c.deletions);

    // Every answer is in the server's socket or its receive buffer within a
    // few ticks; reading them takes c.deletions / 512 ticks.
    uint32_t holder_gone_at = run_until_settled(&honest, &holder, c.deletions / (2 * 256) + 20, deleted_at);
    ASSERT_NE(slot_of("honest"), nullptr) << c.name;
    std::string printed = output();
    EXPECT_EQ(owed("honest"), 0u) << c.name;
    EXPECT_EQ(printed.find("{honest} disconnected"), std::string::npos) << printed;
    EXPECT_TRUE(slot_of("honest")->flags & PLAYER_IN_GAME);
    // The holder goes at the first tick past its deadline, as before.
    ASSERT_NE(holder_gone_at, 0u) << c.name;
    EXPECT_NE(printed.find("{holder} disconnected from the server (timed out)"), std::string::npos) << printed;
    EXPECT_GE(holder_gone_at - deleted_at, c.holder_dropped_ms) << c.name;
    EXPECT_LE(holder_gone_at - deleted_at, c.holder_dropped_ms + 2 * TICK_MS) << c.name;
    // Nothing waits any more: every id the holder held was freed with it.
    EXPECT_EQ(net()->sync->waiting_ids, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(OneHertz, SyncAckPace, testing::ValuesIn(PaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A holder that keeps its share of every pass full with other messages stops
// its debt clock only for as many passes as reading its answers could take,
// then goes at the usual deadline. Its flood stays under the drop for sending
// too fast (600 passes in a row), as an attacker pausing now and then would.
namespace {

struct FloodCase {
    const char* name;
    uint32_t deletions;
};

const FloodCase FloodCases[] = {
    {"a_few_ids", 100},
    {"a_large_deletion", 16000},
};

class SyncAckFlood : public AckPaceFixture, public testing::WithParamInterface<FloodCase> {};

}  // namespace

TEST_P(SyncAckFlood, AHolderKeepingItsShareFullIsDroppedOnceReadingCouldNotTakeLonger)
{
    const FloodCase& c = GetParam();
    start("use_sync: true\n");
    // 600 frames a tick: more than the two passes' 512.
    PaceClient honest {enter_game("honest")}, holder {enter_game("holder"), false, 600};
    ASSERT_NE(slot_of("honest"), nullptr);
    ASSERT_NE(slot_of("holder"), nullptr);
    const uint32_t deleted_at = now;
    ASSERT_NO_FATAL_FAILURE(delete_entities(c.deletions));
    ASSERT_EQ(owed("holder"), c.deletions);

    // Two passes a tick: the clock stands at most this long.
    const uint32_t stand_ms = sync_debt_stand_passes(c.deletions) * TICK_MS / 2;
    const uint32_t ticks = (SYNC_ACK_TIMEOUT_MS + stand_ms) / TICK_MS + 20;
    ASSERT_LT(ticks * 2, NET_BUSY_PASSES_MAX);
    uint32_t holder_gone_at = run_until_settled(&honest, &holder, ticks, deleted_at);
    ASSERT_NE(slot_of("honest"), nullptr) << c.name;
    std::string printed = output();
    EXPECT_EQ(owed("honest"), 0u) << c.name;
    EXPECT_EQ(printed.find("{honest} disconnected"), std::string::npos) << printed;
    ASSERT_NE(holder_gone_at, 0u) << c.name << ": the holder still owes " << owed("holder");
    EXPECT_NE(printed.find("{holder} disconnected from the server (timed out)"), std::string::npos) << printed;
    EXPECT_GE(holder_gone_at - deleted_at, SYNC_ACK_TIMEOUT_MS) << c.name;
    EXPECT_LE(holder_gone_at - deleted_at, SYNC_ACK_TIMEOUT_MS + stand_ms + 2 * TICK_MS) << c.name;
    EXPECT_EQ(net()->sync->waiting_ids, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(OneHertz, SyncAckFlood, testing::ValuesIn(FloodCases),
                         [](const auto& info) { return std::string(info.param.name); });
