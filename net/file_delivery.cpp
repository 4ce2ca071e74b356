#include "net/network.h"

void net_player_send_files(Server*, Player*) {}

void net_player_start_files(Server*, Player*) {}

uint32_t net_count_client_files(Server*, Player*) { return 0; }

int net_player_file_ack(Server*, Player*) { return 1; }

void net_file_transfer_free(Player*) {}
