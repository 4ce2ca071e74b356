/*
 * Turns a path given by a script into a real path, checks that it lies under one of two root
 * folders, and opens, replaces or creates what it names. sandbox_path is the gate: it refuses a
 * path or hands back the spelling to use, and sandbox_open, sandbox_replace_file and
 * sandbox_create_folder call it before they open or write anything. With SERVER_SYSTEM_ACCESS the
 * gate passes the path on as given. sandbox_fopen puts a stdio stream on top of sandbox_open.
 * Failures travel as an errno value or a negative private code, which sandbox_strerror turns into
 * text.
 */
#include "scriptlib/sandbox.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/server.h"
#include "core/util.h"

// Relative to the working directory. path_is_under resolves them anew at each check, so a root may
// itself be a link; a missing root matches nothing.
static const char* const sandbox_roots[] = {"scripts/", "packages/"};

static bool real_path(const std::string& path, std::string* out)
{
    char buffer[PATH_MAX];
    // realpath needs the path to exist, which is why sandbox_resolve first splits off the missing
    // tail.
    if (!realpath(path.c_str(), buffer)) return false;
    *out = buffer;
    return true;
}

static bool is_missing_part_valid(const std::string& part)
{
    return !part.empty() && part != "." && part != "..";
}

bool sandbox_resolve(std::string_view path, std::string* resolved)
{
    if (path.size() > SANDBOX_PATH_MAX || path.find('\0') != std::string_view::npos) return false;
    // '\' is converted before anything is judged: mkdir_p converts it too,
    // so "a\..\x" must be seen as the climb it becomes.
    std::string existing(path);
    for (char& c : existing)
        if (c == '\\') c = '/';
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();

    // Walk back to the nearest part that exists; lstat so that a dangling
    // link counts as existing and then fails to resolve.
    std::vector<std::string> missing;
    // With only "scripts" present, "scripts/new/a.lua" ends with missing = {"a.lua", "new"} and
    // existing = "scripts"; parts are collected last first.
    for (;;) {
        if (existing.empty()) existing = ".";
        struct stat info;
        if (lstat(existing.c_str(), &info) == 0) break;
        // Only a missing part is walked past; a path that runs through a file (ENOTDIR) fails
        // here.
        if (errno != ENOENT) return false;
        size_t slash = existing.rfind('/');
        std::string part = slash == std::string::npos ? existing : existing.substr(slash + 1);
        // Missing parts are later appended as plain text, so a ".." among them would survive into
        // the result: "scripts/none/../x" is refused while "none" is absent.
        if (!is_missing_part_valid(part)) return false;
        missing.push_back(std::move(part));
        // A slash at 0 has to leave "/", since an empty string would continue at "." instead.
        existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
    }

    std::string out;
    if (!real_path(existing, &out)) return false;
    if (!missing.empty()) {
        struct stat info;
        if (stat(out.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        if (out.back() != '/') out += '/';
        out += *part;
    }
    // Links and the working directory can make the result longer than the input, hence a second
    // length test.
    if (out.size() > SANDBOX_PATH_MAX) return false;
    *resolved = std::move(out);
    return true;
}

bool path_is_under(const char* resolved, const char* base)
{
    std::string prefix;
    if (!real_path(base, &prefix) || prefix.empty()) return false;
    // The closing slash keeps "/srv/scripts2/a" from matching "/srv/scripts". The strict length
    // test below refuses the folder itself: 12 bytes against a prefix of 13.
    if (prefix.back() != '/') {
        if (prefix.size() >= SANDBOX_PATH_MAX) return false;
        prefix += '/';
    }
    return strlen(resolved) > prefix.size() && strncmp(resolved, prefix.c_str(), prefix.size()) == 0;
}

static bool resolved_in_sandbox(const std::string& resolved)
{
    for (const char* root : sandbox_roots)
        if (path_is_under(resolved.c_str(), root)) return true;
    return false;
}

bool path_in_sandbox(std::string_view path)
{
    std::string resolved;
    return sandbox_resolve(path, &resolved) && resolved_in_sandbox(resolved);
}

static bool has_system_access(Server* server)
{
    return server && (server->flags & SERVER_SYSTEM_ACCESS);
}

bool path_allowed(Server* server, std::string_view path)
{
    return has_system_access(server) || path_in_sandbox(path);
}

static bool ends_in_separator(std::string_view path)
{
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

bool sandbox_path(Server* server, std::string_view path, std::string* checked)
{
    // A NUL would cut the path short where the system reads it.
    if (path.find('\0') != std::string_view::npos) return false;
    if (has_system_access(server)) {
        checked->assign(path);
        return true;
    }
    std::string resolved;
    if (!sandbox_resolve(path, &resolved) || !resolved_in_sandbox(resolved)) return false;
    // sandbox_resolve drops trailing slashes; with one put back, opening "scripts/a.lua/" still
    // fails as the system would have it.
    if (ends_in_separator(path)) resolved += '/';
    *checked = std::move(resolved);
    return true;
}

// O_NONBLOCK keeps the open itself from waiting on a FIFO; it is dropped
// once the file is known to be regular. O_TRUNC waits for that check too.
int sandbox_open(Server* server, std::string_view path, int flags, int* error)
{
    std::string checked;
    if (!sandbox_path(server, path, &checked)) {
        *error = SANDBOX_FORBIDDEN;
        return -1;
    }
    bool truncate = flags & O_TRUNC;
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The checked path has every link resolved; a link that shows up in its
    // place since is not followed.
    if (!has_system_access(server)) flags |= O_NOFOLLOW;
    int fd = open(checked.c_str(), flags, 0666);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat info;
    int failure = 0;
    // The type is read from the open descriptor, not by a second look at the path. A folder can be
    // opened for reading, so EISDIR has to come from here.
    if (fstat(fd, &info) != 0) failure = errno;
    else if (S_ISDIR(info.st_mode)) failure = EISDIR;
    else if (!S_ISREG(info.st_mode)) failure = SANDBOX_NOT_REGULAR;
    else if (truncate && ftruncate(fd, 0) != 0) failure = errno;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) failure = errno;
    if (failure) {
        close(fd);
        *error = failure;
        return -1;
    }
    return fd;
}

// open(2) flags and the fdopen mode of a stdio mode; false for another mode.
static bool parse_mode(const char* mode, int* flags, std::string* stdio_mode)
{
    bool update = false;
    for (const char* c = mode + 1; *c; c++) {
        if (*c == '+') update = true;
        else if (*c != 'b') return false;
    }
    // "rb+" gives O_RDWR without O_CREAT, so a missing file stays an error; "wb" gives O_WRONLY |
    // O_CREAT | O_TRUNC and the stdio mode "w".
    int access = update ? O_RDWR : O_WRONLY;
    switch (mode[0]) {
    case 'r': *flags = update ? O_RDWR : O_RDONLY; break;
    case 'w': *flags = access | O_CREAT | O_TRUNC; break;
    case 'a': *flags = access | O_CREAT | O_APPEND; break;
    default: return false;
    }
    *stdio_mode = std::string(1, mode[0]) + (update ? "+" : "");
    return true;
}

FilePtr sandbox_fopen(Server* server, std::string_view path, const char* mode, int* error)
{
    int flags = 0;
    std::string stdio_mode;
    if (!parse_mode(mode, &flags, &stdio_mode)) {
        *error = EINVAL;
        return nullptr;
    }
    int fd = sandbox_open(server, path, flags, error);
    if (fd < 0) return nullptr;
    FilePtr file(fdopen(fd, stdio_mode.c_str()));
    // fdopen takes over the descriptor only on success, so a failure closes it here.
    if (!file) {
        *error = errno;
        close(fd);
    }
    return file;
}

// A new file beside target that no one else has: created exclusively, never
// through a link. Its rights follow the umask, as a plain create would.
static int create_temp_beside(const std::string& target, std::string* temp, int* error)
{
    // Gives names such as "a.txt.812-0.tmp"; a leftover of the same name costs one attempt and the
    // next number is tried.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        *temp = target + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Another name helps only against EEXIST. *error has a meaning only when the result is
        // negative.
        if (fd >= 0 || errno != EEXIST) {
            *error = errno;
            return fd;
        }
    }
    *error = EEXIST;
    return -1;
}

SandboxReplaceResult sandbox_replace_file(Server* server, std::string_view path, const void* data, size_t size,
                                          int* error)
{
    std::string checked;
    if (!sandbox_path(server, path, &checked)) {
        *error = SANDBOX_FORBIDDEN;
        return SANDBOX_REPLACE_REFUSED;
    }
    // The rename replaces the file a link leads to, as writing through it would.
    std::string target;
    if (!sandbox_resolve(checked, &target)) target = checked;
    struct stat old_file;
    bool exists = stat(target.c_str(), &old_file) == 0;
    if (exists && !S_ISREG(old_file.st_mode)) {
        *error = S_ISDIR(old_file.st_mode) ? EISDIR : SANDBOX_NOT_REGULAR;
        return SANDBOX_REPLACE_REFUSED;
    }
    std::string temp;
    int fd = create_temp_beside(target, &temp, error);
    if (fd < 0) return SANDBOX_REPLACE_REFUSED;
    // The old rights are set before data goes in, and fsync precedes the rename, so the name does
    // not lead to content still waiting to be written.
    bool ok = (!exists || fchmod(fd, old_file.st_mode & 07777) == 0) &&
              write_all(fd, data, size) && fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write, and its own
    // error counts too.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), target.c_str()) == 0) {
        sync_folder_of(target.c_str());
        return SANDBOX_REPLACE_DONE;
    }
    *error = errno;
    unlink(temp.c_str());
    return SANDBOX_REPLACE_FAILED;
}

const char* sandbox_strerror(int error)
{
    if (error == SANDBOX_FORBIDDEN) return "forbidden file path";
    if (error == SANDBOX_NOT_REGULAR) return "not a regular file";
    return strerror(error);
}

SandboxFolderResult sandbox_create_folder(Server* server, std::string_view path)
{
    std::string checked;
    if (!sandbox_path(server, path, &checked)) return SANDBOX_FOLDER_FORBIDDEN;
    // With system access the path may still hold '\'; the stat below has to look at the folder
    // that mkdir_p made.
    for (char& c : checked)
        if (c == '\\') c = '/';
    if (!mkdir_p(checked.c_str(), false)) return SANDBOX_FOLDER_FAILED;
    struct stat info;
    if (stat(checked.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return SANDBOX_FOLDER_FAILED;
    return SANDBOX_FOLDER_DONE;
}
