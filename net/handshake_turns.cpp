#include "net/handshake_turns.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "core/server.h"
#include "net/readiness.h"
#include "net/tls.h"

namespace {

// Each handshake step that has data may sign with the certificate's key or
// compute a key exchange: with a large RSA key a step costs milliseconds, so
// a burst of new TLS connections would stretch the tick for every player in
// game. Every receive pass (two a tick) adds this much time for handshake
// steps, never holding more; a step may start while some is left, and what it
// took beyond is paid back by the passes after. So handshakes take some 6 ms
// of a tick on average whatever the key, and a costly step delays the next
// ones instead of several stacking up in one tick.
//
// When arrivals outrun that time, source addresses take turns, so that an
// address that opens many connections gets no more steps than one that opens
// a few. Within an address, handshakes under way go first (they are close to
// done), then the oldest that can still finish, so that under a lasting
// flood some complete instead of every one being started and none finished.
// A handshake whose client has closed its side cannot finish: it is dropped
// at its turn without a step, so clients that gave up cost no signature.
// With time to spare, every handshake is served each pass.
constexpr int64_t HANDSHAKE_REFILL_US = 3000;
// A handshake that has not taken a step and has less than this left before
// its time-out is unlikely to finish: the others of its address go first.
constexpr uint32_t HANDSHAKE_FINISH_MS = 1000;

bool handshake_due(const Player* player)
{
    uint32_t flags = player->flags;
    return (flags & PLAYER_IN_USE) && (flags & PLAYER_TLS_HANDSHAKE) && !(flags & PLAYER_TLS_CLOSING) &&
           player->tls && net_player_readable(player);
}

void handshake_step(Server* server, Player* player)
{
    player->io_again = 0;
    if (net_player_hung_up(player)) return net_player_drop(server, player, DROP_PLAIN);
    TlsStep step = net_tls_handshake(player);
    if (step == TLS_FAILED) return net_player_drop(server, player, DROP_PLAIN);
    if (step == TLS_WAIT) {
        player->flags |= PLAYER_TLS_STEPPED;
        return;
    }
    player->flags &= ~(PLAYER_TLS_HANDSHAKE | PLAYER_TLS_STEPPED);
    player->stamp = net_serving_time(server);
    player->io_again = 1;  // read in this pass
}

// 0 under way, 1 can still finish, 2 unlikely to.
int handshake_class(const Player* player, uint32_t now)
{
    if (player->flags & PLAYER_TLS_STEPPED) return 0;
    return now - player->stamp + HANDSHAKE_FINISH_MS <= NET_TIMEOUT_MS ? 1 : 2;
}

// Within one address: by class, then oldest first; the slot order breaks ties.
bool goes_before_within(const Player* a, const Player* b, uint32_t now)
{
    int a_class = handshake_class(a, now), b_class = handshake_class(b, now);
    if (a_class != b_class) return a_class < b_class;
    if (a->stamp != b->stamp) return now - a->stamp > now - b->stamp;
    return a->id < b->id;
}

// A connection that holds a slot without having sent its hello: the Greeting
// is queued, its TLS handshake is under way or done, or it is silent. Its
// place may go to a newcomer.
bool before_hello(const Player& player)
{
    return (player.flags & PLAYER_IN_USE) && (player.flags & PLAYER_AWAITING_HELLO) &&
           !(player.flags & PLAYER_CLOSING);
}

}  // namespace

std::vector<Player*> net_handshake_turns(std::vector<Player*> due, uint32_t now, const std::string& last_address)
{
    std::sort(due.begin(), due.end(), [now](const Player* a, const Player* b) {
        int order = strcmp(a->address, b->address);
        return order != 0 ? order < 0 : goes_before_within(a, b, now);
    });
    // The n-th handshake of each address goes in round n; in a round the
    // addresses after the last one served come first.
    struct Turn {
        Player* player;
        size_t round;
        bool next_lap;
    };
    std::vector<Turn> turns;
    turns.reserve(due.size());
    for (size_t i = 0; i < due.size(); i++) {
        bool same_address = i > 0 && strcmp(due[i]->address, due[i - 1]->address) == 0;
        size_t round = same_address ? turns.back().round + 1 : 0;
        turns.push_back({due[i], round, strcmp(due[i]->address, last_address.c_str()) <= 0});
    }
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
        return a.round != b.round ? a.round < b.round : a.next_lap < b.next_lap;
    });
    for (size_t i = 0; i < turns.size(); i++) due[i] = turns[i].player;
    return due;
}

void net_advance_handshakes(Server* server, Network* network)
{
    using Clock = std::chrono::steady_clock;
    network->handshake_allowance_us =
        std::min(network->handshake_allowance_us + HANDSHAKE_REFILL_US, HANDSHAKE_REFILL_US);
    std::vector<Player*> due;  // allocates only while handshakes wait
    for (int i = 0; i < network->slot_count; i++)
        if (handshake_due(&network->slots[i])) due.push_back(&network->slots[i]);
    if (due.empty()) return;
    for (Player* player : net_handshake_turns(std::move(due), net_serving_time(server), network->handshake_turn_address)) {
        if (network->handshake_allowance_us <= 0) return;
        network->handshake_turn_address = player->address;
        Clock::time_point started = Clock::now();
        handshake_step(server, player);
        network->handshake_allowance_us -=
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    }
}

Player* net_place_for_newcomer(Network* network, const char* address, uint32_t now)
{
    std::unordered_map<std::string, int> held;
    for (int i = 0; i < network->slot_count; i++)
        if (before_hello(network->slots[i])) held[network->slots[i].address]++;
    auto own = held.find(address);
    int newcomer_holds = own == held.end() ? 0 : own->second;
    Player* oldest_of_most = nullptr;
    Player* oldest_past_grace = nullptr;
    int most = 0;
    for (int i = 0; i < network->slot_count; i++) {
        Player* slot = &network->slots[i];
        if (!before_hello(*slot)) continue;
        uint32_t waited = now - slot->accepted;
        int count = held[slot->address];
        if (count > most || (count == most && waited > now - oldest_of_most->accepted)) {
            most = count;
            oldest_of_most = slot;
        }
        // Never from an address holding fewer than the newcomer's: arriving
        // often must not win another's place.
        if (waited > NET_HELLO_GRACE_MS && count >= newcomer_holds &&
            (!oldest_past_grace || waited > now - oldest_past_grace->accepted))
            oldest_past_grace = slot;
    }
    // Two more, so that two addresses never take a place back and forth.
    if (most >= newcomer_holds + 2) return oldest_of_most;
    return oldest_past_grace;
}

bool net_may_wait_for_place(const Network* network, const char* address)
{
    if (network->waiting.size() >= NET_WAITING_MAX) return false;
    for (const WaitingArrival& arrival : network->waiting)
        if (arrival.address == address) return false;
    bool some_before_hello = false;
    for (int i = 0; i < network->slot_count; i++) {
        const Player& slot = network->slots[i];
        if (!before_hello(slot)) continue;
        if (strcmp(slot.address, address) == 0) return false;
        some_before_hello = true;
    }
    return some_before_hello;
}
