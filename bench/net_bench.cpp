// The game network under load, against the real binary on loopback:
//  - the round trip of a network event (the client sends "ping", a script
//    handler answers "pong" on the same player) at 1, 64 and 240 clients;
//  - 256 connections against "server_players" 240: the 241st Ready and
//    every further connection refused, 240 players each sending one event
//    per tick at 30 Hz without a missed tick, resident memory per player;
//  - processor time of the empty server and with 240 idle players, over
//    windows of ten seconds read in nanoseconds, so 0.1 % of a core shows.
// Every loop is bounded in count and time; the figures are printed.
// Run: build/bench/net_bench
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Types of frames arriving from the server; the row below holds the types this client sends. The
// values must agree with the server's numbering, because on_frame ignores a type it doesn't match
// without any notice.
constexpr uint8_t kKick = 0, kHeartbeat = 10, kJoined = 11, kFileCount = 13, kNetworkEvent = 8;
constexpr uint8_t kJoinRequest = 1, kReady = 3, kClientEvent = 4, kClientHeartbeat = 5;

std::string frame(uint8_t type, const std::string& payload)
{
    return wire::encode_frame(type, payload);
}

std::string hello(const std::string& name)
{
    return wire::build_hello({.name = name, .name_nul = false});
}

// Six data records with the hashes 0 to 5 and no names.
std::string ready_records()
{
    std::vector<wire::ScriptRecord> records;
    for (uint32_t i = 0; i < 6; i++) records.push_back({i, ""});
    return wire::build_ready(records);
}

// One raw connection: reads frames, answers heartbeats.
struct Conn {
    // -1 until connect_conn fills it. Conn has no destructor, so copies share the descriptor and
    // the code holding the connection must close it exactly once.
    int fd = -1;
    // Bytes received but not yet parsed. An incomplete frame stays here until a later read brings
    // the rest.
    std::string inbox;
    bool closed = false;
    // Set by the kFileCount frame, which join_all waits for before sending Ready.
    bool joined = false;
    bool ready_sent = false;
    // Reason from the kick frame. Empty means no kick has arrived, and the waits in load_and_idle
    // test exactly that.
    std::string kick;
    int pongs = 0;
    // Start of the round trip in progress, meaningful only while waiting is true.
    Clock::time_point sent_at;
    std::vector<double> rtts_ms;
    bool waiting = false;

    // Sends the whole buffer or marks the connection closed. A non-blocking send may take only
    // part of the bytes, so done tracks how far it got.
    void send_bytes(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The socket buffer is full: wait up to 5 ms for room instead of spinning, then
                // try again from the same offset.
                pollfd p {fd, POLLOUT, 0};
                poll(&p, 1, 5);
            } else {
                closed = true;
                return;
            }
        }
    }

    void on_frame(uint8_t type, const std::string& payload)
    {
        // Heartbeats are answered during reading, so a caller that wants its clients to keep
        // answering has to keep pumping them.
        if (type == kHeartbeat) send_bytes(frame(kClientHeartbeat, ""));
        if (type == kKick) kick = payload;
        if (type == kFileCount) joined = true;
        // The explicit length 5 keeps the terminating NUL in the comparison. Built from the
        // literal alone, the string would stop at four characters and "pongs" would match too.
        if (type == kNetworkEvent && payload.compare(0, 5, std::string("pong\0", 5)) == 0) {
            pongs++;
            // Every pong is counted, but only one that ends a marked send gives a time. The load
            // phase leaves waiting false and so collects counts without samples.
            if (waiting) {
                rtts_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
                waiting = false;
            }
        }
    }

    void read_available()
    {
        if (closed) return;
        char chunk[65536];
        // Reads until the socket has nothing left, which relies on the descriptor being
        // non-blocking; otherwise the last recv would hang.
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                inbox.append(chunk, size_t(n));
                continue;
            }
            // EAGAIN only means drained. Even when the connection has ended, the parsing below
            // still runs, so a kick sent just before the close is not lost.
            if (n == 0 || errno != EAGAIN) closed = true;
            break;
        }
        size_t at = 0;
        // A frame is a 4-byte length, a type byte and the payload, and the length counts all
        // three. A "pong" frame with its NUL and nothing more has length 10: 5 of header and 5 of
        // payload.
        while (inbox.size() - at >= 5) {
            uint32_t length;
            memcpy(&length, inbox.data() + at, 4);
            // A length below 5 could not cover its own header, and length - 5 would wrap round to
            // a huge unsigned value. A frame that is still incomplete waits for more bytes.
            if (length < 5 || inbox.size() - at < length) break;
            on_frame(uint8_t(inbox[at + 4]), inbox.substr(at + 5, length - 5));
            at += length;
        }
        // Parsed frames are removed in one go, which avoids shifting the remaining bytes once per
        // frame.
        inbox.erase(0, at);
    }
};

struct ServerRun {
    TempDir folder;
    pid_t pid = -1;
    // Chosen at construction, so the same number can go into the config file and to the connecting
    // clients.
    int port = free_port();
    std::string printed;

    // The destructor body runs before the members are destroyed, so the process is stopped while
    // its folder object still exists.
    ~ServerRun() { stop_process(pid); }

    // Replaces the text with the whole output so far rather than appending, so warnings from one
    // phase have to be counted as a difference.
    void drain_output() { printed = folder.read("output.txt"); }
};

std::unique_ptr<ServerRun> start_server(int players)
{
    auto run = std::make_unique<ServerRun>();
    // tick_warnings is on because load_and_idle counts the "missed " lines in the output.
    run->folder.write("zunconfig.ini", "config_version 5\nserver_players: " + std::to_string(players) +
                                           "\nserver_ip: 127.0.0.1\nserver_port: " + std::to_string(run->port) +
                                           "\nconsole_no_input: true\nauto_start: true\ntick_warnings: true\n");
    run->folder.write("scripts/bench/config.ini", "main_script: main.lua\n");
    run->folder.write("scripts/bench/main.lua",
                      "RegisterNetworkEventHandler('ping', function(p) SendNetworkEvent(p, 'pong') end)\n"
                      "RegisterNetworkEventHandler('load', function(p) end)\n");
    run->pid = spawn_in(run->folder.path(), {ZUN_SERVER_BINARY});
    if (run->pid < 0) return nullptr;
    auto deadline = Clock::now() + 10s;
    // Waits for the version line as the sign of start-up, for at most 10 seconds. Null is returned
    // only when the process could not be spawned.
    while (Clock::now() < deadline && run->printed.find("version 12\n") == std::string::npos) {
        run->drain_output();
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    return run;
}

bool connect_conn(Conn& conn, int port)
{
    conn.fd = connect_loopback(port);
    if (conn.fd < 0) return false;
    // send_bytes and read_available both depend on EAGAIN, so this must come before either is
    // used.
    set_nonblocking(conn.fd);
    return true;
}

// Reads every connection until done() or the time runs out.
template <class Done>
bool pump(std::vector<Conn>& conns, std::chrono::milliseconds limit, Done done)
{
    // done is tested before each pass and once more after the deadline, so a condition met by the
    // last reads still counts. With a done that stays false, pump is a timed wait that keeps
    // heartbeats answered.
    auto deadline = Clock::now() + limit;
    // Sized once, so done must not add or remove connections.
    std::vector<pollfd> fds(conns.size());
    while (Clock::now() < deadline) {
        if (done()) return true;
        for (size_t i = 0; i < conns.size(); i++) fds[i] = {conns[i].fd, POLLIN, 0};
        // The short timeout lets the deadline and done be checked again even when no data arrives.
        poll(fds.data(), fds.size(), 2);
        for (size_t i = 0; i < conns.size(); i++)
            if (fds[i].revents) conns[i].read_available();
    }
    return done();
}

// Connects and joins count clients, then sends Ready for each.
bool join_all(std::vector<Conn>& conns, int port, size_t count, const char* prefix)
{
    // New clients go after the existing ones, and names use the overall index: joining 16 with
    // prefix "x" after 240 players gives x240 to x255.
    size_t first = conns.size();
    conns.resize(first + count);
    for (size_t i = first; i < conns.size(); i++) {
        if (!connect_conn(conns[i], port)) return false;
        conns[i].send_bytes(frame(kJoinRequest, hello(prefix + std::to_string(i))));
    }
    bool joined = pump(conns, 20s, [&] {
        // A closed connection counts as settled, so a refusal does not hold up the full 20
        // seconds.
        for (size_t i = first; i < conns.size(); i++)
            if (!conns[i].joined && !conns[i].closed) return false;
        return true;
    });
    for (size_t i = first; i < conns.size(); i++) {
        // Ready is sent without waiting for its outcome; callers pump afterwards to let the server
        // handle it and to collect any kick.
        conns[i].send_bytes(frame(kReady, ready_records()));
        conns[i].ready_sent = true;
    }
    return joined;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 200 values, p = 50 gives index 100, and p = 100 would give 200, one past the end, so it
    // is held at 199.
    size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[index];
}

long resident_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS:");
}

constexpr auto kIdleWindow = 10000ms;

// Processor use of the server over a window, in percent of one core, while
// the clients answer heartbeats.
double cpu_percent(ServerRun& run, std::vector<Conn>& conns, std::chrono::milliseconds window)
{
    double before = process_run_seconds(run.pid);
    auto started = Clock::now();
    // With no clients there is nothing to read, and pump would only wake every 2 ms and add load
    // to the machine being measured.
    if (conns.empty())
        std::this_thread::sleep_for(window);
    else
        pump(conns, window, [] { return false; });
    // Divides by the time really elapsed, since the wait can run past the window. For example,
    // 0.01 s of processor time over 10 s is 0.1 %.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return 100.0 * (process_run_seconds(run.pid) - before) / seconds;
}

void round_trips(size_t clients, int rounds)
{
    auto run = start_server(240);
    if (!run) return void(printf("round trip: server did not start\n"));
    std::vector<Conn> conns;
    if (!join_all(conns, run->port, clients, "p")) return void(printf("round trip: join failed\n"));
    pump(conns, 300ms, [] { return false; });
    std::vector<double> all;
    // The pause after each round runs from 7 ms in round 0 to 19 ms in round 12, then starts again
    // at 7.
    for (int round = 0; round < rounds; round++) {
        for (Conn& conn : conns) {
            // Stamped before the send, and nothing is read until all clients have sent, so the
            // first clients' times include sending for the rest.
            conn.sent_at = Clock::now();
            conn.waiting = true;
            conn.send_bytes(frame(kClientEvent, std::string("ping\0", 5)));
        }
        pump(conns, 2s, [&] {
            for (Conn& conn : conns)
                if (conn.waiting && !conn.closed) return false;
            return true;
        });
        // Spread the next round over the tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + round % 13));
    }
    for (Conn& conn : conns) all.insert(all.end(), conn.rtts_ms.begin(), conn.rtts_ms.end());
    // Printing replies against clients times rounds shows lost answers, which the percentiles
    // alone would hide.
    printf("round trip, %3zu clients: %zu replies of %zu, p50 %.2f ms, p99 %.2f ms (tick 33.3 ms)\n", clients,
           all.size(), clients * size_t(rounds), percentile(all, 50), percentile(all, 99));
    for (Conn& conn : conns) close(conn.fd);
}

size_t count_text(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

void load_and_idle()
{
    auto run = start_server(240);
    if (!run) return void(printf("load: server did not start\n"));
    std::vector<Conn> none;
    // The empty figures must be taken before any client connects, as they are the baseline for the
    // per-player ones.
    double empty_cpu = cpu_percent(*run, none, kIdleWindow);
    long rss_before = resident_kib(run->pid);

    std::vector<Conn> conns;
    if (!join_all(conns, run->port, 240, "p")) return void(printf("load: join failed\n"));
    pump(conns, 500ms, [] { return false; });
    long rss_players = resident_kib(run->pid);
    // 16 more fit in slots; their Ready is refused as full.
    join_all(conns, run->port, 16, "x");
    pump(conns, 2s, [&] {
        for (size_t i = 240; i < conns.size(); i++)
            if (conns[i].kick.empty()) return false;
        return true;
    });
    size_t full_kicks = 0;
    // Each comparison adds 0 or 1, and the text must match the server's message exactly.
    for (size_t i = 240; i < conns.size(); i++) full_kicks += conns[i].kick == "Sorry, the server is full!";
    // The 257th connection has no slot.
    Conn extra;
    // No join request is sent here; the wait below is for a kick in answer to the connection
    // alone. The other 256 must still be open at this point, so they are closed later.
    connect_conn(extra, run->port);
    std::vector<Conn> extras(1);
    extras[0] = extra;
    pump(extras, 2s, [&] { return !extras[0].kick.empty(); });
    printf("256 connections at server_players 240: %zu of 16 Ready refused as full; 257th connection: \"%s\"\n",
           full_kicks, extras[0].kick.c_str());
    close(extras[0].fd);
    for (size_t i = 240; i < conns.size(); i++) close(conns[i].fd);
    // Drops the refused connections so that the load loop and its polling cover the 240 players
    // only.
    conns.resize(240);

    run->drain_output();
    // Warnings printed while the clients joined are subtracted later, leaving those from the load.
    size_t missed_before = count_text(run->printed, "missed ");
    auto load_end = Clock::now() + 5s;
    int ticks = 0;
    long cpu_before = process_cpu_ticks(run->pid);
    auto load_start = Clock::now();
    while (Clock::now() < load_end) {
        auto next = Clock::now() + std::chrono::microseconds(33333);
        for (Conn& conn : conns) conn.send_bytes(frame(kClientEvent, std::string("ping\0", 5)));
        // Reads for what is left of the 33.3 ms. If sending took longer than that, the limit is
        // negative and pump returns at once.
        pump(conns, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()), [] { return false; });
        ticks++;
    }
    double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
    // Clock ticks divided by ticks per second give seconds. At 100 per second, 50 ticks over 5 s
    // are 0.5 s, or 10 %.
    double load_cpu = 100.0 * double(process_cpu_ticks(run->pid) - cpu_before) / double(sysconf(_SC_CLK_TCK)) /
                      load_seconds;
    // Collects replies still on their way before they are counted.
    pump(conns, 500ms, [] { return false; });
    run->drain_output();
    size_t missed = count_text(run->printed, "missed ") - missed_before;
    size_t pongs = 0, open = 0;
    for (Conn& conn : conns) {
        pongs += size_t(conn.pongs);
        open += !conn.closed;
    }
    printf("load: 240 players x %d events at 30 Hz: %zu replies, %zu players still connected, "
           "missed-tick warnings: %zu, server cpu %.1f%%\n",
           ticks, pongs, open, missed, load_cpu);
    long rss_after = resident_kib(run->pid);
    printf("resident memory: %ld KiB empty, %ld KiB with 240 players (%.1f KiB per player), %ld KiB after the load "
           "(%.1f KiB per player)\n",
           rss_before, rss_players, double(rss_players - rss_before) / 240.0, rss_after,
           double(rss_after - rss_before) / 240.0);
    double idle_cpu = cpu_percent(*run, conns, kIdleWindow);
    printf("idle cpu (%lld s windows): %.2f%% of a core empty, %.2f%% with 240 idle players\n",
           static_cast<long long>(kIdleWindow.count() / 1000), empty_cpu, idle_cpu);
    for (Conn& conn : conns) close(conn.fd);
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    round_trips(1, 200);
    // Rounds fall as clients rise, yet the expected samples grow: 200, then 3,840, then 9,600.
    round_trips(64, 60);
    round_trips(240, 40);
    load_and_idle();
    return 0;
}
