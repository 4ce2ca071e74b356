#include <cstring>

#include "net/network.h"

// Copies one piece at the fill length, or marks the overflow and skips it:
// a message is whole in the buffer or send_overflow is set.
static void append_piece(Player* player, const void* data, size_t length)
{
    if (length > size_t(NET_BUFFER_SIZE - player->send_len)) {
        player->flags |= PLAYER_SEND_OVERFLOW;
        return;
    }
    if (length) memcpy(player->send_buf + player->send_len, data, length);
    player->send_len += static_cast<int32_t>(length);
    if (player->send_len > player->send_used) player->send_used = player->send_len;
    player->queued_bytes += static_cast<uint32_t>(length);
}

static void append_header(Player* player, uint64_t frame_length, uint8_t type)
{
    uint8_t header[NET_FRAME_HEADER];
    uint32_t length = frame_length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frame_length);
    for (int i = 0; i < 4; i++) header[i] = static_cast<uint8_t>(length >> (8 * i));
    header[4] = type;
    append_piece(player, header, 4);
    append_piece(player, header + 4, 1);
}

void net_queue_message(Player* player, uint8_t type, const void* payload, size_t length)
{
    append_header(player, NET_FRAME_HEADER + uint64_t(length), type);
    if (length) append_piece(player, payload, length);
}

void net_queue_network_event(Player* player, const char* name, const void* packed, size_t packed_length,
                             bool single_table)
{
    size_t name_length = strlen(name);
    uint8_t type = packed_length > 0 && single_table ? MSG_NETWORK_EVENT_TABLE : MSG_NETWORK_EVENT;
    append_header(player, NET_FRAME_HEADER + 1 + uint64_t(name_length) + packed_length, type);
    append_piece(player, name, name_length + 1);
    if (packed_length) append_piece(player, packed, packed_length);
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
