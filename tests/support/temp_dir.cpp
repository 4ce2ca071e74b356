#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "zun-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& relative) const
{
    return path_ + "/" + relative;
}

void TempDir::write(const std::string& relative, const std::string& text) const
{
    fs::path target = file(relative);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string TempDir::read(const std::string& relative) const
{
    std::ifstream in(file(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempDir::exists(const std::string& relative) const
{
    std::error_code ignored;
    return fs::exists(file(relative), ignored);
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::string test_config(int port, const std::string& extra)
{
    // The extra lines come first: the first occurrence of a key is the one read.
    return "config_version 5\n" + extra +
           "server_players: 16\n"
           "server_ip: 127.0.0.1\n"
           "server_port: " + std::to_string(port) + "\n"
           "auto_start: true\n"
           "console_logging: false\n";
}

ScopedChdir::ScopedChdir(const std::string& path)
{
    previous_ = fs::current_path().string();
    fs::current_path(path);
}

ScopedChdir::~ScopedChdir()
{
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

// Connects to 127.0.0.1:port, from source when one is given.
static int connect_to_loopback(const char* source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local {}, peer {};
    local.sin_family = peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = !source || (inet_pton(AF_INET, source, &local.sin_addr) == 1 &&
                             bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int connect_loopback(int port) { return connect_to_loopback(nullptr, port); }

int connect_from(const std::string& source, int port) { return connect_to_loopback(source.c_str(), port); }
