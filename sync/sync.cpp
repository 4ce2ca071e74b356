#include "sync/sync.h"

struct SyncState {};

void SyncStateFree::operator()(SyncState* state) const { delete state; }

SyncStatePtr sync_state_create(Server*) { return SyncStatePtr(new SyncState); }

void sync_pre_update(Server*, SyncState*) {}

void sync_post_update(Server*, SyncState*) {}

bool sync_player_create(Server*, SyncState*, Player*) { return true; }

void sync_player_remove(Server*, SyncState*, Player*) {}

int sync_handle_client_message(Server*, SyncState*, Player*, uint8_t, const uint8_t*, uint32_t) { return 1; }
