// The sign-up web server under load, on loopback: requests per second for a
// cached page with 20 parallel clients (four from each of five addresses, the
// most one address may hold), over full handshakes, over sessions resumed by
// ID and over session tickets, each client keeping its newest session as
// browsers do, with the share of connections that were really resumed;
// requests per second for one well-behaved address while another floods the
// server with plain connections, beside the same address alone; the share of
// a visitor's visits served while other addresses hold every place (five
// with four each, twenty or forty with one each) with connections that never
// begin TLS, that dribble their request or that read nothing of a large
// answer; sign-ups
// per second; the game ticks missed meanwhile; and the same page served by nginx
// (when installed) from the same folder over TLS, with the ratios printed at
// the end. The client offers one key exchange group (P-256), so that both
// servers do the same work; new handshakes are measured once more with the
// client offering X25519 first and P-256 second, as browsers do. The groups
// each server negotiated are printed. The
// page modes run in rounds (3, or --rounds=N before the benchmark library's
// flags), the two servers taking turns, and each ratio is printed as min,
// median and max over the rounds. Every loop is bounded in count and time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "bench/bench_support.h"
#include "tests/support/address_flood.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 20;
constexpr int PAGE_REQUESTS = 4000;  // per run, across all clients
constexpr int SIGNUPS = 200;
constexpr int HELD_PLACE_VISITS = 80;
constexpr auto RUN_LIMIT = std::chrono::seconds(20);
// The file that slow readers ask for.
const char* const BigFile = "/big.bin";
constexpr size_t BIG_FILE_BYTES = 5 << 20;

// The zunserver and nginx of this run, sharing one folder of pages.
struct Fixture {
    TempDir dir;
    std::string folder = dir.path();
    int game_port = free_port();
    int web_port = free_port();
    int nginx_port = free_port();
    pid_t server = -1;
    pid_t nginx = -1;
    TlsClientContext client_context;

    Fixture()
    {
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", folder + "/html", fs::copy_options::recursive);
        std::ofstream(folder + "/html" + BigFile) << std::string(BIG_FILE_BYTES, 'b');
        std::string keys = "cd '" + folder + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                           " -nodes -days 2 -subj /CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
        if (system(keys.c_str()) != 0) return;
        std::ofstream(folder + "/zunconfig.ini")
            << "config_version 5\nserver_players: 8\nserver_ip: 127.0.0.1\nserver_port: " << game_port
            << "\nserver_hz: 30\ntick_warnings: true\nconsole_no_input: true\nconsole_logging: false\n"
               "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: " << web_port
            << "\nmax_account_per_ip: -1\nmax_account_per_reset: -1\n";
        server = spawn_in(folder, {ZUN_SERVER_BINARY});
        wait_for_port(web_port);
        start_nginx();
    }

    void start_nginx()
    {
        const char* binary = "/usr/sbin/nginx";
        if (access(binary, X_OK) != 0) return;
        fs::create_directories(folder + "/nginx");
        std::ofstream(folder + "/nginx/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\npid " << folder
            << "/nginx/nginx.pid;\nerror_log " << folder << "/nginx/error.log;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n  access_log off;\n  keepalive_timeout 0;\n"
            << "  client_body_temp_path " << folder << "/nginx;\n  proxy_temp_path " << folder << "/nginx;\n"
            << "  fastcgi_temp_path " << folder << "/nginx;\n  uwsgi_temp_path " << folder << "/nginx;\n"
            << "  scgi_temp_path " << folder << "/nginx;\n"
            << "  server {\n    listen 127.0.0.1:" << nginx_port << " ssl;\n"
            << "    ssl_certificate " << folder << "/cert.pem;\n    ssl_certificate_key " << folder << "/key.pem;\n"
            << "    ssl_protocols TLSv1.2;\n    ssl_session_cache shared:bench:1m;\n"
            << "    add_header Cache-Control no-store;\n    root " << folder << "/html;\n  }\n}\n";
        nginx = spawn_in(folder + "/nginx", {binary, "-p", folder + "/nginx", "-c", folder + "/nginx/nginx.conf"});
        if (!wait_for_port(nginx_port)) {
            stop_process(nginx);
            nginx = -1;
        }
    }

    ~Fixture()
    {
        stop_process(server);
        stop_process(nginx);
    }

    unsigned missed_ticks() const { return static_cast<unsigned>(missed_ticks_in(dir.read("output.txt"))); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// A connection from another loopback address that gives up on a stuck
// server; -1 on failure.
int connect_client(const std::string& source, int port)
{
    int fd = connect_from(source, port);
    if (fd < 0) return -1;
    timeval limit {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

enum class Resume { None, SessionId, Ticket };
// The key exchange groups the client offers, in its order of preference.
enum class Groups { P256Only, X25519First };

// What one client thread keeps between its connections: its newest session,
// which it offers on the next one, as browsers do.
struct ClientState {
    std::string source;
    Resume resume = Resume::None;
    WOLFSSL_SESSION* session = nullptr;
    int resumed = 0;
    int with_ticket = 0;  // sessions the server gave a ticket with
    Groups offer = Groups::P256Only;
    std::set<std::string> groups;  // key exchange groups of the full handshakes
    ~ClientState()
    {
        if (session) wolfSSL_SESSION_free(session);
    }
};

// One request over a new connection; true when the answer began with expected.
bool exchange(const TlsClientContext& context, int port, const std::string& request, ClientState* client,
              const char* expected = "HTTP/1.1 200")
{
    int fd = connect_client(client->source, port);
    if (fd < 0) return false;
    WOLFSSL* ssl = wolfSSL_new(context.get());
    if (!ssl) {
        close(fd);
        return false;
    }
    wolfSSL_set_fd(ssl, fd);
    wolfSSL_SetIOWriteFlags(ssl, MSG_NOSIGNAL);
    if (client->offer == Groups::X25519First) wolfSSL_UseSupportedCurve(ssl, WOLFSSL_ECC_X25519);
    wolfSSL_UseSupportedCurve(ssl, WOLFSSL_ECC_SECP256R1);
    if (client->resume == Resume::Ticket) wolfSSL_UseSessionTicket(ssl);
    if (client->resume != Resume::None && client->session) wolfSSL_set_session(ssl, client->session);
    std::string answer;
    if (wolfSSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[16384];
        for (int n; (n = wolfSSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        if (wolfSSL_session_reused(ssl)) client->resumed++;
        if (const char* group = wolfSSL_get_curve_name(ssl)) client->groups.insert(group);
        if (client->resume != Resume::None) {
            if (client->session) wolfSSL_SESSION_free(client->session);
            client->session = wolfSSL_get1_session(ssl);
            if (client->session && wolfSSL_SESSION_has_ticket(client->session)) client->with_ticket++;
        }
    }
    wolfSSL_free(ssl);
    close(fd);
    return answer.compare(0, strlen(expected), expected) == 0;
}

// Every round's rate of each mode ("web new", "nginx new", ...), and the key
// exchange groups each server negotiated.
std::map<std::string, std::vector<double>> rates;
std::map<std::string, std::set<std::string>> groups;
std::mutex rates_lock;

struct LoadResult {
    double rate = 0;        // requests per second
    int failures = 0;
    double resumed = 0;     // share of the connections that were resumed
    double tickets = 0;     // share of the sessions kept that carry a ticket
    std::set<std::string> groups;
};

// Runs total requests from threads clients, four to an address from
// first_address on, each taking turns for visitors visitors with sessions of
// their own; the requests per second.
LoadResult load(int port, int total, Resume resume, const std::function<std::string(int)>& request,
                const char* expected = "HTTP/1.1 200", int clients = CLIENTS, int first_address = 10,
                int visitors = 1, Groups offer = Groups::P256Only)
{
    std::atomic<int> next {0}, failed {0}, resumed {0}, tickets {0};
    std::set<std::string> seen_groups;
    std::mutex groups_lock;
    auto deadline = Clock::now() + RUN_LIMIT;
    auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
            std::vector<ClientState> turns(static_cast<size_t>(visitors));
            for (ClientState& client : turns) {
                client.source = "127.0.0." + std::to_string(first_address + t / 4);
                client.resume = resume;
                client.offer = offer;
            }
            for (int i, turn = 0; (i = next++) < total && Clock::now() < deadline; turn = (turn + 1) % visitors)
                if (!exchange(fixture().client_context, port, request(i), &turns[size_t(turn)], expected)) failed++;
            for (ClientState& client : turns) {
                resumed += client.resumed;
                tickets += client.with_ticket;
                std::lock_guard<std::mutex> guard(groups_lock);
                seen_groups.insert(client.groups.begin(), client.groups.end());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    int done = next > total ? total : next.load();
    return LoadResult {done / seconds, failed.load(), done ? double(resumed) / done : 0,
                       done ? double(tickets) / done : 0, seen_groups};
}

const std::string PageRequest = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// A page mode: its name in the ratios, how clients resume, visitors per
// client, the groups they offer.
struct PageMode {
    const char* kind;
    const char* slug;  // in the benchmark's name
    Resume resume;
    int visitors;
    Groups offer = Groups::P256Only;
};
// Five visitors per client, 100 in all, taking turns: more sessions than
// places to keep.
const PageMode page_modes[] = {
    {"new", "NewHandshakes", Resume::None, 1},
    {"new, X25519 first", "NewHandshakesX25519First", Resume::None, 1, Groups::X25519First},
    {"session IDs", "ResumedSessionIds", Resume::SessionId, 1},
    {"tickets", "ResumedTickets", Resume::Ticket, 1},
    {"session IDs, 100 visitors", "Resumed100Visitors", Resume::SessionId, 5},
};

void page_benchmark(benchmark::State& state, bool nginx, const PageMode& mode)
{
    Fixture& f = fixture();
    int port = nginx ? f.nginx_port : f.web_port;
    if (nginx && f.nginx < 0) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    std::string server = nginx ? "nginx" : "web";
    unsigned missed_before = f.missed_ticks();
    for (auto _ : state) {
        LoadResult result = load(port, PAGE_REQUESTS, mode.resume, [](int) { return PageRequest; }, "HTTP/1.1 200",
                                 CLIENTS, 10, mode.visitors, mode.offer);
        state.counters["requests_per_s"] = result.rate;
        state.counters["failures"] = result.failures;
        state.counters["resumed_share"] = result.resumed;
        if (mode.resume != Resume::None) state.counters["ticket_share"] = result.tickets;
        std::lock_guard<std::mutex> guard(rates_lock);
        rates[server + " " + mode.kind].push_back(result.rate);
        groups[server + (mode.offer == Groups::X25519First ? ", X25519 first" : "")].insert(result.groups.begin(),
                                                                                        result.groups.end());
    }
    if (!nginx) state.counters["missed_ticks"] = f.missed_ticks() - missed_before;
}

// One well-behaved address (its four clients resuming by ticket, as a
// browser would) while another address floods, and the same address alone.
void address_benchmark(benchmark::State& state, bool flooded)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::unique_ptr<AddressFlood> flood;
        if (flooded) {
            flood = std::make_unique<AddressFlood>("127.0.0.2", f.web_port, 40, 2 * RUN_LIMIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        LoadResult result = load(f.web_port, PAGE_REQUESTS / 2, Resume::Ticket, [](int) { return PageRequest; },
                                 "HTTP/1.1 200", 4, 30);
        state.counters["requests_per_s"] = result.rate;
        state.counters["failures"] = result.failures;
        if (flood) state.counters["flood_connections"] = flood->opened();
        std::lock_guard<std::mutex> guard(rates_lock);
        rates[flooded ? "address flooded" : "address quiet"].push_back(result.rate);
    }
}

void BM_WebOneAddressQuiet(benchmark::State& state) { address_benchmark(state, false); }
void BM_WebOneAddressWhileAnotherFloods(benchmark::State& state) { address_benchmark(state, true); }

// How the places are held while a visitor comes: connections that never
// begin TLS (closed after 3 s), that send their request a byte every 0.5 s,
// or that ask for a 5 MiB file and read none of it, from addresses of their
// own, each opened again at once when the server closes it.
enum class Hold { Plain, Dribble, SlowReader };
struct HeldPlaces {
    const char* name;
    const char* label;  // in the closing list
    Hold hold;
    int addresses;
    int each;
};
const HeldPlaces held_places[] = {
    {"BM_WebVisitorWhilePlainConnectionsHoldThePlaces", "5 x 4 plain connections", Hold::Plain, 5, 4},
    {"BM_WebVisitorWhileDribbledRequestsHoldThePlaces", "5 x 4 dribbled requests", Hold::Dribble, 5, 4},
    {"BM_WebVisitorBeside20x1PlainConnections", "20 x 1 plain connections", Hold::Plain, 20, 1},
    {"BM_WebVisitorBeside20x1DribbledRequests", "20 x 1 dribbled requests", Hold::Dribble, 20, 1},
    {"BM_WebVisitorBeside40x1DribbledRequests", "40 x 1 dribbled requests", Hold::Dribble, 40, 1},
    {"BM_WebVisitorBeside5x4SlowReaders", "5 x 4 slow readers of 5 MiB", Hold::SlowReader, 5, 4},
};
// The visits made and served of each way of holding the places.
std::map<std::string, std::pair<int, int>> held_results;

// A visitor from an address of its own while the places are held; the
// visits it made and how many were served.
void held_places_benchmark(benchmark::State& state, const HeldPlaces& held)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::vector<std::unique_ptr<AddressFlood>> plain;
        std::vector<std::unique_ptr<DribbleFlood>> dribbling;
        std::vector<std::unique_ptr<SlowReaderFlood>> reading;
        for (int a = 0; a < held.addresses; a++) {
            std::string source = "127.0.1." + std::to_string(1 + a);
            if (held.hold == Hold::Plain)
                plain.push_back(std::make_unique<AddressFlood>(source, f.web_port, held.each, 2 * RUN_LIMIT));
            else if (held.hold == Hold::Dribble)
                dribbling.push_back(std::make_unique<DribbleFlood>(source, f.web_port, held.each,
                                                                   std::chrono::milliseconds(500), 2 * RUN_LIMIT));
            else
                reading.push_back(std::make_unique<SlowReaderFlood>(source, f.web_port, held.each, BigFile, 0,
                                                                    std::chrono::seconds(10), 2 * RUN_LIMIT));
        }
        // Long enough for every place to be taken and the plain connections
        // to have been closed and come back once.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ClientState visitor;
        visitor.source = "127.0.0.50";
        int visits = 0, served = 0;
        for (auto deadline = Clock::now() + RUN_LIMIT; visits < HELD_PLACE_VISITS && Clock::now() < deadline; visits++) {
            if (exchange(f.client_context, f.web_port, PageRequest, &visitor)) served++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        state.counters["visits"] = visits;
        state.counters["served"] = served;
        held_results[held.label] = {visits, served};
    }
}

void BM_WebSignups(benchmark::State& state)
{
    Fixture& f = fixture();
    static std::atomic<int> round {0};
    unsigned missed_before = f.missed_ticks();
    for (auto _ : state) {
        int base = round++ * SIGNUPS;
        auto request = [base](int i) {
            std::string body = "username=bench" + std::to_string(base + i) + "&password=pw&confirm=pw";
            return "POST /signup HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        LoadResult result = load(f.web_port, SIGNUPS, Resume::Ticket, request);
        state.counters["signups_per_s"] = result.rate;
        state.counters["failures"] = result.failures;
    }
    state.counters["missed_ticks"] = f.missed_ticks() - missed_before;
}

// min, median and max of a ratio over the rounds, "" when a side is missing.
std::string ratio_spread(const std::vector<double>& above, const std::vector<double>& below)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < above.size() && i < below.size(); i++)
        if (below[i] > 0) ratios.push_back(above[i] / below[i]);
    if (ratios.empty()) return "";
    std::sort(ratios.begin(), ratios.end());
    char text[96];
    snprintf(text, sizeof text, "%.2f / %.2f / %.2f (%zu rounds)", ratios.front(), ratios[ratios.size() / 2],
             ratios.back(), ratios.size());
    return text;
}

std::string joined(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none seen" : text;
}

// The page modes in rounds, web server and nginx taking turns, then the rest.
void register_benchmarks(int rounds)
{
    for (int round = 1; round <= rounds; round++) {
        for (const PageMode& mode : page_modes) {
            for (bool nginx : {false, true}) {
                std::string name = std::string(nginx ? "BM_NginxPage" : "BM_WebPage") + mode.slug +
                                   "/round:" + std::to_string(round);
                benchmark::RegisterBenchmark(name.c_str(), [nginx, &mode](benchmark::State& state) {
                    page_benchmark(state, nginx, mode);
                })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
            }
        }
    }
    for (auto [name, function] : {std::pair {"BM_WebOneAddressQuiet", &BM_WebOneAddressQuiet},
                                  std::pair {"BM_WebOneAddressWhileAnotherFloods", &BM_WebOneAddressWhileAnotherFloods},
                                  std::pair {"BM_WebSignups", &BM_WebSignups}})
        benchmark::RegisterBenchmark(name, function)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const HeldPlaces& held : held_places)
        benchmark::RegisterBenchmark(held.name, [&held](benchmark::State& state) { held_places_benchmark(state, held); })
            ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    register_benchmarks(take_rounds_option(&argc, &argv, 3));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("key exchange group, P-256 offered: web server %s; nginx %s\n", joined(groups["web"]).c_str(),
           joined(groups["nginx"]).c_str());
    printf("key exchange group, X25519 offered first: web server %s; nginx %s\n",
           joined(groups["web, X25519 first"]).c_str(), joined(groups["nginx, X25519 first"]).c_str());
    printf("ratios, min / median / max:\n");
    for (const PageMode& mode : page_modes) {
        std::string spread = ratio_spread(rates[std::string("web ") + mode.kind], rates[std::string("nginx ") + mode.kind]);
        if (!spread.empty()) printf("web server / nginx, %s: %s\n", mode.kind, spread.c_str());
    }
    std::string flood = ratio_spread(rates["address flooded"], rates["address quiet"]);
    if (!flood.empty()) printf("one address while another floods / alone: %s\n", flood.c_str());
    for (const HeldPlaces& held : held_places) {
        auto found = held_results.find(held.label);
        if (found != held_results.end())
            printf("visitor served beside %s: %d of %d\n", held.label, found->second.second, found->second.first);
    }
    benchmark::Shutdown();
    return 0;
}
