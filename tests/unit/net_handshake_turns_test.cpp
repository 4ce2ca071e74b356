// How TLS handshakes share the step time and the slots among source
// addresses, on slot records made up for each case.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/handshake_turns.h"

namespace {

// Slot times are made by subtracting ages from this value. It is above 90000, the greatest age
// written out below, so that the unsigned subtraction does not wrap round.
constexpr uint32_t Now = 100000;
// These five sets mark how far a connection has come: a handshake not yet stepped, one under way,
// one done or not needed, a hello sent, in game. Only the first three carry PLAYER_AWAITING_HELLO,
// and only slots with that flag can be taken for a newcomer.
constexpr uint32_t Unfinished = PLAYER_IN_USE | PLAYER_AWAITING_HELLO | PLAYER_TLS_HANDSHAKE;
constexpr uint32_t Stepped = Unfinished | PLAYER_TLS_STEPPED;
constexpr uint32_t PastHandshake = PLAYER_IN_USE | PLAYER_AWAITING_HELLO;  // also a plain server's silent one
constexpr uint32_t Connecting = PLAYER_IN_USE | PLAYER_CONNECTED;
constexpr uint32_t InGame = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;
constexpr uint32_t Grace = NET_HELLO_GRACE_MS;

struct SlotSpec {
    const char* name;
    const char* address;
    uint32_t flags;
    uint32_t age_ms;             // since the accept
    // Signed, so that -1 stays distinct from an age of 0. One case sets it, to tell the restarted
    // time-out from the time of the accept.
    int64_t stamp_age_ms = -1;  // since the last event that restarted the time-out; -1: the accept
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
            slot.accepted = Now - specs[i].age_ms;
            slot.stamp = specs[i].stamp_age_ms < 0 ? slot.accepted : Now - uint32_t(specs[i].stamp_age_ms);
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
    // The pointers lead into the slots of this object, so a caller keeps the MadeSlots alive until
    // it has read the names.
    std::vector<Player*> all()
    {
        std::vector<Player*> players;
        for (int i = 0; i < network_.slot_count; i++) players.push_back(&network_.slots[i]);
        return players;
    }

private:
    Network network_;
};

// Turns an order of players into one string, so that a failure prints both orders in full. It
// relies on names without spaces.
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

void expect_places(const std::vector<PlaceCase>& cases)
{
    for (const PlaceCase& test : cases) {
        MadeSlots slots(test.slots);
        Player* place = net_place_for_newcomer(slots.network(), test.newcomer, Now);
        // A refusal comes back as null and is compared as an empty name. The std::string makes
        // this a comparison of text instead of two pointers.
        EXPECT_EQ(place ? place->name : "", std::string(test.taken)) << test.what;
    }
}

TEST(HandshakeTurns, ANewcomerTakesTheOldestPlaceBeforeTheHelloOfTheAddressHoldingTheMost)
{
    expect_places({
        {"from the flooding address, however young",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 900},
          {"a3", "127.0.0.3", Stepped, 100}, {"b1", "127.0.0.2", InGame, 5000}},
         "127.0.0.4", "a2"},
        {"a plain server's silent connections alike",
         {{"a1", "127.0.0.3", PastHandshake, 300}, {"a2", "127.0.0.3", PastHandshake, 900}},
         "127.0.0.2", "a2"},
        {"and connections past their TLS handshake",
         {{"a1", "127.0.0.3", PastHandshake, 900}, {"a2", "127.0.0.3", Unfinished, 200},
          {"a3", "127.0.0.3", PastHandshake, 100}},
         "127.0.0.2", "a1"},
        {"a connection whose session has not started counts as waiting",
         {{"a1", "127.0.0.3", PLAYER_IN_USE | PLAYER_AWAITING_HELLO | PLAYER_TLS_PENDING, 300},
          {"a2", "127.0.0.3", PLAYER_IN_USE | PLAYER_AWAITING_HELLO | PLAYER_TLS_PENDING, 900}},
         "127.0.0.2", "a2"},
        {"never a connection that has sent its hello",
         {{"a1", "127.0.0.3", InGame, 9000}, {"a2", "127.0.0.3", Connecting, 8000},
          {"a3", "127.0.0.3", Unfinished, 200}, {"a4", "127.0.0.3", Unfinished, 100}},
         "127.0.0.2", "a3"},
        {"nor one on its way out",
         {{"a1", "127.0.0.3", Unfinished | PLAYER_CLOSING, 900}, {"a2", "127.0.0.3", Unfinished, 200},
          {"a3", "127.0.0.3", Unfinished, 100}},
         "127.0.0.2", "a2"},
        {"between equal holders, the oldest",
         {{"a1", "127.0.0.3", Unfinished, 300}, {"a2", "127.0.0.3", Unfinished, 200},
          {"c1", "127.0.0.5", Unfinished, 400}, {"c2", "127.0.0.5", Unfinished, 100}},
         "127.0.0.2", "c1"},
        {"the address rule before the grace: the flood's young one, not another's old one",
         {{"a1", "127.0.0.3", PastHandshake, 100}, {"a2", "127.0.0.3", PastHandshake, 50},
          {"b1", "127.0.0.4", PastHandshake, Grace + 5000}},
         "127.0.0.2", "a1"},
    });
}

TEST(HandshakeTurns, WhenNoAddressHoldsTwoMoreTheOldestPastTheGraceGoesWhateverItsAddress)
{
    // An age of exactly Grace still keeps its place, and Grace + 1 loses it. Two places against
    // the newcomer's one are a difference of 1, too small for the address rule, so b1 goes by its
    // age. A newcomer whose address already holds more than the others can take only from its own:
    // a1 goes although g1 is older, and when its own are all within the grace it is refused.
    expect_places({
        {"one each: the oldest past the grace",
         {{"a1", "127.0.0.3", PastHandshake, Grace + 100}, {"b1", "127.0.0.4", Stepped, Grace + 900},
          {"c1", "127.0.0.5", Unfinished, Grace + 500}, {"d1", "127.0.0.6", InGame, 60000}},
         "127.0.0.2", "b1"},
        {"honest guests arriving together keep their places within the grace",
         {{"g1", "127.0.0.3", Unfinished, Grace}, {"g2", "127.0.0.4", PastHandshake, 500},
          {"g3", "127.0.0.5", Stepped, 10}},
         "127.0.0.6", ""},
        {"one past the grace among young ones",
         {{"g1", "127.0.0.3", Unfinished, 100}, {"a1", "127.0.0.4", PastHandshake, Grace + 1},
          {"g2", "127.0.0.5", Unfinished, 1500}},
         "127.0.0.6", "a1"},
        {"an address holding one more than the newcomer's: the grace still rules",
         {{"a1", "127.0.0.3", PastHandshake, 300}, {"a2", "127.0.0.3", PastHandshake, 900},
          {"b1", "127.0.0.2", Unfinished, Grace + 200}},
         "127.0.0.2", "b1"},
        {"a flooding address's newcomer takes its own oldest, not a lone guest's place",
         {{"g1", "127.0.0.2", Unfinished, Grace + 900}, {"a1", "127.0.0.3", PastHandshake, Grace + 300},
          {"a2", "127.0.0.3", Stepped, 100}, {"a3", "127.0.0.3", Stepped, 50}},
         "127.0.0.3", "a1"},
        {"nor any when its own are all within the grace",
         {{"g1", "127.0.0.2", Unfinished, Grace + 900}, {"a1", "127.0.0.3", PastHandshake, 300},
          {"a2", "127.0.0.3", Stepped, 100}},
         "127.0.0.3", ""},
        {"the newcomer's own address is no shelter",
         {{"a1", "127.0.0.3", PastHandshake, Grace + 300}, {"b1", "127.0.0.4", PastHandshake, 100}},
         "127.0.0.3", "a1"},
        {"the grace counts from the accept, not from the end of the TLS handshake",
         {{"a1", "127.0.0.3", PastHandshake, Grace + 300, 10}, {"b1", "127.0.0.4", InGame, 100}},
         "127.0.0.2", "a1"},
        {"nothing before the hello: refused",
         {{"a1", "127.0.0.3", InGame, 90000}, {"b1", "127.0.0.4", Connecting, 90000}},
         "127.0.0.2", ""},
    });
}

struct WaitCase {
    const char* what;
    std::vector<SlotSpec> slots;
    std::vector<const char*> waiting;
    const char* newcomer;
    bool may_wait;
};

TEST(HandshakeTurns, ANewcomerWaitsInLineOnlyWhileAPlaceBeforeTheHelloCanComeFree)
{
    // Waiting needs a slot that is still before its hello, and a newcomer whose address neither
    // holds such a slot nor stands in line already. Slots past their hello count neither way: they
    // offer no place to wait for, and they do not bar their own address.
    const WaitCase cases[] = {
        {"places held before the hello by others",
         {{"a1", "127.0.0.3", PastHandshake, 100}, {"b1", "127.0.0.4", Unfinished, 100}}, {}, "127.0.0.2", true},
        {"behind others in line",
         {{"a1", "127.0.0.3", PastHandshake, 100}}, {"127.0.0.5", "127.0.0.6"}, "127.0.0.2", true},
        {"every place held by players: refused at once",
         {{"a1", "127.0.0.3", InGame, 100}, {"b1", "127.0.0.4", Connecting, 100}}, {}, "127.0.0.2", false},
        {"an address holding a place before its hello has no second try in line",
         {{"a1", "127.0.0.3", PastHandshake, 100}, {"b1", "127.0.0.4", PastHandshake, 100}}, {}, "127.0.0.3",
         false},
        {"nor does one already in line",
         {{"a1", "127.0.0.3", PastHandshake, 100}}, {"127.0.0.2"}, "127.0.0.2", false},
        {"players of the newcomer's address do not stop it",
         {{"a1", "127.0.0.3", PastHandshake, 100}, {"b1", "127.0.0.2", InGame, 100}}, {}, "127.0.0.2", true},
    };
    for (const WaitCase& test : cases) {
        MadeSlots slots(test.slots);
        for (const char* address : test.waiting) slots.network()->waiting.push_back({-1, Now, address});
        EXPECT_EQ(net_may_wait_for_place(slots.network(), test.newcomer), test.may_wait) << test.what;
        // Takes the made-up entries out before the Network is destroyed, much as MadeSlots sets
        // its slot count to zero.
        slots.network()->waiting.clear();
    }
}

TEST(HandshakeTurns, TheLineIsShort)
{
    // One slot before its hello is needed, since without it the answer would be no whatever the
    // length of the line.
    MadeSlots slots({{"a1", "127.0.0.3", PastHandshake, 100}});
    // Each entry has an address of its own, none of them the newcomer's, so that the length alone
    // can refuse it. A line of NET_WAITING_MAX entries says no, and one entry fewer says yes.
    for (size_t i = 0; i < NET_WAITING_MAX; i++)
        slots.network()->waiting.push_back({-1, Now, "127.0.1." + std::to_string(i)});
    EXPECT_FALSE(net_may_wait_for_place(slots.network(), "127.0.0.2"));
    slots.network()->waiting.pop_back();
    EXPECT_TRUE(net_may_wait_for_place(slots.network(), "127.0.0.2"));
    slots.network()->waiting.clear();
}

}  // namespace
