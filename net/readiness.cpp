/*
 * Keeps one epoll set and turns each wait on it into the io_ready marks of the slots.
 * net_watch_setup comes first, then each connection is added; net_poll_ready rewrites the marks,
 * which net_player_readable combines with the player's other reasons to read. A negative watch_set
 * selects the fallback that marks every slot.
 */
#include "net/readiness.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "net/tls.h"

namespace {

// The event tag of the listening socket; a connection's tag is its slot index.
constexpr uint32_t LISTENER_TAG = UINT32_MAX;
constexpr int EVENTS_MAX = MAX_SERVER_PLAYERS + EXTRA_PLAYER_SLOTS + 1;

bool watch(int set, int socket, uint32_t tag)
{
    epoll_event event {};
    // Level-triggered: a socket left with unread bytes is reported again by the next wait.
    event.events = EPOLLIN;
    event.data.u32 = tag;
    return epoll_ctl(set, EPOLL_CTL_ADD, socket, &event) == 0;
}

void mark_all(Network* network)
{
    for (int i = 0; i < network->slot_count; i++) network->slots[i].io_ready = 1;
}

}  // namespace

void net_watch_setup(Network* network)
{
    network->watch_set = epoll_create1(EPOLL_CLOEXEC);
    if (network->watch_set >= 0 && !watch(network->watch_set, network->listen_socket, LISTENER_TAG))
        net_watch_release(network);
}

void net_watch_release(Network* network)
{
    if (network->watch_set >= 0) close(network->watch_set);
    network->watch_set = -1;
}

// A socket leaves the set by itself when it is closed.
void net_watch_player(Network* network, Player* player)
{
    // The id must equal the slot index, because net_poll_ready uses the tag to index slots.
    if (network->watch_set < 0 || !watch(network->watch_set, player->socket, player->id)) player->io_unwatched = 1;
}

bool net_poll_ready(Network* network)
{
    for (int i = 0; i < network->slot_count; i++) network->slots[i].io_ready = 0;
    if (network->watch_set < 0) {
        mark_all(network);
        // Nothing was asked of the kernel here, so true means only that a connection may be
        // waiting.
        return true;
    }
    epoll_event events[EVENTS_MAX];
    int count;
    do {
        // Timeout 0 returns at once, even with no events.
        count = epoll_wait(network->watch_set, events, EVENTS_MAX, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        mark_all(network);
        return true;
    }
    bool listener = false;
    for (int i = 0; i < count; i++) {
        uint32_t tag = events[i].data.u32;
        if (tag == LISTENER_TAG)
            listener = true;
        else if (tag < uint32_t(network->slot_count))
            network->slots[tag].io_ready = 1;
    }
    return listener;
}

bool net_player_readable(const Player* player)
{
    return player->io_ready || player->io_again || player->io_unwatched || net_tls_holds_data(player);
}

bool net_player_hung_up(const Player* player)
{
    // The kernel reports POLLHUP and POLLERR unrequested; POLLRDHUP must be asked for.
    pollfd entry {player->socket, POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}
