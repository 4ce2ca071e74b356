/*
 * Starts and stops the sign-up server's thread and brings its log lines back to the console.
 * web_create fills a WebServer from the configuration and the network, attaches the session cache
 * and starts the thread; web_update prints queued lines while it runs; web_destroy stops it,
 * prints what is left and detaches the cache. The lock guards run, the log slots and the dropped
 * count. started is used without the lock, so starting, stopping and updating belong on one
 * thread.
 */
#include "accounts/web.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "accounts/web_thread.h"
#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "net/network.h"

WebServer::WebServer() = default;

WebServer::~WebServer()
{
    // Joins a thread that still runs, since it works on this object's memory.
    if (started) web_stop(this);
}

static void* web_thread_entry(void* web)
{
    web_thread_main(static_cast<WebServer*>(web));
    return nullptr;
}

bool web_start(WebServer* web)
{
    {
        std::lock_guard<std::mutex> guard(web->lock);
        for (WebLogMessage& message : web->log) message = WebLogMessage {};
        web->log_dropped = 0;
        // Set before the thread exists; set afterwards, it could be found false by a thread that
        // had already begun.
        web->run = true;
    }
    // The thread is born with every signal blocked, so SIGTERM and friends
    // always reach the main thread and never cut the web thread's calls short.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int result = pthread_create(&web->thread, nullptr, web_thread_entry, web);
    // Only the new thread keeps the full mask, which it inherited at creation; the caller gets its
    // own back whether or not the creation worked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    web->started = result == 0;
    return web->started;
}

bool web_stop(WebServer* web)
{
    if (!web->started) return true;
    {
        std::lock_guard<std::mutex> guard(web->lock);
        web->run = false;
    }
    // Cleared before the join, so a second call, or the destructor after web_destroy, returns at
    // once and never joins the same thread twice.
    web->started = false;
    return pthread_join(web->thread, nullptr) == 0;
}

bool web_running(WebServer* web)
{
    // web_start and web_stop write run under this lock, so reading it without the lock would be a
    // data race.
    std::lock_guard<std::mutex> guard(web->lock);
    return web->run;
}

void web_log(WebServer* web, int level, const char* format, ...)
{
    if (!format || !*format) return;
    WebLogMessage message;
    message.level = level;
    va_list args;
    va_start(args, format);
    vsnprintf(message.text, sizeof message.text, format, args);
    va_end(args);
    // An empty text marks a free slot, so an empty message could not be told from one and is not
    // queued.
    if (!message.text[0]) return;
    std::lock_guard<std::mutex> guard(web->lock);
    // The first free slot keeps the lines in order, because web_take_log empties all slots in one
    // go and filling starts again at the front.
    for (WebLogMessage& slot : web->log) {
        if (slot.text[0]) continue;
        slot = message;
        return;
    }
    // The queue keeps its size so that a flood of lines cannot grow it; the
    // next flush says how many did not fit.
    if (web->log_dropped < UINT32_MAX) web->log_dropped++;
}

std::vector<WebLogMessage> web_take_log(WebServer* web)
{
    std::vector<WebLogMessage> lines;
    // Reserved before locking, with one extra place for the dropped-lines message, so no push_back
    // allocates while the web thread may be waiting for the lock.
    lines.reserve(WEB_LOG_SLOTS + 1);
    std::lock_guard<std::mutex> guard(web->lock);
    for (WebLogMessage& slot : web->log) {
        if (!slot.text[0]) continue;
        lines.push_back(slot);
        slot = WebLogMessage {};
    }
    if (web->log_dropped) {
        WebLogMessage dropped;
        dropped.level = CONSOLE_WARNING;
        snprintf(dropped.text, sizeof dropped.text, web->log_dropped == 1 ? "%u log line was dropped" : "%u log lines were dropped",
                 web->log_dropped);
        lines.push_back(dropped);
        web->log_dropped = 0;
    }
    return lines;
}

// Prints after the lock is released: printing runs script handlers, and the
// web thread must never wait on them.
static void web_flush_log(Console* console, WebServer* web)
{
    for (const WebLogMessage& line : web_take_log(web))
        console_printf(console, line.level, "(web_server) %s", line.text);
}

void web_update(Server* server, WebServer* web)
{
    if (web && web->started) web_flush_log(server->console.get(), web);
}

// Fills the record from the configuration and the network; false (after
// printing why) when the web server stays idle.
static bool web_configure(Server* server, WebServer* web)
{
    Console* console = server->console.get();
    Config* config = server->config.get();
    const char* port = config_get_string(config, "signup_port", 0);
    // Without a port the sign-up server is simply off, so this case prints nothing.
    if (!port) return false;
    if (strlen(port) >= sizeof web->port) {
        console_print(console, CONSOLE_ERROR, "(web_server) signup_port is too long");
        return false;
    }
    if (!is_port_number(port)) {
        console_printf(console, CONSOLE_ERROR, "(web_server) signup_port must be a number from 1 to 65535 (%s)", port);
        return false;
    }
    Network* network = server->network.get();
    if (!network || !(network->flags & NET_TLS) || !network->tls_context) {
        console_print(console, CONSOLE_ERROR, "(web_server) signup_port requires SSL to be enabled");
        return false;
    }
    snprintf(web->port, sizeof web->port, "%s", port);
    snprintf(web->bind_address, sizeof web->bind_address, "%s", network->ip.c_str());
    web->tls_context = network->tls_context;
    // The record gets a configuration of its own, separate from the server's.
    web->config = config_clone(config);
    if (!web->config) {
        console_print(console, CONSOLE_ERROR, "(web_server) failed to load blacklist / whitelist");
        return false;
    }
    // Borrowed, not owned: the store must outlive the thread. When it is null, web_signup answers
    // with the server error page.
    web->store = server->accounts.get();
    web->max_account_per_reset = static_cast<uint32_t>(config_get_int(config, "max_account_per_reset", 0));
    web->max_account_per_ip = static_cast<uint32_t>(config_get_int(config, "max_account_per_ip", 0));
    web->use_real_ip = config_get_bool(config, "use_real_ip", 0) ? 1 : 0;
    // Only a warning, and the server still starts, though a total limit of 0 makes within_limits
    // refuse every sign-up.
    if (web->max_account_per_reset == 0 || web->max_account_per_ip == 0)
        console_print(console, CONSOLE_WARNING, "(web_server) max_account_per_reset / max_account_per_ip are not set");
    return true;
}

// Null only when memory runs out. A failed configuration or thread start still returns the object,
// with started false, so web_update and web_destroy can take it as it is.
std::unique_ptr<WebServer> web_create(Server* server)
{
    std::unique_ptr<WebServer> web(new (std::nothrow) WebServer);
    if (!web) return nullptr;
    if (!web_configure(server, web.get())) {
        web->config.reset();
        return web;
    }
    // Without its own cache the library's smaller one serves: resumption
    // then only works less often.
    web->sessions_attached = web_sessions_attach(web->tls_context);
    if (!web_start(web.get())) {
        console_print(server->console.get(), CONSOLE_ERROR, "(web_server) failed to setup web server thread");
        web->config.reset();
    }
    return web;
}

void web_destroy(Server* server, std::unique_ptr<WebServer> web)
{
    if (!web) return;
    Console* console = server->console.get();
    if (web->started) {
        console_print(console, CONSOLE_OUTPUT, "(web_server) shutting down");
        if (!web_stop(web.get()))
            console_print(console, CONSOLE_ERROR, "(web_server) failed to gracefully terminate web server thread");
        // Flushed after the join, so lines the thread logged while shutting down are printed too.
        web_flush_log(console, web.get());
    }
    if (web->sessions_attached) web_sessions_detach(web->tls_context);
}
