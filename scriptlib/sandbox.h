// The file sandbox: without system access, scripts reach only files and
// folders strictly inside "scripts/" and "packages/". Every way a script
// opens, creates or loads a file goes through here.
#pragma once

#include <string>
#include <string_view>

#include "core/util.h"

struct Server;

constexpr size_t SANDBOX_PATH_MAX = 4095;

// The error of a path the sandbox refused (an errno value otherwise).
constexpr int SANDBOX_FORBIDDEN = -1;
// The error of a path that names something other than a regular file.
constexpr int SANDBOX_NOT_REGULAR = -2;

// The real path of path: every link, "." and ".." resolved. A path that does
// not exist yet gets the real path of its nearest existing folder followed by
// its missing parts, none of which may be empty, "." or "..". '\' counts as
// '/'. False for a path over SANDBOX_PATH_MAX bytes, one holding a NUL, one
// through a dangling link, or one that cannot be resolved.
bool sandbox_resolve(std::string_view path, std::string* resolved);

// resolved lies strictly inside the real path of base (base itself fails).
bool path_is_under(const char* resolved, const char* base);

// path resolves strictly inside "scripts/" or "packages/".
bool path_in_sandbox(std::string_view path);

// True with system access, else path_in_sandbox.
bool path_allowed(Server* server, std::string_view path);

// The spelling of path to open once it was checked: with system access path
// as given; without, its resolved form (with a trailing '/' kept), so that
// what is opened is what was checked. False when the sandbox refuses it.
bool sandbox_path(Server* server, std::string_view path, std::string* checked);

// Opens path with open(2) flags (O_CREAT files get mode 0666 less the umask)
// after the sandbox check, and only when it is a regular file; O_TRUNC takes
// effect only then. Without system access the final part is never followed
// as a link. Returns the descriptor, or -1 with *error set to an errno value,
// SANDBOX_FORBIDDEN or SANDBOX_NOT_REGULAR.
int sandbox_open(Server* server, std::string_view path, int flags, int* error);

// The same for a stdio mode ("r", "w" or "a", with 'b' and '+' as fopen
// takes them); null with *error set as above (EINVAL for another mode).
FilePtr sandbox_fopen(Server* server, std::string_view path, const char* mode, int* error);

enum SandboxReplaceResult { SANDBOX_REPLACE_DONE, SANDBOX_REPLACE_REFUSED, SANDBOX_REPLACE_FAILED };

// Replaces the file at path with size bytes of data after the sandbox check:
// they go to a new file beside it, are synced, and the new file is renamed
// over the old one, so a crash or a full disk leaves the old file or the new
// one, never a cut one. The old file keeps its rights. REFUSED (with *error
// set as for sandbox_open) when path cannot be written at all; FAILED when
// writing, syncing or renaming failed, the old file untouched.
SandboxReplaceResult sandbox_replace_file(Server* server, std::string_view path, const void* data, size_t size,
                                          int* error);

// The text of an error of sandbox_open: "forbidden file path", "not a regular
// file" or the system's text.
const char* sandbox_strerror(int error);

enum SandboxFolderResult { SANDBOX_FOLDER_DONE, SANDBOX_FOLDER_FORBIDDEN, SANDBOX_FOLDER_FAILED };

// Creates every missing level of path, the last included, after the check;
// an existing folder is no error, an existing file is a failure.
SandboxFolderResult sandbox_create_folder(Server* server, std::string_view path);
