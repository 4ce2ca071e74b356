#include "tests/support/game_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kReadChunk = 65536;

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    // Rounded up, so that a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

GameClient::GameClient() = default;

GameClient::~GameClient()
{
    disconnect();
}

bool GameClient::connect(int port, Duration retry_for)
{
    disconnect();
    auto deadline = Clock::now() + retry_for;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!source_.empty() && inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1) return false;
    for (;;) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        bool bound = source_.empty() || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        if (bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        int error = errno;
        disconnect();
        if (error != ECONNREFUSED || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Duration{20});
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    closed_ = false;
    tls_close_seen_ = false;
    decoder_ = wire::FrameDecoder();
    return true;
}

void GameClient::disconnect()
{
    tls_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = true;
}

// ---------------------------------------------------------------- sending

bool GameClient::wait_writable_or_readable(bool want_write, Clock::time_point deadline)
{
    pollfd entry{fd_, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    return poll(&entry, 1, remaining_ms(deadline)) > 0;
}

bool GameClient::write_all(std::string_view bytes)
{
    if (fd_ < 0) return false;
    auto deadline = Clock::now() + kTimeout;
    while (!bytes.empty()) {
        if (tls_) {
            TlsResult result = tls_->write(bytes.data(), bytes.size());
            if (result.status == TlsStatus::Done) {
                bytes.remove_prefix(result.bytes);
                continue;
            }
            bool want_write = result.status == TlsStatus::WantWrite;
            if ((want_write || result.status == TlsStatus::WantRead) &&
                wait_writable_or_readable(want_write, deadline))
                continue;
            return false;
        }
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable_or_readable(true, deadline)) return false;
        } else {
            if (errno == EPIPE || errno == ECONNRESET) closed_ = true;
            return false;
        }
    }
    return true;
}

bool GameClient::send(uint8_t type, std::string_view payload)
{
    return write_all(wire::encode_frame(type, payload));
}

bool GameClient::send_bytes(std::string_view bytes)
{
    return write_all(bytes);
}

bool GameClient::send_pieces(std::string_view bytes, size_t piece_size, Duration pause)
{
    piece_size = std::max<size_t>(piece_size, 1);
    while (!bytes.empty()) {
        size_t size = std::min(piece_size, bytes.size());
        if (!write_all(bytes.substr(0, size))) return false;
        bytes.remove_prefix(size);
        if (!bytes.empty()) pump(pause);
    }
    return true;
}

bool GameClient::send_hello(uint8_t type, const wire::Hello& hello)
{
    return send(type, wire::build_hello(hello));
}

bool GameClient::send_listing_request(const std::string& name)
{
    wire::Hello hello;
    hello.name = name;
    hello.launcher = launcher_;
    return send_hello(wire::ListingRequest, hello);
}

bool GameClient::send_join_request(const std::string& name, std::optional<std::string> password)
{
    wire::Hello hello;
    hello.name = name;
    hello.password = std::move(password);
    hello.launcher = launcher_;
    return send_hello(wire::JoinRequest, hello);
}

bool GameClient::send_ready()
{
    return send_ready(records_);
}

bool GameClient::send_ready(const std::vector<wire::ScriptRecord>& records)
{
    return send(wire::Ready, wire::build_ready(records));
}

bool GameClient::send_event(std::string_view name, const std::vector<pack::Value>& args)
{
    std::string packed = args.empty() ? std::string() : pack::write(pack::arguments(args));
    return send(wire::ClientNetworkEvent, wire::build_event(name, packed));
}

bool GameClient::send_event_table(std::string_view name, const pack::Table& table)
{
    return send(wire::ClientNetworkEventTable, wire::build_event(name, pack::write(table)));
}

// ---------------------------------------------------------------- receiving

void GameClient::read_available()
{
    if (fd_ < 0 || closed_ || tls_close_seen_) return;
    // Kept between calls: every wait reads first, and a fresh 64 KB buffer
    // for each of thousands of queued messages costs the sanitizer build
    // seconds.
    std::vector<char>& buffer = read_buffer_;
    buffer.resize(kReadChunk);
    for (;;) {
        size_t got = 0;
        if (tls_) {
            TlsResult result = tls_->read(buffer.data(), buffer.size());
            if (result.status == TlsStatus::WantRead || result.status == TlsStatus::WantWrite) break;
            if (result.status == TlsStatus::Closed) {
                // The server ends TLS; end_tls() answers it.
                tls_close_seen_ = true;
                break;
            }
            if (result.status != TlsStatus::Done) {
                closed_ = true;
                break;
            }
            got = result.bytes;
        } else {
            ssize_t result = recv(fd_, buffer.data(), buffer.size(), 0);
            if (result < 0 && errno == EINTR) continue;
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (result <= 0) {
                closed_ = true;
                break;
            }
            got = static_cast<size_t>(result);
        }
        decoder_.feed(std::string_view(buffer.data(), got));
        while (auto message = decoder_.next()) take_in(std::move(*message));
        if (!decoder_.error().empty()) {
            closed_ = true;
            break;
        }
    }
}

void GameClient::take_in(Message message)
{
    log_.push_back(message);
    track_delivery(message);
    if (!answered_automatically(message)) inbox_.push_back(std::move(message));
}

bool GameClient::answered_automatically(const Message& message)
{
    if (message.type == wire::Heartbeat && auto_heartbeat_) {
        send_heartbeat();
        return true;
    }
    bool file_message = message.type == wire::FileBegin || message.type == wire::FileData ||
                        message.type == wire::FileEnd;
    if (file_message && auto_file_ack_) {
        send_file_ack();
        return true;
    }
    return false;
}

void GameClient::track_delivery(const Message& message)
{
    switch (message.type) {
    case wire::FileBegin: files_.push_back(File{message.payload, {}, false}); break;
    case wire::FileData:
        if (!files_.empty() && !files_.back().complete) files_.back().data += message.payload;
        break;
    case wire::FileEnd:
        if (!files_.empty()) files_.back().complete = true;
        break;
    case wire::ModFilesDone: mods_done_.push_back(message.payload); break;
    case wire::StartInfo:
        if (auto list = wire::parse_start_info(message)) start_infos_.push_back(*list);
        break;
    default: break;
    }
}

template <typename Ready>
bool GameClient::wait_until(Ready ready, Clock::time_point deadline)
{
    for (;;) {
        read_available();
        if (ready()) return true;
        if (!is_open() || tls_close_seen_) return false;
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        poll(&entry, 1, left);
    }
}

std::optional<Message> GameClient::take_first(std::initializer_list<uint8_t> types)
{
    auto found = std::find_if(inbox_.begin(), inbox_.end(), [&](const Message& message) {
        return types.size() == 0 || std::find(types.begin(), types.end(), message.type) != types.end();
    });
    if (found == inbox_.end()) return std::nullopt;
    Message message = std::move(*found);
    inbox_.erase(found);
    return message;
}

std::optional<Message> GameClient::next(Duration timeout)
{
    return wait_for_any({}, timeout);
}

std::optional<Message> GameClient::wait_for(uint8_t type, Duration timeout)
{
    return wait_for_any({type}, timeout);
}

std::optional<Message> GameClient::wait_for_any(std::initializer_list<uint8_t> types, Duration timeout)
{
    std::optional<Message> message;
    wait_until([&] { return (message = take_first(types)).has_value(); }, Clock::now() + timeout);
    return message;
}

std::optional<std::string> GameClient::wait_kick(Duration timeout)
{
    auto kick = wait_for(wire::Kick, timeout);
    if (!kick) return std::nullopt;
    return kick->payload;
}

bool GameClient::wait_closed(Duration timeout)
{
    wait_until([&] { return closed_; }, Clock::now() + timeout);
    return closed_;
}

void GameClient::pump(Duration duration)
{
    wait_until([] { return false; }, Clock::now() + duration);
}

size_t GameClient::count(uint8_t type) const
{
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(),
                                             [&](const Message& m) { return m.type == type; }));
}

std::optional<std::string> GameClient::kick_reason() const
{
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
        if (it->type == wire::Kick) return it->payload;
    return std::nullopt;
}

// ---------------------------------------------------------------- handshake

std::optional<wire::GreetingInfo> GameClient::read_greeting(Duration timeout)
{
    auto message = next(timeout);
    if (!message) return std::nullopt;
    greeting_ = wire::parse_greeting(*message);
    return greeting_;
}

bool GameClient::start_tls(Duration timeout)
{
    if (fd_ < 0 || tls_) return false;
    tls_ = TlsSession::client(fd_, ca_file_);
    if (!tls_) return false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        TlsStatus status = tls_->handshake();
        if (status == TlsStatus::Done) return true;
        bool want_write = status == TlsStatus::WantWrite;
        if (!(want_write || status == TlsStatus::WantRead) || !wait_writable_or_readable(want_write, deadline)) {
            tls_.reset();
            return false;
        }
    }
}

bool GameClient::end_tls(Duration timeout)
{
    if (!tls_) return false;
    auto deadline = Clock::now() + timeout;
    size_t kicks = count(wire::Kick);
    wait_until([&] { return tls_close_seen_ || count(wire::Kick) > kicks; }, deadline);
    if (!tls_close_seen_) return false;
    for (;;) {
        TlsStatus status = tls_->shutdown();
        if (status == TlsStatus::Done) break;
        bool want_write = status == TlsStatus::WantWrite;
        if (!(want_write || status == TlsStatus::WantRead) || !wait_writable_or_readable(want_write, deadline))
            return false;
    }
    tls_.reset();
    tls_close_seen_ = false;
    return true;
}

bool GameClient::join(const std::string& name, std::optional<std::string> password, Duration timeout)
{
    auto deadline = Clock::now() + timeout;
    auto left = [&] { return Duration{remaining_ms(deadline)}; };
    // Each step also ends at a Kick, so a refusal fails at once.
    auto expect = [&](uint8_t type) {
        auto message = wait_for_any({type, wire::Kick}, left());
        if (message && message->type == wire::Kick) return std::optional<Message>();
        return message;
    };

    if (!read_greeting(left())) return false;
    bool tls = greeting_->flags & wire::TlsFollows;
    if (tls && !start_tls(left())) return false;
    bool signs_in = password.has_value() && !password->empty();
    if (!send_join_request(name, password)) return false;
    if (tls && (signs_in || (greeting_->flags & wire::EncryptGame)) && !end_tls(left())) return false;
    if (signs_in) {
        auto account = expect(wire::AccountName);
        if (!account) return false;
        account_name_ = account->payload;
    }
    if (!(joined_ = expect(wire::Joined))) return false;
    auto count_message = expect(wire::FileCount);
    if (!count_message || count_message->payload.size() != 4) return false;
    file_count_ = wire::get_u32(count_message->payload, 0);
    if (wait_for_files_) {
        for (;;) {
            auto info = expect(wire::StartInfo);
            if (!info) return false;
            auto list = wire::parse_start_info(*info);
            if (list && list->batch == 0) break;
        }
    }
    return send_ready();
}
