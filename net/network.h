// The game network: server identity, player slots, the framed wire protocol,
// the listening socket and the receive and send steps of every tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/util.h"
#include "sync/sync.h"

struct Server;
struct ModManager;
struct SyncEntity;
struct FileTransfer;
struct WOLFSSL;
struct WOLFSSL_CTX;

constexpr int MAX_SERVER_PLAYERS = 240;
constexpr int EXTRA_PLAYER_SLOTS = 16;
constexpr int PROTOCOL_VERSION = 12;
constexpr char PROTOCOL_TAG[] = "zuv12_r1";  // 8 bytes on the wire
constexpr int32_t NET_BUFFER_SIZE = 1048576;  // each player buffer; also the largest frame
constexpr int NET_FRAME_HEADER = 5;           // u32 length and the type byte
constexpr int NET_FRAMES_PER_STEP = 256;      // frames of one connection handled in a receive pass
constexpr uint32_t NET_TIMEOUT_MS = 8000;
constexpr uint32_t NET_HEARTBEAT_MS = 2000;
// Of a pass that begins later than its tick was due, this much of the delay
// counts as serving time; the rest the server spent on itself.
constexpr uint32_t NET_LATE_PASS_SLICE_MS = 1000;
constexpr long NET_ICON_MAX = 102400;  // bytes of "server_icon"

enum ServerMessageType : uint8_t {
    MSG_KICK = 0,
    MSG_GREETING = 1,
    MSG_LISTING_REPLY = 2,
    MSG_FILE_BEGIN = 3,
    MSG_FILE_DATA = 4,
    MSG_FILE_END = 5,
    MSG_MOD_FILES_DONE = 6,
    MSG_START_INFO = 7,
    MSG_NETWORK_EVENT = 8,
    MSG_NETWORK_EVENT_TABLE = 9,
    MSG_HEARTBEAT = 10,
    MSG_JOINED = 11,
    MSG_ACCOUNT_NAME = 12,
    MSG_FILE_COUNT = 13,
    MSG_ENTITY_IDS_PED = 14,
    MSG_ENTITY_IDS_VEHICLE = 15,
    MSG_ENTITY_IDS_OTHER = 16,
    MSG_ENTITY_DELETED = 17,
    MSG_VIEW_RESET = 18,
    MSG_OWN_PED = 19,
    MSG_OWNERSHIP_GAINED = 20,
    MSG_OWNERSHIP_LOST = 21,
    MSG_SYNC_UPDATE = 22,
    MSG_PED_SEAT = 23,
    MSG_VEHICLE_SEATS = 24,
    MSG_PED_OWNERSHIP_GAINED = 25,
    MSG_SEAT_REFUSED = 26,
    MSG_SEAT_REPLY = 27,
    MSG_ENTITIES_IN_DIMENSION = 28,
    MSG_ENTITIES_LEFT_DIMENSION = 29,
    MSG_SYNC_TIME = 30,
};

enum ClientMessageType : uint8_t {
    CMSG_LISTING_REQUEST = 0,
    CMSG_JOIN_REQUEST = 1,
    CMSG_FILE_ACK = 2,
    CMSG_READY = 3,
    CMSG_NETWORK_EVENT = 4,
    CMSG_HEARTBEAT = 5,
    CMSG_NETWORK_EVENT_TABLE = 6,
    CMSG_SCRIPT_FAILURE = 7,
    CMSG_DELETE_ACK = 8,
    CMSG_SYNC_UPDATE = 9,
    CMSG_SEAT_REQUEST = 10,
    CMSG_SEAT_ACK = 11,
};

enum NetFlag : uint8_t {
    NET_TLS = 0x1,
    NET_ACCOUNT_ONLY = 0x2,
    NET_NO_DEFAULT_NAME = 0x4,
    NET_ENCRYPT_GAME = 0x8,
};

enum PlayerFlag : uint32_t {
    PLAYER_IN_USE = 0x1,
    PLAYER_CLOSING = 0x2,
    PLAYER_IDLE_TIMEOUT = 0x4,
    PLAYER_SEND_OVERFLOW = 0x8,
    PLAYER_AWAITING_HELLO = 0x10,
    PLAYER_CONNECTED = 0x20,
    PLAYER_START_FILES = 0x40,
    PLAYER_RETRY_FILES = 0x80,
    PLAYER_IN_GAME = 0x100,
    PLAYER_HEARTBEAT_DUE = 0x200,
    PLAYER_KICKED = 0x400,
    PLAYER_LAUNCHER = 0x800,
    PLAYER_TLS_PENDING = 0x1000,
    PLAYER_TLS_HANDSHAKE = 0x2000,
    PLAYER_TLS_CLOSING = 0x4000,
    PLAYER_SIGNED_IN = 0x8000,
    PLAYER_PRECONNECTION_INFO_SENT = 0x10000,
    PLAYER_LEAVING = 0x20000,  // while its own "PlayerDropped" event runs
    PLAYER_TLS_STEPPED = 0x40000,  // its handshake has taken a step and waits for the client
};

enum DropReason { DROP_PLAIN = 0, DROP_TIMED_OUT = 1, DROP_SEND_BUFFER = 2, DROP_CLOSED = 3 };

// One connection slot. The record is plain data: a free slot is all zero and
// the drop wipes it back to zero, so nothing of one player reaches the next.
// The session and the file transfer are owned by the slot and released by the
// drop; own_ped is borrowed from the sync state.
struct Player {
    uint32_t flags;          // PlayerFlag bits
    uint32_t id;             // the slot's index and the player's bit in every PlayerSet
    int socket;
    uint32_t stamp;          // serving time of the last event that restarts the time-outs
    FileTransfer* transfer;  // client file delivery in progress, or null
    SyncEntity* own_ped;
    char name[24];           // from the hello; after a sign-in the account's own spelling
    char address[32];        // the peer's IPv4 address in dotted decimal
    int32_t send_len;        // end of the queued bytes in send_buf; appends go here
    int32_t recv_len;        // bytes read and not consumed at the front of recv_buf
    uint32_t queued_bytes;   // appended since the last net_take_sent_bytes
    WOLFSSL* tls;            // null = plain TCP
    int32_t send_used;       // high-water marks: the drop wipes only what was touched
    int32_t recv_used;
    int32_t send_head;       // start of the queued bytes: what is before it was written out
    uint8_t io_ready;        // the kernel reported the socket in this receive pass
    uint8_t io_again;        // work is left that the kernel will not report: try next pass
    uint8_t io_unwatched;    // not in the readiness set: tried in every pass
    uint32_t busy_passes;    // receive passes in a row that ended with the budget used up
    uint32_t accepted;       // serving time it got its place: the accept, or the end of its wait in line
    uint8_t send_buf[NET_BUFFER_SIZE];
    uint8_t recv_buf[NET_BUFFER_SIZE];
};

// The slots live in one zeroed allocation made at start-up; untouched pages
// cost no memory.
struct PlayerSlotsFree {
    void operator()(Player* slots) const;
};
using PlayerSlots = std::unique_ptr<Player[], PlayerSlotsFree>;
// count zeroed slots; null when memory runs out.
PlayerSlots net_alloc_slots(int count);

// A connection accepted while every place was held and none could be taken
// yet: it waits in line for a place, with nothing sent to it before.
struct WaitingArrival {
    int socket;
    uint32_t since;  // serving time of the accept
    std::string address;
};

struct Network {
    std::string name;
    std::string info;
    std::vector<uint8_t> icon;  // empty = no icon
    std::string ip;
    std::string port;
    PlayerSlots slots;
    int slot_count = 0;  // max_players + EXTRA_PLAYER_SLOTS once allocated
    int max_players = 0;
    int limit_per_ip = 0;
    int listen_socket = -1;
    SyncStatePtr sync;  // only with "use_sync" on
    WOLFSSL_CTX* tls_context = nullptr;  // shared with the sign-up web server
    uint8_t flags = 0;                   // NetFlag bits, sent in every Greeting
    // Client file bytes that deliveries may queue before the next refill,
    // which comes with the server time: bounds the work of one tick.
    int64_t file_budget = -1;  // -1 = full, not used yet
    uint32_t file_budget_stamp = 0;
    // Time that deliveries may still take (microseconds, refilled by every
    // receive pass, below 0 after a costly batch): bytes alone do not bound
    // the time a crowd of deliveries takes. Deliveries run inside receive
    // passes; before the first one only the byte budget applies.
    int64_t file_time_us = INT64_MAX;
    // The slot after the one whose delivery used up the last pass's time:
    // the next pass serves deliveries from there on, so that the first slots
    // do not take every pass's time while the others wait.
    uint32_t file_turn = 0;
    int watch_set = -1;         // epoll set of the listening socket and the connections
    // Time that TLS handshake steps may still take (microseconds, refilled
    // every receive pass, below 0 after a costly step).
    int64_t handshake_allowance_us = 0;
    // The address whose handshake took the last step: the next turn goes to
    // the address after it.
    std::string handshake_turn_address;
    // Server time that passes spent beginning late, beyond the slice each
    // may take: the serving time is the server time less this.
    uint32_t unserved_ms = 0;
    // Arrivals waiting for a place, in the order they came.
    std::deque<WaitingArrival> waiting;
    ~Network();
};

// ---- Sockets shared with the sign-up web server

// Where opening a listening socket stopped. code is the getaddrinfo code for
// LISTEN_RESOLVE and errno for the socket calls.
enum ListenStep { LISTEN_RESOLVE, LISTEN_NO_ADDRESS, LISTEN_SOCKET, LISTEN_BIND, LISTEN_LISTEN, LISTEN_NONBLOCKING };
struct ListenFailure {
    ListenStep step = LISTEN_RESOLVE;
    int code = 0;
};
// A non-blocking IPv4 TCP socket with SO_REUSEADDR listening on host:port
// (host null or empty: every local address); -1 with failure filled in.
int net_listen_ipv4(const char* host, const char* port, ListenFailure* failure);
bool net_set_nonblocking(int socket);

// ---- Network state, connections and the tick steps

// The clock of every deadline a player must meet (the idle time-out, the
// heartbeat, the close after a kick, the DeleteAck deadlines) and of the
// stamps they run from. It is the server time, less the time in which the
// server was not serving: a long script call or a slow save holds up every
// pass, and players that had nothing to answer then must not pay for it.
uint32_t net_serving_time(const Server* server);
// Called by the main loop with how late (ms) a pass begins after its tick
// was due: only a slice of a long delay counts as serving time.
void net_count_late_pass(Network* network, uint32_t late_ms);

// Builds the network state from the configuration; null after printing why.
std::unique_ptr<Network> net_create(Server* server);
// Drops every player quietly and frees the state.
void net_destroy(Server* server, std::unique_ptr<Network> network);
void net_receive_step(Server* server, Network* network);
void net_send_step(Server* server, Network* network);
// Ends a connection now; server is null while the state is being destroyed.
void net_player_drop(Server* server, Player* player, DropReason reason);
// Queues a Kick and ends the player's part in the game; the connection closes later.
void net_player_kick(Server* server, Player* player, const char* reason, lua_State* L);
// One step of the TLS close; 0 means the player must be dropped.
int net_player_end_tls(Server* server, Player* player);
// The used slot at index, or null.
Player* net_player_at(Network* network, uint32_t index);
// True when the player's last receive pass used up its share and left some of
// what it sent unread.
bool net_player_unread(const Player* player);
bool player_in_state(const Player* player, bool in_game);
// True while any player slot is receiving client files.
bool net_any_file_transfer(const Network* network);
// Marks every connected player to receive the client files it lacks and a
// fresh list of the running mods.
void net_resend_client_files(Network* network);

// ---- Wire framing and message building

// Bytes queued and not yet written: the send buffer's fill. Written bytes stay
// in front of them until an append needs their room or the buffer empties.
inline int32_t net_send_queued(const Player* player) { return player->send_len - player->send_head; }

// Appends one frame; a piece that does not fit sets send_overflow instead.
// This is the one way other subsystems queue a message.
void net_queue_message(Player* player, uint8_t type, const void* payload, size_t length);
void net_queue_network_event(Player* player, const char* name, const void* packed, size_t packed_length,
                             bool single_table);
// 0 queued; 1 when the names would take more than 16384 bytes (nothing queued).
int net_queue_start_info(ModManager* mods, Player* player, bool batch);
void net_queue_listing_message(Network* network, Player* player, const char* text);
// Sum of every slot's queued-bytes counter (each reset to 0).
uint32_t net_take_sent_bytes(Network* network);

// ---- Handshake and message dispatch

// Handles one complete frame: size counts the type byte and the payload.
// Returns 1 when the player must be dropped.
int net_handle_message(Server* server, Player* player, uint32_t size, const uint8_t* message);
void net_player_connecting(Server* server, Player* player);
// Answers a listing request and lets the connection close; always 0.
int net_player_listing(Server* server, Player* player);

// ---- Client file delivery

// Gives the deliveries of a receive pass their share of time.
void net_refill_file_time(Network* network);

// Continues the player's delivery from where it stopped.
void net_player_send_files(Server* server, Player* player);
// Starts a delivery for a player whose start_files bit is set.
void net_player_start_files(Server* server, Player* player);
// The number of files a new delivery would announce to this player (FileCount).
uint32_t net_count_client_files(Server* server, Player* player);
// Handles a FileAck; returns 1 when the player must be dropped.
int net_player_file_ack(Server* server, Player* player);
// Frees the transfer and closes its file.
void net_file_transfer_free(Player* player);

// ---- Player and account script functions

void player_register_metatable(lua_State* L);
void player_register_api(lua_State* L);
// Pushes the player's "player" object (made and cached on first use).
void player_push_handle(lua_State* L, Player* player);
// Clears the player's object so that every copy reads as invalid.
void player_handle_invalidate(lua_State* L, Player* player);
// The "{%s}" name of a player in console messages.
const char* player_display_name(const Player* player);

enum PlayerArgMode { PLAYER_ARG_ANY = 0, PLAYER_ARG_CONNECTED = 1 };
// The player argument at index: a "player" object naming a used slot (else an
// argument error "invalid player"). In connected mode a closing slot gives
// null, and the caller returns its closing result; a slot still in its
// handshake raises "invalid player".
Player* player_check_arg(lua_State* L, int index, PlayerArgMode mode);
