// The sign-up web server: an HTTPS server on a thread of its own that serves
// the files of "html/" and creates accounts from the form posted to "/signup".
// The main thread creates it, prints its queued log lines each tick and stops
// it; everything else runs on the web thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "accounts/unique_fd.h"

struct Server;
struct Config;
struct AccountStore;
struct WOLFSSL;
struct WOLFSSL_CTX;

constexpr int WEB_CLIENT_SLOTS = 20;
constexpr uint32_t WEB_REQUEST_BYTES = 2048;
constexpr size_t WEB_PATH_LIMIT = 239;
constexpr int WEB_CACHE_SLOTS = 24;
constexpr uint32_t WEB_CACHE_BUDGET = 8388608;
constexpr int WEB_LOG_SLOTS = 8;
constexpr size_t WEB_LOG_TEXT = 128;
// A client gets this long from its accept to a complete request, and as long
// again between any two pieces of its response that go out.
constexpr uint32_t WEB_TIMEOUT_MS = 8000;
// Places one client address may hold at once, so that no one address keeps
// the others out.
constexpr int WEB_PLACES_PER_ADDRESS = 4;
// From the accept: the TLS handshake must be done within the first, the
// whole response sent within the second.
constexpr uint32_t WEB_HANDSHAKE_MS = 3000;
constexpr uint32_t WEB_CONNECTION_MS = 20000;
// While every place is held, a connection still waiting for its request
// gives its place to a newcomer from any address once it is this old, so
// that one visitor does not cut another's handshake.
constexpr uint32_t WEB_PLACE_GRACE_MS = 1000;
// ... and so does one whose answer has not moved for this long.
constexpr uint32_t WEB_STALL_MS = 2000;

// The prepared status pages, in the order they are built.
enum WebPage {
    WEB_PAGE_REGISTERED = 0,
    WEB_PAGE_USER_TAKEN = 1,
    WEB_PAGE_FORBIDDEN = 2,
    WEB_PAGE_BAD_REQUEST = 3,
    WEB_PAGE_NOT_FOUND = 4,
    WEB_PAGE_SERVER_ERROR = 5,
    WEB_PAGE_NOT_IMPLEMENTED = 6,
    WEB_PAGE_UNAVAILABLE = 7,
    WEB_PAGE_COUNT = 8,
};
// Result of the cache and the parser when the client's response was set.
constexpr int WEB_RESPONSE_SET = -1;

// One connection. A free slot has socket -1; closing wipes the whole slot.
struct WebClient {
    int socket = -1;
    WOLFSSL* tls = nullptr;
    uint32_t accept_time = 0;    // monotonic ms
    uint32_t progress_time = 0;  // monotonic ms when the response was chosen or last moved on
    uint32_t moved_time = 0;     // monotonic ms when the response was chosen, written or taken by the peer
    uint32_t queued = 0;         // bytes the socket held unsent or unacknowledged when last looked at
    int tls_wants = 0;           // the TLS layer's last want-read (2) or want-write (3), else 0
    char request[WEB_REQUEST_BYTES];
    uint32_t body = 0;           // header length; 0 until the header's end was found
    const char* response = nullptr;  // next byte to send; null until a response is chosen
    int cache_entry = -1;        // the cache entry whose data response points into, or -1
    uint32_t request_total = 0;  // header length plus Content-Length, once the header is complete
    uint32_t count = 0;          // bytes received; once a response is chosen, bytes left to send
    uint32_t write_length = 0;   // bytes offered to the TLS layer that it has not taken yet
    char address[16];            // the peer's dotted IPv4 address
};

struct WebStatusPage {
    uint32_t code = 0;
    std::string data;  // status line, headers and page
};

// One file's content. Requests find it by the file their path resolves to,
// so every spelling and every hard link of a file shares one entry; an
// entry whose file was changed or replaced is found by no request again.
struct WebCacheEntry {
    // The name below "html/" that filled it, as it is on disk; empty = free
    // entry.
    char path[WEB_PATH_LIMIT + 1] = {};
    // Held open so that the file's inode number cannot pass to a new file
    // while the entry lives.
    UniqueFd file {-1};
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;       // the file's, when it was read
    timespec changed {};  // its change time then
    std::string data;  // header and file
    uint32_t header_length = 0;
    uint32_t users = 0;  // clients sending it now, plus one for the preloaded "/style.css"
};

// The names of one folder below "html/" that a request path can spell, in
// case-blind order and, among names that differ only in case, in byte
// order; kept while the folder is unchanged, so that a name asked in other
// letter case, or missing, costs no reading of the folder.
struct WebFolderNames {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified {};  // the folder's modification time when it was read
    uint64_t last_use = 0;
    std::vector<std::string> names;
};

// The folders whose names are kept, the least recently used making way.
constexpr size_t WEB_NAME_FOLDERS = 16;
constexpr size_t WEB_NAME_LIMIT = 1 << 18;  // names kept in all
struct WebNameIndex {
    std::vector<WebFolderNames> folders;
    size_t names = 0;   // the sum of the folders' names
    uint64_t uses = 0;  // the clock of last_use
};

struct WebLogMessage {
    char text[WEB_LOG_TEXT] = {};  // empty = free slot
    int level = 0;
};

// Sign-ups counted for one client address while the thread runs.
struct WebIpCount {
    char address[16] = {};
    uint32_t count = 0;
};

struct WebServer {
    bool started = false;
    bool run = false;  // guarded by lock
    char port[6] = {};
    char bind_address[16] = {};
    WOLFSSL_CTX* tls_context = nullptr;  // the network's, shared and not owned
    bool sessions_attached = false;      // the session cache is on tls_context
    std::unique_ptr<Config> config;      // the thread's own copy
    AccountStore* store = nullptr;
    uint32_t max_account_per_reset = 0;
    uint32_t max_account_per_ip = 0;
    uint32_t use_real_ip = 0;
    // The deadlines in force; fields so that tests can shorten them.
    uint32_t handshake_ms = WEB_HANDSHAKE_MS;
    uint32_t connection_ms = WEB_CONNECTION_MS;
    WebClient clients[WEB_CLIENT_SLOTS];
    WebStatusPage pages[WEB_PAGE_COUNT];
    WebCacheEntry cache[WEB_CACHE_SLOTS];
    uint32_t cache_bytes = 0;
    // Files too large for the whole cache, by name and size, each reported
    // once.
    std::set<std::pair<std::string, int64_t>> files_too_large;
    WebNameIndex name_index;
    std::vector<WebIpCount> ip_counts;
    WebLogMessage log[WEB_LOG_SLOTS];  // guarded by lock
    uint32_t log_dropped = 0;          // lines that found the queue full since it was last emptied; guarded by lock
    pthread_t thread {};
    std::mutex lock;

    WebServer();
    // Stops and joins a thread that still runs, without printing.
    ~WebServer();
};

// Always a record (idle when "signup_port" is unset or the start failed);
// null only when memory runs out.
std::unique_ptr<WebServer> web_create(Server* server);
// Stops and joins the thread, prints what it queued, frees everything.
void web_destroy(Server* server, std::unique_ptr<WebServer> web);
// Prints the log lines that the web server thread has queued.
void web_update(Server* server, WebServer* web);
