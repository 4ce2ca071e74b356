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

// Makes folder the working folder while it lives and then gives the one
// before back, so that the fuzzer, which reads and writes its corpus folders
// by the paths it was given between inputs, finds them where they were.
class WorkingFolder {
public:
    WorkingFolder(const char* harness, const std::string& folder);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    const char* harness_;
    int previous_;  // open descriptor of the working folder before
};

// A server built in a fresh temporary folder with a mod "fuzz" whose main.lua
// is main_script; extra_config is added to the server's zunconfig.ini. The
// server names its files relative to the working folder: every use of it
// goes inside enter(). The folder is removed at destruction.
struct FuzzServer {
    const char* harness;
    std::string folder;
    std::unique_ptr<Server> server;

    FuzzServer(const char* harness, const std::string& extra_config, const char* main_script);
    ~FuzzServer();
    [[nodiscard]] WorkingFolder enter() const { return WorkingFolder(harness, folder); }
};

// Runs every file of the corpus folders named in argv[1..] through one_input
// once, with standard output silenced; the exit status of a replay program
// (1 when there was no input).
int fuzz_replay(int argc, char** argv, void (*one_input)(const uint8_t* data, size_t size));
