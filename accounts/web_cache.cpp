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
#include "core/console.h"
#include "core/util.h"

namespace {

int open_error_page(int error)
{
    // ELOOP: a link on the way, which is never followed; ENODEV: not a
    // regular file.
    return error == ENOENT || error == EACCES || error == ENOTDIR || error == ELOOP || error == ENODEV
               ? WEB_PAGE_NOT_FOUND
               : WEB_PAGE_SERVER_ERROR;
}

// Opens part of folder dir: the entry of exactly that name when there is
// one, else the one that web_name_ignoring_case picks. *name is the name
// tried.
int open_part(WebNameIndex* index, int dir, const std::string& part, int flags, std::string* name)
{
    *name = part;
    int fd = openat(dir, part.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::string other = web_name_ignoring_case(index, dir, part);
    if (other.empty()) {
        errno = ENOENT;
        return -1;
    }
    *name = other;
    return openat(dir, other.c_str(), flags);
}

// Opens relative below "html/" one part at a time, refusing links and ".."
// on the way, so that nothing outside the folder is ever reached. The folder
// "html" itself may be a link: where it points is the owner's choice. Names
// are matched ignoring case where no name matches exactly. A link on the way
// fails with ELOOP, anything but a regular file at the end with ENODEV;
// *info describes the file opened and, when given, *resolved holds its name
// below "html/" as it is on disk. With an index, folders' names are kept in
// it.
int open_below_html(const std::string& relative, struct stat* info, std::string* resolved = nullptr,
                    WebNameIndex* index = nullptr)
{
    UniqueFd walk(open("html", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (walk.get() < 0) return -1;
    std::string path;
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
        std::string name;
        int next = open_part(index, walk.get(), part, flags, &name);
        if (next < 0) {
            int error = errno;
            struct stat link;
            bool is_link = fstatat(walk.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            errno = is_link ? ELOOP : error;
            return -1;
        }
        walk.reset(next);
        opened_file = last;
        if (!path.empty()) path += '/';
        path += name;
    }
    if (!opened_file || fstat(walk.get(), info) != 0 || !S_ISREG(info->st_mode)) {
        errno = ENODEV;
        return -1;
    }
    if (resolved) *resolved = std::move(path);
    return walk.release();
}

struct FileProblem {
    int error;
    const char* why;
};

const FileProblem open_problems[] = {
    {ENOENT, "is missing"},
    {ENOTDIR, "is missing"},
    {ELOOP, "is a link, and links below html/ are not followed"},
    {ENODEV, "is not a regular file"},
    {EACCES, "cannot be opened (no permission)"},
};

const char* open_problem(int error)
{
    for (const FileProblem& problem : open_problems)
        if (problem.error == error) return problem.why;
    return "cannot be opened";
}

// Reads an open file whole; false with *why set.
bool read_open_file(int fd, uint64_t limit, std::string* data, const char** why)
{
    data->clear();
    try {
        char chunk[2048];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = "cannot be read";
                return false;
            }
            if (n == 0) break;
            if (data->size() + static_cast<size_t>(n) >= limit) {
                *why = "is too large";
                return false;
            }
            data->append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        *why = "does not fit in memory";
        return false;
    }
    *why = "is empty";
    return !data->empty();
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

// The file an allowed request path names below "html/", without empty or
// "." parts: "/", "/index.html" and "/./index.html" are one file. Empty when
// the path ends in a folder's name ("/a/", "/a/."), which is never a file.
std::string file_key(std::string_view path)
{
    if (path == "/") return "index.html";
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.empty() || last == ".") return std::string();
    std::string key;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!key.empty()) key += '/';
        key.append(part);
    }
    return key;
}

// The entry of the file opened: the same file, with the size and change
// time it had when it was read, so that new content is never answered with
// the old.
int find_entry(const WebServer* web, const struct stat& info)
{
    for (int i = 0; i < WEB_CACHE_SLOTS; i++) {
        const WebCacheEntry& entry = web->cache[i];
        if (entry.path[0] && entry.device == info.st_dev && entry.inode == info.st_ino && entry.size == info.st_size &&
            entry.changed.tv_sec == info.st_ctim.tv_sec && entry.changed.tv_nsec == info.st_ctim.tv_nsec)
            return i;
    }
    return -1;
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

void drop_entry(WebServer* web, WebCacheEntry& entry)
{
    web->cache_bytes -= static_cast<uint32_t>(entry.data.size());
    entry = WebCacheEntry {};
}

void drop_unused_entries(WebServer* web)
{
    for (WebCacheEntry& entry : web->cache)
        if (entry.path[0] && !entry.users) drop_entry(web, entry);
}

std::string response_header(const std::string& name, uint64_t length)
{
    char header[192];
    int written = snprintf(header, sizeof header,
                           "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: %s\r\n"
                           "Content-Length: %llu\r\nConnection: close\r\n\r\n",
                           content_type(name), static_cast<unsigned long long>(length));
    return std::string(header, static_cast<size_t>(written));
}

// A file larger than the whole budget is never served: the owner hears of
// it once for each size it has, however often it is asked for.
void report_too_large(WebServer* web, const std::string& name, off_t size)
{
    if (!web->files_too_large.emplace(name, static_cast<int64_t>(size)).second) return;
    web_log(web, CONSOLE_WARNING, "html/%.70s is too large to serve (%lld bytes, the file cache holds %u)",
            name.c_str(), static_cast<long long>(size), WEB_CACHE_BUDGET);
}

// Entries of an earlier content of the file name that no client sends any
// more: no request can find them again.
void drop_outdated_entries(WebServer* web, const std::string& name)
{
    for (WebCacheEntry& entry : web->cache)
        if (entry.path[0] && !entry.users && name == entry.path) drop_entry(web, entry);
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

bool web_read_file(const std::string& relative, uint64_t limit, std::string* data, int* error, const char** why)
{
    const char* reason = nullptr;
    struct stat info;
    UniqueFd file(open_below_html(relative, &info));
    if (file.get() < 0) {
        *error = open_error_page(errno);
        reason = open_problem(errno);
    } else if (read_open_file(file.get(), limit, data, &reason)) {
        return true;
    } else {
        *error = WEB_PAGE_SERVER_ERROR;
    }
    if (why) *why = reason;
    return false;
}

int web_cache_get(WebServer* web, WebClient* client, std::string_view path, bool whole)
{
    // The file is found on disk at every request, so that the answer to a
    // path depends only on the files there, never on what was asked before.
    std::string key = path.size() <= WEB_PATH_LIMIT && web_path_allowed(path) ? file_key(path) : std::string();
    struct stat info;
    std::string name;
    UniqueFd opened(key.empty() ? -1 : open_below_html(key, &info, &name, &web->name_index));
    int open_error = key.empty() ? ENOENT : errno;
    if (opened.get() >= 0) {
        int found = find_entry(web, info);
        if (found >= 0) {
            serve_entry(web, client, found, whole);
            return WEB_RESPONSE_SET;
        }
        drop_outdated_entries(web, name);
    }
    if (web->cache_bytes >= WEB_CACHE_BUDGET || free_entry(web) < 0) drop_unused_entries(web);
    int index = free_entry(web);
    if (web->cache_bytes >= WEB_CACHE_BUDGET || index < 0) return WEB_PAGE_UNAVAILABLE;
    if (opened.get() < 0) return open_error_page(open_error);

    std::string header = response_header(name, static_cast<uint64_t>(info.st_size));
    uint64_t needed = header.size() + static_cast<uint64_t>(info.st_size);
    if (needed > WEB_CACHE_BUDGET) {
        report_too_large(web, name, info.st_size);
        return WEB_PAGE_SERVER_ERROR;
    }
    // Room is made before the file is read: entries that no client sends
    // would otherwise keep a file that fits the budget out for good.
    if (needed > WEB_CACHE_BUDGET - web->cache_bytes) drop_unused_entries(web);
    if (needed > WEB_CACHE_BUDGET - web->cache_bytes) return WEB_PAGE_UNAVAILABLE;

    std::string file;
    const char* why = nullptr;
    if (!read_open_file(opened.get(), WEB_CACHE_BUDGET - web->cache_bytes, &file, &why)) return WEB_PAGE_SERVER_ERROR;

    WebCacheEntry& entry = web->cache[index];
    try {
        // The file may have changed since it was looked at.
        if (file.size() != static_cast<uint64_t>(info.st_size)) header = response_header(name, file.size());
        if (header.size() + file.size() > WEB_CACHE_BUDGET - web->cache_bytes) return WEB_PAGE_SERVER_ERROR;
        entry.data.reserve(header.size() + file.size());
        entry.data.assign(header);
        entry.data += file;
        entry.header_length = static_cast<uint32_t>(header.size());
    } catch (const std::bad_alloc&) {
        entry = WebCacheEntry {};
        return WEB_PAGE_SERVER_ERROR;
    }
    // The name resolved is no longer than the path asked for.
    memcpy(entry.path, name.data(), name.size());
    entry.path[name.size()] = '\0';
    entry.file = std::move(opened);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    entry.size = info.st_size;
    entry.changed = info.st_ctim;
    web->cache_bytes += static_cast<uint32_t>(entry.data.size());
    serve_entry(web, client, index, whole);
    return WEB_RESPONSE_SET;
}

void web_cache_clear(WebServer* web)
{
    for (WebCacheEntry& entry : web->cache) entry = WebCacheEntry {};
    web->cache_bytes = 0;
    web->files_too_large.clear();
    web->name_index = WebNameIndex {};
}
