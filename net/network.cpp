/*
 * Runs the server's player connections: opens the listening socket, gives arrivals a slot and
 * moves bytes in and out until they leave. net_create reads the settings and opens the socket;
 * after that the receive step seats and reads connections, and the send step flushes them, closes
 * those marked for it and starts TLS. The steps and the message handlers work together through the
 * flags in each Player slot. A kick queues a last message and leaves the drop to the send step,
 * while net_player_drop closes at once and wipes the slot for the next newcomer.
 */
#include "net/network.h"

#include <cerrno>
#include <cstdlib>
#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "net/handshake_turns.h"
#include "net/readiness.h"
#include "net/tls.h"
#include "net/wire.h"
#include "scripting/events.h"
#include "scripting/mods.h"

// Closes the listening socket, tears the sync state down, drops every used
// slot quietly, then frees the slots and the TLS context.
Network::~Network()
{
    if (listen_socket >= 0) close(listen_socket);
    listen_socket = -1;
    sync.reset();
    // The null server makes net_player_drop skip scripts, accounts and log, and only release the
    // connection. The slots' TLS sessions are closed here, before net_tls_release.
    for (int i = 0; i < slot_count; i++)
        if (slots[i].flags & PLAYER_IN_USE) net_player_drop(nullptr, &slots[i], DROP_PLAIN);
    slots.reset();
    slot_count = 0;
    // Sockets in the line have no slot, so the drops above did not close them.
    for (const WaitingArrival& arrival : waiting) close(arrival.socket);
    waiting.clear();
    net_watch_release(this);
    net_tls_release(this);
}

// The slots come from calloc, so they go back through free, which runs no destructors: Player has
// to stay a plain record.
void PlayerSlotsFree::operator()(Player* slots) const { free(slots); }

// calloc hands out fresh zero pages for a block this size, so slots that no
// connection touches cost no resident memory.
PlayerSlots net_alloc_slots(int count)
{
    return PlayerSlots(static_cast<Player*>(calloc(size_t(count), sizeof(Player))));
}

// Copies an unquoted config value, refusing one longer than limit.
static bool copy_setting(Server* server, const char* key, size_t limit, const char* fallback, std::string* out)
{
    const char* value = config_get_string(server->config.get(), key, 0);
    *out = value ? value : fallback;
    if (out->size() <= limit) return true;
    console_printf(server->console.get(), CONSOLE_ERROR, "%s is too long (%zu / %d characters)", key, out->size(),
                   static_cast<int>(limit));
    return false;
}

static bool read_port(Server* server, Network* network)
{
    if (!copy_setting(server, "server_port", 5, "17017", &network->port)) return false;
    if (is_port_number(network->port.c_str())) return true;
    console_printf(server->console.get(), CONSOLE_ERROR, "server_port must be a number from 1 to 65535 (%s)",
                   network->port.c_str());
    return false;
}

static bool read_player_limit(Server* server, Network* network)
{
    int players = config_get_int(server->config.get(), "server_players", 0);
    if (players < 1) {
        console_printf(server->console.get(), CONSOLE_ERROR, "server_players is too low (%d players)", players);
        return false;
    }
    if (players > MAX_SERVER_PLAYERS) {
        console_printf(server->console.get(), CONSOLE_ERROR, "server_players is too high (%d / %d players)", players,
                       MAX_SERVER_PLAYERS);
        return false;
    }
    network->max_players = players;
    // The extra slots take connections that are still joining or only ask for the listing;
    // handle_ready keeps those in game to max_players.
    network->slots = net_alloc_slots(players + EXTRA_PLAYER_SLOTS);
    if (!network->slots) {
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to allocate memory for %s", "network players");
        return false;
    }
    // Set only once the slots exist, because ~Network walks slot_count slots even after a failed
    // start.
    network->slot_count = players + EXTRA_PLAYER_SLOTS;
    network->limit_per_ip = config_get_int(server->config.get(), "limit_per_ip", 0);
    return true;
}

bool net_set_nonblocking(int socket)
{
    int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

static bool is_ipv4_tcp(const addrinfo* address)
{
    return address->ai_family == AF_INET && address->ai_socktype == SOCK_STREAM && address->ai_protocol == IPPROTO_TCP;
}

// Returns a listening, non-blocking socket that the caller must close, or -1 with failure filled
// in: its code is a getaddrinfo error for LISTEN_RESOLVE, errno for a failed socket call and 0 for
// LISTEN_NO_ADDRESS.
int net_listen_ipv4(const char* host, const char* port, ListenFailure* failure)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // With AI_PASSIVE and no host, getaddrinfo gives the wildcard address, so an empty server_ip
    // listens on all interfaces.
    int resolved = getaddrinfo(host && *host ? host : nullptr, port, &hints, &found);
    if (resolved != 0) {
        *failure = {LISTEN_RESOLVE, resolved};
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
    addrinfo* address = found;
    while (address && !is_ipv4_tcp(address)) address = address->ai_next;
    if (!address) {
        *failure = {LISTEN_NO_ADDRESS, 0};
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *failure = {LISTEN_SOCKET, errno};
        return -1;
    }
    int on = 1;
    // Lets a restarted server bind its port while connections of the last run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ListenStep step;
    // The first call that fails sets step, and the later ones are not tried. Non-blocking mode
    // matters because accept_connections calls accept4 until nothing is left, which would
    // otherwise hang the loop.
    if (bind(fd, address->ai_addr, address->ai_addrlen) != 0)
        step = LISTEN_BIND;
    else if (listen(fd, 4096) != 0)
        step = LISTEN_LISTEN;
    else if (!net_set_nonblocking(fd))
        step = LISTEN_NONBLOCKING;
    else
        return fd;
    *failure = {step, errno};
    // Comes after errno was stored, as close may change it.
    close(fd);
    return -1;
}

// The start-up's words for each failed step of opening the listening socket.
static const char* const LISTEN_FAILURE_TEXTS[] = {
    nullptr,  // LISTEN_RESOLVE names the address; see below
    "no acceptable host address",
    "failed to create listening socket (reason: %s)",
    "failed to bind listening socket (reason: %s)",
    "failed to listen for players (reason: %s)",
    "failed to set non-blocking socket mode (reason: %s)",
};

static bool open_listening_socket(Server* server, Network* network)
{
    Console* console = server->console.get();
    ListenFailure failure;
    network->listen_socket = net_listen_ipv4(network->ip.c_str(), network->port.c_str(), &failure);
    if (network->listen_socket >= 0) return true;
    // Resolver errors have their own numbers, so they are worded by gai_strerror; the other texts
    // are picked by step and need the order of LISTEN_FAILURE_TEXTS to match the enum.
    if (failure.step == LISTEN_RESOLVE)
        console_printf(console, CONSOLE_ERROR, "bad host address (ip: %s, port: %s, reason: %s)", network->ip.c_str(),
                       network->port.c_str(), gai_strerror(failure.code));
    else if (failure.step == LISTEN_NO_ADDRESS)
        console_print(console, CONSOLE_ERROR, LISTEN_FAILURE_TEXTS[failure.step]);
    else
        console_printf(console, CONSOLE_ERROR, LISTEN_FAILURE_TEXTS[failure.step], strerror(failure.code));
    return false;
}

// Why a file that opened cannot be an icon, or null for a regular file.
static const char* not_regular_reason(const struct stat& info)
{
    if (S_ISREG(info.st_mode)) return nullptr;
    return S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file";
}

static bool read_icon(Server* server, Network* network)
{
    Console* console = server->console.get();
    const char* value = config_get_string(server->config.get(), "server_icon", 0);
    if (!value) return true;
    std::string path = value;
    // Opened without blocking, so that a FIFO named by mistake is refused
    // below instead of holding the start until something writes to it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FilePtr file(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!file) {
        // fdopen owns the descriptor only when it succeeds, so after a failure it is closed by
        // hand.
        if (fd >= 0) close(fd);
        console_printf(console, CONSOLE_ERROR, "failed to load icon (%s: %s)", strerror(errno), path.c_str());
        return false;
    }
    struct stat info {};
    // The open file is examined, not the path, so the size and type belong to what is read below.
    if (fstat(fileno(file.get()), &info) != 0) {
        console_print(console, CONSOLE_ERROR, "unknown icon file size");
        return false;
    }
    if (const char* reason = not_regular_reason(info)) {
        console_printf(console, CONSOLE_ERROR, "failed to load icon (%s: %s)", reason, path.c_str());
        return false;
    }
    if (info.st_size > NET_ICON_MAX) {
        console_printf(console, CONSOLE_ERROR, "icon is too large (%lld / %ld bytes)",
                       static_cast<long long>(info.st_size), NET_ICON_MAX);
        return false;
    }
    size_t size = static_cast<size_t>(info.st_size);
    network->icon.resize(size);
    // An empty file is refused like a short read, and icon is left empty rather than half filled.
    if (size == 0 || fread(network->icon.data(), 1, size, file.get()) != size) {
        network->icon.clear();
        console_print(console, CONSOLE_ERROR, "failed to read icon");
        return false;
    }
    return true;
}

std::unique_ptr<Network> net_create(Server* server)
{
    auto network = std::make_unique<Network>();
    if (config_get_bool(server->config.get(), "use_sync", 0)) {
        server->flags |= SERVER_USE_SYNC;
        network->sync = sync_state_create(server);
        if (!network->sync) {
            console_print(server->console.get(), CONSOLE_ERROR, "failed to setup sync state");
            return nullptr;
        }
    }
    if (!net_tls_setup(server, network.get())) return nullptr;
    Network* net = network.get();
    // The chain stops at the first failure, so the port is opened only when the settings, icon and
    // slots are in order; the certificates are loaded after that.
    bool built = copy_setting(server, "server_name", 50, "Unconfigured Server", &net->name) &&
                 copy_setting(server, "server_info", 400, "", &net->info) && read_icon(server, net) &&
                 copy_setting(server, "server_ip", 15, "", &net->ip) &&
                 read_port(server, net) && read_player_limit(server, net) &&
                 open_listening_socket(server, net) && net_tls_load_certificates(server, net);
    if (!built) {
        net_destroy(server, std::move(network));
        return nullptr;
    }
    net_watch_setup(net);
    return network;
}

void net_destroy(Server*, std::unique_ptr<Network> network)
{
    network.reset();
}

// ---- Serving time

uint32_t net_serving_time(const Server* server)
{
    const Network* network = server->network.get();
    // Time that the main loop lost is taken off, so players do not time out for it: with 10000 ms
    // elapsed and 400 unserved this gives 9600. Callers compare times by unsigned subtraction,
    // which stays right when the counter wraps.
    return server->elapsed_ms - (network ? network->unserved_ms : 0);
}

void net_count_late_pass(Network* network, uint32_t late_ms)
{
    // Only the part beyond the slice counts as lost: a pass late by exactly the slice adds
    // nothing, one 30 ms later adds 30.
    if (late_ms > NET_LATE_PASS_SLICE_MS) network->unserved_ms += late_ms - NET_LATE_PASS_SLICE_MS;
}

// ---- Accepting

static bool address_listed(Config* config, const char* key, const char* address)
{
    // Walks the key's values until the config returns null. Entries are compared as text, so they
    // must be written in the dotted form that inet_ntop produces.
    for (unsigned i = 0;; i++) {
        const char* value = config_get_string(config, key, i);
        if (!value) return false;
        if (strcmp(value, address) == 0) return true;
    }
}

// The refusal text for a new connection, or null when it may take a slot.
static const char* access_refusal(Server* server, Network* network, const char* address)
{
    Config* config = server->config.get();
    if (config_get_bool(config, "whitelist_instead", 0)) {
        if (!address_listed(config, "whitelist_ip", address)) return "You are not allowed on this server.";
    } else if (address_listed(config, "blacklist_ip", address)) {
        return "You are not allowed on this server.";
    }
    if (network->limit_per_ip > 0) {
        int same = 0;
        // Counts the used slots of the address, whatever stage they have reached: with a limit of
        // 2, a third connection is refused while two slots are in use.
        for (int i = 0; i < network->slot_count; i++) {
            const Player& slot = network->slots[i];
            if ((slot.flags & PLAYER_IN_USE) && strcmp(slot.address, address) == 0) same++;
        }
        if (same >= network->limit_per_ip) return "Sorry, the server is full!";
    }
    return nullptr;
}

static Player* first_free_slot(Network* network)
{
    for (int i = 0; i < network->slot_count; i++)
        if (!(network->slots[i].flags & PLAYER_IN_USE)) return &network->slots[i];
    return nullptr;
}

// Every slot is used: connections that hold a place without saying hello,
// from one address or from many, must not keep the others out, so a newcomer
// may take the place of one of them.
static Player* take_place_before_hello(Server* server, Network* network, const char* address)
{
    Player* place = net_place_for_newcomer(network, address, net_serving_time(server));
    // The drop wipes the slot, so the caller gets it back free, with its flags at 0.
    if (place) net_player_drop(server, place, DROP_PLAIN);
    return place;
}

static void refuse(int socket, const char* text)
{
    net_send_refusal(socket, text);
    close(socket);
}

// A place for a newcomer from address: a free slot, else the place of a
// connection before its hello; null when none can be had now.
static Player* find_place(Server* server, Network* network, const char* address)
{
    Player* player = first_free_slot(network);
    return player ? player : take_place_before_hello(server, network, address);
}

// Gives the connection its slot and queues its Greeting.
static void seat(Server* server, Network* network, Player* player, int socket, const char* address)
{
    // Assigned rather than added, so no flag of the slot's former state remains. TLS is only
    // marked pending: start_tls begins it after the Greeting has been flushed.
    player->flags = PLAYER_IN_USE | PLAYER_IDLE_TIMEOUT | PLAYER_AWAITING_HELLO;
    if (network->flags & NET_TLS) player->flags |= PLAYER_TLS_PENDING;
    player->id = static_cast<uint32_t>(player - network->slots.get());
    player->socket = socket;
    player->transfer = nullptr;
    player->stamp = net_serving_time(server);
    // stamp moves on with later activity, but accepted stays: net_place_for_newcomer measures the
    // grace from it.
    player->accepted = player->stamp;
    snprintf(player->address, sizeof player->address, "%s", address);
    net_queue_greeting(player, network->flags);
    net_watch_player(network, player);
    // Read in this pass like every other connection: a hello may have come
    // with the connection, before the readiness set knew the socket.
    player->io_again = 1;
}

// Newcomers that wait in line get places in the order they came, before any
// newcomer of this pass: a visitor that comes back the moment it loses its
// place joins the line behind the guests already in it. One that has waited
// too long is refused.
static void seat_waiting(Server* server, Network* network)
{
    // Stops at the first that finds no place instead of trying those behind it, which keeps the
    // line in order. The entry is used up before pop_front, as first refers into the queue.
    while (!network->waiting.empty()) {
        const WaitingArrival& first = network->waiting.front();
        Player* player = find_place(server, network, first.address.c_str());
        if (!player) break;
        seat(server, network, player, first.socket, first.address.c_str());
        network->waiting.pop_front();
    }
    uint32_t now = net_serving_time(server);
    // Arrivals are in order of since, so the loop can stop at the first that still has time.
    // Seating ran before, so one whose wait is over still gets a place that came free.
    while (!network->waiting.empty() && now - network->waiting.front().since >= NET_PLACE_WAIT_MS) {
        refuse(network->waiting.front().socket, "Sorry, the server is full!");
        network->waiting.pop_front();
    }
}

static void admit(Server* server, Network* network, int socket, const sockaddr_in& peer)
{
    // One loop serves the connections in turn, so a socket that blocks would hold up everyone.
    if (!net_set_nonblocking(socket)) {
        console_print(server->console.get(), CONSOLE_ERROR, "{?} failed to set non-blocking socket mode");
        close(socket);
        return;
    }
    char address[INET_ADDRSTRLEN] = "";
    if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address))
        return refuse(socket, "Your IP was considered invalid by the server.");
    // Comes before the search for a place, because that may drop another connection, which a
    // refused address must not cause.
    if (const char* refusal = access_refusal(server, network, address)) return refuse(socket, refusal);
    // While others wait in line, no place can be had that the first of them
    // could not have taken.
    Player* player = network->waiting.empty() ? find_place(server, network, address) : nullptr;
    if (player) return seat(server, network, player, socket, address);
    if (!net_may_wait_for_place(network, address)) return refuse(socket, "Sorry, the server is full!");
    // The line now owns the socket, until seat_waiting seats or refuses it or ~Network closes it.
    network->waiting.push_back({socket, net_serving_time(server), address});
}

static void accept_connections(Server* server, Network* network)
{
    for (;;) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        int socket = accept4(network->listen_socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (socket < 0) {
            // These concern a single attempt or a connection that is already gone, so the next one
            // is tried. EAGAIN means that none is left; other errors end the loop until a later
            // pass.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                console_printf(server->console.get(), CONSOLE_WARNING,
                               "error occurred while accepting players (reason: %s)", strerror(errno));
            return;
        }
        // A longer address was cut to fit and is not IPv4, so it is marked for admit to refuse.
        if (length > sizeof peer) peer.sin_family = AF_UNSPEC;
        admit(server, network, socket, peer);
    }
}

// ---- Receive step

// Reads what arrived through the right channel and advances a TLS close;
// false when the player must be dropped. Handshakes advance before, in
// net_advance_handshakes.
static bool receive_messages(Server* server, Player* player)
{
    if (!net_player_readable(player)) return true;
    if (player->tls && !(player->flags & PLAYER_TLS_CLOSING)) {
        if (player->flags & PLAYER_TLS_HANDSHAKE) return true;
        // Cleared before reading, so that a request for another read made meanwhile is not lost.
        player->io_again = 0;
        return net_receive_tls(server, player, net_handle_message) == 0;
    }
    player->io_again = 0;
    if (player->tls) {
        // A result of 0 drops the player. While the session is still there, the close goes on in a
        // later pass; once it is gone, plain bytes are read in this same pass.
        if (net_player_end_tls(server, player) == 0) return false;
        if (player->tls) return true;
    }
    return net_receive_plain(server, player, net_handle_message) == 0;
}

static void continue_file_delivery(Server* server, Player* player)
{
    // A running transfer goes first: PLAYER_START_FILES stays set until it has ended, so files
    // asked for meanwhile are sent afterwards.
    if (player->transfer) {
        if (player->flags & PLAYER_RETRY_FILES) {
            player->flags &= ~PLAYER_RETRY_FILES;
            net_player_send_files(server, player);
        }
    } else {
        player->flags &= ~PLAYER_RETRY_FILES;
        if (player->flags & PLAYER_START_FILES) {
            player->flags &= ~PLAYER_START_FILES;
            net_player_start_files(server, player);
        }
    }
}

static void receive_slot(Server* server, Player* player)
{
    uint32_t now = net_serving_time(server);
    if (!receive_messages(server, player)) return net_player_drop(server, player, DROP_PLAIN);
    if ((player->flags & PLAYER_IDLE_TIMEOUT) && now - player->stamp >= NET_TIMEOUT_MS)
        return net_player_drop(server, player, DROP_TIMED_OUT);
    if (!(player->flags & PLAYER_CONNECTED)) return;
    continue_file_delivery(server, player);
    // PLAYER_CONNECTED is tested again because the file step may have ended the connection.
    // Clearing PLAYER_HEARTBEAT_DUE keeps one heartbeat under way until the client answers; a
    // client that keeps sending renews stamp and needs none.
    if ((player->flags & PLAYER_CONNECTED) && (player->flags & PLAYER_HEARTBEAT_DUE) &&
        now - player->stamp >= NET_HEARTBEAT_MS) {
        player->flags &= ~PLAYER_HEARTBEAT_DUE;
        net_queue_message(player, MSG_HEARTBEAT, nullptr, 0);
    }
}

// The order lets work finish in one pass: those in line are seated before new arrivals, and
// handshakes run before the slots are read, so a hello behind a finished handshake is handled at
// once. Sync is updated last, when this pass's messages are in.
void net_receive_step(Server* server, Network* network)
{
    bool arrivals = net_poll_ready(network);
    seat_waiting(server, network);
    if (arrivals) accept_connections(server, network);
    net_advance_handshakes(server, network);
    net_refill_file_time(network);
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].flags & PLAYER_IN_USE) receive_slot(server, &network->slots[i]);
    if ((server->flags & SERVER_USE_SYNC) && network->sync) sync_pre_update(server, network->sync.get());
}

// ---- Send step

static void start_tls(Server* server, Network* network, Player* player)
{
    player->flags &= ~PLAYER_TLS_PENDING;
    // Plain bytes that came before the session would be read as TLS records.
    if (player->recv_len > 0) return net_player_drop(server, player, DROP_PLAIN);
    TlsStep step = net_tls_start(server, network, player);
    if (step == TLS_FAILED) return net_player_drop(server, player, DROP_PLAIN);
    if (step == TLS_WAIT) player->flags |= PLAYER_TLS_HANDSHAKE;
}

static void send_slot(Server* server, Network* network, Player* player)
{
    if (player->flags & PLAYER_SEND_OVERFLOW) return net_player_drop(server, player, DROP_SEND_BUFFER);
    int failed = 0;
    if (!player->tls)
        failed = net_flush_plain(server, player);
    else if (!(player->flags & PLAYER_TLS_BUSY))
        failed = net_flush_tls(server, player);
    if (failed) return net_player_drop(server, player, DROP_PLAIN);
    // Closing and starting TLS both wait for an empty queue: the last text must have gone out, and
    // the Greeting has to be sent in plain TCP before the session begins.
    if (net_send_pending(player)) return;
    if (player->flags & PLAYER_CLOSING) {
        bool kicked = player->flags & PLAYER_KICKED;
        // A kicked client has NET_TIMEOUT_MS from the kick to close its side, while others are
        // dropped as soon as their reply is out.
        if (!kicked || net_serving_time(server) - player->stamp >= NET_TIMEOUT_MS)
            net_player_drop(server, player, DROP_CLOSED);
        return;
    }
    if (player->flags & PLAYER_TLS_PENDING) start_tls(server, network, player);
}

void net_send_step(Server* server, Network* network)
{
    if ((server->flags & SERVER_USE_SYNC) && network->sync) sync_post_update(server, network->sync.get());
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].flags & PLAYER_IN_USE) send_slot(server, network, &network->slots[i]);
}

// ---- Leaving

bool net_any_file_transfer(const Network* network)
{
    if (!network) return false;
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].transfer) return true;
    return false;
}

void net_resend_client_files(Network* network)
{
    if (!network) return;
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].flags & PLAYER_IN_USE) network->slots[i].flags |= PLAYER_START_FILES;
}

// Every drop and kick takes the player out of the entity sync while sync is
// on, whatever part of the handshake it reached.
static void leave_game(Server* server, Player* player)
{
    Network* network = server->network.get();
    if ((server->flags & SERVER_USE_SYNC) && network && network->sync)
        sync_player_remove(server, network->sync.get(), player);
    player->flags &= ~PLAYER_IN_GAME;
}

// The leaving mark lets the handlers still read the player and save its
// account, which stays signed in until the drop ends.
static void run_player_dropped(Server* server, Player* player, lua_State* L)
{
    player->flags |= PLAYER_LEAVING;
    player_push_handle(L, player);
    event_run(server->events.get(), L, EVENT_LOCAL, "PlayerDropped", 1);
    lua_pop(L, 1);
    player->flags &= ~PLAYER_LEAVING;
}

// Indexed by DropReason, so the order must match the enum; each text takes the display name.
static const char* const drop_messages[] = {
    "{%s} disconnected from the server",
    "{%s} disconnected from the server (timed out)",
    "{%s} disconnected from the server (send buffer exausted)",
    "{%s} disconnected from the server",
};

// Wipes the record, and of the buffers only the part ever used: untouched
// pages stay out of resident memory.
static void wipe_slot(Player* player)
{
    // Both counts lie in the part wiped first, so they are read before. A field placed after
    // send_buf, other than the two buffers, would not be wiped.
    int32_t send_used = player->send_used;
    int32_t recv_used = player->recv_used;
    mem_wipe(player, offsetof(Player, send_buf));
    mem_wipe(player->send_buf, size_t(send_used));
    mem_wipe(player->recv_buf, size_t(recv_used));
}

void net_player_drop(Server* server, Player* player, DropReason reason)
{
    if (server) {
        leave_game(server, player);
        if (player->flags & PLAYER_CONNECTED) {
            console_printf(server->console.get(), CONSOLE_OUTPUT, drop_messages[reason], player_display_name(player));
            // Cleared before the handlers run, so a kick from one of them does not run
            // PlayerDropped again. A player kicked earlier has lost the flag already and is passed
            // over here.
            player->flags &= ~PLAYER_CONNECTED;
            run_player_dropped(server, player, server->lua);
        }
        if (player->flags & PLAYER_SIGNED_IN) account_sign_out(server->accounts.get(), player->name);
        player_handle_invalidate(server->lua, player);
    }
    net_tls_close_quietly(player);
    shutdown(player->socket, SHUT_RDWR);
    close(player->socket);
    net_file_transfer_free(player);
    // The next player in this slot has the same id, so the mark is set back for it.
    if (server && server->mods) mod_set_player_needs_files_all(server->mods.get(), int(player->id), true);
    // Comes last because the steps above need the socket, id, flags and name; zero flags then make
    // the slot free.
    wipe_slot(player);
}

// Ends the game for the player without closing the socket: the message is queued, PLAYER_CLOSING
// makes net_handle_message ignore further input, and send_slot drops the player later. reason must
// not be null; an empty one shortens the log line.
void net_player_kick(Server* server, Player* player, const char* reason, lua_State* L)
{
    net_queue_kick(player, reason);
    leave_game(server, player);
    player->flags |= PLAYER_CLOSING | PLAYER_KICKED;
    if (player->flags & PLAYER_CONNECTED) {
        if (reason[0])
            console_printf(server->console.get(), CONSOLE_OUTPUT, "{%s} kicked from the server: %s",
                           player_display_name(player), reason);
        else
            console_printf(server->console.get(), CONSOLE_OUTPUT, "{%s} kicked from the server",
                           player_display_name(player));
        player->flags &= ~PLAYER_CONNECTED;
        run_player_dropped(server, player, L);
    }
    // Starts the time that send_slot allows the client for closing.
    player->stamp = net_serving_time(server);
}

Player* net_player_at(Network* network, uint32_t index)
{
    if (index >= uint32_t(network->slot_count)) return nullptr;
    Player* player = &network->slots[index];
    return player->flags & PLAYER_IN_USE ? player : nullptr;
}

bool net_player_unread(const Player* player)
{
    return player->busy_passes > 0;
}

bool player_in_state(const Player* player, bool in_game)
{
    // PLAYER_CONNECTED stays set in game, so a player in game answers true to both questions.
    return player->flags & (in_game ? PLAYER_IN_GAME : PLAYER_CONNECTED);
}
