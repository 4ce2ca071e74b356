// Reads the frames queued in a player's send buffer, for in-process tests of
// the message builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/network.h"

struct SentFrame {
    uint8_t type = 0;
    std::string payload;
};

// Cuts the queued bytes into frames and empties the buffer, as if the send
// step had written everything out. A malformed length ends the list with a
// frame of type 255.
inline std::vector<SentFrame> take_sent_frames(Player* player)
{
    std::vector<SentFrame> frames;
    const uint8_t* bytes = player->send_buf;
    int32_t at = player->send_head;
    while (at + NET_FRAME_HEADER <= player->send_len) {
        uint32_t length = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                          uint32_t(bytes[at + 3]) << 24;
        if (length < uint32_t(NET_FRAME_HEADER) || length > uint32_t(player->send_len - at)) {
            frames.push_back({255, {}});
            break;
        }
        frames.push_back({bytes[at + 4], std::string(reinterpret_cast<const char*>(bytes + at + 5), length - 5)});
        at += static_cast<int32_t>(length);
    }
    player->send_len = 0;
    player->send_head = 0;
    return frames;
}

// Takes a used slot for a fake connection without a socket.
inline Player* fake_player(Network* network, int slot, uint32_t flags, const char* name,
                           const char* address = "127.0.0.1")
{
    Player* player = &network->slots[slot];
    memset(player, 0, offsetof(Player, send_buf));  // the fields, not the 2 MiB of buffers
    player->flags = PLAYER_IN_USE | flags;
    player->id = static_cast<uint32_t>(slot);
    player->socket = -1;
    snprintf(player->name, sizeof player->name, "%s", name);
    snprintf(player->address, sizeof player->address, "%s", address);
    return player;
}
