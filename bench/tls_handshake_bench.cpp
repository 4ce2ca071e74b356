// The tick rate that a player in game sees while new TLS connections arrive,
// against the real binary on loopback. A script sends the player one event
// per tick; the player counts them and the longest gap between two. Beside
// the quiet figure of the same run: N connections a second (guests that
// complete the handshake and leave), for an EC P-256, an RSA 2048 and an RSA
// 4096 certificate, each made by openssl at run time. Every loop is bounded
// in count and time; the figures are printed.
// Then, for the RSA 4096 certificate, how many of 10 honest guests from
// 127.0.0.2 (one every 0.5 s) are in game within 12 s while 127.0.0.3 sends
// N arrivals a second that each send a canned ClientHello and close (or hold
// the connection without answering), beside the tick rate the player sees
// meanwhile.
// Run: build/bench/tls_handshake_bench
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/address_flood.h"
#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWindow = 4s;
constexpr int kRates[] = {60, 120, 240, 480};
constexpr size_t kOpenMax = 300;  // arrivals in flight at once, per thread
// The client side of a handshake costs about as much as the server side: the
// arrivals come from several threads, so that the server is what limits them.
constexpr int kArrivalThreads = 6;
constexpr int kFloodRates[] = {15, 30, 60};
constexpr int kGuests = 10;
constexpr auto kGuestGap = 500ms;
constexpr auto kGuestLimit = 12s;

// Opens rate connections a second for the window and drives them; the
// number of completed handshakes.
size_t arrive(int port, int rate, Clock::duration window)
{
    std::vector<std::unique_ptr<TlsArrival>> open;
    size_t completed = 0;
    auto started = Clock::now();
    long opened = 0;
    while (Clock::now() - started < window) {
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        while (opened < long(elapsed * rate) && open.size() < kOpenMax) {
            open.push_back(std::make_unique<TlsArrival>(port));
            opened++;
        }
        for (auto& arrival : open) arrival->step();
        for (auto it = open.begin(); it != open.end();) {
            if ((*it)->finished) {
                completed += (*it)->completed;
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(500us);
    }
    tls_release_thread_cache();
    return completed;
}

struct TickFigures {
    double rate = 0;
    double worst_gap_ms = 0;
};

// Counts the player's tick events over the window.
TickFigures watch_ticks(GameClient& player, Clock::duration window)
{
    size_t seen = player.log().size();
    auto started = Clock::now();
    Clock::time_point last = started;
    double worst = 0;
    size_t ticks = 0;
    while (Clock::now() - started < window && player.is_open()) {
        player.pump(1ms);
        const auto& log = player.log();
        for (; seen < log.size(); seen++) {
            auto event = wire::parse_event(log[seen]);
            if (!event || event->name != "tick") continue;
            auto now = Clock::now();
            worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            ticks++;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return {double(ticks) / seconds, worst};
}

struct ServerRun {
    TempDir folder;
    pid_t pid = -1;
    int port = free_port();
    ~ServerRun() { stop_process(pid); }
};

// Starts the server with the certificate and the extra configuration lines,
// and a player in game; false after printing why not.
bool start_run(ServerRun& run, GameClient& player, const char* label, const TestCertificate& certificate,
               const std::string& extra = "")
{
    run.folder.write("zunconfig.ini", "config_version 5\n" + extra + "server_players: 240\nserver_ip: 127.0.0.1\n"
                                          "server_port: " + std::to_string(run.port) + "\nconsole_no_input: true\n"
                                          "auto_start: true\nssl_cert: " + certificate.cert + "\nssl_key: " +
                                          certificate.key + "\n");
    run.folder.write("scripts/bench/config.ini", "main_script: main.lua\n");
    run.folder.write("scripts/bench/main.lua", kTickEveryPlayerScript);
    run.pid = spawn_in(run.folder.path(), {ZUN_SERVER_BINARY});
    if (run.pid < 0 || !wait_for_port(run.port)) return printf("%s: server did not start\n", label), false;
    if (!player.connect(run.port, 5000ms) || !player.join("watcher"))
        return printf("%s: the player could not join\n", label), false;
    return true;
}

void run_certificate(const char* label, const std::optional<TestCertificate>& certificate)
{
    if (!certificate) return void(printf("%s: openssl could not make the certificate\n", label));
    ServerRun run;
    GameClient player;
    if (!start_run(run, player, label, *certificate)) return;
    TickFigures quiet = watch_ticks(player, kWindow);
    printf("%-9s quiet:           %5.1f ticks/s seen by the player, worst gap %6.1f ms\n", label, quiet.rate,
           quiet.worst_gap_ms);
    for (int rate : kRates) {
        std::atomic<size_t> completed {0};
        std::vector<std::thread> arrivals;
        std::atomic<int> done {0};
        for (int i = 0; i < kArrivalThreads; i++)
            arrivals.emplace_back([&] {
                completed += arrive(run.port, rate / kArrivalThreads, kWindow);
                done++;
            });
        TickFigures busy = watch_ticks(player, kWindow);
        // The player answers its Heartbeats until the last arrival thread is
        // done, or the server would time it out.
        while (done < kArrivalThreads && player.is_open()) player.pump(1ms);
        for (std::thread& thread : arrivals) thread.join();
        printf("%-9s %4d TLS conn/s: %5.1f ticks/s seen by the player, worst gap %6.1f ms, %5.1f handshakes/s "
               "completed%s\n",
               label, rate, busy.rate, busy.worst_gap_ms,
               double(completed) / std::chrono::duration<double>(kWindow).count(),
               player.is_open() ? "" : ", player lost");
        if (!player.is_open()) break;
        // Let the arrivals still in their handshake time out before the next rate.
        watch_ticks(player, 1s);
    }
}

// One honest guest from 127.0.0.2: true when it is in game (its first tick
// event came) within kGuestLimit.
bool guest_gets_in(int port, int index)
{
    auto deadline = Clock::now() + kGuestLimit;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    GameClient guest;
    guest.set_source("127.0.0.2");
    bool in_game = guest.connect(port) && guest.join("guest" + std::to_string(index), std::nullopt, left()) &&
                   left().count() > 0 && guest.wait_for(wire::NetworkEvent, left()).has_value();
    tls_release_thread_cache();
    return in_game;
}

// kGuests honest guests join, one every kGuestGap, while one address sends
// rate canned-hello arrivals a second; the player in game watches the tick.
void guests_under_flood(const char* label, const TestCertificate& certificate, int rate, ArrivalFlood::After after,
                        const std::string& extra)
{
    ServerRun run;
    GameClient player;
    if (!start_run(run, player, label, certificate, extra)) return;
    ArrivalFlood flood("127.0.0.3", run.port, rate, canned_client_hello(), after, 60s);
    watch_ticks(player, 1s);  // the flood under way
    std::atomic<int> in_game {0};
    std::atomic<bool> done {false};
    std::thread guests([&] {
        std::vector<std::thread> joiners;
        for (int i = 0; i < kGuests; i++) {
            joiners.emplace_back([&, i] { in_game += guest_gets_in(run.port, i); });
            std::this_thread::sleep_for(kGuestGap);
        }
        for (std::thread& joiner : joiners) joiner.join();
        done = true;
    });
    TickFigures busy = watch_ticks(player, kGuests * kGuestGap);
    while (!done && player.is_open()) player.pump(1ms);
    guests.join();
    printf("%-9s %4d hellos/s from one address, then %s%s: %2d of %d guests from another in game within %lld s, "
           "%5.1f ticks/s seen by the player, worst gap %6.1f ms%s\n",
           label, rate, after == ArrivalFlood::After::Close ? "close" : "hold",
           extra.empty() ? "" : (", " + extra.substr(0, extra.size() - 1)).c_str(), in_game.load(),
           kGuests, static_cast<long long>(kGuestLimit.count()), busy.rate, busy.worst_gap_ms,
           player.is_open() ? "" : ", player lost");
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    TempDir certificates;
    run_certificate("EC P-256", make_test_certificate(certificates.path()));
    run_certificate("RSA 2048", make_test_rsa_certificate(certificates.path(), 2048));
    auto rsa4096 = make_test_rsa_certificate(certificates.path(), 4096);
    run_certificate("RSA 4096", rsa4096);
    if (!rsa4096) return 0;
    for (int rate : kFloodRates) guests_under_flood("RSA 4096", *rsa4096, rate, ArrivalFlood::After::Close, "");
    guests_under_flood("RSA 4096", *rsa4096, 60, ArrivalFlood::After::Close, "limit_per_ip: 4\n");
    guests_under_flood("RSA 4096", *rsa4096, 60, ArrivalFlood::After::Hold, "");
    return 0;
}
