// The real server binary running in a test's working folder, driven through
// its standard input and read through its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

class ServerProcess {
public:
    // Starts the binary in folder; console input comes from a pipe unless
    // stdin_closed is set. A file_size_limit above 0 is the largest file in
    // bytes the server may write (RLIMIT_FSIZE, as `ulimit -f` sets it).
    explicit ServerProcess(const std::string& folder, bool stdin_closed = false, uint64_t file_size_limit = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Writes one console line (a line feed is added).
    void send_line(const std::string& line);
    // Writes bytes as they stand.
    void send_raw(const std::string& bytes);
    // Waits until the output holds text after the read position, moves the
    // read position past it and returns true; false after the time-out.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for the process to end; its exit code, or -1 after the time-out
    // (the process is then killed), or 128 + signal.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void signal(int number);
    // Runs one console line and returns what the server printed for it, up
    // to an echoed marker; a marker that never comes fails the test.
    std::string run_command(const std::string& line);
    // Everything the process wrote so far.
    const std::string& output();
    // The output with the colour sequences taken out.
    std::string plain_output();

private:
    void read_available(int wait_ms);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
    size_t position_ = 0;
    int exit_code_ = -2;
};

// Takes "\x1b[..m" colour sequences out of text.
std::string strip_colours(const std::string& text);
