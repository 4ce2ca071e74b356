#include "tests/support/address_flood.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_client.h"
#include "tests/support/test_wire.h"
#include <cerrno>
#include <fcntl.h>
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

// A connection to the sign-up page whose reads and writes give up after
// 5 s; -1 after a short pause when the connect failed, so that a flood
// comes back soon but not in a spin.
static int open_page_connection(const std::string& source, int port, int receive_buffer = 0)
{
    int fd = connect_from(source, port, receive_buffer);
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return -1;
    }
    timeval wait {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return fd;
}

// One connection after another: the handshake, then a byte per interval
// until the server closes the connection.
void DribbleFlood::run(const std::string& source, int port, std::chrono::milliseconds interval,
                       std::chrono::steady_clock::time_point deadline)
{
    static TlsClientContext context;
    const std::string request = "GET / HTTP/1.1\r\nX-Dribble: " + std::string(1000, 'x') + "\r\n\r\n";
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        int fd = open_page_connection(source, port);
        if (fd < 0) continue;
        opened_++;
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

SlowReaderFlood::SlowReaderFlood(const std::string& source, int port, int connections, const std::string& path,
                                 int receive_buffer, std::chrono::milliseconds renew, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
    for (int i = 0; i < connections; i++)
        threads_.emplace_back([this, source, port, request, receive_buffer, renew, deadline] {
            run(source, port, request, receive_buffer, renew, deadline);
        });
}

SlowReaderFlood::~SlowReaderFlood()
{
    running_ = false;
    for (std::thread& thread : threads_) thread.join();
}

// One connection after another: the handshake and the request, then nothing
// read until the server resets the connection or renew has passed.
void SlowReaderFlood::run(const std::string& source, int port, const std::string& request, int receive_buffer,
                          std::chrono::milliseconds renew, std::chrono::steady_clock::time_point deadline)
{
    static TlsClientContext context;
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        int fd = open_page_connection(source, port, receive_buffer);
        if (fd < 0) continue;
        opened_++;
        WOLFSSL* ssl = wolfSSL_new(context.get());
        bool asked = ssl && wolfSSL_set_fd(ssl, fd) == WOLFSSL_SUCCESS &&
                     wolfSSL_write(ssl, request.data(), int(request.size())) == int(request.size());
        if (asked) {
            requests_++;
            // The answer waits unread; only a reset or a close that reached
            // the socket ends the wait.
            auto until = std::chrono::steady_clock::now() + renew;
            while (running_ && std::chrono::steady_clock::now() < until) {
                pollfd gone {fd, POLLRDHUP, 0};
                if (poll(&gone, 1, 20) != 0) break;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ssl) wolfSSL_free(ssl);
        close(fd);
    }
    tls_release_thread_cache();
}

ArrivalFlood::ArrivalFlood(const std::string& source, int port, int rate, std::string bytes, After after,
                           std::chrono::milliseconds limit)
    : thread_([this, source, port, rate, bytes = std::move(bytes), after, limit] {
          run(source, port, rate, bytes, after, limit);
      })
{
}

ArrivalFlood::~ArrivalFlood()
{
    running_ = false;
    thread_.join();
}

namespace {

// Flags, protocol version and tag after the frame header.
constexpr size_t kGreetingSize = wire::kHeaderSize + 1 + 4 + wire::kProtocolTag.size();
// Arrivals open at once; more are not opened.
constexpr size_t kOpenMax = 512;

struct Waiting {
    int fd;
    std::string received;
    bool sent = false;
};

// Reads what came; true when the arrival is over (bytes sent and not held,
// refused, or closed by the server).
bool step_arrival(Waiting& arrival, const std::string& bytes, bool hold, std::atomic<int>& sent)
{
    char buffer[4096];
    size_t want = arrival.sent ? sizeof buffer : kGreetingSize - arrival.received.size();
    ssize_t got = recv(arrival.fd, buffer, want, 0);
    if (got < 0) return errno != EAGAIN && errno != EINTR;
    if (got == 0) return true;
    if (arrival.sent) return false;  // the server's answer, never read
    arrival.received.append(buffer, size_t(got));
    if (arrival.received.size() < kGreetingSize) return false;
    if (uint8_t(arrival.received[4]) != wire::Greeting ||
        send(arrival.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(bytes.size()))
        return true;
    sent++;
    arrival.sent = true;
    return !hold;
}

}  // namespace

void ArrivalFlood::run(const std::string& source, int port, int rate, const std::string& bytes, After after,
                       std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    auto started = Clock::now();
    while (running_ && Clock::now() - started < limit) {
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        while (opened_ < int(elapsed * rate) && waiting.size() < kOpenMax) {
            int fd = connect_from(source, port);
            opened_++;
            if (fd < 0) continue;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            waiting.push_back({fd, ""});
        }
        fds.clear();
        for (const Waiting& arrival : waiting) fds.push_back(pollfd {arrival.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 2);
        for (size_t i = 0; i < waiting.size(); i++) {
            if (!fds[i].revents || !step_arrival(waiting[i], bytes, after == After::Hold, sent_)) continue;
            close(waiting[i].fd);
            waiting[i].fd = -1;
        }
        std::erase_if(waiting, [](const Waiting& arrival) { return arrival.fd < 0; });
    }
    for (Waiting& arrival : waiting) close(arrival.fd);
}

// ---- HelloHolders

struct HelloHolders::Holder {
    int fd = -1;
    std::unique_ptr<TlsSession> tls;
    std::chrono::steady_clock::time_point retry_at {};

    void close_connection()
    {
        tls.reset();
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

namespace {

constexpr auto kStageLimit = std::chrono::seconds(5);

// Waits for the socket to be readable (or writable); false at the deadline.
bool wait_socket(int fd, bool writable, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry {fd, short(writable ? POLLOUT : POLLIN), 0};
    return poll(&entry, 1, int(left.count())) > 0;
}

// Reads the first frame's header and what follows of a Greeting's size: true
// when it is the Greeting, false on a Kick, a closed connection or the deadline.
bool read_greeting(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string received;
    while (received.size() < kGreetingSize) {
        char buffer[kGreetingSize];
        ssize_t got = recv(fd, buffer, kGreetingSize - received.size(), 0);
        if (got > 0) {
            received.append(buffer, size_t(got));
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR) || !wait_socket(fd, false, deadline)) return false;
    }
    return uint8_t(received[4]) == wire::Greeting;
}

bool finish_tls(TlsSession& tls, int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        TlsStatus status = tls.handshake();
        if (status == TlsStatus::Done) return true;
        if (status != TlsStatus::WantRead && status != TlsStatus::WantWrite) return false;
        if (!wait_socket(fd, status == TlsStatus::WantWrite, deadline)) return false;
    }
}

// Reads and forgets what the server sent; false once it closed the connection.
bool still_open(int fd)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) continue;
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

}  // namespace

HelloHolders::HelloHolders(const std::vector<std::string>& sources, int per_source, int port, Stage stage,
                           std::chrono::milliseconds refused_pause, std::chrono::milliseconds limit)
    : client_hello_(stage == Stage::ClientHello ? canned_client_hello() : "")
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const std::string& source : sources)
        threads_.emplace_back([this, source, per_source, port, stage, refused_pause, deadline] {
            run(source, per_source, port, stage, refused_pause, deadline);
        });
}

HelloHolders::~HelloHolders()
{
    running_ = false;
    for (std::thread& thread : threads_) thread.join();
}

// True when the connection reached its stage; otherwise it is closed.
bool HelloHolders::open(Holder& holder, const std::string& source, int port, Stage stage)
{
    holder.fd = connect_from(source, port);
    if (holder.fd < 0) return false;
    fcntl(holder.fd, F_SETFL, fcntl(holder.fd, F_GETFL) | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + kStageLimit;
    bool reached = read_greeting(holder.fd, deadline);
    if (reached && stage == Stage::ClientHello)
        reached = send(holder.fd, client_hello_.data(), client_hello_.size(), MSG_NOSIGNAL) ==
                  ssize_t(client_hello_.size());
    if (reached && stage == Stage::TlsDone) {
        holder.tls = TlsSession::client(holder.fd);
        reached = holder.tls && finish_tls(*holder.tls, holder.fd, deadline);
    }
    if (!reached) holder.close_connection();
    return reached;
}

void HelloHolders::run(const std::string& source, int per_source, int port, Stage stage,
                       std::chrono::milliseconds refused_pause, std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Holder> holders(static_cast<size_t>(per_source));
    std::vector<pollfd> fds;
    std::vector<Holder*> polled;
    while (running_ && Clock::now() < deadline) {
        for (Holder& holder : holders) {
            if (holder.fd >= 0 || Clock::now() < holder.retry_at || !running_) continue;
            if (open(holder, source, port, stage)) {
                took_++;
                held_++;
            } else {
                refused_++;
                holder.retry_at = Clock::now() + refused_pause;
            }
        }
        fds.clear();
        polled.clear();
        for (Holder& holder : holders)
            if (holder.fd >= 0) {
                fds.push_back(pollfd {holder.fd, POLLIN, 0});
                polled.push_back(&holder);
            }
        // Short, so that a pause that ends is seen soon after.
        poll(fds.data(), fds.size(), 5);
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[i].revents || still_open(fds[i].fd)) continue;
            polled[i]->close_connection();
            held_--;
        }
    }
    for (Holder& holder : holders) holder.close_connection();
    tls_release_thread_cache();
}

std::vector<std::string> loopback_sources(int first, int count)
{
    std::vector<std::string> sources;
    for (int i = 0; i < count; i++)
        sources.push_back("127.0." + std::to_string(first + i / 250) + "." + std::to_string(1 + i % 250));
    return sources;
}
