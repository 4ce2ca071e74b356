#include "core/main_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/select.h>
#include <unistd.h>

#include "accounts/web.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "net/network.h"
#include "scripting/events.h"
#include "scripting/runtime.h"

static void server_on_sigterm(int)
{
    stop_requested = 1;
}

void server_cmd_quit(void*, int argc, char** argv)
{
    Server* server = current_server;
    if (!server) return;
    if (argc == 0) {
        server->flags &= ~SERVER_RUNNING;
    } else if (text_casecmp(argv[0], "restart") == 0) {
        server->flags |= SERVER_RESTART;
        server->flags &= ~SERVER_RUNNING;
    } else {
        console_print(server->console.get(), CONSOLE_ERROR, "unknown option for quit command");
    }
}

static void stop_if_requested(Server* server)
{
    if (stop_requested) server->flags &= ~(SERVER_RUNNING | SERVER_RESTART);
}

void server_tick(Server* server)
{
    lua_State* L = server->lua;
    if (lua_gettop(L) != 0) {
        lua_settop(L, 0);
        console_print(server->console.get(), CONSOLE_WARNING, "Lua stack was non-zero during main script update.");
    }
    if (server->network) net_receive_step(server, server->network.get());
    for (int phase = THREAD_PRE_GAME; phase <= THREAD_POST_GAME; phase++) {
        runtime_run_category(server->runtime.get(), L, phase);
        event_run_hooks(server->events.get(), L, HOOK_TICK, static_cast<uintptr_t>(phase));
    }
    if (server->network) net_send_step(server, server->network.get());
}

ConsoleInput::~ConsoleInput()
{
    mem_wipe(buffer.data(), buffer.size());
}

static bool stdin_has_data()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval no_wait {};
    return select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) > 0;
}

// Drops bytes [0, count) from the front of the buffer, wiping what moved.
static void consume(ConsoleInput* input, size_t count)
{
    memmove(input->buffer.data(), input->buffer.data() + count, input->held - count);
    mem_wipe(input->buffer.data() + input->held - count, count);
    input->held -= count;
}

static void read_available(Server* server, ConsoleInput* input)
{
    if (!stdin_has_data()) return;
    ssize_t got = read(STDIN_FILENO, input->buffer.data() + input->held, input->buffer.size() - input->held);
    if (got <= 0) return;
    input->held += static_cast<size_t>(got);
    if (input->discarding) {
        char* end = static_cast<char*>(memchr(input->buffer.data(), '\n', input->held));
        consume(input, end ? static_cast<size_t>(end - input->buffer.data()) + 1 : input->held);
        input->discarding = end == nullptr;
    }
    if (input->held == input->buffer.size() && !memchr(input->buffer.data(), '\n', input->held)) {
        console_printf(server->console.get(), CONSOLE_ERROR, "console line is too long (over %zu characters)",
                       input->buffer.size() - 1);
        consume(input, input->held);
        input->discarding = true;
    }
}

void console_input_step(Server* server, ConsoleInput* input)
{
    if (!memchr(input->buffer.data(), '\n', input->held)) read_available(server, input);
    char* end = static_cast<char*>(memchr(input->buffer.data(), '\n', input->held));
    if (!end) return;
    size_t length = static_cast<size_t>(end - input->buffer.data());
    std::string line(input->buffer.data(), length);
    consume(input, length + 1);
    if (!line.empty() && !cmd_run_line(server->commands.get(), line.c_str()))
        console_print(server->console.get(), CONSOLE_ERROR, "command does not exist");
    mem_wipe(line.data(), line.size());
}

static void run_pass(Server* server, ConsoleInput* input)
{
    if (input) console_input_step(server, input);
    web_update(server, server->web.get());
    if (server->network) net_receive_step(server, server->network.get());
    server_tick(server);
    if (server->network) net_send_step(server, server->network.get());
}

// Sleeps to an absolute time on the monotonic_ms64 scale. A signal cuts it
// short, which is what the stop signals want.
static void sleep_until_ms(uint64_t when)
{
    timespec deadline {static_cast<time_t>(when / 1000), static_cast<long>(when % 1000) * 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

// Sleeps to the absolute start of the next tick, from a clock reading of now
// (monotonic_ms64) and elapsed.
static void wait_for_tick(uint32_t hz, uint32_t last_tick, uint32_t elapsed, uint64_t now)
{
    uint64_t due = next_tick_due_ms(hz, last_tick);
    if (due > 0x100000000ull) due = 0x100000000ull;  // the tick number falls back at the wrap
    sleep_until_ms(now + (due - elapsed));
}

// Reads the clock into the server time; returns the reading (monotonic_ms64).
static uint64_t read_clock(Server* server, uint32_t start)
{
    uint64_t now = monotonic_ms64();
    uint32_t elapsed = static_cast<uint32_t>(now) - start;
    server->delta_ms = elapsed - server->elapsed_ms;
    server->elapsed_ms = elapsed;
    return now;
}

void server_run_main_loop(Server* server)
{
    std::optional<ConsoleInput> input;
    if (!config_get_bool(server->config.get(), "console_no_input", 0)) input.emplace();
    uint32_t hz = server_tick_rate(server->config.get());
    uint32_t start = monotonic_ms();
    uint32_t last_tick = 0;
    while (server->flags & SERVER_RUNNING) {
        uint64_t now = read_clock(server, start);
        uint32_t tick = tick_for_elapsed(hz, server->elapsed_ms);
        if (tick == last_tick) {
            wait_for_tick(hz, last_tick, server->elapsed_ms, now);
            // The clock is read on waking too, so a tick that starts on time
            // sees the wait end within its first millisecond (delta_ms 0 or 1),
            // as it would after polling.
            read_clock(server, start);
            stop_if_requested(server);
            continue;
        }
        if (tick < last_tick)
            server->wraps++;
        else if (tick > last_tick + 1 && (server->flags & SERVER_TICK_WARNINGS))
            console_printf(server->console.get(), CONSOLE_WARNING, "missed %u ticks", tick - last_tick - 1);
        // A pass that begins late was held up by the one before it: the
        // players' deadlines must not run on while the server was busy.
        if (server->network && tick > last_tick)
            net_count_late_pass(server->network.get(), tick_lateness_ms(hz, last_tick, server->elapsed_ms));
        run_pass(server, input ? &*input : nullptr);
        last_tick = tick;
        stop_if_requested(server);
    }
}

// Writing to a peer that has gone, or past a file size limit (`ulimit -f`),
// must fail with an error that the write reports, not end the process; and
// the standard descriptors must not be reused by files the server opens.
static void prepare_process()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// Ctrl-C and a closed terminal stop the server like SIGTERM, so that mods
// still get their shutdown event. A hang-up or interrupt that the parent set
// to be ignored (nohup, a background job) stays ignored.
static bool install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = server_on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // an interrupted call is not restarted
    if (sigaction(SIGTERM, &action, nullptr) != 0) return false;
    for (int number : {SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (sigaction(number, nullptr, &previous) != 0) return false;
        if (previous.sa_handler != SIG_IGN && sigaction(number, &action, nullptr) != 0) return false;
    }
    return true;
}

int server_main()
{
    prepare_process();
    if (!install_stop_handlers()) {
        fputs("\x1b[31mfailed to setup signal handlers\n\x1b[0m", stdout);
        fflush(stdout);
        return 1;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    for (;;) {
        std::unique_ptr<Server> server = server_create();
        if (!server) return 1;
        current_server = server.get();
        cmd_set(server->commands.get(), "quit", "Usage: quit [\"restart\"]\nSafely terminate (or restart) the server as soon as possible.",
                server_cmd_quit, nullptr, true);
        stop_if_requested(server.get());
        server_run_main_loop(server.get());
        bool restart = server->flags & SERVER_RESTART;
        server_destroy(std::move(server));
        current_server = nullptr;
        if (!restart || stop_requested) break;
    }
    fputs("server shutdown\n", stdout);
    fflush(stdout);
    return 0;
}
