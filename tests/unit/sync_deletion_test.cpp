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

class SyncAckDebt : public SyncFixture, public testing::WithParamInterface<DebtCase> {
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
