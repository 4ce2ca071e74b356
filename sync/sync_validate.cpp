// The client's sync messages. DeleteAck frees waiting ids; the update, seat
// request and seat acknowledgement are refused (the player dropped) until
// their validation exists.
#include "net/network.h"
#include "sync/sync.h"

static int handle_delete_ack(SyncState* state, Player* player, const uint8_t* payload, uint32_t length)
{
    if (length != 2) return 1;
    uint32_t id = payload[0] | uint32_t(payload[1]) << 8;
    return sync_ack_delete(state, player, id) ? 0 : 1;
}

int sync_handle_client_message(Server* server, SyncState* state, Player* player, uint8_t type,
                               const uint8_t* payload, uint32_t length)
{
    if (!state) return 1;
    switch (type) {
    case CMSG_DELETE_ACK: return handle_delete_ack(state, player, payload, length);
    default: return 1;
    }
}
