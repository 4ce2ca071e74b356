// Floods of connections from one loopback address, each on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Holds plain connections open without sending a byte, opening each again as
// soon as the server closes it: the visitor that would keep every place of a
// server that gives one address no limit.
class AddressFlood {
public:
    // Runs until destroyed or, at the latest, until limit has passed.
    AddressFlood(const std::string& source, int port, int connections, std::chrono::milliseconds limit);
    ~AddressFlood();
    AddressFlood(const AddressFlood&) = delete;
    AddressFlood& operator=(const AddressFlood&) = delete;

    int opened() const { return opened_; }

private:
    void run(const std::string& source, int port, int connections, std::chrono::milliseconds limit);

    std::atomic<bool> running_ {true};
    std::atomic<int> opened_ {0};
    std::thread thread_;
};

// One address whose connections finish their TLS handshake and then send a
// request that never ends, one byte per interval, each opened again as soon
// as the server closes it: places held without ever finishing a request.
class DribbleFlood {
public:
    // Runs until destroyed or, at the latest, until limit has passed.
    DribbleFlood(const std::string& source, int port, int connections, std::chrono::milliseconds interval,
                 std::chrono::milliseconds limit);
    ~DribbleFlood();
    DribbleFlood(const DribbleFlood&) = delete;
    DribbleFlood& operator=(const DribbleFlood&) = delete;

    int opened() const { return opened_; }
    // Connections whose handshake completed: each held a place.
    int handshakes() const { return handshakes_; }

private:
    void run(const std::string& source, int port, std::chrono::milliseconds interval,
             std::chrono::steady_clock::time_point deadline);

    std::atomic<bool> running_ {true};
    std::atomic<int> opened_ {0};
    std::atomic<int> handshakes_ {0};
    std::vector<std::thread> threads_;
};

// One address whose connections each ask for a file whole and then read
// none of the answer, so that it stops moving once the sockets' buffers are
// full. Each connection is opened again as soon as the server closes it, or
// after renew, which a server that closes plainly never lets the reader see.
class SlowReaderFlood {
public:
    // Runs until destroyed or, at the latest, until limit has passed; a
    // receive_buffer of 0 keeps the system's.
    SlowReaderFlood(const std::string& source, int port, int connections, const std::string& path,
                    int receive_buffer, std::chrono::milliseconds renew, std::chrono::milliseconds limit);
    ~SlowReaderFlood();
    SlowReaderFlood(const SlowReaderFlood&) = delete;
    SlowReaderFlood& operator=(const SlowReaderFlood&) = delete;

    int opened() const { return opened_; }
    // Requests that went out whole: each held a place until it was cut.
    int requests() const { return requests_; }

private:
    void run(const std::string& source, int port, const std::string& request, int receive_buffer,
             std::chrono::milliseconds renew, std::chrono::steady_clock::time_point deadline);

    std::atomic<bool> running_ {true};
    std::atomic<int> opened_ {0};
    std::atomic<int> requests_ {0};
    std::vector<std::thread> threads_;
};

// One address that opens rate connections a second and, on each, sends the
// given bytes once the server's Greeting has come, then closes at once or
// holds the connection until the server closes it: with a canned TLS
// ClientHello every arrival may cost the server a costly handshake step and
// the sender nothing. Connections the server refuses are closed.
class ArrivalFlood {
public:
    enum class After { Close, Hold };
    // Runs until destroyed or, at the latest, until limit has passed.
    ArrivalFlood(const std::string& source, int port, int rate, std::string bytes, After after,
                 std::chrono::milliseconds limit);
    ~ArrivalFlood();
    ArrivalFlood(const ArrivalFlood&) = delete;
    ArrivalFlood& operator=(const ArrivalFlood&) = delete;

    int opened() const { return opened_; }
    // Arrivals that got their Greeting and sent the bytes.
    int sent() const { return sent_; }

private:
    void run(const std::string& source, int port, int rate, const std::string& bytes, After after,
             std::chrono::milliseconds limit);

    std::atomic<bool> running_ {true};
    std::atomic<int> opened_ {0};
    std::atomic<int> sent_ {0};
    std::thread thread_;
};

// Connections that take a place on the game server and never say hello: from
// each source address, per_source connections that read the Greeting, go as
// far as the stage and hold there until the server closes them, each opened
// again at once. A connection the server turns away (a Kick in place of the
// Greeting) is tried again after refused_pause: zero for a visitor that comes
// back at once, longer for one that was told the server is full.
class HelloHolders {
public:
    enum class Stage {
        Greeting,     // silent after the Greeting: plain, or before the ClientHello
        ClientHello,  // a canned ClientHello, then nothing: the server has signed
        TlsDone,      // a completed TLS handshake, then nothing
    };
    // Runs until destroyed or, at the latest, until limit has passed.
    HelloHolders(const std::vector<std::string>& sources, int per_source, int port, Stage stage,
                 std::chrono::milliseconds refused_pause, std::chrono::milliseconds limit);
    ~HelloHolders();
    HelloHolders(const HelloHolders&) = delete;
    HelloHolders& operator=(const HelloHolders&) = delete;

    // Connections that reached their stage: each took a place.
    int took() const { return took_; }
    // Of those, held now.
    int held() const { return held_; }
    // Connections turned away.
    int refused() const { return refused_; }

private:
    struct Holder;
    void run(const std::string& source, int per_source, int port, Stage stage,
             std::chrono::milliseconds refused_pause, std::chrono::steady_clock::time_point deadline);
    bool open(Holder& holder, const std::string& source, int port, Stage stage);

    std::string client_hello_;
    std::atomic<bool> running_ {true};
    std::atomic<int> took_ {0};
    std::atomic<int> held_ {0};
    std::atomic<int> refused_ {0};
    std::vector<std::thread> threads_;
};

// From count loopback addresses 127.0.first.1, 127.0.first.2, ...: sources
// for the many-address floods.
std::vector<std::string> loopback_sources(int first, int count);
