// The 20 places of the web server: which connection gives its place to a
// newcomer when every one is held, and how far an answer has got.
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "accounts/web_thread.h"

namespace {

// An empty address, which no connection has: a newcomer that holds nothing.
const char* const NO_ADDRESS = "";

bool finished(const WebClient& client) { return client.response && client.count == 0; }

int places_held(const WebServer* web, const char* address)
{
    int held = 0;
    for (const WebClient& client : web->clients)
        if (client.socket >= 0 && strcmp(client.address, address) == 0) held++;
    return held;
}

bool older(const WebClient& client, const WebClient* than)
{
    return !than || int32_t(client.accept_time - than->accept_time) < 0;
}

// A connection that can give its place up: it is still waiting for its
// whole request, or its answer is stuck.
bool can_lose_place(const WebClient& client, uint32_t now)
{
    return client.socket >= 0 && (!client.response || (client.count > 0 && web_answer_stalled(client, now)));
}

// Old enough to lose its place to a newcomer from any address. A stuck
// answer is older than the grace already.
bool past_grace(const WebClient& client, uint32_t now)
{
    return client.response || now - client.accept_time >= WEB_PLACE_GRACE_MS;
}

// The oldest connection that can lose its place of the address that holds
// the most places, when that is at least two more than the newcomer's
// `held`. Every such swap narrows the gap between two addresses, so a few
// addresses that keep coming back cannot keep the page, nor push each other
// out without end. Null when there is none.
WebClient* place_of_the_address_holding_most(WebServer* web, int held, uint32_t now)
{
    WebClient* taken = nullptr;
    int taken_held = held + 1;
    for (WebClient& client : web->clients) {
        if (!can_lose_place(client, now)) continue;
        int client_held = places_held(web, client.address);
        if (client_held > taken_held || (client_held == taken_held && taken && older(client, taken))) {
            taken = &client;
            taken_held = client_held;
        }
    }
    return taken;
}

// The oldest connection that can lose its place and is past the grace,
// whatever its address: many addresses holding one place each then keep
// the page only by opening new connections all the time.
WebClient* oldest_place_past_grace(WebServer* web, uint32_t now)
{
    WebClient* taken = nullptr;
    for (WebClient& client : web->clients)
        if (can_lose_place(client, now) && past_grace(client, now) && older(client, taken)) taken = &client;
    return taken;
}

// A free slot; when there is none, the oldest slot whose answer has gone
// out (only its peer's hang-up is awaited there); then a place taken by
// address; then the oldest place past the grace. Behind a proxy every
// connection comes from the proxy's address, so places are not taken by
// address there.
WebClient* choose_place(WebServer* web, const char* address, uint32_t now)
{
    WebClient* oldest_finished = nullptr;
    for (WebClient& client : web->clients) {
        if (client.socket < 0) return &client;
        if (finished(client) && (!oldest_finished || int32_t(client.progress_time - oldest_finished->progress_time) < 0))
            oldest_finished = &client;
    }
    if (oldest_finished) return oldest_finished;
    WebClient* place = nullptr;
    if (!web->use_real_ip) place = place_of_the_address_holding_most(web, places_held(web, address), now);
    return place ? place : oldest_place_past_grace(web, now);
}

// Bytes the socket holds unsent or unacknowledged; 0 when it cannot say.
uint32_t socket_queue(int socket)
{
    int queued = 0;
    if (socket < 0 || ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint32_t>(queued);
}

// When the connection could next lose its place to a newcomer, if nothing
// moves meanwhile.
uint32_t place_opens_at(const WebClient& client)
{
    return client.response ? client.moved_time + WEB_STALL_MS : client.accept_time + WEB_PLACE_GRACE_MS;
}

}  // namespace

void web_note_answer_moved(WebClient* client, uint32_t now)
{
    if (!client->response) return;
    uint32_t queued = socket_queue(client->socket);
    if (queued < client->queued) client->moved_time = now;
    client->queued = queued;
}

bool web_answer_stalled(const WebClient& client, uint32_t now)
{
    return client.response && (client.count > 0 || client.queued > 0) && now - client.moved_time >= WEB_STALL_MS;
}

WebClient* web_place_for_newcomer(WebServer* web, const char* address, uint32_t now)
{
    if (!web->use_real_ip && places_held(web, address) >= WEB_PLACES_PER_ADDRESS) return nullptr;
    WebClient* place = choose_place(web, address, now);
    if (place && place->socket >= 0) web_close_client(web, place);
    return place;
}

uint32_t web_wait_for_place(WebServer* web, uint32_t now, uint32_t limit)
{
    if (choose_place(web, NO_ADDRESS, now)) return 0;
    uint32_t wait = limit;
    for (const WebClient& client : web->clients) {
        int32_t left = int32_t(place_opens_at(client) - now);
        if (left < int32_t(wait)) wait = left < 1 ? 1 : uint32_t(left);
    }
    return wait;
}
