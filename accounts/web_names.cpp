// Names below "html/" matched ignoring case. A folder's names are read once
// and kept, sorted, while the folder's modification time stays the same, so
// that a visitor asking for missing names never makes the thread read a
// large folder again and again.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/web_thread.h"

namespace {

// A file system stamps a change with a clock that may be as coarse as a
// second or two, so a change made just after the folder was read can leave
// its time as it was. Names read from a folder changed this recently are
// used once and not kept.
constexpr time_t SETTLE_SECONDS = 2;

// Only names of letters, digits, '.' and '_' can be asked for.
bool spellable(const char* name)
{
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (const char* c = name; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!letter && !(u >= '0' && u <= '9') && u != '.' && u != '_') return false;
    }
    return true;
}

bool case_blind_then_bytes(const std::string& a, const std::string& b)
{
    int blind = strcasecmp(a.c_str(), b.c_str());
    return blind ? blind < 0 : strcmp(a.c_str(), b.c_str()) < 0;
}

// The names of folder dir that a request can spell; false when it cannot be
// read.
bool read_names(int dir, std::vector<std::string>* names)
{
    int copy = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* listing = fdopendir(copy);
    if (!listing) {
        close(copy);
        return false;
    }
    while (const dirent* entry = readdir(listing))
        if (spellable(entry->d_name)) names->emplace_back(entry->d_name);
    closedir(listing);
    return true;
}

// The name that part finds among names sorted for lookup.
std::string find_sorted(const std::vector<std::string>& names, const std::string& part)
{
    auto first = std::lower_bound(names.begin(), names.end(), part, [](const std::string& name, const std::string& key) {
        return strcasecmp(name.c_str(), key.c_str()) < 0;
    });
    if (first == names.end() || strcasecmp(first->c_str(), part.c_str()) != 0) return std::string();
    return *first;
}

// The same among names in any order, without sorting names that are not
// kept.
std::string find_unsorted(const std::vector<std::string>& names, const std::string& part)
{
    const std::string* best = nullptr;
    for (const std::string& name : names)
        if (!strcasecmp(name.c_str(), part.c_str()) && (!best || name < *best)) best = &name;
    return best ? *best : std::string();
}

bool settled(const struct stat& folder)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - folder.st_mtim.tv_sec > SETTLE_SECONDS;
}

void forget(WebNameIndex* index, std::vector<WebFolderNames>::iterator folder)
{
    index->names -= folder->names.size();
    index->folders.erase(folder);
}

// Keeps the sorted names of folder, making way for them.
void keep(WebNameIndex* index, const struct stat& folder, std::vector<std::string> names)
{
    while (!index->folders.empty() &&
           (index->folders.size() >= WEB_NAME_FOLDERS || index->names + names.size() > WEB_NAME_LIMIT)) {
        auto oldest = std::min_element(index->folders.begin(), index->folders.end(),
                                       [](const WebFolderNames& a, const WebFolderNames& b) { return a.last_use < b.last_use; });
        forget(index, oldest);
    }
    WebFolderNames& kept = index->folders.emplace_back();
    index->names += names.size();
    kept.device = folder.st_dev;
    kept.inode = folder.st_ino;
    kept.modified = folder.st_mtim;
    kept.last_use = ++index->uses;
    kept.names = std::move(names);
}

// The kept names of the folder, or null; names kept from an earlier state
// of it are dropped.
WebFolderNames* kept_names(WebNameIndex* index, const struct stat& folder)
{
    for (auto it = index->folders.begin(); it != index->folders.end(); ++it) {
        if (it->device != folder.st_dev || it->inode != folder.st_ino) continue;
        if (it->modified.tv_sec == folder.st_mtim.tv_sec && it->modified.tv_nsec == folder.st_mtim.tv_nsec) {
            it->last_use = ++index->uses;
            return &*it;
        }
        forget(index, it);
        return nullptr;
    }
    return nullptr;
}

}  // namespace

std::string web_name_ignoring_case(WebNameIndex* index, int dir, std::string_view part)
{
    try {
        std::string wanted(part);
        // The folder is looked at before it is read: a change while it is
        // read then shows as a new time at the next request.
        struct stat folder;
        bool known = index && fstat(dir, &folder) == 0;
        if (known)
            if (const WebFolderNames* kept = kept_names(index, folder)) return find_sorted(kept->names, wanted);
        std::vector<std::string> names;
        if (!read_names(dir, &names)) return std::string();
        if (!known || !settled(folder) || names.size() > WEB_NAME_LIMIT) return find_unsorted(names, wanted);
        std::sort(names.begin(), names.end(), case_blind_then_bytes);
        std::string found = find_sorted(names, wanted);
        keep(index, folder, std::move(names));
        return found;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}
