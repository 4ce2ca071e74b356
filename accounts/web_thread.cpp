// The web server thread: its listening socket, the passes over its client
// slots, TLS reads and writes, and the parsing of complete requests.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include "accounts/web_thread.h"
#include "core/config.h"
#include "core/console.h"
#include "core/util.h"
#include "net/network.h"

namespace {

struct PageSource {
    uint32_t code;
    const char* file;  // below "html/"; null = status line alone
    const char* reason;
};

const PageSource page_sources[WEB_PAGE_COUNT] = {
    {200, "responses/registered.html", "OK"},
    {403, "responses/usertaken.html", "Unavailable"},
    {403, "responses/forbidden.html", "Forbidden"},
    {400, nullptr, "Bad Request"},
    {404, "responses/404.html", "Not Found"},
    {500, nullptr, "Internal Server Error"},
    {501, nullptr, "Not Implemented"},
    {503, "responses/503.html", "Service Unavailable"},
};

// Records of at most this size go out one at a time, so that a slow reader's
// progress shows between passes.
constexpr uint32_t WRITE_PIECE = 16384;

bool address_allowed(WebServer* web, const char* address)
{
    Config* config = web->config.get();
    bool whitelist = config_get_bool(config, "whitelist_instead", 0);
    const char* key = whitelist ? "whitelist_ip" : "blacklist_ip";
    for (unsigned i = 0;; i++) {
        const char* value = config_get_string(config, key, i);
        if (!value) return !whitelist;
        if (strcmp(value, address) == 0) return whitelist;
    }
}

bool finished(const WebClient& client) { return client.response && client.count == 0; }

// Whether closing the connection now cuts an exchange short: its answer is
// not chosen, not all handed to the socket, or held there with the peer
// taking none of it. An answer that the peer is still taking is left to
// finish.
bool cuts_short(WebClient* client, uint32_t now)
{
    web_note_answer_moved(client, now);
    return !finished(*client) || (client->queued > 0 && web_answer_stalled(*client, now));
}

void web_accept(WebServer* web, int listener)
{
    sockaddr_in peer {};
    socklen_t length = sizeof peer;
    int fd;
    do fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    char address[16];
    WebClient* client = nullptr;
    WOLFSSL* tls = nullptr;
    uint32_t now = monotonic_ms();
    bool ok = peer.sin_family == AF_INET && inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) &&
              address_allowed(web, address) && (client = web_place_for_newcomer(web, address, now)) &&
              net_set_nonblocking(fd) && (tls = wolfSSL_new(web->tls_context)) &&
              wolfSSL_set_fd(tls, fd) == WOLFSSL_SUCCESS;
    if (!ok) {
        if (tls) wolfSSL_free(tls);
        close(fd);
        return;
    }
    wolfSSL_SetIOWriteFlags(tls, MSG_NOSIGNAL);
    *client = WebClient {};
    client->socket = fd;
    client->tls = tls;
    client->accept_time = now;
    memcpy(client->address, address, sizeof address);
}

// The answer's clocks start when it is chosen.
void answer_chosen(WebClient* client)
{
    client->progress_time = client->moved_time = monotonic_ms();
    client->queued = 0;
}

void choose_page(WebServer* web, WebClient* client, int page)
{
    const std::string& data = web->pages[page].data;
    client->response = data.data();
    client->cache_entry = -1;
    client->count = static_cast<uint32_t>(data.size());
    answer_chosen(client);
}

// Sets the response of a finished request: a page, or what the cache set.
void answer(WebServer* web, WebClient* client, int result)
{
    if (result == WEB_RESPONSE_SET)
        answer_chosen(client);
    else
        choose_page(web, client, result);
}

bool tls_wants_more(WebClient* client, int result)
{
    int error = wolfSSL_get_error(client->tls, result);
    if (error != WOLFSSL_ERROR_WANT_READ && error != WOLFSSL_ERROR_WANT_WRITE) return false;
    client->tls_wants = error;
    return true;
}

// "Content-Length" as an unsigned decimal number: leading blanks skipped,
// reading stops at the first other character; a value past 2^32 saturates.
uint32_t content_length(const char* header, size_t length)
{
    char value[12];
    if (!web_header_value(header, length, "Content-Length", value, sizeof value)) return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t') p++;
    uint64_t number = 0;
    for (; *p >= '0' && *p <= '9' && number <= UINT32_MAX; p++) number = number * 10 + uint64_t(*p - '0');
    return number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
}

// Looks for the header's end in the bytes received so far.
void find_header_end(WebClient* client, uint32_t searched_before)
{
    uint32_t from = searched_before > 3 ? searched_before - 3 : 0;
    for (uint32_t i = from; i + 4 <= client->count; i++) {
        if (memcmp(client->request + i, "\r\n\r\n", 4) != 0) continue;
        client->body = i + 4;
        uint64_t total = uint64_t(client->body) + content_length(client->request, client->body);
        client->request_total = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
        return;
    }
}

// Reads until the TLS layer wants more, the buffer is full or the request is
// complete; false when the client must be closed.
bool web_receive(WebServer* web, WebClient* client)
{
    for (;;) {
        // A request that cannot fit is answered now, not left to time out.
        if (client->count >= WEB_REQUEST_BYTES || client->request_total > WEB_REQUEST_BYTES) {
            choose_page(web, client, WEB_PAGE_BAD_REQUEST);
            return true;
        }
        int n = wolfSSL_read(client->tls, client->request + client->count,
                             static_cast<int>(WEB_REQUEST_BYTES - client->count));
        if (n <= 0) return tls_wants_more(client, n);
        client->tls_wants = 0;
        uint32_t before = client->count;
        client->count += static_cast<uint32_t>(n);
        if (!client->body) find_header_end(client, before);
        if (client->body && client->count >= client->request_total &&
            client->request_total <= WEB_REQUEST_BYTES) {
            answer(web, client, web_parse_request(web, client));
            return true;
        }
    }
}

// Offers the rest of the response; false when the client must be closed.
bool web_send(WebClient* client, uint32_t now)
{
    while (client->count > 0) {
        if (!client->write_length) client->write_length = client->count < WRITE_PIECE ? client->count : WRITE_PIECE;
        int n = wolfSSL_write(client->tls, client->response, static_cast<int>(client->write_length));
        if (n <= 0) return tls_wants_more(client, n);
        client->tls_wants = 0;
        client->response += n;
        client->count -= static_cast<uint32_t>(n);
        client->write_length = 0;
        client->progress_time = client->moved_time = now;
        web_note_answer_moved(client, now);
    }
    wolfSSL_shutdown(client->tls);
    shutdown(client->socket, SHUT_RDWR);
    web_note_answer_moved(client, now);
    return true;
}

short poll_events(const WebClient& client)
{
    if (client.tls_wants == WOLFSSL_ERROR_WANT_WRITE) return POLLOUT;
    if (client.tls_wants == WOLFSSL_ERROR_WANT_READ) return POLLIN;
    return client.response && client.count ? POLLOUT : POLLIN;
}

// From the accept, the handshake and then the whole exchange have deadlines;
// receiving must also end, and sending move on, within the time-out.
bool timed_out(const WebServer* web, const WebClient& client, uint32_t now)
{
    uint32_t age = now - client.accept_time;
    if (age >= web->handshake_ms && !wolfSSL_is_init_finished(client.tls)) return true;
    if (age >= web->connection_ms && !finished(client)) return true;
    uint32_t since = client.response ? client.progress_time : client.accept_time;
    return now - since >= WEB_TIMEOUT_MS;
}

void web_serve(WebServer* web, WebClient* client, short revents, uint32_t now)
{
    bool keep = true;
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        keep = false;
    else if (revents && !client->response)
        keep = web_receive(web, client) && (!client->response || web_send(client, now));
    else if (revents && client->count)
        keep = web_send(client, now);
    if (keep) web_note_answer_moved(client, now);
    if (keep && timed_out(web, *client, monotonic_ms())) keep = false;
    if (!keep) web_close_client(web, client);
}

// One poll over the listener and every client; false when the poll failed.
// While no place could be had, newcomers wait in the listening socket's
// backlog rather than being accepted and turned away, so that a crowd of
// connections coming back at once does not take every place that opens
// before a visitor's turn comes; the poll then ends when a place may open.
bool web_pass(WebServer* web, int listener)
{
    pollfd fds[WEB_CLIENT_SLOTS + 1];
    WebClient* polled[WEB_CLIENT_SLOTS + 1] = {};
    nfds_t count = 0;
    uint32_t wait = web_wait_for_place(web, monotonic_ms(), 1000);
    fds[count++] = pollfd {wait == 0 ? listener : -1, POLLIN, 0};
    for (WebClient& client : web->clients) {
        if (client.socket < 0) continue;
        polled[count] = &client;
        fds[count++] = pollfd {client.socket, poll_events(client), 0};
    }
    int result;
    do result = poll(fds, count, wait == 0 ? 1000 : int(wait));
    while (result < 0 && errno == EINTR);
    if (result < 0) return false;
    // Served before the accept, so that the places of clients that hung up
    // in this poll are free for the newcomer.
    uint32_t now = monotonic_ms();
    for (nfds_t i = 1; i < count; i++) web_serve(web, polled[i], fds[i].revents, now);
    if (fds[0].revents) web_accept(web, listener);
    return true;
}

struct Word {
    const char* text;
    size_t length;
    bool is(const char* other) const { return length == strlen(other) && memcmp(text, other, length) == 0; }
};

// Splits the request line at runs of blanks; false unless it has exactly
// three words.
bool split_request_line(const char* line, size_t length, Word words[3])
{
    int found = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && line[i] == ' ') i++;
        if (i == length) break;
        size_t start = i;
        while (i < length && line[i] != ' ') i++;
        if (found == 3) return false;
        words[found++] = Word {line + start, i - start};
    }
    return found == 3;
}

}  // namespace

bool web_header_value(const char* bytes, size_t count, const char* name, char* buffer, size_t room)
{
    size_t name_length = strlen(name);
    for (size_t line = 0; line + 2 <= count; line++) {
        if (bytes[line] != '\r' || bytes[line + 1] != '\n') continue;
        size_t start = line + 2;
        if (count - start < name_length + 2) return false;
        if (text_ncasecmp(bytes + start, name, name_length) != 0) continue;
        if (bytes[start + name_length] != ':' || bytes[start + name_length + 1] != ' ') continue;
        const char* value = bytes + start + name_length + 2;
        size_t left = count - (start + name_length + 2);
        const void* end = memchr(value, '\r', left);
        size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - value) : left;
        if (length + 1 > room) return false;
        memcpy(buffer, value, length);
        buffer[length] = '\0';
        return true;
    }
    return false;
}

int web_parse_request(WebServer* web, WebClient* client)
{
    const void* end = memchr(client->request, '\r', client->count);
    if (!end) return WEB_PAGE_BAD_REQUEST;
    Word words[3];
    size_t line_length = static_cast<size_t>(static_cast<const char*>(end) - client->request);
    if (!split_request_line(client->request, line_length, words)) return WEB_PAGE_BAD_REQUEST;
    const Word& method = words[0];
    std::string_view path(words[1].text, words[1].length);
    const Word& version = words[2];
    if (version.length != 8 || text_ncasecmp(version.text, "HTTP/1.1", 8) != 0)
        return WEB_PAGE_BAD_REQUEST;
    bool get = method.is("GET");
    if (get || method.is("HEAD")) {
        if (path.size() > WEB_PATH_LIMIT) return WEB_PAGE_BAD_REQUEST;
        return web_cache_get(web, client, path, get);
    }
    if (method.is("POST")) return web_signup(web, client, path);
    return WEB_PAGE_NOT_IMPLEMENTED;
}

bool web_build_pages(WebServer* web, std::string* refused)
{
    for (int i = 0; i < WEB_PAGE_COUNT; i++) {
        const PageSource& source = page_sources[i];
        WebStatusPage& page = web->pages[i];
        page.code = source.code;
        char header[160];
        int error = 0;
        const char* why = nullptr;
        std::string file;
        if (source.file && !web_read_file(source.file, UINT64_MAX, &file, &error, &why)) {
            *refused = std::string("html/") + source.file + " " + why;
            return false;
        }
        if (source.file)
            snprintf(header, sizeof header,
                     "HTTP/1.1 %u %s\r\nContent-Type: text/html;\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                     source.code, source.reason, file.size());
        else
            snprintf(header, sizeof header, "HTTP/1.1 %u %s\r\nConnection: close\r\n\r\n", source.code, source.reason);
        try {
            page.data = header + file;
        } catch (const std::bad_alloc&) {
            *refused = "out of memory";
            return false;
        }
    }
    return true;
}

void web_close_client(WebServer* web, WebClient* client)
{
    if (client->cache_entry >= 0) web->cache[client->cache_entry].users--;
    if (client->tls) wolfSSL_free(client->tls);
    if (client->socket >= 0) {
        // A plain close would leave what the socket holds to be sent for as
        // long as the peer answers the system's probes, even after the
        // server has gone.
        if (cuts_short(client, monotonic_ms())) {
            linger reset {1, 0};
            setsockopt(client->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close(client->socket);
    }
    mem_wipe(client, sizeof *client);
    *client = WebClient {};
}

void web_shutdown(WebServer* web, int listener)
{
    web->ip_counts.clear();
    web->ip_counts.shrink_to_fit();
    for (WebClient& client : web->clients)
        if (client.socket >= 0) web_close_client(web, &client);
    for (WebStatusPage& page : web->pages) page = WebStatusPage {};
    web_cache_clear(web);
    if (listener >= 0) close(listener);
}

// The TLS library keeps a cache of curve points per thread that only the
// thread itself can free.
struct ThreadCurveCache {
    ~ThreadCurveCache() { wc_ecc_fp_free(); }
};

void web_thread_main(WebServer* web)
{
    ThreadCurveCache curve_cache;
    ListenFailure failure;
    int listener = net_listen_ipv4(web->bind_address, web->port, &failure);
    if (listener < 0) {
        web_log(web, CONSOLE_ERROR, "failed to setup listening socket");
        return;
    }
    std::string refused;
    if (!web_build_pages(web, &refused)) {
        // Without the folder itself the owner is pointed at it; otherwise at
        // the page that was refused and why.
        struct stat folder;
        if (stat("html", &folder) != 0 || !S_ISDIR(folder.st_mode))
            web_log(web, CONSOLE_ERROR, "failed to setup response pages (are you missing your html folder?)");
        else
            web_log(web, CONSOLE_ERROR, "failed to setup response pages (%s)", refused.c_str());
        web_shutdown(web, listener);
        return;
    }
    // The slots, the cache and the counts start empty: a new record has them
    // so, and web_shutdown leaves them so after every run.
    int preload = web_cache_get(web, nullptr, "/style.css", true);
    if (preload != WEB_RESPONSE_SET) web_log(web, CONSOLE_WARNING, "failed to load \"/style.css\" (%d)", preload);
    while (web_running(web)) {
        if (!web_pass(web, listener)) {
            web_log(web, CONSOLE_ERROR, "failed to poll sockets");
            break;
        }
    }
    web_shutdown(web, listener);
}
