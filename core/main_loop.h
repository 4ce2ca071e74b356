// The process: the life-cycle loop of server runs, the fixed-rate main loop,
// console input and the ways of stopping.
#pragma once

#include <array>
#include <cstddef>

struct Server;

// The process entry; returns the exit code.
int server_main();

// Runs passes of server at its tick rate until it stops running.
void server_run_main_loop(Server* server);

// The console line being received on standard input.
struct ConsoleInput {
    std::array<char, 4096> buffer;
    size_t held = 0;
    bool discarding = false;  // dropping the rest of a line that was too long
    ~ConsoleInput();
};

// Runs at most one complete line from standard input as a console command.
void console_input_step(Server* server, ConsoleInput* input);
