// The network of an in-process server driven step by step: raw loopback
// sockets stand for clients, and the server time is set by the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/server.h"
#include "net/network.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

struct RawFrame {
    uint8_t type = 0;
    std::string payload;
};

inline std::string u32_bytes(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

inline std::string frame_bytes(uint8_t type, const std::string& payload)
{
    return u32_bytes(uint32_t(5 + payload.size())) + std::string(1, char(type)) + payload;
}

// A hello: version, tag, launcher byte, then the name and whatever follows.
inline std::string hello_payload(const std::string& name_and_rest, bool launcher = false,
                                 uint32_t version = 12, const std::string& tag = std::string("zuv12_r1\0", 9))
{
    return u32_bytes(version) + tag + std::string(1, launcher ? 1 : 0) + name_and_rest;
}

// n script records of 24 bytes.
inline std::string ready_payload(int records, const std::string& extra_name = "extra")
{
    std::string out;
    for (int i = 0; i < records; i++) {
        std::string name = i < 6 ? "" : extra_name;
        name.resize(20, '\0');
        out += u32_bytes(uint32_t(0x1000 + i)) + name;
    }
    return out;
}

class NetFixture : public testing::Test {
protected:
    std::unique_ptr<TestServer> server;

    // Starts a server with the extra configuration and, when script is not
    // empty, a mod "nettest" running it. Scripts report with print(...).
    void start(const std::string& extra = "", const std::string& script = "",
               const std::vector<std::pair<std::string, std::string>>& files = {})
    {
        signal(SIGPIPE, SIG_IGN);
        server = std::make_unique<TestServer>(extra);
        for (const auto& [name, text] : files) server->dir().write(name, text);
        if (!script.empty()) {
            server->dir().write("scripts/nettest/config.ini", "main_script: main.lua\n");
            server->dir().write("scripts/nettest/main.lua", script);
        }
        capture();
        ASSERT_TRUE(server->start());
    }

    // Output goes to a capture from the first start on.
    void capture()
    {
        if (capturing_) return;
        capturing_ = true;
        testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        if (server) server->stop();
        if (!capturing_) return;
        capturing_ = false;
        std::string rest = strip_colours(testing::internal::GetCapturedStdout());
        if (HasFailure()) std::cout << captured_ << rest;
    }

    Server* srv() { return server->server(); }
    Network* net() { return srv()->network.get(); }

    int port()
    {
        sockaddr_in address {};
        socklen_t length = sizeof address;
        getsockname(net()->listen_socket, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Everything printed since the last call, without colours.
    std::string output()
    {
        std::string text = strip_colours(testing::internal::GetCapturedStdout());
        captured_ += text;
        testing::internal::CaptureStdout();
        return text;
    }

    void pump()
    {
        net_receive_step(srv(), net());
        net_send_step(srv(), net());
    }
    void set_time(uint32_t ms) { srv()->elapsed_ms = ms; }

    // A client from 127.0.0.1, or from the loopback address source.
    int connect_client(const std::string& source = "")
    {
        int fd = source.empty() ? connect_loopback(port()) : connect_from(source, port());
        EXPECT_GE(fd, 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockets_.insert(fd);
        inbox_[fd].clear();
        return fd;
    }

    static void send_all(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p {fd, POLLOUT, 0};
                poll(&p, 1, 10);
            } else {
                return;
            }
        }
    }
    static void send_frame(int fd, uint8_t type, const std::string& payload)
    {
        send_all(fd, frame_bytes(type, payload));
    }

    // Pumps the server until the client holds a whole frame; none when the
    // connection closed or nothing came in time.
    std::optional<RawFrame> next_frame(int fd, int rounds = 400)
    {
        std::string& buffer = inbox_[fd];
        for (int i = 0; i < rounds; i++) {
            if (buffer.size() >= 4) {
                uint32_t length = uint8_t(buffer[0]) | uint8_t(buffer[1]) << 8 | uint8_t(buffer[2]) << 16 |
                                  uint32_t(uint8_t(buffer[3])) << 24;
                if (length >= 5 && buffer.size() >= length) {
                    RawFrame frame {uint8_t(buffer[4]), buffer.substr(5, length - 5)};
                    buffer.erase(0, length);
                    return frame;
                }
            }
            pump();
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, size_t(n));
                continue;
            }
            if (n == 0) return std::nullopt;
            if (errno != EAGAIN) return std::nullopt;
            pollfd p {fd, POLLIN, 0};
            poll(&p, 1, 2);
        }
        return std::nullopt;
    }

    // Pumps the server until the client's connection is closed by it.
    bool closed_by_server(int fd, int rounds = 400)
    {
        for (int i = 0; i < rounds; i++) {
            pump();
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            if (n > 0) inbox_[fd].append(chunk, size_t(n));
            pollfd p {fd, POLLIN, 0};
            poll(&p, 1, 2);
        }
        return false;
    }

    // A client past the greeting whose join was admitted (Joined, FileCount).
    int join(const std::string& name)
    {
        int fd = connect_client();
        auto greeting = next_frame(fd);
        EXPECT_TRUE(greeting && greeting->type == MSG_GREETING);
        send_frame(fd, CMSG_JOIN_REQUEST, hello_payload(name));
        auto joined = next_frame(fd);
        EXPECT_TRUE(joined && joined->type == MSG_JOINED);
        auto count = next_frame(fd);
        EXPECT_TRUE(count && count->type == MSG_FILE_COUNT);
        // The client file delivery follows; without client files it is the
        // two mod lists, the final one with batch 0.
        for (;;) {
            auto list = next_frame(fd);
            EXPECT_TRUE(list);
            if (!list || (list->type == MSG_START_INFO && list->payload[0] == 0)) break;
        }
        return fd;
    }

    // A client in game: joined and Ready accepted.
    int enter_game(const std::string& name)
    {
        int fd = join(name);
        send_frame(fd, CMSG_READY, ready_payload(6));
        for (int i = 0; i < 20; i++) pump();
        return fd;
    }

    Player* slot_of(const std::string& name)
    {
        for (int i = 0; i < net()->slot_count; i++)
            if ((net()->slots[i].flags & PLAYER_IN_USE) && name == net()->slots[i].name) return &net()->slots[i];
        return nullptr;
    }

    ~NetFixture() override
    {
        for (int fd : sockets_) close(fd);
    }

private:
    std::string captured_;
    bool capturing_ = false;
    std::set<int> sockets_;
    std::map<int, std::string> inbox_;
};
