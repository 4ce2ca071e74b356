// An entity's deletion: what its own delete handlers still see, when its id
// is free again, and what a player that holds DeleteAcks back is made to pay.
#include "tests/unit/sync_fixture.h"

namespace {

// Whatever the way a vehicle goes, its delete handler reads it whole and
// cannot move or seat anything into it.
struct GoneCase {
    const char* name;
    const char* setup;   // makes v (in home), p, and away
    const char* delete_it;
};

const GoneCase GoneCases[] = {
    {"deleted", "home = TMain() away = CreateSyncDimension('away') v = CreateSyncVehicle(280)",
     "DeleteSyncEntity(v)"},
    {"its dimension deleted",
     "away = TMain() home = CreateSyncDimension('home') SetSyncActiveDimension(home) v = CreateSyncVehicle(280) "
     "SetSyncActiveDimension(away)",
     "DeleteSyncDimension(home)"},
};

class SyncGoneVehicle : public SyncFixture, public testing::WithParamInterface<GoneCase> {};

}  // namespace

TEST_P(SyncGoneVehicle, DeleteHandlerReadsItWholeButCannotMoveIt)
{
    const GoneCase& c = GetParam();
    ASSERT_EQ(run(std::string(c.setup) + " p = CreateSyncPed(7) v.plate = 'ZUN 1' v.fuel = 40 id = GetSyncEntityId(v)"),
              "");
    ASSERT_EQ(run(R"(
        RegisterLocalEventHandler('sync:DeleteVehicle', function(e)
            local pairs_seen = {}
            for k, value in AllSyncEntityValues(e) do table.insert(pairs_seen, k .. '=' .. tostring(value)) end
            table.sort(pairs_seen)
            note('values', table.concat(pairs_seen, ','))
            note('by id', GetSyncEntityFromId(GetSyncEntityId(e)) == e)
            local seen = 0
            for x in AllSyncVehicles() do if x == e then seen = seen + 1 end end
            for x in AllSyncEntities(GetSyncEntityDimension(e)) do if x == e then seen = seen + 1 end end
            for x in AllSyncEntities() do if x == e then seen = seen + 1 end end
            local dimension_listed = false
            for d in AllSyncDimensions() do dimension_listed = dimension_listed or d == GetSyncEntityDimension(e) end
            note('iterated', seen, dimension_listed)
            note('move', (pcall(SetSyncEntityDimension, e, away)))
            note('seat', (pcall(SetSyncPedVehicle, p, e, 1)))
        end))"),
              "");
    ASSERT_EQ(run(c.delete_it), "");
    EXPECT_EQ(notes(), "values fuel=40,plate=ZUN 1|by id true|iterated 3 true|move false|seat false") << c.name;
    EXPECT_EQ(run("note('after', GetSyncEntityFromId(id), IsSyncEntityValid(v), GetSyncPedVehicle(p) == nil, "
                  "GetSyncEntityDimension(p) == TMain())"),
              "");
    EXPECT_EQ(notes(), "after nil false true true");
}

INSTANTIATE_TEST_SUITE_P(Ways, SyncGoneVehicle, testing::ValuesIn(GoneCases),
                         [](const auto& info) { return info.index == 0 ? "Deleted" : "DimensionDeleted"; });

TEST_F(SyncFixture, LeavingPlayersOwedIdsAreFreeForItsDeletePlayerHandler)
{
    Player* a = ready(0);
    ASSERT_EQ(run("local e = CreateSyncEntity(1) owed = GetSyncEntityId(e) DeleteSyncEntity(e)"), "");
    ASSERT_EQ(state->waiting_ids, 1u);
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:DeletePlayer', function(pl, ped) "
                  "note(GetSyncEntityId(CreateSyncEntity(2)) == owed) end)"),
              "");
    kick(a);
    EXPECT_EQ(notes(), "true");
    // Its own ped's id waited for nobody else either.
    EXPECT_EQ(state->waiting_ids, 0u);
    EXPECT_EQ(state->ack_debts[0].owed, 0u);
}

// Debts --------------------------------------------------------------------------------

namespace {

struct DebtCase {
    const char* name;
    uint32_t deletions;  // made at once; the holder owes every one
    uint32_t holder_acks;  // of them, answered between the two checks
    uint32_t later_ms;   // when the second check runs
    bool dropped;
};

const DebtCase DebtCases[] = {
    {"at the limit for long", SYNC_ACK_DEBT_LIMIT, 0, SYNC_ACK_TIMEOUT_MS - 1, false},
    {"over the limit within the grace", SYNC_ACK_DEBT_LIMIT + 1, 0, SYNC_ACK_DEBT_GRACE_MS - 1, false},
    {"over the limit for the grace", SYNC_ACK_DEBT_LIMIT + 1, 0, SYNC_ACK_DEBT_GRACE_MS, true},
    {"a burst over the limit answered in time", SYNC_ACK_DEBT_LIMIT + 1, 1, SYNC_ACK_DEBT_GRACE_MS, false},
    {"one id inside the time-out", 1, 0, SYNC_ACK_TIMEOUT_MS - 1, false},
    {"one id for the time-out", 1, 0, SYNC_ACK_TIMEOUT_MS, true},
};

class SyncDebtors : public SyncFixture {
protected:
    // A connected player; the socket is none, so that a drop closes nothing.
    Player* in_game(int slot)
    {
        Player* player = ready(slot);
        player->socket = -1;
        return player;
    }
    // Answers every EntityDeleted queued for the player.
    void acknowledge(Player* player)
    {
        for (const SyncMessage& m : take(player)) {
            if (m.type != MSG_ENTITY_DELETED) continue;
            ASSERT_EQ(sync_handle_client_message(server.server(), state, player, CMSG_DELETE_ACK, m.payload.data(), 2), 0);
        }
    }
};

class SyncAckDebt : public SyncDebtors, public testing::WithParamInterface<DebtCase> {};

}  // namespace

TEST_P(SyncAckDebt, HolderIsDroppedOnlyPastTheLimits)
{
    const DebtCase& c = GetParam();
    Player* honest = in_game(0);
    Player* holder = in_game(1);
    uint32_t holder_ped = holder->own_ped->id;
    take(holder);
    const uint32_t start = 1000;
    server.server()->elapsed_ms = start;
    std::vector<uint32_t> deleted;
    for (uint32_t i = 0; i < c.deletions; i++) {
        SyncEntity* entity = sync_entity_create(state, L, nullptr, 0);
        ASSERT_NE(entity, nullptr);
        deleted.push_back(entity->id);
        sync_entity_delete(state, entity, L);
        if (i % 4096 == 0) {  // the send buffers hold a few thousand deletions
            acknowledge(honest);
            take(holder);
        }
    }
    acknowledge(honest);
    EXPECT_EQ(state->ack_debts[1].owed, c.deletions);
    pre();
    for (uint32_t i = 0; i < c.holder_acks; i++) ASSERT_TRUE(sync_ack_delete(state, holder, deleted[i]));
    server.server()->elapsed_ms = start + c.later_ms;
    pre();

    EXPECT_EQ(honest->flags & PLAYER_IN_GAME, uint32_t(PLAYER_IN_GAME)) << c.name;
    if (!c.dropped) {
        EXPECT_TRUE(holder->flags & PLAYER_IN_GAME) << c.name;
        EXPECT_EQ(state->waiting_ids, c.deletions - c.holder_acks) << c.name;
        return;
    }
    EXPECT_EQ(holder->flags, 0u) << c.name;
    EXPECT_NE(output().find("{p1} disconnected from the server (timed out)"), std::string::npos) << c.name;
    // Every id it held is free; only its own ped waits, for the honest player.
    EXPECT_EQ(state->ack_debts[1].owed, 0u);
    for (uint32_t id : deleted) ASSERT_TRUE(sync_slot_free(state->slots[id])) << id;
    EXPECT_EQ(state->waiting_ids, 1u);
    EXPECT_TRUE(sync_slot_waiting(state->slots[holder_ped]));
    acknowledge(honest);
    EXPECT_EQ(state->waiting_ids, 0u);
    EXPECT_EQ(state->ack_debts[0].owed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SyncAckDebt, testing::ValuesIn(DebtCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The time-out runs on the player's debt clock, which stands while a receive
// pass has left its messages unread, but only for the passes that reading
// what it owes could take, and counts from the deletion of the oldest id it
// still owes, whatever order its answers come in.
namespace {

// The passes here are 500 ms apart; three ids fit one pass.
constexpr uint32_t STAND_MS = (SYNC_ACK_STAND_MARGIN + SYNC_ACK_STAND_EXTRA) * 500;

struct ClockCase {
    const char* name;
    std::vector<uint32_t> unread_ms;  // [from, to) spans in which passes leave its messages unread
    std::vector<int> answered;        // of the three deletions at 0, 10 and 20 s
    uint32_t dropped_at_ms;
};

const ClockCase ClockCases[] = {
    {"oldest kept", {}, {1, 2}, SYNC_ACK_TIMEOUT_MS},
    {"oldest answered, middle kept", {}, {0, 2}, 10000 + SYNC_ACK_TIMEOUT_MS},
    {"newest kept", {}, {0, 1}, 20000 + SYNC_ACK_TIMEOUT_MS},
    {"unread for a minute", {5000, 65000}, {1, 2}, STAND_MS + SYNC_ACK_TIMEOUT_MS},
    {"unread twice", {5000, 15000, 25000, 30000}, {1, 2}, 15000 + SYNC_ACK_TIMEOUT_MS},
};

class SyncDebtClock : public SyncDebtors, public testing::WithParamInterface<ClockCase> {};

}  // namespace

TEST_P(SyncDebtClock, TheOldestOwedIdTimesOutOnTheDebtClock)
{
    const ClockCase& c = GetParam();
    Player* holder = in_game(0);
    take(holder);
    const uint32_t start = 1000;
    uint32_t ids[3] = {};
    bool dropped = false;
    for (uint32_t t = 0; t <= 120000 && !dropped; t += 500) {
        server.server()->elapsed_ms = start + t;
        if (t % 10000 == 0 && t <= 20000) {
            SyncEntity* entity = sync_entity_create(state, L, nullptr, 0);
            ASSERT_NE(entity, nullptr);
            ids[t / 10000] = entity->id;
            sync_entity_delete(state, entity, L);
            take(holder);
        }
        if (t == 20000)
            for (int i : c.answered) ASSERT_TRUE(sync_ack_delete(state, holder, ids[i]));
        bool unread = false;
        for (size_t i = 0; i + 1 < c.unread_ms.size(); i += 2) unread |= t >= c.unread_ms[i] && t < c.unread_ms[i + 1];
        holder->busy_passes = unread ? 1 : 0;
        pre();
        dropped = !(holder->flags & PLAYER_IN_GAME);
        if (dropped) EXPECT_EQ(t, c.dropped_at_ms) << c.name;
    }
    EXPECT_TRUE(dropped) << c.name;
    EXPECT_EQ(state->waiting_ids, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Orders, SyncDebtClock, testing::ValuesIn(ClockCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// A pass that began a minute late (a script's long call) adds one slice to
// the debt clock, and the time-out then runs on as before.
TEST_F(SyncDebtors, TheServersOwnStallDoesNotRunTheDebtClock)
{
    Player* holder = in_game(0);
    take(holder);
    const uint32_t start = 1000, stall = 60000;
    server.server()->elapsed_ms = start;
    SyncEntity* entity = sync_entity_create(state, L, nullptr, 0);
    ASSERT_NE(entity, nullptr);
    sync_entity_delete(state, entity, L);
    take(holder);
    pre();
    server.server()->elapsed_ms = start + stall;
    net_count_late_pass(network, stall);
    uint32_t dropped_at = 0;
    for (uint32_t t = start + stall; !dropped_at && t <= start + stall + SYNC_ACK_TIMEOUT_MS; t += 500) {
        server.server()->elapsed_ms = t;
        pre();
        if (!(holder->flags & PLAYER_IN_GAME)) dropped_at = t;
    }
    EXPECT_EQ(dropped_at, start + stall - NET_LATE_PASS_SLICE_MS + SYNC_ACK_TIMEOUT_MS);
    EXPECT_EQ(state->waiting_ids, 0u);
}

TEST_F(SyncDebtors, AnswersOutOfOrderKeepTheDebtShortAndTheOldestCounting)
{
    Player* holder = in_game(0);
    take(holder);
    const uint32_t start = 1000;
    std::vector<uint32_t> ids;
    for (uint32_t pass = 0; pass < 300; pass++) {
        server.server()->elapsed_ms = start + pass * 10;
        SyncEntity* entity = sync_entity_create(state, L, nullptr, 0);
        ASSERT_NE(entity, nullptr);
        ids.push_back(entity->id);
        sync_entity_delete(state, entity, L);
        take(holder);
        pre();
    }
    EXPECT_EQ(state->ack_debts[0].batches.size(), 300u);
    // Newest first, all but the oldest: the spent ones behind it are let go.
    for (size_t i = ids.size() - 1; i > 0; i--) ASSERT_TRUE(sync_ack_delete(state, holder, ids[i]));
    EXPECT_EQ(state->ack_debts[0].owed, 1u);
    EXPECT_LE(state->ack_debts[0].batches.size(), 200u);
    check_consistency();
    server.server()->elapsed_ms = start + SYNC_ACK_TIMEOUT_MS - 1;
    pre();
    EXPECT_TRUE(holder->flags & PLAYER_IN_GAME);
    server.server()->elapsed_ms = start + SYNC_ACK_TIMEOUT_MS;
    pre();
    EXPECT_FALSE(holder->flags & PLAYER_IN_GAME);
    EXPECT_EQ(state->waiting_ids, 0u);
}

// The passes a clock may stand are counted from when the player last owed
// nothing: a debt paid in full leaves the next one its whole stand.
TEST_F(SyncDebtors, ADebtPaidInFullLeavesTheNextItsWholeStand)
{
    Player* holder = in_game(0);
    take(holder);
    const uint32_t stand = sync_debt_stand_passes(1);
    uint32_t t = 1000;
    auto pass = [&] {
        server.server()->elapsed_ms = t += 500;
        holder->busy_passes = 1;  // every pass leaves its messages unread
        pre();
    };
    auto delete_one = [&] {
        SyncEntity* entity = sync_entity_create(state, L, nullptr, 0);
        uint32_t id = entity ? entity->id : SYNC_NO_ID;
        if (entity) sync_entity_delete(state, entity, L);
        take(holder);
        return id;
    };
    uint32_t first = delete_one();
    ASSERT_NE(first, SYNC_NO_ID);
    for (uint32_t i = 0; i < stand + 10; i++) pass();
    ASSERT_TRUE(holder->flags & PLAYER_IN_GAME);
    ASSERT_TRUE(sync_ack_delete(state, holder, first));
    ASSERT_NE(delete_one(), SYNC_NO_ID);
    const uint32_t deleted_at = t;
    const uint32_t dropped_at = deleted_at + stand * 500 + SYNC_ACK_TIMEOUT_MS;
    while (holder->flags & PLAYER_IN_GAME && t < dropped_at + 5000) pass();
    EXPECT_FALSE(holder->flags & PLAYER_IN_GAME);
    EXPECT_EQ(t, dropped_at);
    EXPECT_EQ(state->waiting_ids, 0u);
}
