// The entity sync in-process: joins, ownership hand-over, data changes,
// deletion and id reuse, dimensions, a script's end and re-entrant handlers.
#include <cmath>

#include "tests/unit/sync_fixture.h"

using Types = std::vector<int>;

TEST_F(SyncFixture, JoinSendsTimeListingOwnPedAndOwnership)
{
    // The fresh state hands out ids from 0: the vehicle gets 0, the driver 1 and the player's own
    // ped 2. They are listed in that order below.
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    SyncEntity* driver = create(SYNC_ENTITY_PED);
    ASSERT_TRUE(sync_ped_set_vehicle(state, driver, vehicle, 0, L));
    server.server()->elapsed_ms = 4321;
    Player* a = ready(0);
    std::vector<SyncMessage> got = take(a);
    // Compares the order as well as the set: id lists, then who is in the dimension, then seats,
    // then what the player owns.
    EXPECT_EQ(types(got), (Types {MSG_SYNC_TIME, MSG_ENTITY_IDS_PED, MSG_ENTITY_IDS_VEHICLE, MSG_ENTITIES_IN_DIMENSION,
                                  MSG_VEHICLE_SEATS, MSG_OWN_PED, MSG_OWNERSHIP_GAINED, MSG_PED_OWNERSHIP_GAINED}));
    EXPECT_EQ(got[0].u32(0), 4321u);
    SyncEntity* ped = a->own_ped;
    ASSERT_NE(ped, nullptr);
    EXPECT_EQ(got[1].ids(), (std::vector<uint32_t> {driver->id, ped->id}));
    EXPECT_EQ(got[2].ids(), (std::vector<uint32_t> {vehicle->id}));
    EXPECT_EQ(got[3].ids(), (std::vector<uint32_t> {vehicle->id, driver->id, ped->id}));
    // The vehicle, the driver in seat 0, the end mark.
    EXPECT_EQ(got[4].payload, (std::vector<uint8_t> {uint8_t(vehicle->id), 0, uint8_t(driver->id), 0, 0, 0, 0, 4}));
    // The last three messages all start with the id of the player's own ped.
    for (int i : {5, 6, 7}) EXPECT_EQ(got[i].u16(0), ped->id);
    EXPECT_EQ(ped->owner, a);
    // pre() hands over entities that carry this flag. The player's own ped must not have it, or a
    // nearer player could take it.
    EXPECT_FALSE(ped->flags & SYNC_ENTITY_AUTO_OWNER);
    // The ped appears somewhere in an area 5.0 by 8.7 units wide, so x and y are checked as
    // ranges, while z and the heading are fixed.
    EXPECT_TRUE(ped->x >= 631.70f && ped->x <= 636.70f) << ped->x;
    EXPECT_TRUE(ped->y >= -94.20f && ped->y <= -85.50f) << ped->y;
    EXPECT_FLOAT_EQ(ped->z, 8.7f);
    EXPECT_NEAR(ped->heading, 2.0354011f, 1e-6);

    // The next update carries full records of all three to the new player.
    post();
    std::vector<SyncRecord> recs = records(take(a), a);
    ASSERT_EQ(recs.size(), 3u);
    // The low four bits are the value fields: 0x07 is model, area and position, with the data bit
    // clear. The count bits above are masked out, because the player's own ped may carry them as
    // well.
    for (const SyncRecord& r : recs) EXPECT_EQ(r.mask & 0x0F, 0x07) << r.id;  // no empty data table
    EXPECT_EQ(record_of(recs, ped->id)->model, uint32_t(ped->model));

    // A second player's ped is announced to the first.
    Player* b = ready(1);
    std::vector<SyncMessage> seen = take(a);
    // The first player learns the new ped's id and that it is in its dimension, but gets no
    // ownership message. The ped's values follow with an update.
    EXPECT_EQ(types(seen), (Types {MSG_ENTITY_IDS_PED, MSG_ENTITIES_IN_DIMENSION}));
    EXPECT_EQ(seen[0].u16(0), b->own_ped->id);
}

TEST_F(SyncFixture, SyncTimeIsAtLeastASecondApart)
{
    // Joining already sent a time message; it is dropped here, and the second is counted from it.
    Player* a = ready(0);
    take(a);
    for (uint32_t now : {500u, 999u}) {
        server.server()->elapsed_ms = now;
        post();
        EXPECT_EQ(find(take(a), MSG_SYNC_TIME), nullptr) << now;
    }
    // A full 1000 ms is enough, so the limit itself is included.
    server.server()->elapsed_ms = 1000;
    post();
    const std::vector<SyncMessage> got = take(a);
    ASSERT_NE(find(got, MSG_SYNC_TIME), nullptr);
    EXPECT_EQ(find(got, MSG_SYNC_TIME)->u32(0), 1000u);
    // Counted from the last message, not from the join: 1999 - 1000 = 999 ms, one short.
    server.server()->elapsed_ms = 1999;
    post();
    EXPECT_EQ(find(take(a), MSG_SYNC_TIME), nullptr);
}

// An id list holds at most 128 entries a message. 200 peds and the player's own make 201, which
// split into 128 and 73.
TEST_F(SyncFixture, TwoHundredPedsListInTwoMessages)
{
    for (int i = 0; i < 200; i++) ASSERT_NE(create(SYNC_ENTITY_PED), nullptr);
    Player* a = ready(0);
    std::vector<size_t> sizes;
    for (const SyncMessage& m : take(a))
        if (m.type == MSG_ENTITY_IDS_PED) sizes.push_back(m.ids().size());
    EXPECT_EQ(sizes, (std::vector<size_t> {128, 73}));  // the player's own ped is the 201st
}

// Ownership hand-over ------------------------------------------------------------

struct HandOverCase {
    const char* name;
    // Distances are from the entity at the origin. The owner goes on the x axis and the candidate
    // on the y axis.
    float owner_distance;      // < 0: no owner before
    float candidate_distance;
    // The entity is in area 0, so another value must rule the candidate out, however near it is.
    int candidate_area;
    bool candidate_wins;
};

// Two rules are pinned here. An unowned entity goes to a player nearer than 120, the limit itself
// excluded. An owned one changes hands only if the candidate is clearly nearer: against an owner
// at 10, 8.5 is not enough and 7.9 is.
TEST_F(SyncFixture, AutomaticOwnershipHandOver)
{
    const HandOverCase cases[] = {
        {"unowned, candidate at 119.9", -1, 119.9f, 0, true},
        {"unowned, candidate at 120", -1, 120.0f, 0, false},
        {"unowned, candidate in another area", -1, 10.0f, 2, false},
        {"owner at 10 keeps against 8.5", 10, 8.5f, 0, false},
        {"owner at 10 loses to 7.9", 10, 7.9f, 0, true},
        {"owner at 10 keeps against 9.5 (margin)", 10, 9.5f, 0, false},
    };
    Player* a = ready(0);
    Player* b = ready(1);
    for (const HandOverCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyncEntity* entity = create(SYNC_ENTITY_AUTO_OWNER);
        place(entity, 0, 0, 0);
        // Parks both players out of reach, 500 and about 707 away, so that the first pre() leaves
        // the entity unowned. The peds live on between cases, so this also undoes the previous
        // one.
        place(a->own_ped, 500, 0, 0);
        place(b->own_ped, 500, 500, 0);
        pre();
        // The owner is made by the rule itself: alone in range at 10, player a must get the entity
        // before the candidate moves in.
        if (c.owner_distance >= 0) {
            place(a->own_ped, c.owner_distance, 0, 0);
            pre();
            ASSERT_EQ(entity->owner, a);
        }
        place(b->own_ped, 0, c.candidate_distance, 0, c.candidate_area);
        pre();
        // When the candidate loses, the entity stays as it was: with a if a had it, otherwise
        // without an owner.
        Player* expected = c.candidate_wins ? b : c.owner_distance >= 0 ? a : nullptr;
        EXPECT_EQ(entity->owner, expected);
        sync_entity_delete(state, entity, L);
    }
}

// Both peds are exactly 5 away, and a's was made first. Letting an equal distance replace the best
// one so far would give the entity to b.
TEST_F(SyncFixture, OwnershipTiesGoToTheEarlierPed)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* entity = create(SYNC_ENTITY_AUTO_OWNER);
    place(entity, 0, 0, 0);
    place(a->own_ped, 0, 5, 0);
    place(b->own_ped, 5, 0, 0);
    pre();
    EXPECT_EQ(entity->owner, a);
}

// A seated player beats the nearest one. The driver in seat 0 belongs to no player, so the search
// has to pass it and find a in seat 2. By then a's ped is at the vehicle's position, as near as
// b's, so distance alone would not explain the change.
TEST_F(SyncFixture, VehicleGoesToThePlayerInTheFirstPlayerSeat)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE | SYNC_ENTITY_AUTO_OWNER);
    SyncEntity* driver = create(SYNC_ENTITY_PED);
    place(vehicle, 0, 0, 0);
    ASSERT_TRUE(sync_ped_set_vehicle(state, driver, vehicle, 0, L));
    // Puts b right at the vehicle, while a's ped is still where it joined, over 600 units away and
    // out of range.
    place(b->own_ped, 0, 0, 0);
    pre();
    ASSERT_EQ(vehicle->owner, b);  // nearest
    ASSERT_TRUE(sync_ped_set_vehicle(state, a->own_ped, vehicle, 2, L));
    pre();
    EXPECT_EQ(vehicle->owner, a);
}

TEST_F(SyncFixture, OwnerChangeMessagesAndCounters)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* ped = create(SYNC_ENTITY_PED);
    sync_entity_set_owner(ped, a, L);
    // A leftover from the old owner's time; the change of owner has to clear it, as checked below.
    ped->unacked_seat = 3;
    take(a);
    take(b);
    sync_entity_set_owner(ped, b, L);
    // For a ped, the old owner is also sent the seat, and the new owner gets a second,
    // ped-specific message.
    EXPECT_EQ(types(take(a)), (Types {MSG_OWNERSHIP_LOST, MSG_PED_SEAT}));
    EXPECT_EQ(types(take(b)), (Types {MSG_OWNERSHIP_GAINED, MSG_PED_OWNERSHIP_GAINED}));
    EXPECT_EQ(ped->unacked_seat, 0);
    // The new owner starts with one position change to acknowledge, whatever the old owner had
    // open.
    EXPECT_EQ(ped->unacked_pos, 1);
    EXPECT_EQ(ped->tick_model, 1u);
    // Bit 0 is player a, the old owner, who is marked for a refresh of this entity.
    EXPECT_TRUE(player_set_test(&ped->refresh, 0));
}

// Data -------------------------------------------------------------------------

TEST_F(SyncFixture, ScriptDataChangeReachesOwnerAndOthersWithCounts)
{
    Player* a = ready(0);
    Player* b = ready(1);
    // No automatic ownership, so the owner stays the one set by hand.
    SyncEntity* entity = create(0);
    sync_entity_set_owner(entity, a, L);
    post();  // the listings' full records and the new owner's counters
    take(a);
    take(b);

    sync_push_entity(L, entity);
    lua_setglobal(L, "e");
    ASSERT_EQ(run("e.speed = 5"), "");
    post();
    std::vector<SyncRecord> to_a = records(take(a), a);
    std::vector<SyncRecord> to_b = records(take(b), b);
    std::optional<SyncRecord> mine = record_of(to_a, entity->id);
    std::optional<SyncRecord> theirs = record_of(to_b, entity->id);
    ASSERT_TRUE(mine && theirs);
    // Data and key counts only: a data change does not resend model, area or position.
    EXPECT_EQ(mine->mask, SYNC_FIELD_DATA | SYNC_FIELD_KEY_COUNTS);
    EXPECT_EQ(table_text(mine->data), "speed=5");
    // The count is the number of changes to the key, not its value: one assignment gives 1. The
    // non-owner gets it as well.
    EXPECT_EQ(table_text(mine->counts), "speed=1");
    EXPECT_EQ(theirs->mask, SYNC_FIELD_DATA | SYNC_FIELD_KEY_COUNTS);
    EXPECT_EQ(table_text(theirs->data), "speed=5");
    EXPECT_EQ(table_text(theirs->counts), "speed=1");

    // A change the owner made itself is not echoed back to it.
    lua_pushstring(L, "gear");
    lua_pushnumber(L, 3);
    // The last argument, false, marks the write as the owner's own. Key and value are read from
    // the stack and left there, hence the pop of two.
    sync_entity_write_data(L, entity, -2, -1, false);
    lua_pop(L, 2);
    post();
    EXPECT_FALSE(record_of(records(take(a), a), entity->id));
    std::optional<SyncRecord> other = record_of(records(take(b), b), entity->id);
    ASSERT_TRUE(other);
    // No key counts this time: they go with changes by the server, which the owner has to
    // acknowledge.
    EXPECT_EQ(other->mask, SYNC_FIELD_DATA);
    EXPECT_EQ(table_text(other->data), "gear=3");

    // Nothing changed: nothing sent.
    post();
    EXPECT_FALSE(record_of(records(take(a), a), entity->id));
    EXPECT_FALSE(record_of(records(take(b), b), entity->id));
}

TEST_F(SyncFixture, ModelAndPositionCountersGoToTheOwnerOnly)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* entity = create(0);
    sync_entity_set_owner(entity, a, L);
    // Sends the full records and the new owner's counters first, so that the next update shows
    // only the changes made below.
    post();
    take(a);
    take(b);
    sync_entity_set_model(server.server(), L, entity, 300);
    sync_entity_set_pos(entity, 1, 2, 3, 0);
    // Two position calls before one update: the counter reaches 2, but only the last position,
    // with z = 4, is sent.
    sync_entity_set_pos(entity, 1, 2, 4, 0);
    post();
    std::optional<SyncRecord> mine = record_of(records(take(a), a), entity->id);
    std::optional<SyncRecord> theirs = record_of(records(take(b), b), entity->id);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->mask, SYNC_FIELD_MODEL | SYNC_FIELD_POS | SYNC_FIELD_MODEL_COUNT | SYNC_FIELD_POS_COUNT);
    EXPECT_EQ(mine->counters[0], 1u);
    EXPECT_EQ(mine->counters[2], 2u);
    EXPECT_EQ(mine->model, 300u);
    // Both receivers get the same mask. The count bits are set for b too, but no values follow
    // them, which is the case decode_sync_update() skips.
    EXPECT_EQ(theirs->mask, mine->mask);
    EXPECT_FALSE(theirs->counter_values);
    // After the update the position keeps going to others, not to the owner.
    post();
    EXPECT_FALSE(record_of(records(take(a), a), entity->id));
    std::optional<SyncRecord> again = record_of(records(take(b), b), entity->id);
    ASSERT_TRUE(again);
    // Only the position repeats without a new change; model and counters went out once.
    EXPECT_EQ(again->mask, SYNC_FIELD_POS);
    EXPECT_FLOAT_EQ(again->pos[2], 4.0f);
}

// One player's update cannot be built, and the other's must still arrive. The two are put in
// different dimensions, so that the entity which cannot be packed is only in a's update.
TEST_F(SyncFixture, FailedBuildServesNoUpdateButTheOthers)
{
    Player* a = ready(0);
    Player* b = ready(1);
    Dimension* other = sync_dimension_create(state, "other");
    ASSERT_TRUE(sync_entity_set_dimension(state, b->own_ped, other, L));
    post();
    take(a);
    take(b);
    SyncEntity* entity = create(0);
    sync_push_entity(L, entity);
    lua_setglobal(L, "e");
    // A function can be stored as entity data but not packed, so the failure comes when post()
    // builds the update.
    ASSERT_EQ(run("e.f = function() end"), "");
    // Gives b's update something to carry; without a change, its absence would prove nothing.
    sync_entity_set_pos(b->own_ped, 1, 1, 1, 0);
    bool real_kick = kick_available();
    post();
    std::vector<SyncMessage> to_a = take(a);
    EXPECT_EQ(find(to_a, MSG_SYNC_UPDATE), nullptr);
    // The kick is checked only if net_player_kick() queues a frame in this build. That a gets no
    // update is checked either way.
    if (real_kick) {
        ASSERT_NE(find(to_a, MSG_KICK), nullptr);
        EXPECT_EQ(a->own_ped, nullptr);
    }
    EXPECT_NE(find(take(b), MSG_SYNC_UPDATE), nullptr);
}

TEST_F(SyncFixture, OversizedUpdateFailsInsteadOfMakingAnUnreadableFrame)
{
    Player* a = ready(0);
    post();
    take(a);
    SyncEntity* entity = create(0);
    sync_push_entity(L, entity);
    lua_setglobal(L, "e");
    // The string is 16 bytes short of 1 MiB (1048576). Id, mask, model, area and position alone
    // add 3 + 2 + 1 + 24 = 30 bytes, so a full record with it goes over 1 MiB.
    ASSERT_EQ(run("e.big = string.rep('x', 1048560)"), "");
    post();
    std::vector<SyncMessage> got = take(a);
    EXPECT_EQ(find(got, MSG_SYNC_UPDATE), nullptr);
    // Whatever else was queued must still be a frame that fits into the buffer.
    for (const SyncMessage& m : got) EXPECT_LE(m.payload.size() + NET_FRAME_HEADER, size_t(NET_BUFFER_SIZE));
}

// Deletion and ids ---------------------------------------------------------------

TEST_F(SyncFixture, IdsAreReusedOnlyAfterEveryAckOrLeave)
{
    SyncEntity* first = create(0);
    EXPECT_EQ(first->id, 0u);
    sync_entity_delete(state, first, L);
    EXPECT_TRUE(sync_slot_free(state->slots[0]));  // no sync player: free at once
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* entity = create(0);
    uint32_t id = entity->id;
    take(a);
    take(b);
    sync_entity_delete(state, entity, L);
    // The deletion is announced at once to both players, without waiting for post().
    for (Player* p : {a, b}) {
        std::vector<SyncMessage> got = take(p);
        ASSERT_EQ(types(got), (Types {MSG_ENTITY_DELETED}));
        EXPECT_EQ(got[0].u16(0), id);
    }
    // The deleted id is still waiting, so a new entity must get another. Reusing it early would
    // let a client take the new entity for the old one.
    EXPECT_NE(create(0)->id, id);
    // The id as the client sends it, low byte first.
    uint8_t ack[2] = {uint8_t(id), uint8_t(id >> 8)};
    EXPECT_EQ(sync_handle_client_message(server.server(), state, a, CMSG_DELETE_ACK, ack, 2), 0);
    // The repeated acknowledgement is accepted, but must not be counted in b's place: the id is
    // still waiting afterwards.
    EXPECT_EQ(sync_handle_client_message(server.server(), state, a, CMSG_DELETE_ACK, ack, 2), 0);  // twice: no harm
    EXPECT_TRUE(sync_slot_waiting(state->slots[id]));
    // Leaving settles what b still owed. It was the last acknowledgement open, so the id becomes
    // free.
    b->flags &= ~PLAYER_IN_GAME;
    sync_player_remove(server.server(), state, b);
    EXPECT_TRUE(sync_slot_free(state->slots[id]));
    EXPECT_EQ(create(0)->id, id);
}

// A return of 1 means the message was refused: for an id that is in use, for one that is not
// waiting, and for a payload that is not two bytes long.
TEST_F(SyncFixture, DeleteAckChecks)
{
    Player* a = ready(0);
    uint32_t live = a->own_ped->id;
    uint8_t live_ack[2] = {uint8_t(live), uint8_t(live >> 8)};
    uint8_t free_ack[2] = {0xFF, 0xFF};
    EXPECT_EQ(sync_handle_client_message(server.server(), state, a, CMSG_DELETE_ACK, live_ack, 2), 1);
    EXPECT_EQ(sync_handle_client_message(server.server(), state, a, CMSG_DELETE_ACK, free_ack, 2), 1);
    EXPECT_EQ(sync_handle_client_message(server.server(), state, a, CMSG_DELETE_ACK, live_ack, 3), 1);
    // Waiting ids are never looked at as records.
    SyncEntity* entity = create(0);
    uint32_t id = entity->id;
    sync_entity_delete(state, entity, L);
    EXPECT_EQ(sync_entity_at(state, id), nullptr);
    // Looking up a waiting id from the script side gives nil, not a handle to the deleted entity.
    sync_push_entity_id(L, static_cast<uint16_t>(id));
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

TEST_F(SyncFixture, DeletedVehicleThrowsOutItsPeds)
{
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    SyncEntity* ped = create(SYNC_ENTITY_PED);
    ASSERT_TRUE(sync_ped_set_vehicle(state, ped, vehicle, 1, L));
    // Clears what seating the ped had marked, so that the flags below can only come from the
    // deletion.
    ped->dirty = 0;
    sync_entity_delete(state, vehicle, L);
    EXPECT_EQ(ped->vehicle, nullptr);
    // The ped's position no longer follows from the vehicle, so its own area and position have to
    // be sent.
    EXPECT_EQ(ped->dirty, SYNC_DIRTY_AREA | SYNC_DIRTY_POS);
}

// Seats and positions --------------------------------------------------------------

TEST_F(SyncFixture, SeatRangeAndTakenSeats)
{
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    SyncEntity* first = create(SYNC_ENTITY_PED);
    SyncEntity* second = create(SYNC_ENTITY_PED);
    // Seats run from 0 to 3. The value 4, which ends a seat list on the wire, is refused as a seat
    // as well.
    for (int seat : {-1, 4, 5, INT32_MIN}) EXPECT_FALSE(sync_ped_set_vehicle(state, first, vehicle, seat, L)) << seat;
    sync_entity_set_pos(vehicle, 10, 20, 30, 1.0f);
    ASSERT_TRUE(sync_ped_set_vehicle(state, first, vehicle, 3, L));
    // The ped takes over the vehicle's position and heading as soon as it sits down.
    EXPECT_FLOAT_EQ(first->x, 10);
    EXPECT_FLOAT_EQ(first->heading, 1.0f);
    // A taken seat is not refused: the newcomer gets it and the ped that was there is put out.
    ASSERT_TRUE(sync_ped_set_vehicle(state, second, vehicle, 3, L));
    EXPECT_EQ(first->vehicle, nullptr);
    EXPECT_EQ(vehicle->seats[3], second);
    // A seated ped follows its vehicle, not its own position.
    sync_entity_set_pos(second, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(second->x, 10);
    sync_entity_set_pos(vehicle, 5, 6, 7, 0.5f);
    EXPECT_FLOAT_EQ(second->x, 5);
    // Leaving.
    ASSERT_TRUE(sync_ped_set_vehicle(state, second, nullptr, SYNC_SEAT_LEAVE, L));
    EXPECT_EQ(vehicle->seats[3], nullptr);
}

// The ped starts in the main dimension and the vehicle is in another; seating moves the ped along,
// so the two are never in different dimensions.
TEST_F(SyncFixture, SeatingInAnotherDimensionMovesThePed)
{
    Dimension* other = sync_dimension_create(state, "other");
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE, other);
    SyncEntity* ped = create(SYNC_ENTITY_PED);
    ASSERT_TRUE(sync_ped_set_vehicle(state, ped, vehicle, 0, L));
    EXPECT_EQ(sync_entity_dimension(state, ped), other);
}

TEST_F(SyncFixture, HeadingWrap)
{
    const struct {
        float in;
        float out;
    } cases[] = {
        {3.5f, -2.7831853f},
        {-4.0f, 2.2831853f},
        {3.14159274f, -3.1415925f},
        {-3.14159274f, 3.1415925f},
        {0.5f, 0.5f},
    };
    SyncEntity* entity = create(0);
    for (const auto& c : cases) {
        sync_entity_set_pos(entity, 0, 0, 0, c.in);
        EXPECT_NEAR(entity->heading, c.out, 1e-6) << c.in;
    }
    sync_entity_set_pos(entity, 0, 0, 0, 1.25f);
    // A heading that is not finite cannot be wrapped; the old one, 1.25, has to stay.
    for (float odd : {NAN, INFINITY, -INFINITY}) {
        sync_entity_set_pos(entity, 0, 0, 0, odd);
        EXPECT_EQ(entity->heading, 1.25f);
    }
    // Only the range is checked, since floats this large are spaced wider than a full turn. Taking
    // off 2 pi step by step would never end here: 1e30 - 6.28 is still 1e30.
    for (float huge : {1e30f, -3e38f, 123456.7f}) {
        sync_entity_set_pos(entity, 0, 0, 0, huge);
        EXPECT_TRUE(entity->heading > -3.1415927f && entity->heading <= 3.1415927f) << huge;
    }
}

// Dimensions ---------------------------------------------------------------------

TEST_F(SyncFixture, MovingAPlayersPedResetsItsViewAndDropsItsOwnerships)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* owned = create(0);
    sync_entity_set_owner(owned, a, L);
    Dimension* other = sync_dimension_create(state, "other");
    SyncEntity* there = create(0, other);
    take(a);
    take(b);
    ASSERT_TRUE(sync_entity_set_dimension(state, a->own_ped, other, L));
    EXPECT_EQ(owned->owner, nullptr);
    std::vector<SyncMessage> got = take(a);
    // The order matters to the client: it loses what it owned in the old dimension, its view is
    // cleared, and only then does the new listing arrive, followed by its own ped.
    EXPECT_EQ(types(got), (Types {MSG_OWNERSHIP_LOST, MSG_VIEW_RESET, MSG_ENTITIES_IN_DIMENSION,
                                  MSG_OWNERSHIP_GAINED, MSG_OWN_PED}));
    EXPECT_EQ(got[2].ids(), (std::vector<uint32_t> {there->id, a->own_ped->id}));
    // b stays behind and only hears that the ped has left. The ped still exists, so there is no
    // deletion message and nothing to acknowledge.
    std::vector<SyncMessage> left = take(b);
    ASSERT_EQ(types(left), (Types {MSG_ENTITIES_LEFT_DIMENSION}));
    EXPECT_EQ(left[0].u16(0), a->own_ped->id);
    // Only the entities left behind lose their owner; the player's own ped remains its own.
    EXPECT_EQ(a->own_ped->owner, a);
}

TEST_F(SyncFixture, DeletingADimensionMovesPedsHomeAndDeletesTheRest)
{
    Player* a = ready(0);
    Dimension* other = sync_dimension_create(state, "other");
    // Set directly, not through create(), which would go back to main. The test needs the
    // dimension to be active when it is deleted.
    state->active_dimension = other;
    SyncEntity* thing = sync_entity_create(state, L, nullptr, 0);
    // Saved now, because the entity is gone after the deletion and the pointer must not be used.
    uint32_t thing_id = thing->id;
    ASSERT_TRUE(sync_entity_set_dimension(state, a->own_ped, other, L));
    take(a);
    sync_dimension_delete(state, other, L);
    EXPECT_EQ(state->active_dimension, state->main_dimension);
    EXPECT_EQ(sync_entity_dimension(state, a->own_ped), state->main_dimension);
    EXPECT_EQ(sync_entity_at(state, thing_id), nullptr);
    std::vector<SyncMessage> got = take(a);
    ASSERT_NE(find(got, MSG_VIEW_RESET), nullptr);
    ASSERT_NE(find(got, MSG_OWN_PED), nullptr);
    ASSERT_NE(find(got, MSG_ENTITY_DELETED), nullptr);  // every sync player hears of a deletion
    EXPECT_EQ(find(got, MSG_ENTITY_DELETED)->u16(0), thing_id);
    // Only main is left; it is included in the count.
    EXPECT_EQ(state->dimension_count, 1u);
}

// With the main dimension full, the ped has nowhere to go when its own is deleted. The player then
// leaves the sync and does not stay on without a ped.
TEST_F(SyncFixture, PlayerWhosePedCannotGoHomeLeavesTheSync)
{
    Player* a = ready(0);
    Dimension* other = sync_dimension_create(state, "other");
    ASSERT_TRUE(sync_entity_set_dimension(state, a->own_ped, other, L));
    // Ends when create() returns null. The player's ped is already elsewhere, so main is filled
    // with other entities only.
    while (create(0)) {
    }
    EXPECT_EQ(state->main_dimension->count, SYNC_MAX_DIMENSION_ENTITIES);
    bool real_kick = kick_available();
    take(a);
    sync_dimension_delete(state, other, L);
    EXPECT_EQ(a->own_ped, nullptr);
    if (real_kick) EXPECT_NE(find(take(a), MSG_KICK), nullptr);
}

TEST_F(SyncFixture, Limits)
{
    while (sync_dimension_create(state, "")) {
    }
    EXPECT_EQ(state->dimension_count, SYNC_MAX_DIMENSIONS);
    // Frees a place in the middle of the full table, so that the next dimension must take exactly
    // this one.
    Dimension* third = state->dimensions[3].get();
    sync_dimension_delete(state, third, L);
    Dimension* again = sync_dimension_create(state, "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->place, 3u);
    // No player has joined, so main starts empty and made reaches the exact limit. The other
    // dimensions do not add to it.
    int made = 0;
    while (create(0)) made++;
    EXPECT_EQ(made, int(SYNC_MAX_DIMENSION_ENTITIES));
}

TEST_F(SyncFixture, HandlesAndToString)
{
    SyncEntity* ped = create(SYNC_ENTITY_PED);
    sync_push_entity(L, ped);
    lua_setglobal(L, "p");
    Dimension* unnamed = sync_dimension_create(state, "");
    sync_push_dimension(L, unnamed);
    lua_setglobal(L, "d");
    sync_push_dimension(L, state->main_dimension);
    lua_setglobal(L, "m");
    ASSERT_EQ(run("note(tostring(p), tostring(d), tostring(m)) p.x = 1 note(p.x, p.y) "
                  "note(pcall(function() p[nil] = 1 end))"),
              "");
    // Ped and dimension print an id or place, but a named dimension prints its name. p.x is a
    // script data key here, not the coordinate: p.y, which was not set, reads nil.
    EXPECT_EQ(notes(), "ped: 0 dimension: 1 dimension: main|1 nil|false test:1: entity index is nil");
    // Packing an entity writes its id; after deletion the handle reads invalid.
    ASSERT_EQ(run("copy = UnpackData(PackData({p}))[1] note(rawequal(copy, p))"), "");
    // Unpacking gives back the very same handle, so scripts can compare entities with == and use
    // them as table keys.
    EXPECT_EQ(notes(), "true");
    sync_entity_delete(state, ped, L);
    sync_dimension_delete(state, unnamed, L);
    // tostring() still works on a dead handle, while reading a field raises an error.
    ASSERT_EQ(run("note(tostring(p), tostring(d), pcall(function() return p.x end))"), "");
    EXPECT_EQ(notes(), "invalid entity invalid dimension false test:1: bad argument #1 to `?' (invalid entity)");
}

// Scripts ------------------------------------------------------------------------

TEST_F(SyncFixture, ScriptEndDeletesWhatItCreated)
{
    Player* a = ready(0);
    ScriptCollection* c = collection();
    Script* script = start(c, "maker.lua",
                           "d = TCreateDimension('mine') TCreate('ped', d) TCreate('vehicle') kept = TCreate('entity')");
    ASSERT_NE(script, nullptr);
    SyncEntity* kept = sync_entity_at(state, 2);
    ASSERT_NE(kept, nullptr);
    // The script's end finds its entities by creator; without one, this entity is passed over.
    kept->creator = nullptr;  // handed over: stays
    EXPECT_EQ(state->dimension_count, 2u);
    uint32_t ids = state->ids_in_use;
    script_terminate(script, L, false);
    EXPECT_EQ(state->dimension_count, 1u);
    // The count does not fall: player a is in the sync and has not acknowledged the two deletions,
    // so both ids are still in use.
    EXPECT_EQ(state->ids_in_use, ids);  // two gone, both wait for the player's acks
    EXPECT_EQ(state->waiting_ids, 2u);
    EXPECT_EQ(sync_entity_at(state, 2), kept);
    // The player's ped was not made by the script and must survive its end.
    EXPECT_NE(a->own_ped, nullptr);
}

// Re-entrant handlers ----------------------------------------------------------------

struct ReentryCase {
    // Names the event that the one handler of this case listens to.
    const char* event;
    const char* body;  // the handler's body; arguments (a, b)
};

// Every handler deletes or kicks what its event is about; the whole
// life-cycle runs under each and the records stay consistent.
TEST_F(SyncFixture, HandlersThatDeleteOrKickInsideEveryEvent)
{
    const ReentryCase cases[] = {
        {"sync:CreateEntity", "TDelete(a)"},
        {"sync:CreatePed", "TDelete(a)"},
        {"sync:CreateVehicle", "TDelete(a)"},
        {"sync:DeleteEntity", "TDelete(a) TDeleteDimension(TDimensionOf(a))"},
        {"sync:DeletePed", "TDeleteDimension(TDimensionOf(a))"},
        {"sync:DeleteVehicle", "TDelete(a)"},
        {"sync:SwapModel", "if TDimensionOf(a) ~= TMain() then TDeleteDimension(TDimensionOf(a)) end TKick(0)"},
        {"sync:SwapDimension", "TDeleteDimension(b)"},
        {"sync:SwapDimension", "TMove(a, TMain())"},
        {"sync:CreatePlayer", "TKick(0) TKick(1)"},
        {"sync:DeletePlayer", "TDeleteDimension(TDimensionOf(b)) TCreate('ped', TDimensionOf(b))"},
        {"sync:PreUpdateEntity", "TKick(0) TDelete(a)"},
        {"sync:PreUpdatePed", "TDeleteDimension(TDimensionOf(a))"},
        {"sync:PreUpdateDimension", "TDeleteDimension(a)"},
        {"sync:PostUpdateEntity", "TDeleteDimension(TDimensionOf(a)) TKick(1)"},
        {"sync:PostUpdateVehicle", "TDelete(a)"},
        {"sync:PostUpdateDimension", "TDeleteDimension(a) TCreate('entity', a)"},
    };
    for (const ReentryCase& c : cases) {
        // Names the case in each failure message, since all of them share the checks below.
        SCOPED_TRACE(std::string(c.event) + ": " + c.body);
        // The handle is kept in the global h, so that the handler can be removed before the
        // clean-up.
        ASSERT_EQ(run(std::string("h = RegisterLocalEventHandler('") + c.event + "', function(a, b) " + c.body +
                      " end)"),
                  "");
        // A Create handler may refuse the players their peds.
        Player* a = join(0);
        Player* b = join(1);
        // The result is ignored, unlike in ready(): under some handlers the player is kicked or
        // its ped deleted during this very call.
        sync_player_create(server.server(), state, a);
        sync_player_create(server.server(), state, b);
        Dimension* other = sync_dimension_create(state, "other");
        ASSERT_TRUE(other);
        sync_push_dimension(L, other);
        lua_setglobal(L, "other");
        // The result of run() is not checked either, because a handler may have deleted v or p and
        // their use then raises an error. The guards cover only a creation that returned nothing.
        run("v = TCreate('vehicle', other) p = TCreate('ped', other) e = TCreate('entity')"
            " if p and v then TSeat(p, v, 1) end if v then TModel(v, 280) TPos(v, 1, 2, 3) end");
        // The handlers may delete it at any time: reach it only through its handle.
        if (b->own_ped && (other = global_dimension("other"))) sync_entity_set_dimension(state, b->own_ped, other, L);
        if (a->own_ped) sync_entity_set_model(server.server(), L, a->own_ped, 7);
        // The second tick runs on whatever the handlers left of the first.
        for (int tick = 0; tick < 2; tick++) {
            pre();
            post();
        }
        // Looked up again through the global, since the handlers may have deleted the dimension
        // during the ticks.
        if ((other = global_dimension("other"))) sync_dimension_delete(state, other, L);
        ASSERT_EQ(run("RemoveEventHandler(h)"), "");
        // The handler is gone by now. Removing a player whom it had already kicked must do no
        // harm, and take() empties the buffers for the next case.
        for (Player* p : {a, b}) {
            p->flags &= ~PLAYER_IN_GAME;
            sync_player_remove(server.server(), state, p);
            take(p);
        }
        check_consistency();
        // With no operation running, the nesting count must be back at 0 and no deleted entity may
        // still be held.
        ASSERT_EQ(state->busy, 0u);
        EXPECT_TRUE(state->dead_entities.empty());
        // pcall, because a handle whose entity is already gone raises an error.
        ASSERT_EQ(run("for _, x in ipairs({v, p, e}) do pcall(TDelete, x) end"), "");
        std::string printed = output();
        // Set SYNC_SHOW in the environment to see what each case printed.
        if (getenv("SYNC_SHOW")) fprintf(stderr, "%s\n", printed.c_str());
    }
}

TEST_F(SyncFixture, SecondPedAtReadyReleasesTheFirstThroughTheOwnerChange)
{
    Player* a = join(0);
    // Made without automatic ownership, so the flag found below can only come from the release.
    SyncEntity* early = create(SYNC_ENTITY_PED);
    ASSERT_TRUE(sync_player_set_ped(server.server(), a, early, L));
    take(a);
    // Joining makes a new ped although the player already has one. The first must then lose both
    // links to the player and become open to automatic ownership.
    ASSERT_TRUE(sync_player_create(server.server(), state, a));
    EXPECT_NE(a->own_ped, early);
    EXPECT_EQ(early->own_player, nullptr);
    EXPECT_EQ(early->owner, nullptr);
    EXPECT_TRUE(early->flags & SYNC_ENTITY_AUTO_OWNER);
    std::vector<SyncMessage> got = take(a);
    ASSERT_FALSE(got.empty());
    // The loss comes before the join messages, so the old ped is released before the new one is
    // announced.
    EXPECT_EQ(got[0].type, MSG_OWNERSHIP_LOST);
    EXPECT_EQ(got[0].u16(0), early->id);
}

TEST_F(SyncFixture, NoHandlersNoInterpreterWorkForUntouchedEntities)
{
    Player* a = ready(0);
    // At x = 0 to 49 they are hundreds of units from the player's ped and get no owner, so nothing
    // about them changes from tick to tick.
    for (int i = 0; i < 50; i++) place(create(SYNC_ENTITY_AUTO_OWNER), float(i), 0, 0);
    // One full round first, so that the listings' records and whatever is set up on first use do
    // not count as growth.
    pre();
    post();
    take(a);
    int top = lua_gettop(L);
    // A full collection gives a steady starting point; the count below is in whole kilobytes.
    lua_gc(L, LUA_GCCOLLECT, 0);
    int before = lua_gc(L, LUA_GCCOUNT, 0);
    for (int i = 0; i < 20; i++) {
        pre();
        post();
    }
    // No table, handle or string was made for entities that did not change.
    EXPECT_EQ(lua_gc(L, LUA_GCCOUNT, 0), before);
    // A value left on the stack in each round would show here as 20 or more.
    EXPECT_EQ(lua_gettop(L), top);
}

// Sync off ---------------------------------------------------------------------------

TEST(SyncOff, NothingOfTheSyncExists)
{
    // A plain server instead of SyncFixture, which switches the sync on in its configuration.
    TestServer server;
    ASSERT_TRUE(server.start());
    lua_State* L = server.lua();
    EXPECT_EQ(server.server()->network->sync, nullptr);
    EXPECT_FALSE(server.server()->flags & SERVER_USE_SYNC);
    // The handle type is registered only with the sync, so its metatable is missing and nil is
    // pushed.
    luaL_getmetatable(L, "entity");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    // Other code may ask for an entity by id with the sync off; it must get nil and not reach for
    // a missing state.
    sync_push_entity_id(L, 0);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    // A tick has to run through with no sync state present.
    server.tick();
}

TEST_F(SyncFixture, EventsRunInOrderWithTheirArguments)
{
    // Each handler notes its event and arguments. Without a second argument the note ends in a
    // space, which the expected texts below contain.
    ASSERT_EQ(run("for _, name in ipairs({'CreatePed', 'CreateVehicle', 'CreateEntity', 'DeletePed', 'DeleteVehicle', "
                  "'DeleteEntity', 'SwapModel', 'SwapDimension', 'CreatePlayer', 'DeletePlayer', 'PreUpdatePed', "
                  "'PreUpdateVehicle', 'PreUpdateEntity', 'PreUpdateDimension', 'PostUpdatePed', "
                  "'PostUpdateVehicle', 'PostUpdateEntity', 'PostUpdateDimension'}) do "
                  "local n = name RegisterLocalEventHandler('sync:' .. n, function(a, b) "
                  "note(n, tostring(a), b and tostring(b) or '') end) end"),
              "");
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    sync_entity_set_model(server.server(), L, vehicle, 280);
    Dimension* other = sync_dimension_create(state, "other");
    ASSERT_TRUE(sync_entity_set_dimension(state, vehicle, other, L));
    // The event for the kind comes before the general one, and a model or dimension change is
    // reported after it has a value to show.
    EXPECT_EQ(notes(), "CreateVehicle vehicle: 0 |CreateEntity vehicle: 0 |SwapModel vehicle: 0 280|"
                       "SwapDimension vehicle: 0 dimension: other");
    pre();
    // A dimension's entities come before the dimension itself. Main is empty and goes first; the
    // vehicle's two events belong to "other", whose own event closes the list.
    EXPECT_EQ(notes(), "PreUpdateDimension dimension: main |PreUpdateVehicle vehicle: 0 |PreUpdateEntity vehicle: 0 |"
                       "PreUpdateDimension dimension: other ");
    post();
    EXPECT_EQ(notes(), "PostUpdateDimension dimension: main |PostUpdateVehicle vehicle: 0 |"
                       "PostUpdateEntity vehicle: 0 |PostUpdateDimension dimension: other ");
    sync_entity_delete(state, vehicle, L);
    EXPECT_EQ(notes(), "DeleteVehicle vehicle: 0 |DeleteEntity vehicle: 0 ");
    Player* a = ready(0);
    std::string joined = notes();
    // The vehicle's id 0 was free at once, as no player had to acknowledge it, so the ped gets 0
    // again. The text is cut at SwapModel because the model that follows is not fixed by this
    // test.
    EXPECT_EQ(joined.substr(0, joined.find("|SwapModel")), "CreatePed ped: 0 |CreateEntity ped: 0 ");
    EXPECT_NE(joined.find("|CreatePlayer "), std::string::npos);  // the player's handle is the network's
    a->flags &= ~PLAYER_IN_GAME;
    sync_player_remove(server.server(), state, a);
    joined = notes();
    // "DeletePlayer " has 13 characters. The player's event comes first, while its ped still
    // exists; the ped's own events follow.
    EXPECT_EQ(joined.substr(0, 13), "DeletePlayer ");
    EXPECT_NE(joined.find("|DeletePed ped: 0 |DeleteEntity ped: 0 "), std::string::npos);
}

TEST_F(SyncFixture, NewOwnerAcknowledgesEveryDataKeyFirst)
{
    Player* a = ready(0);
    SyncEntity* entity = create(0);
    sync_push_entity(L, entity);
    lua_setglobal(L, "e");
    ASSERT_EQ(run("e.a = 1 e.b = 'two'"), "");
    // Delivers the data while the entity has no owner, so that the next update shows only what the
    // change of owner adds.
    post();
    take(a);
    sync_entity_set_owner(entity, a, L);
    post();
    std::optional<SyncRecord> mine = record_of(records(take(a), a), entity->id);
    ASSERT_TRUE(mine);
    // Only count bits: the player already has the values, and the new owner just needs something
    // to acknowledge.
    EXPECT_EQ(mine->mask, SYNC_FIELD_MODEL_COUNT | SYNC_FIELD_AREA_COUNT | SYNC_FIELD_POS_COUNT | SYNC_FIELD_KEY_COUNTS);
    // Each key starts with a count of 1 whatever its value, so b = 'two' gives 1 as well.
    EXPECT_EQ(table_text(mine->counts), "a=1,b=1");
    // pending_counts is a reference into the Lua registry. The table is put into a global so that
    // a script line can read it.
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->pending_counts);
    lua_setglobal(L, "pending");
    ASSERT_EQ(run("note(pending.a, pending.b)"), "");
    EXPECT_EQ(notes(), "1 1");
    // The counts went out once; the pending ones wait for the owner.
    post();
    EXPECT_FALSE(record_of(records(take(a), a), entity->id));
}
