// A temporary working folder for a test, removed with everything in it.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;
    // Writes text to a file below the folder, creating the folders on the way.
    void write(const std::string& relative, const std::string& text) const;
    // The file's bytes, or "" when it can't be read.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string path_;
};

// A loopback TCP port that was free a moment ago and that no other test
// process, of this run or another, is given while this process lives.
int free_port();
// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_loopback(int port);
// The same from another loopback address (127.0.0.2, ...), so that the
// server sees a second client address, with a receive buffer of that many
// bytes when one is given, as a slow link would offer; -1 on failure.
int connect_from(const std::string& source, int port, int receive_buffer = 0);

// A zunconfig.ini that starts a server on the loopback address at port with
// logging off and console input on; extra lines override those.
std::string test_config(int port, const std::string& extra = "");

// Swaps the process's working folder for the test's and back.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& path);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::string previous_;
};
