// How TLS handshakes share the step time and the slots among source
// addresses, on slot records made up for each case.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/handshake_turns.h"

namespace {

constexpr uint32_t Now = 100000;
constexpr uint32_t Unfinished = PLAYER_IN_USE | PLAYER_TLS_HANDSHAKE;
constexpr uint32_t Stepped = Unfinished | PLAYER_TLS_STEPPED;
constexpr uint32_t InGame = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;

struct SlotSpec {
    const char* name;
    const char* address;
    uint32_t flags;
    uint32_t age_ms;
};

// Slots filled from the specs, in order; the name is kept in the record.
class MadeSlots {
public:
    explicit MadeSlots(const std::vector<SlotSpec>& specs)
    {
        network_.slots = net_alloc_slots(int(specs.size()));
        network_.slot_count = int(specs.size());
        for (size_t i = 0; i < specs.size(); i++) {
            Player& slot = network_.slots[i];
            slot.id = uint32_t(i);
            slot.flags = specs[i].flags;
            slot.stamp = Now - specs[i].age_ms;
            snprintf(slot.name, sizeof slot.name, "%s", specs[i].name);
            snprintf(slot.address, sizeof slot.address, "%s", specs[i].address);
        }
    }
    ~MadeSlots()
    {
        // Nothing here was opened: the records go without a drop.
        network_.slot_count = 0;
    }

    Network* network() { return &network_; }
    std::vector<Player*> all()
    {
        std::vector<Player*> players;
        for (int i = 0; i < network_.slot_count; i++) players.push_back(&network_.slots[i]);
        return players;
    }

private:
    Network network_;
};

std::string names(const std::vector<Player*>& players)
{
    std::string text;
    for (const Player* player : players) text += (text.empty() ? "" : " ") + std::string(player->name);
    return text;
}

struct TurnCase {
    const char* what;
    std::vector<SlotSpec> waiting;
    const char* last_address;
    const char* order;
};

TEST(HandshakeTurns, AddressesTakeTurnsAndWithinOneTheHandshakesLikelyToFinishGoFirst)
{
    const TurnCase cases[] = {
        {"one turn each, whatever an address's count",
         {{"a1", "127.0.0.3", Unfinished, 400}, {"a2", "127.0.0.3", Unfinished, 300},
          {"a3", "127.0.0.3", Unfinished, 200}, {"b1", "127.0.0.2", Unfinished, 50}},
         "", "b1 a1 a2 a3"},
        {"the address after the last one served begins",
         {{"a1", "127.0.0.3", Unfinished, 400}, {"a2", "127.0.0.3", Unfinished, 300},
          {"b1", "127.0.0.2", Unfinished, 50}},
         "127.0.0.2", "a1 b1 a2"},
        {"the turn goes round past the last address",
         {{"a", "127.0.0.1", Unfinished, 10}, {"b", "127.0.0.2", Unfinished, 10},
          {"c", "127.0.0.3", Unfinished, 10}},
         "127.0.0.2", "c a b"},
        {"under way, then the oldest that can finish, then those that hardly can",
         {{"young", "127.0.0.3", Unfinished, 100}, {"late", "127.0.0.3", Unfinished, 7500},
          {"old", "127.0.0.3", Unfinished, 6000}, {"stepped", "127.0.0.3", Stepped, 50}},
         "", "stepped old young late"},
        {"a flood's handshakes under way do not hold back another address",
         {{"a1", "127.0.0.3", Stepped, 400}, {"a2", "127.0.0.3", Stepped, 300},
          {"b1", "127.0.0.2", Unfinished, 50}},
         "127.0.0.2", "a1 b1 a2"},
    };
    for (const TurnCase& test : cases) {
        MadeSlots slots(test.waiting);
        EXPECT_EQ(names(net_handshake_turns(slots.all(), Now, test.last_address)), test.order) << test.what;
    }
}

struct PlaceCase {
    const char* what;
    std::vector<SlotSpec> slots;
    const char* newcomer;
    const char* taken;  // "" when the newcomer is refused
};

TEST(HandshakeTurns, ANewcomerTakesTheOldestWaitingHandshakeOfTheAddressHoldingTheMost)
{
    const PlaceCase cases[] = {
        {"from the flooding address",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 900},
          {"a3", "127.0.0.3", Stepped, 100}, {"b1", "127.0.0.2", InGame, 5000}},
         "127.0.0.4", "a2"},
        {"never a connection past its handshake",
         {{"a1", "127.0.0.3", InGame, 9000}, {"a2", "127.0.0.3", Unfinished, 200},
          {"a3", "127.0.0.3", Unfinished, 100}},
         "127.0.0.2", "a2"},
        {"nor one on its way out",
         {{"a1", "127.0.0.3", Unfinished | PLAYER_CLOSING, 900}, {"a2", "127.0.0.3", Unfinished, 200},
          {"a3", "127.0.0.3", Unfinished, 100}},
         "127.0.0.2", "a2"},
        {"not from the newcomer's own address",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 900}},
         "127.0.0.3", ""},
        {"an address's one waiting handshake stays",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"b1", "127.0.0.2", InGame, 900}},
         "127.0.0.4", ""},
        {"not back and forth between two addresses",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 900},
          {"b1", "127.0.0.2", Unfinished, 100}},
         "127.0.0.2", ""},
        {"between equal holders, the oldest",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 200},
          {"c1", "127.0.0.5", Unfinished, 400}, {"c2", "127.0.0.5", Unfinished, 100}},
         "127.0.0.2", "c1"},
        {"a plain server's connections are never taken",
         {{"a1", "127.0.0.3", PLAYER_IN_USE | PLAYER_AWAITING_HELLO, 300},
          {"a2", "127.0.0.3", PLAYER_IN_USE | PLAYER_AWAITING_HELLO, 900}},
         "127.0.0.2", ""},
        {"a connection whose session has not started counts as waiting",
         {{"a1", "127.0.0.3", PLAYER_IN_USE | PLAYER_TLS_PENDING, 300},
          {"a2", "127.0.0.3", PLAYER_IN_USE | PLAYER_TLS_PENDING, 900}},
         "127.0.0.2", "a2"},
    };
    for (const PlaceCase& test : cases) {
        MadeSlots slots(test.slots);
        Player* place = net_handshake_place_for(slots.network(), test.newcomer, Now);
        EXPECT_EQ(place ? place->name : "", std::string(test.taken)) << test.what;
    }
}

}  // namespace
