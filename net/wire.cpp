#include "net/wire.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/socket.h>

#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "net/tls.h"
#include "scripting/mods.h"

namespace {

struct Piece {
    const void* data;
    size_t size;
};

constexpr size_t START_INFO_NAMES_MAX = 16384;

}  // namespace

// Moves the queued bytes to the front, giving the written ones' room to
// appends. Only an append that needs the room pays for the move, so a flush
// never moves what is left (up to half a MiB of file data per player).
static void reclaim_written(Player* player)
{
    int32_t queued = net_send_queued(player);
    if (queued > 0) memmove(player->send_buf, player->send_buf + player->send_head, size_t(queued));
    player->send_len = queued;
    player->send_head = 0;
}

// Copies one piece behind the queued bytes, or marks the overflow and skips
// it: a message is whole in the buffer or send_overflow is set.
static void append_piece(Player* player, const void* data, size_t length)
{
    if (length > size_t(NET_BUFFER_SIZE - player->send_len)) {
        if (length > size_t(NET_BUFFER_SIZE - net_send_queued(player))) {
            player->flags |= PLAYER_SEND_OVERFLOW;
            return;
        }
        reclaim_written(player);
    }
    if (length) memcpy(player->send_buf + player->send_len, data, length);
    player->send_len += static_cast<int32_t>(length);
    if (player->send_len > player->send_used) player->send_used = player->send_len;
    player->queued_bytes += static_cast<uint32_t>(length);
}

// Appends a frame built from pieces: the length field, the type byte, then
// each piece, every one tested on its own.
static void queue_pieces(Player* player, uint8_t type, std::initializer_list<Piece> pieces)
{
    uint64_t frame_length = NET_FRAME_HEADER;
    for (const Piece& piece : pieces) frame_length += piece.size;
    uint8_t length[4];
    put_le32(length, frame_length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frame_length));
    append_piece(player, length, 4);
    append_piece(player, &type, 1);
    for (const Piece& piece : pieces) append_piece(player, piece.data, piece.size);
}

void net_queue_message(Player* player, uint8_t type, const void* payload, size_t length)
{
    queue_pieces(player, type, {{payload, length}});
}

void net_queue_network_event(Player* player, const char* name, const void* packed, size_t packed_length,
                             bool single_table)
{
    uint8_t type = packed_length > 0 && single_table ? MSG_NETWORK_EVENT_TABLE : MSG_NETWORK_EVENT;
    queue_pieces(player, type, {{name, strlen(name) + 1}, {packed, packed_length}});
}

void net_queue_greeting(Player* player, uint8_t net_flags)
{
    uint8_t version[4];
    put_le32(version, PROTOCOL_VERSION);
    queue_pieces(player, MSG_GREETING, {{&net_flags, 1}, {version, 4}, {PROTOCOL_TAG, 8}});
}

void net_queue_kick(Player* player, const char* reason)
{
    net_queue_message(player, MSG_KICK, reason, strlen(reason));
}

int net_queue_start_info(ModManager* mods, Player* player, bool batch)
{
    std::string names;
    for (const auto& mod : mods->mods) {
        bool selected = net_mod_sends_client_files(mod.get()) && (!batch || (mod->flags & MOD_PRE_CONNECTION));
        if (!selected) continue;
        names.append(mod->name);
        names.push_back('\0');
        if (names.size() > START_INFO_NAMES_MAX) return 1;
    }
    uint8_t batch_byte = batch ? 1 : 0;
    queue_pieces(player, MSG_START_INFO, {{&batch_byte, 1}, {names.data(), names.size()}});
    return 0;
}

static uint16_t players_in_game(const Network* network)
{
    uint16_t count = 0;
    for (int i = 0; i < network->slot_count; i++)
        if (network->slots[i].flags & PLAYER_IN_GAME) count++;
    return count;
}

// The ListingReply: name, info, news, the icon and the two player counts.
void net_queue_listing_reply(Network* network, Player* player, const std::string& info, const std::string& news,
                             bool with_icon)
{
    uint32_t icon_size = with_icon ? static_cast<uint32_t>(network->icon.size()) : 0;
    uint8_t size_field[4];
    put_le32(size_field, icon_size);
    uint16_t in_game = players_in_game(network);
    uint16_t max_players = static_cast<uint16_t>(network->max_players);
    uint8_t counts[4];
    put_le16(counts, in_game);
    put_le16(counts + 2, max_players);
    queue_pieces(player, MSG_LISTING_REPLY,
                 {{network->name.c_str(), network->name.size() + 1},
                  {info.c_str(), info.size() + 1},
                  {news.c_str(), news.size() + 1},
                  {size_field, 4},
                  {network->icon.data(), icon_size},
                  {counts, 4}});
}

void net_queue_listing_message(Network* network, Player* player, const char* text)
{
    net_queue_listing_reply(network, player, text, "", false);
}

uint32_t net_take_sent_bytes(Network* network)
{
    uint32_t total = 0;
    for (int i = 0; i < network->slot_count; i++) {
        total += network->slots[i].queued_bytes;
        network->slots[i].queued_bytes = 0;
    }
    return total;
}

void net_send_refusal(int socket, const char* text)
{
    size_t length = strlen(text);
    std::string frame(NET_FRAME_HEADER + length, '\0');
    put_le32(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
    frame[4] = static_cast<char>(MSG_KICK);
    memcpy(frame.data() + NET_FRAME_HEADER, text, length);
    // One try: a refused client gets what the socket takes at once.
    ssize_t ignored = send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
    (void)ignored;
}

// ---- Writing out

// The rest stays where it is; an emptied buffer starts again at the front.
static void flushed(Player* player)
{
    if (net_send_pending(player)) return;
    player->send_len = 0;
    player->send_head = 0;
}

static bool sent_too_much(Server* server, Player* player, long sent)
{
    if (sent <= net_send_queued(player)) return false;
    console_printf(server->console.get(), CONSOLE_ERROR, "{%s} send buffer misbehaved", player_display_name(player));
    return true;
}

int net_flush_plain(Server* server, Player* player)
{
    while (net_send_pending(player)) {
        ssize_t sent = send(player->socket, player->send_buf + player->send_head, size_t(net_send_queued(player)),
                            MSG_NOSIGNAL);
        if (sent == 0) break;
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == ECONNRESET || errno == ECONNABORTED) return 1;
            console_printf(server->console.get(), CONSOLE_ERROR, "{%s} failed to send data (reason: %s)",
                           player_display_name(player), strerror(errno));
            return 1;
        }
        if (sent_too_much(server, player, sent)) return 1;
        player->send_head += static_cast<int32_t>(sent);
    }
    flushed(player);
    return 0;
}

int net_flush_tls(Server* server, Player* player)
{
    while (net_send_pending(player)) {
        long sent = net_tls_write(player, player->send_buf + player->send_head, size_t(net_send_queued(player)));
        // The session keeps part of a record it could not finish and wants
        // the very same bytes offered again: they stay queued (an append may
        // move them to the front, never change them).
        if (sent == NET_IO_WAIT) return 0;
        if (sent == NET_IO_FAILED) return 1;
        if (sent_too_much(server, player, sent)) return 1;
        player->send_head += static_cast<int32_t>(sent);
    }
    flushed(player);
    return 0;
}

// ---- Reading and cutting

namespace {

enum CutResult { CUT_GO_ON, CUT_DROP, CUT_STOP, CUT_BUDGET };

uint32_t tls_state(const Player* player)
{
    return player->flags & PLAYER_TLS_BUSY;
}

}  // namespace

// Hands every complete frame to the handler by its offset, then moves what is
// left to the front once. With stop_on_tls_change the loop ends as soon as a
// handler changed the connection's TLS state: the bytes after that belong to
// the next state. A complete frame beyond the pass's frame budget ends the
// loop too.
static CutResult cut_frames(Server* server, Player* player, NetMessageHandler handler, bool stop_on_tls_change,
                            int* frames_left)
{
    CutResult result = CUT_GO_ON;
    int32_t offset = 0;
    while (player->recv_len - offset >= 4) {
        uint8_t* frame = player->recv_buf + offset;
        uint32_t length = get_le32(frame);
        if (length > uint32_t(player->recv_len - offset)) break;
        if (length < NET_FRAME_HEADER) {
            console_printf(server->console.get(), CONSOLE_ERROR, "{%s} received invalid event",
                           player_display_name(player));
            return CUT_DROP;
        }
        if (*frames_left == 0) {
            result = CUT_BUDGET;
            break;
        }
        --*frames_left;
        bool hello = player->flags & PLAYER_AWAITING_HELLO;
        uint32_t tls_before = tls_state(player);
        WOLFSSL* session_before = player->tls;
        int drop = handler(server, player, length - 4, frame + 4);
        // The hello may carry a password: it does not stay in memory.
        if (hello) mem_wipe(frame, length);
        if (drop) return CUT_DROP;
        offset += static_cast<int32_t>(length);
        if (stop_on_tls_change && (tls_state(player) != tls_before || player->tls != session_before)) {
            result = CUT_STOP;
            break;
        }
    }
    int32_t rest = player->recv_len - offset;
    if (offset > 0 && rest > 0) memmove(player->recv_buf, player->recv_buf + offset, size_t(rest));
    player->recv_len = rest;
    return result;
}

using ReadFn = long (*)(Player* player, void* buffer, size_t length);
// A failed read whose reason the caller prints (errno holds it).
constexpr long READ_ERROR = -3;

static long read_plain(Player* player, void* buffer, size_t length)
{
    for (;;) {
        ssize_t got = recv(player->socket, buffer, length, 0);
        if (got > 0) return got;
        if (got == 0) return NET_IO_FAILED;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_IO_WAIT;
        if (errno == ECONNRESET || errno == ECONNABORTED) return NET_IO_FAILED;
        return READ_ERROR;
    }
}

// The pass used up the connection's share with more waiting. The rest may sit
// in the receive buffer or the TLS session, where the kernel does not report
// it: the next pass comes back. A connection that stays over its share is
// dropped; not 0 then.
static int over_budget(Server* server, Player* player)
{
    player->io_again = 1;
    if (++player->busy_passes < NET_BUSY_PASSES_MAX) return 0;
    console_printf(server->console.get(), CONSOLE_ERROR, "{%s} sent messages faster than the server handles them",
                   player_display_name(player));
    return 1;
}

// Frames left from the last pass go first, then what the connection holds,
// until it holds nothing more or the pass's share is used up.
static int receive(Server* server, Player* player, NetMessageHandler handler, ReadFn read, bool tls)
{
    int frames_left = NET_FRAMES_PER_STEP;
    size_t taken = 0;
    for (;;) {
        if (player->recv_len >= 4) {
            CutResult cut = cut_frames(server, player, handler, tls, &frames_left);
            if (cut == CUT_DROP) return 1;
            if (cut == CUT_BUDGET) return over_budget(server, player);
            if (cut == CUT_STOP) {
                player->busy_passes = 0;
                player->io_again = 1;
                return 0;
            }
            if (player->recv_len == NET_BUFFER_SIZE) {
                console_printf(server->console.get(), CONSOLE_ERROR, "{%s} receive buffer space was exhausted",
                               player_display_name(player));
                return 1;
            }
        }
        if (taken >= NET_READ_CAP_PER_STEP) return over_budget(server, player);
        size_t room = size_t(NET_BUFFER_SIZE - player->recv_len);
        long got = read(player, player->recv_buf + player->recv_len, room);
        if (got == NET_IO_WAIT) {
            player->busy_passes = 0;
            return 0;
        }
        if (got == READ_ERROR) {
            console_printf(server->console.get(), CONSOLE_ERROR, "{%s} failed to receive data (reason: %s)",
                           player_display_name(player), strerror(errno));
            return 1;
        }
        if (got < 0) return 1;
        if (size_t(got) > room) {
            console_printf(server->console.get(), CONSOLE_ERROR, "{%s} receive buffer misbehaved",
                           player_display_name(player));
            return 1;
        }
        taken += size_t(got);
        player->recv_len += static_cast<int32_t>(got);
        if (player->recv_len > player->recv_used) player->recv_used = player->recv_len;
    }
}

int net_receive_plain(Server* server, Player* player, NetMessageHandler handler)
{
    return receive(server, player, handler, read_plain, false);
}

int net_receive_tls(Server* server, Player* player, NetMessageHandler handler)
{
    return receive(server, player, handler, net_tls_read, true);
}
