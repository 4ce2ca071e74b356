// "accounts/accounts.bin" with its explicit little-endian layout, the
// per-account data files, and the one safe way every one of them is written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_store.h"
#include "accounts/unique_fd.h"
#include "core/util.h"
#include "scripting/pack.h"

constexpr size_t ROLE_TABLE_SIZE = ROLE_SLOTS * ROLE_NAME_SIZE;  // 512
constexpr size_t RECORD_SIZE = 80;

WipedBytes::~WipedBytes() { mem_wipe(bytes.data(), bytes.size()); }

static bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// One 80-byte record: name, salt, key, then roles and number little-endian.

static void record_read(const uint8_t* p, AccountRecord* record)
{
    memcpy(record->name, p, ACCOUNT_NAME_SIZE);
    memcpy(record->salt, p + 24, ACCOUNT_SALT_SIZE);
    memcpy(record->key, p + 40, ACCOUNT_KEY_SIZE);
    record->roles = get_le32(p + 72);
    record->number = get_le32(p + 76);
}

static void record_write(uint8_t* p, const AccountRecord& record)
{
    memcpy(p, record.name, ACCOUNT_NAME_SIZE);
    memcpy(p + 24, record.salt, ACCOUNT_SALT_SIZE);
    memcpy(p + 40, record.key, ACCOUNT_KEY_SIZE);
    put_le32(p + 72, record.roles);
    put_le32(p + 76, record.number);
}

// Reading whole files

int account_open_regular(const char* path, int flags)
{
    // O_NONBLOCK: a FIFO or a device in a file's place must not hold the
    // caller (nor the store's lock) in open(); it is refused below.
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Swaps the bytes read so far into a larger buffer, wiping the old one.
static bool grow(std::vector<uint8_t>* bytes, size_t done, size_t size)
{
    try {
        std::vector<uint8_t> larger(size);
        if (done > 0) memcpy(larger.data(), bytes->data(), done);
        mem_wipe(bytes->data(), bytes->size());
        bytes->swap(larger);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

ReadResult account_read_open_file(int fd, size_t limit, std::vector<uint8_t>* bytes)
{
    struct stat info;
    if (fstat(fd, &info) != 0) return READ_FAILED;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return READ_FAILED;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) return READ_TOO_LARGE;
    // To the end, not to the size: files of /proc and the like say 0. One
    // byte past the size shows the end without growing the buffer.
    bytes->clear();
    size_t done = 0;
    size_t room = static_cast<size_t>(info.st_size) + 1;
    for (;;) {
        if (done == bytes->size()) {
            if (done > limit) return READ_TOO_LARGE;
            if (!grow(bytes, done, std::min(limit + 1, std::max(room, done * 2)))) return READ_FAILED;
        }
        ssize_t got = read(fd, bytes->data() + done, bytes->size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return READ_FAILED;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    mem_wipe(bytes->data() + done, bytes->size() - done);
    bytes->resize(done);
    return READ_DONE;
}

ReadResult account_read_file(const char* path, size_t limit, std::vector<uint8_t>* bytes)
{
    UniqueFd fd(account_open_regular(path, O_RDONLY));
    if (fd.get() < 0) return is_missing(errno) ? READ_MISSING : READ_FAILED;
    return account_read_open_file(fd.get(), limit, bytes);
}

// Writing

// 0 when written, else the errno of the step that failed.
static int write_temp_file(const char* temp_path, const uint8_t* bytes, size_t size, bool exclusive,
                           bool* temp_present)
{
    // Emptied only once it is known to be a regular file.
    UniqueFd fd(account_open_regular(temp_path, O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : 0)));
    if (fd.get() < 0) {
        if (exclusive && errno == EEXIST) *temp_present = true;
        return errno;
    }
    // The descriptor goes back to blocking writes. An emptied file keeps the
    // rights it had; the accounts' files are the owner's alone.
    bool written = fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) == 0 &&
                   ftruncate(fd.get(), 0) == 0 && fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes, size) &&
                   fsync(fd.get()) == 0;
    int error = written ? 0 : errno;
    if (!fd.close() && error == 0) error = errno;
    if (error != 0) unlink(temp_path);
    return error;
}

bool write_file_atomic(const char* path, const char* temp_path, const uint8_t* bytes, size_t size, bool exclusive,
                       WriteFailure* failure)
{
    *failure = WriteFailure{};
    failure->error = write_temp_file(temp_path, bytes, size, exclusive, &failure->temp_present);
    if (failure->error != 0) return false;
    if (rename(temp_path, path) != 0) {
        failure->error = errno;
        unlink(temp_path);
        return false;
    }
    sync_folder_of(path);
    return true;
}

// The account file

// Turns the file's role bits into the configured slots by name.
static uint32_t map_roles(const AccountStore* store, const uint8_t* file_roles, uint32_t stored)
{
    uint32_t mapped = 0;
    for (size_t j = 0; j < ROLE_SLOTS; j++) {
        if (!((stored >> j) & 1)) continue;
        char name[ROLE_NAME_SIZE + 1] = {};
        memcpy(name, file_roles + j * ROLE_NAME_SIZE, ROLE_NAME_SIZE);
        int slot = name[0] ? account_role_slot(store, name) : -1;
        if (slot >= 0) mapped |= uint32_t(1) << slot;
    }
    return mapped;
}

static bool records_valid(const std::vector<std::unique_ptr<Account>>& accounts)
{
    std::vector<uint32_t> numbers;
    numbers.reserve(accounts.size());
    for (size_t i = 0; i < accounts.size(); i++) {
        const AccountRecord& record = accounts[i]->record;
        if (record.name[ACCOUNT_NAME_SIZE - 1] != 0) return false;
        // Sorted and unique ignoring case: each name orders after the one before.
        if (i > 0 && text_casecmp(accounts[i - 1]->record.name, record.name) >= 0) return false;
        numbers.push_back(record.number);
    }
    std::sort(numbers.begin(), numbers.end());
    return std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

static AccountLoadResult parse_account_file(AccountStore* store, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < ROLE_TABLE_SIZE) return LOAD_FAILED;
    size_t count = (bytes.size() - ROLE_TABLE_SIZE) / RECORD_SIZE;
    if (count > ACCOUNT_LIMIT) return LOAD_TOO_MANY;
    std::vector<std::unique_ptr<Account>> accounts;
    accounts.reserve(count);
    for (size_t k = 0; k < count; k++) {
        auto account = std::make_unique<Account>();
        record_read(bytes.data() + ROLE_TABLE_SIZE + k * RECORD_SIZE, &account->record);
        accounts.push_back(std::move(account));
    }
    if (!records_valid(accounts)) return LOAD_FAILED;
    for (auto& account : accounts) account->record.roles = map_roles(store, bytes.data(), account->record.roles);
    store->accounts = std::move(accounts);
    account_numbers_match_accounts(store);
    return LOAD_DONE;
}

static bool file_present(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 || !is_missing(errno);
}

bool account_temp_file_present() { return file_present(ACCOUNTS_TEMP_FILE); }

AccountLoadResult account_store_load(AccountStore* store)
{
    WipedBytes file;
    constexpr size_t largest = ROLE_TABLE_SIZE + (ACCOUNT_LIMIT + 1) * RECORD_SIZE - 1;
    ReadResult read = account_read_file(ACCOUNTS_FILE, largest, &file.bytes);
    try {
        switch (read) {
        case READ_MISSING: return file_present(ACCOUNTS_TEMP_FILE) ? LOAD_TEMP_WITHOUT_FILE : LOAD_DONE;
        case READ_TOO_LARGE: return LOAD_TOO_MANY;
        case READ_FAILED: return LOAD_FAILED;
        case READ_DONE: return parse_account_file(store, file.bytes);
        }
    } catch (const std::bad_alloc&) {
    }
    return LOAD_FAILED;
}

void account_file_bytes(const AccountStore* store, std::vector<uint8_t>* out)
{
    out->assign(ROLE_TABLE_SIZE + store->accounts.size() * RECORD_SIZE, 0);
    for (size_t i = 0; i < ROLE_SLOTS; i++) memcpy(out->data() + i * ROLE_NAME_SIZE, store->roles[i].data(), ROLE_NAME_SIZE);
    uint8_t* p = out->data() + ROLE_TABLE_SIZE;
    for (const auto& account : store->accounts) {
        record_write(p, account->record);
        p += RECORD_SIZE;
    }
}

int account_store_save(AccountStore* store, int* error)
{
    int ignored;
    if (!error) error = &ignored;
    *error = 0;
    if (file_present(ACCOUNTS_TEMP_FILE)) return 1;
    if (!mkdir_p(ACCOUNTS_FOLDER, false)) {
        *error = errno;
        return 2;
    }
    WipedBytes file;
    try {
        account_file_bytes(store, &file.bytes);
    } catch (const std::bad_alloc&) {
        *error = ENOMEM;
        return 2;
    }
    WriteFailure failure;
    if (!write_file_atomic(ACCOUNTS_FILE, ACCOUNTS_TEMP_FILE, file.bytes.data(), file.bytes.size(), true, &failure)) {
        *error = failure.error;
        return failure.temp_present ? 1 : 2;
    }
    // The deleted accounts are gone from disk too: their numbers may be given
    // again.
    account_numbers_match_accounts(store);
    return 0;
}

// Data files

static std::string numbered_path(uint32_t number, const char* suffix)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%.8X%s", ACCOUNTS_FOLDER, number, suffix);
    return path;
}

std::string account_data_path(uint32_t number) { return numbered_path(number, ".bin"); }
std::string account_data_temp_path(uint32_t number) { return numbered_path(number, ".tmp"); }

DataReadResult account_data_read(uint32_t number, std::vector<uint8_t>* bytes)
{
    // Nothing larger comes from the pack writer.
    switch (account_read_file(account_data_path(number).c_str(), PACK_MAX_SIZE, bytes)) {
    case READ_DONE: return bytes->empty() ? DATA_FAILED : DATA_READ;
    case READ_MISSING: return DATA_MISSING;
    default: return DATA_FAILED;
    }
}

bool account_data_write(uint32_t number, const uint8_t* bytes, size_t size, int* error)
{
    WriteFailure failure;
    bool written = write_file_atomic(account_data_path(number).c_str(), account_data_temp_path(number).c_str(), bytes,
                                     size, false, &failure);
    *error = failure.error;
    return written;
}

bool account_data_set_aside(uint32_t number)
{
    std::string path = account_data_path(number);
    if (!file_present(path.c_str())) return true;
    // "%.8X.deleted", then "%.8X.deleted.2" and on: an earlier owner's file
    // of the same number is never overwritten.
    for (unsigned attempt = 1; attempt < 10000; attempt++) {
        char suffix[32] = ".deleted";
        if (attempt > 1) snprintf(suffix, sizeof suffix, ".deleted.%u", attempt);
        std::string target = numbered_path(number, suffix);
        if (file_present(target.c_str())) continue;
        if (rename(path.c_str(), target.c_str()) == 0) {
            sync_folder_of(path.c_str());
            return true;
        }
        return is_missing(errno);
    }
    return false;
}
