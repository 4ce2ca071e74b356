#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// The ports the kernel hands out to bind(0) and to outgoing connections
// start at the first number of this file; ours stay below it, so that no
// client socket of any process takes one between our pick and the server's
// bind.
static int first_kernel_port()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768;
    range >> first;
    return first;
}

// Whether 127.0.0.1:port can be bound now; a port in TIME_WAIT cannot.
static bool port_bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// A lock on a file named after the port, in a folder that every user's
// tests share; held until the process ends. -1 when another holds it.
static int lock_port(int port)
{
    fs::path folder = fs::temp_directory_path() / "zun-test-ports";
    std::error_code ignored;
    if (fs::create_directory(folder, ignored))
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ignored);
    std::string name = (folder / std::to_string(port)).string();
    int fd = open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

int free_port()
{
    // Tests run side by side under a parallel ctest; each keeps the ports it
    // took for its whole life, so no two of them ever share one.
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard<std::mutex> lock(mutex);
    const int first = 10000, count = first_kernel_port() - first;
    if (count <= 0) throw std::runtime_error("no port range below the kernel's");
    int start = static_cast<int>(std::random_device {}() % static_cast<unsigned>(count));
    for (int i = 0; i < count; i++) {
        int port = first + (start + i) % count;
        int fd = lock_port(port);
        if (fd < 0) continue;
        if (port_bindable(port)) {
            held.push_back(fd);
            return port;
        }
        close(fd);
    }
    throw std::runtime_error("no free port");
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
static int connect_to_loopback(const char* source, int port, int receive_buffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the connect, so that the window offered is that small.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

int connect_from(const std::string& source, int port, int receive_buffer)
{
    return connect_to_loopback(source.c_str(), port, receive_buffer);
}
