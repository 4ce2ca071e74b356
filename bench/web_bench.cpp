// The sign-up web server under load, on loopback: requests per second for a
// cached page with 20 parallel clients, over resumed TLS sessions and over
// full handshakes; sign-ups per second; the game ticks missed meanwhile; and
// the same page served by nginx (when installed) from the same folder over
// TLS, with the ratio printed at the end. Every loop is bounded in count and
// time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 20;
constexpr int PAGE_REQUESTS = 4000;  // per run, across all clients
constexpr int SIGNUPS = 200;
constexpr auto RUN_LIMIT = std::chrono::seconds(20);

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_for_port(int port)
{
    for (int i = 0; i < 400; i++) {
        int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A child process in folder with its output in folder/output.txt.
pid_t spawn(const std::string& folder, const std::vector<std::string>& command)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(folder.c_str()) != 0) _exit(127);
    int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The zunserver and nginx of this run, sharing one folder of pages.
struct Fixture {
    std::string folder;
    int game_port = free_port();
    int web_port = free_port();
    int nginx_port = free_port();
    pid_t server = -1;
    pid_t nginx = -1;
    WOLFSSL_CTX* client_context = nullptr;

    Fixture()
    {
        char pattern[] = "/tmp/zun-web-bench-XXXXXX";
        folder = mkdtemp(pattern);
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", folder + "/html", fs::copy_options::recursive);
        std::string keys = "cd '" + folder + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                           " -nodes -days 2 -subj /CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
        if (system(keys.c_str()) != 0) return;
        std::ofstream(folder + "/zunconfig.ini")
            << "config_version 5\nserver_players: 8\nserver_ip: 127.0.0.1\nserver_port: " << game_port
            << "\nserver_hz: 30\ntick_warnings: true\nconsole_no_input: true\nconsole_logging: false\n"
               "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: " << web_port
            << "\nmax_account_per_ip: -1\nmax_account_per_reset: -1\n";
        server = spawn(folder, {ZUN_SERVER_BINARY});
        wait_for_port(web_port);
        start_nginx();
        wolfSSL_Init();
        client_context = wolfSSL_CTX_new(wolfTLSv1_2_client_method());
        wolfSSL_CTX_set_verify(client_context, WOLFSSL_VERIFY_NONE, nullptr);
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
        nginx = spawn(folder + "/nginx", {binary, "-p", folder + "/nginx", "-c", folder + "/nginx/nginx.conf"});
        if (!wait_for_port(nginx_port)) {
            stop(nginx);
            nginx = -1;
        }
    }

    ~Fixture()
    {
        stop(server);
        stop(nginx);
        if (client_context) wolfSSL_CTX_free(client_context);
        fs::remove_all(folder);
    }

    unsigned missed_ticks() const
    {
        std::ifstream in(folder + "/output.txt");
        std::string line;
        unsigned missed = 0;
        while (std::getline(in, line)) {
            size_t at = line.find("missed ");
            if (at != std::string::npos) missed += static_cast<unsigned>(strtoul(line.c_str() + at + 7, nullptr, 10));
        }
        return missed;
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// One request over a new connection; true when a 200 answer arrived whole.
bool exchange(WOLFSSL_CTX* context, int port, const std::string& request, WOLFSSL_SESSION** session,
              const char* expected = "HTTP/1.1 200")
{
    int fd = connect_to(port);
    if (fd < 0) return false;
    WOLFSSL* ssl = wolfSSL_new(context);
    wolfSSL_set_fd(ssl, fd);
    if (session && *session) wolfSSL_set_session(ssl, *session);
    bool ok = wolfSSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
    std::string answer;
    char buffer[16384];
    int n;
    while (ok && (n = wolfSSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    if (session && !*session) *session = wolfSSL_get1_session(ssl);
    wolfSSL_free(ssl);
    close(fd);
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
