// Static files of "html/": the path test, reading files without leaving the
// folder, and the response cache with its entry count and byte budget.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/unique_fd.h"
#include "accounts/web_thread.h"
#include "core/util.h"

namespace {

int open_error_page(int error)
{
    // ELOOP: a link on the way, which is never followed.
    return error == ENOENT || error == EACCES || error == ENOTDIR || error == ELOOP ? WEB_PAGE_NOT_FOUND
                                                                                    : WEB_PAGE_SERVER_ERROR;
}

// Opens relative below "html/" one part at a time, refusing links and ".."
// on the way, so that nothing outside the folder is ever reached. The folder
// "html" itself may be a link: where it points is the owner's choice.
int open_below_html(const std::string& relative)
{
    UniqueFd walk(open("html", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (walk.get() < 0) return -1;
    size_t start = 0;
    bool opened_file = false;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        bool last = end == std::string::npos;
        std::string part = relative.substr(start, last ? std::string::npos : end - start);
        start = last ? relative.size() + 1 : end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = ENOENT;
            return -1;
        }
        // O_NONBLOCK: a FIFO must not hold the thread; it is refused below.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
        int next = openat(walk.get(), part.c_str(), flags);
        if (next < 0) return -1;
        walk.reset(next);
        opened_file = last;
    }
    struct stat info;
    if (!opened_file || fstat(walk.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    return walk.release();
}

const char* content_type(std::string_view path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string extension(path.substr(dot));
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {{".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"}};
    for (const auto& row : types)
        if (text_equal_nocase(extension.c_str(), row.extension)) return row.type;
    return "text/plain";
}

bool path_matches(const WebCacheEntry& entry, std::string_view path)
{
    return strlen(entry.path) == path.size() && text_ncasecmp(entry.path, path.data(), path.size()) == 0;
}

void serve_entry(WebServer* web, WebClient* client, int index, bool whole)
{
    WebCacheEntry& entry = web->cache[index];
    entry.users++;
    if (!client) return;
    client->response = entry.data.data();
    client->cache_entry = index;
    client->count = whole ? static_cast<uint32_t>(entry.data.size()) : entry.header_length;
}

int free_entry(WebServer* web)
{
    for (int i = 0; i < WEB_CACHE_SLOTS; i++)
        if (!web->cache[i].path[0]) return i;
    return -1;
}

void drop_unused_entries(WebServer* web)
{
    for (WebCacheEntry& entry : web->cache) {
        if (!entry.path[0] || entry.users) continue;
        web->cache_bytes -= static_cast<uint32_t>(entry.data.size());
        entry = WebCacheEntry {};
    }
}

}  // namespace

bool web_path_allowed(std::string_view path)
{
    if (path.empty() || path[0] != '/') return false;
    for (char c : path.substr(1)) {
        unsigned char u = static_cast<unsigned char>(c);
        bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!letter && !(u >= '0' && u <= '9') && c != '.' && c != '/' && c != '_') return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool web_read_file(const std::string& relative, uint64_t limit, std::string* data, int* error)
{
    UniqueFd file(open_below_html(relative));
    if (file.get() < 0) {
        *error = open_error_page(errno);
        return false;
    }
    *error = WEB_PAGE_SERVER_ERROR;
    data->clear();
    try {
        char chunk[2048];
        for (;;) {
            ssize_t n = read(file.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            if (data->size() + static_cast<size_t>(n) >= limit) return false;
            data->append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !data->empty();
}

int web_cache_get(WebServer* web, WebClient* client, std::string_view path, bool whole)
{
    for (int i = 0; i < WEB_CACHE_SLOTS; i++) {
        if (!web->cache[i].path[0] || !path_matches(web->cache[i], path)) continue;
        serve_entry(web, client, i, whole);
        return WEB_RESPONSE_SET;
    }
    if (web->cache_bytes >= WEB_CACHE_BUDGET || free_entry(web) < 0) drop_unused_entries(web);
    int index = free_entry(web);
    if (web->cache_bytes >= WEB_CACHE_BUDGET || index < 0) return WEB_PAGE_UNAVAILABLE;
    if (path.size() > WEB_PATH_LIMIT || !web_path_allowed(path)) return WEB_PAGE_NOT_FOUND;

    std::string relative = path == "/" ? std::string("index.html") : std::string(path.substr(1));
    std::string file;
    int error = 0;
    if (!web_read_file(relative, WEB_CACHE_BUDGET - web->cache_bytes, &file, &error)) return error;

    WebCacheEntry& entry = web->cache[index];
    try {
        char header[160];
        int length = snprintf(header, sizeof header,
                              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: %s\r\n"
                              "Content-Length: %zu\r\n\r\n",
                              content_type(path), file.size());
        entry.data.reserve(static_cast<size_t>(length) + file.size());
        entry.data.assign(header, static_cast<size_t>(length));
        entry.data += file;
        entry.header_length = static_cast<uint32_t>(length);
    } catch (const std::bad_alloc&) {
        entry = WebCacheEntry {};
        return WEB_PAGE_SERVER_ERROR;
    }
    memcpy(entry.path, path.data(), path.size());
    entry.path[path.size()] = '\0';
    web->cache_bytes += static_cast<uint32_t>(entry.data.size());
    serve_entry(web, client, index, whole);
    return WEB_RESPONSE_SET;
}
