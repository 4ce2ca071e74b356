// Joins a running server as a game client with an account: game_signin PORT
// NAME PASSWORD. Prints the account name the server sent and ends with 0 when
// the whole join (files included, Ready sent) went through and the server kept
// the player, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "tests/support/game_client.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: game_signin PORT NAME PASSWORD\n");
        return 2;
    }
    GameClient client;
    if (!client.connect(atoi(argv[1]), std::chrono::seconds(5))) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    bool joined = client.join(argv[2], std::string(argv[3]));
    // A Ready the server refused would close the connection here.
    if (joined) client.pump(std::chrono::milliseconds(300));
    joined = joined && client.is_open();
    if (client.account_name()) printf("account name: %s\n", client.account_name()->c_str());
    if (client.kick_reason()) printf("kicked: %s\n", client.kick_reason()->c_str());
    printf("joined: %s\n", joined ? "yes" : "no");
    return joined ? 0 : 1;
}
