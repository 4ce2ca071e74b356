#include "net/network.h"

int net_handle_message(Server*, Player*, uint32_t, const uint8_t*) { return 1; }

void net_player_connecting(Server*, Player*) {}
