// The sign-up web server under load, on loopback: requests per second for a
// cached page with 20 parallel clients, over resumed TLS sessions and over
// full handshakes; sign-ups per second; the game ticks missed meanwhile; and
// the same page served by nginx (when installed) from the same folder over
// TLS, with the ratio printed at the end. Every loop is bounded in count and
// time.
#include <benchmark/benchmark.h>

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
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 20;
constexpr int PAGE_REQUESTS = 4000;  // per run, across all clients
constexpr int SIGNUPS = 200;
constexpr auto RUN_LIMIT = std::chrono::seconds(20);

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

// One request over a new connection; true when a 200 answer arrived whole.
bool exchange(const TlsClientContext& context, int port, const std::string& request, WOLFSSL_SESSION** session,
              const char* expected = "HTTP/1.1 200")
{
    TlsClient client(context, port, session ? *session : nullptr);
    bool sent = client.connected() && client.send(request);
    std::string answer = sent ? client.read_all() : "";
    if (session && !*session) *session = client.take_session();
    return answer.compare(0, strlen(expected), expected) == 0;
}

std::map<std::string, double> rates;
std::mutex rates_lock;

// Runs total requests from CLIENTS threads; the requests per second.
double load(int port, int total, bool resume, const std::function<std::string(int)>& request, int* failures,
            const char* expected = "HTTP/1.1 200")
{
    std::atomic<int> next {0}, failed {0};
    auto deadline = Clock::now() + RUN_LIMIT;
    auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; t++) {
        threads.emplace_back([&] {
            WOLFSSL_SESSION* session = nullptr;
            for (int i; (i = next++) < total && Clock::now() < deadline;)
                if (!exchange(fixture().client_context, port, request(i), resume ? &session : nullptr, expected))
                    failed++;
            if (session) wolfSSL_SESSION_free(session);
        });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    *failures = failed;
    int done = next > total ? total : next.load();
    return done / seconds;
}

const std::string PageRequest = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

void page_benchmark(benchmark::State& state, const char* name, bool nginx, bool resume)
{
    Fixture& f = fixture();
    int port = nginx ? f.nginx_port : f.web_port;
    if (nginx && f.nginx < 0) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    unsigned missed_before = f.missed_ticks();
    for (auto _ : state) {
        int failures = 0;
        double rate = load(port, PAGE_REQUESTS, resume, [](int) { return PageRequest; }, &failures);
        state.counters["requests_per_s"] = rate;
        state.counters["failures"] = failures;
        std::lock_guard<std::mutex> guard(rates_lock);
        rates[name] = rate;
    }
    if (!nginx) state.counters["missed_ticks"] = f.missed_ticks() - missed_before;
}

void BM_WebPageResumedSessions(benchmark::State& state) { page_benchmark(state, "web resumed", false, true); }
void BM_WebPageNewHandshakes(benchmark::State& state) { page_benchmark(state, "web new", false, false); }
void BM_NginxPageResumedSessions(benchmark::State& state) { page_benchmark(state, "nginx resumed", true, true); }
void BM_NginxPageNewHandshakes(benchmark::State& state) { page_benchmark(state, "nginx new", true, false); }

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
        int failures = 0;
        state.counters["signups_per_s"] = load(f.web_port, SIGNUPS, true, request, &failures);
        state.counters["failures"] = failures;
    }
    state.counters["missed_ticks"] = f.missed_ticks() - missed_before;
}

BENCHMARK(BM_WebPageResumedSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebPageNewHandshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxPageResumedSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxPageNewHandshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebSignups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* kind : {"resumed", "new"}) {
        auto web = rates.find(std::string("web ") + kind), nginx = rates.find(std::string("nginx ") + kind);
        if (web != rates.end() && nginx != rates.end() && nginx->second > 0)
            printf("web server / nginx, %s TLS sessions: %.2f\n", kind, web->second / nginx->second);
    }
    benchmark::Shutdown();
    return 0;
}
