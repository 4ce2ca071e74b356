#include "tests/support/address_flood.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_client.h"
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

AddressFlood::AddressFlood(const std::string& source, int port, int connections, std::chrono::milliseconds limit)
    : thread_([this, source, port, connections, limit] { run(source, port, connections, limit); })
{
}

AddressFlood::~AddressFlood()
{
    running_ = false;
    thread_.join();
}

void AddressFlood::run(const std::string& source, int port, int connections, std::chrono::milliseconds limit)
{
    std::vector<pollfd> fds;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        while (fds.size() < size_t(connections)) {
            int fd = connect_from(source, port);
            if (fd < 0) break;
            fds.push_back(pollfd {fd, POLLIN, 0});
            opened_++;
        }
        poll(fds.data(), fds.size(), 20);
        for (pollfd& entry : fds) {
            if (!entry.revents) continue;
            close(entry.fd);
            entry.fd = -1;
        }
        std::erase_if(fds, [](const pollfd& entry) { return entry.fd < 0; });
    }
    for (pollfd& entry : fds) close(entry.fd);
}

DribbleFlood::DribbleFlood(const std::string& source, int port, int connections, std::chrono::milliseconds interval,
                           std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < connections; i++)
        threads_.emplace_back([this, source, port, interval, deadline] { run(source, port, interval, deadline); });
}

DribbleFlood::~DribbleFlood()
{
    running_ = false;
    for (std::thread& thread : threads_) thread.join();
}

// One connection after another: the handshake, then a byte per interval
// until the server closes the connection.
void DribbleFlood::run(const std::string& source, int port, std::chrono::milliseconds interval,
                       std::chrono::steady_clock::time_point deadline)
{
    static TlsClientContext context;
    const std::string request = "GET / HTTP/1.1\r\nX-Dribble: " + std::string(1000, 'x') + "\r\n\r\n";
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        int fd = connect_from(source, port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        opened_++;
        timeval wait {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        WOLFSSL* ssl = wolfSSL_new(context.get());
        if (ssl && wolfSSL_set_fd(ssl, fd) == WOLFSSL_SUCCESS && wolfSSL_connect(ssl) == WOLFSSL_SUCCESS) {
            handshakes_++;
            wolfSSL_SetIOWriteFlags(ssl, MSG_NOSIGNAL);
            for (char byte : request) {
                pollfd closed {fd, POLLIN, 0};
                if (!running_ || poll(&closed, 1, int(interval.count())) != 0) break;
                if (wolfSSL_write(ssl, &byte, 1) != 1) break;
            }
        } else {
            // Turned away: come back soon, as a flood would, but not in a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ssl) wolfSSL_free(ssl);
        close(fd);
    }
    tls_release_thread_cache();
}
