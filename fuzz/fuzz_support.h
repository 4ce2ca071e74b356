// What the fuzz harnesses share: the invariant check, a server started once
// in a folder of its own with one mod, and the corpus replay that every test
// run does under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/server.h"

// Aborts with "<harness> fuzz invariant broken: <what>" unless condition holds.
void fuzz_check(bool condition, const char* harness, const char* what);

// A server built in a fresh temporary folder, which becomes the working
// folder, with a mod "fuzz" whose main.lua is main_script; extra_config is
// added to the server's zunconfig.ini. The folder is removed at destruction.
struct FuzzServer {
    std::string folder;
    std::unique_ptr<Server> server;

    FuzzServer(const char* harness, const std::string& extra_config, const char* main_script);
    ~FuzzServer();
};

// Runs every file of the corpus folders named in argv[1..] through one_input
// once, with standard output silenced; the exit status of a replay program
// (1 when there was no input).
int fuzz_replay(int argc, char** argv, void (*one_input)(const uint8_t* data, size_t size));
