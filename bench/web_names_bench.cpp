// What a name costs the sign-up server's web thread in a folder of 50,000
// files: an existing name, the same name in other letter case, and missing
// names, each asked over a resumed TLS session so that the handshake weighs
// little. The cost is the web thread's time on a processor per request (the
// scheduler's count), beside the wall time per request. The modes run in
// rounds (3, or --rounds=N before the benchmark library's flags) taking
// turns, and each cost and each ratio to the existing name is printed as
// min, median and max over the rounds. Every loop is bounded in count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 50000;
constexpr int REQUESTS = 200;  // per mode and round

std::string file_name(int i)
{
    char name[32];
    snprintf(name, sizeof name, "file_%05d.txt", i);
    return name;
}

// The server, with html/names/ holding FILES small files; the folder's
// modification time is put a day back, as on a server whose pages were
// copied some time ago.
struct Fixture {
    TempDir dir;
    std::string folder = dir.path();
    int game_port = free_port();
    int web_port = free_port();
    pid_t server = -1;
    TlsClientContext client_context;
    WOLFSSL_SESSION* session = nullptr;

    Fixture()
    {
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", folder + "/html", fs::copy_options::recursive);
        fs::create_directories(folder + "/html/names");
        for (int i = 0; i < FILES; i++) std::ofstream(folder + "/html/names/" + file_name(i)) << "x";
        timespec day_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 86400, 0}};
        utimensat(AT_FDCWD, (folder + "/html/names").c_str(), day_ago, 0);
        std::string keys = "cd '" + folder + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                           " -nodes -days 2 -subj /CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
        if (system(keys.c_str()) != 0) return;
        std::ofstream(folder + "/zunconfig.ini")
            << "config_version 5\nserver_players: 8\nserver_ip: 127.0.0.1\nserver_port: " << game_port
            << "\nserver_hz: 30\nconsole_no_input: true\nconsole_logging: false\n"
               "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: " << web_port
            << "\nmax_account_per_ip: -1\nmax_account_per_reset: -1\n";
        server = spawn_in(folder, {ZUN_SERVER_BINARY});
        wait_for_port(web_port);
    }

    ~Fixture()
    {
        if (session) wolfSSL_SESSION_free(session);
        stop_process(server);
    }

    // One request over a new connection that resumes the last session;
    // true when the answer began with expected.
    bool request(const std::string& path, const char* expected)
    {
        TlsClient client(client_context, web_port, session);
        if (!client.send("GET " + path + " HTTP/1.1\r\n\r\n")) return false;
        std::string answer = client.read_all();
        if (WOLFSSL_SESSION* next = client.take_session()) {
            if (session) wolfSSL_SESSION_free(session);
            session = next;
        }
        return answer.compare(0, strlen(expected), expected) == 0;
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

struct NameMode {
    const char* kind;
    const char* slug;
    const char* expected;
    std::string (*path)(int request);
};

const NameMode name_modes[] = {
    {"existing", "Existing", "HTTP/1.1 200", [](int) { return "/names/" + file_name(FILES / 2); }},
    {"other case", "OtherCase", "HTTP/1.1 200", [](int) { return std::string("/NAMES/FILE_25000.TXT"); }},
    {"missing", "Missing", "HTTP/1.1 404", [](int i) { return "/names/missing_" + std::to_string(i) + ".txt"; }},
};

// Each round's costs per mode: web thread and wall time, in microseconds.
std::map<std::string, std::vector<double>> thread_costs, wall_costs;

void name_benchmark(benchmark::State& state, const NameMode& mode)
{
    Fixture& f = fixture();
    if (f.server < 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    // A first request outside the count, so that the session is warm and
    // the file, where there is one, cached.
    f.request(mode.path(-1), mode.expected);
    for (auto _ : state) {
        int failures = 0;
        double thread_before = side_threads_run_seconds(f.server);
        auto begin = Clock::now();
        for (int i = 0; i < REQUESTS; i++)
            if (!f.request(mode.path(i), mode.expected)) failures++;
        double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        double thread = side_threads_run_seconds(f.server) - thread_before;
        state.counters["web_thread_us"] = thread / REQUESTS * 1e6;
        state.counters["wall_us"] = wall / REQUESTS * 1e6;
        state.counters["failures"] = failures;
        thread_costs[mode.kind].push_back(thread / REQUESTS * 1e6);
        wall_costs[mode.kind].push_back(wall / REQUESTS * 1e6);
    }
}

std::string spread(std::vector<double> values, const char* format)
{
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    char text[128];
    snprintf(text, sizeof text, format, values.front(), values[values.size() / 2], values.back());
    return text;
}

std::vector<double> ratios(const std::vector<double>& above, const std::vector<double>& below)
{
    std::vector<double> result;
    for (size_t i = 0; i < above.size() && i < below.size(); i++)
        if (below[i] > 0) result.push_back(above[i] / below[i]);
    return result;
}

void register_benchmarks(int rounds)
{
    for (int round = 1; round <= rounds; round++) {
        for (const NameMode& mode : name_modes) {
            std::string name = std::string("BM_WebName") + mode.slug + "/round:" + std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), [&mode](benchmark::State& state) { name_benchmark(state, mode); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    register_benchmarks(take_rounds_option(&argc, &argv, 3));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("per request in a folder of %d files, min / median / max over the rounds:\n", FILES);
    for (const NameMode& mode : name_modes) {
        printf("%-10s web thread %s us, wall %s us", mode.kind,
               spread(thread_costs[mode.kind], "%.1f / %.1f / %.1f").c_str(),
               spread(wall_costs[mode.kind], "%.1f / %.1f / %.1f").c_str());
        if (strcmp(mode.kind, "existing") != 0)
            printf(", web thread / existing %s",
                   spread(ratios(thread_costs[mode.kind], thread_costs["existing"]), "%.2f / %.2f / %.2f").c_str());
        printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
