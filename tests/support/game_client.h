// The test game client: one connection to a server on 127.0.0.1, spoken the
// way a game client speaks it, with every step also open to tests that need
// to do it wrong.
//
// Typical use:
//     GameClient client;
//     ASSERT_TRUE(client.connect(port));
//     ASSERT_TRUE(client.join("alice"));              // greeting .. Ready
//     client.send_event("Chat", {"hello", 3});
//     auto reply = client.wait_for(wire::NetworkEvent);
//
// The client is single-threaded: it reads only inside its wait and pump calls,
// and answers Heartbeats (ClientHeartbeat) and FileBegin / FileData / FileEnd
// (FileAck) there while the automatic replies are on. Every received message
// is kept in log() in arrival order; the messages not answered automatically
// also queue in an inbox that next() and wait_for() take from. Once the
// server's TLS close_notify has been read, waits return at once until end_tls()
// has answered it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_pack.h"
#include "tests/support/test_tls.h"
#include "tests/support/test_wire.h"

using wire::Message;

class GameClient {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kTimeout{10000};

    // One file delivered by the server, as FileBegin named it ("mod/file").
    struct File {
        std::string path;
        std::string data;
        bool complete = false;  // FileEnd arrived
    };

    GameClient();
    ~GameClient();
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    // --- Connection ---
    // Connects to 127.0.0.1:port (from the source address when one is set);
    // retries a refused connection for retry_for.
    // One client is meant for one connection: a second connect keeps the log.
    bool connect(int port, Duration retry_for = Duration{0});
    // Closes the socket (without a TLS close); the log stays.
    void disconnect();
    // False once the server closed the connection or it failed.
    bool is_open() const { return fd_ >= 0 && !closed_; }
    bool tls_active() const { return tls_ != nullptr; }
    int fd() const { return fd_; }
    // Set when the server's bytes did not make valid frames.
    const std::string& protocol_error() const { return decoder_.error(); }

    // --- Settings (all on / empty by default) ---
    void set_auto_heartbeat(bool on) { auto_heartbeat_ = on; }
    void set_auto_file_ack(bool on) { auto_file_ack_ = on; }
    // join() waits for the final StartInfo (the end of the file delivery)
    // before it sends Ready; off: Ready follows FileCount at once.
    void set_wait_for_files(bool on) { wait_for_files_ = on; }
    // Verify the server's certificate against this PEM file; empty: no check.
    void set_ca_file(std::string path) { ca_file_ = std::move(path); }
    void set_launcher(uint8_t byte) { launcher_ = byte; }
    // Connect from this loopback address (127.0.0.2, ...) so that the server
    // sees another client address; empty: the system's choice.
    void set_source(std::string address) { source_ = std::move(address); }
    // The records join() sends in Ready (default: the six data records).
    void set_script_records(std::vector<wire::ScriptRecord> records) { records_ = std::move(records); }

    // --- Sending (false when the connection failed) ---
    // One well-formed frame.
    bool send(uint8_t type, std::string_view payload = {});
    // Any bytes in one write: broken frames, several frames at once.
    bool send_bytes(std::string_view bytes);
    // The bytes in pieces of piece_size, reading (and answering) what arrives
    // during the pause after each piece.
    bool send_pieces(std::string_view bytes, size_t piece_size, Duration pause);
    bool send_hello(uint8_t type, const wire::Hello& hello);
    bool send_listing_request(const std::string& name);
    bool send_join_request(const std::string& name, std::optional<std::string> password = std::nullopt);
    bool send_ready();  // the configured records
    bool send_ready(const std::vector<wire::ScriptRecord>& records);
    // ClientNetworkEvent with the arguments packed as a table with "n";
    // without arguments the name alone.
    bool send_event(std::string_view name, const std::vector<pack::Value>& args = {});
    // ClientNetworkEventTable with one table.
    bool send_event_table(std::string_view name, const pack::Table& table);
    bool send_heartbeat() { return send(wire::ClientHeartbeat); }
    bool send_file_ack() { return send(wire::FileAck); }
    bool send_script_failure(uint32_t code) { return send(wire::ScriptFailure, wire::build_script_failure(code)); }

    // --- Receiving ---
    // The next message of the inbox, waiting up to timeout.
    std::optional<Message> next(Duration timeout = kTimeout);
    // The first inbox message of this type (others stay queued); none after
    // the timeout or when the connection ended without one.
    std::optional<Message> wait_for(uint8_t type, Duration timeout = kTimeout);
    // The first inbox message of any of these types.
    std::optional<Message> wait_for_any(std::initializer_list<uint8_t> types, Duration timeout = kTimeout);
    // The reason of a Kick, waiting for it.
    std::optional<std::string> wait_kick(Duration timeout = kTimeout);
    // True once the server has closed the connection.
    bool wait_closed(Duration timeout = kTimeout);
    // Reads and answers for this long, or until the connection ends.
    void pump(Duration duration);
    // Every message received, in order; the count of one type.
    const std::vector<Message>& log() const { return log_; }
    size_t count(uint8_t type) const;
    // Drops the inbox (the log stays).
    void clear_inbox() { inbox_.clear(); }

    // --- The handshake, step by step ---
    // Reads the Greeting, which must be the first message.
    std::optional<wire::GreetingInfo> read_greeting(Duration timeout = kTimeout);
    // The client side of the TLS handshake.
    bool start_tls(Duration timeout = kTimeout);
    // Waits for the server's close_notify (keeping messages that come before
    // it), answers with ours and goes on in plain TCP. False on a Kick, a
    // closed connection or the timeout.
    bool end_tls(Duration timeout = kTimeout);
    // The whole join on a connected client: Greeting, TLS when it follows,
    // JoinRequest, the TLS close when the server ends TLS for this join
    // (signed in, or a guest with encrypt_game), AccountName (signed in),
    // Joined, FileCount, the files up to the final StartInfo, Ready. False at
    // the first step that fails; a Kick's reason is then in kick_reason().
    // A server that is full kicks only after Ready: check with wait_kick().
    bool join(const std::string& name, std::optional<std::string> password = std::nullopt,
              Duration timeout = kTimeout);

    // --- What the handshake and the delivery brought ---
    const std::optional<wire::GreetingInfo>& greeting() const { return greeting_; }
    std::optional<std::string> kick_reason() const;       // the last Kick received
    const std::optional<std::string>& account_name() const { return account_name_; }
    const std::optional<uint32_t>& file_count() const { return file_count_; }
    const std::optional<Message>& joined() const { return joined_; }
    const std::vector<File>& files() const { return files_; }
    const std::vector<std::string>& mods_done() const { return mods_done_; }
    const std::vector<wire::StartInfoList>& start_infos() const { return start_infos_; }

private:
    using Clock = std::chrono::steady_clock;

    bool write_all(std::string_view bytes);
    bool wait_writable_or_readable(bool want_write, Clock::time_point deadline);
    // Reads everything available now; sets closed_ when the connection ended.
    void read_available();
    void take_in(Message message);
    bool answered_automatically(const Message& message);
    void track_delivery(const Message& message);
    template <typename Ready> bool wait_until(Ready ready, Clock::time_point deadline);
    std::optional<Message> take_first(std::initializer_list<uint8_t> types);

    int fd_ = -1;
    bool closed_ = false;
    bool tls_close_seen_ = false;  // close_notify read, not answered yet
    std::unique_ptr<TlsSession> tls_;
    wire::FrameDecoder decoder_;
    std::vector<char> read_buffer_;
    std::vector<Message> log_;
    std::deque<Message> inbox_;

    bool auto_heartbeat_ = true;
    bool auto_file_ack_ = true;
    bool wait_for_files_ = true;
    std::string ca_file_;
    uint8_t launcher_ = 0;
    std::string source_;
    std::vector<wire::ScriptRecord> records_ = wire::default_script_records();

    std::optional<wire::GreetingInfo> greeting_;
    std::optional<std::string> account_name_;
    std::optional<uint32_t> file_count_;
    std::optional<Message> joined_;
    std::vector<File> files_;
    std::vector<std::string> mods_done_;
    std::vector<wire::StartInfoList> start_infos_;
};
