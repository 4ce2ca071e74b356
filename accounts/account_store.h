// The account store's records and the operations inside accounts/: the ones
// named "_locked" in accounts.h take the lock themselves, the ones here
// expect the caller to hold it. Nothing here prints or runs script code.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/random.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/accounts.h"

constexpr uint32_t ACCOUNT_LIMIT = 20000;
constexpr size_t ROLE_SLOTS = 32;
constexpr size_t ROLE_NAME_SIZE = 16;  // 15 characters and a NUL
constexpr size_t ACCOUNT_NAME_SIZE = 24;
constexpr size_t ACCOUNT_SALT_SIZE = 16;
constexpr size_t ACCOUNT_KEY_SIZE = 32;
constexpr int ACCOUNT_KEY_ITERATIONS = 2000;

// The account's record, in memory as in "accounts/accounts.bin".
struct AccountRecord {
    char name[ACCOUNT_NAME_SIZE];  // NUL-terminated; byte 23 is always 0
    uint8_t salt[ACCOUNT_SALT_SIZE];
    uint8_t key[ACCOUNT_KEY_SIZE];
    uint32_t roles;   // bit i: the role of slot i
    uint32_t number;  // names the data file
};

struct Account {
    AccountRecord record{};
    uint32_t sessions = 0;  // players signed in with it right now
    int table_ref = LUA_NOREF;  // registry reference of the cached data table (main thread only)
    ~Account();
};

using RoleName = std::array<char, ROLE_NAME_SIZE>;
using RoleTable = std::array<RoleName, ROLE_SLOTS>;

struct AccountStore {
    std::mutex lock;
    WC_RNG rng{};
    bool rng_ready = false;
    RoleTable roles{};  // slots past the configured roles are all zero
    std::vector<std::unique_ptr<Account>> accounts;  // by name ignoring case
    // Bit n set: some account has number n. Covers 0 to ACCOUNT_LIMIT, the
    // range in which the smallest free number always lies.
    std::vector<uint64_t> taken_numbers = std::vector<uint64_t>(ACCOUNT_LIMIT / 64 + 1);
    Server* server = nullptr;
    ~AccountStore();
};

// A store with no roles and no accounts; null when the random generator
// cannot start.
AccountStorePtr account_store_new(Server* server);

enum RoleSetupResult { ROLES_SET, ROLES_TOO_MANY, ROLES_DUPLICATE, ROLES_NAME_TOO_LONG };
// Fills the role slots from names in order; on a failure *culprit is the
// index of the offending name.
RoleSetupResult account_store_set_roles(AccountStore* store, const std::vector<std::string>& names, size_t* culprit);

// The slot of a configured role named role ignoring case, or -1.
int account_role_slot(const AccountStore* store, const char* role);

// Account look-up and changes; the caller holds the lock.
Account* account_find(AccountStore* store, const char* name);
int account_create(AccountStore* store, const char* name, const char* password);
int account_set_role(AccountStore* store, const char* name, const char* role, int on);
// Takes the account out of the store and frees it. Its data file stays until
// the number is given to a new account, which is only once a save without
// the account succeeded; creation then moves the file out of the way.
bool account_remove(AccountStore* store, Account* account);
// Takes back an account whose creation never reached the account file.
void account_take_back(AccountStore* store, Account* account);

// The password key: PBKDF2-HMAC-SHA256, 2000 iterations, 32 bytes.
bool account_derive_key(const char* password, size_t length, const uint8_t salt[ACCOUNT_SALT_SIZE],
                        uint8_t key[ACCOUNT_KEY_SIZE]);
// Compares every byte whatever the first difference, so the time taken
// tells nothing about the stored key.
bool keys_equal(const uint8_t* a, const uint8_t* b, size_t length);

// Signing in, in three steps so that the key derivation (milliseconds of
// work) runs without the lock and never holds up the web thread's sign-ups:
// the account's salt and key are copied under the lock, the password checked
// outside it, and the session counted under it again, on the account only
// when it still has the salt and key that were checked.
struct AccountSecret {
    uint8_t salt[ACCOUNT_SALT_SIZE];
    uint8_t key[ACCOUNT_KEY_SIZE];
    ~AccountSecret();
};
// The caller holds the lock; false when no account has the name.
bool account_secret_copy(AccountStore* store, const char* name, AccountSecret* out);
// No lock needed.
bool account_secret_matches(const AccountSecret& secret, const char* password, size_t length);
// The caller holds the lock; null when the account is gone or its salt or
// key changed since the copy.
Account* account_find_unchanged(AccountStore* store, const char* name, const AccountSecret& secret);

// Marks and frees account numbers in the bitmap; the smallest free one.
void account_number_take(AccountStore* store, uint32_t number);
void account_number_free(AccountStore* store, uint32_t number);
// Takes exactly the numbers of the accounts in the store: what the account
// file holds after a load or a good save. A deleted account's number stays
// taken until then.
void account_numbers_match_accounts(AccountStore* store);
uint32_t account_number_smallest_free(const AccountStore* store);

// The account file and the data files; the caller holds the lock.
enum AccountLoadResult {
    LOAD_DONE,
    LOAD_FAILED,
    LOAD_TOO_MANY,          // more records than the store may hold
    LOAD_TEMP_WITHOUT_FILE  // an interrupted first save: only accounts.tmp exists
};
AccountLoadResult account_store_load(AccountStore* store);
// 0 saved, 1 "accounts/accounts.tmp" is present, 2 failed; *error (when
// given) is then the errno of the step that failed.
int account_store_save(AccountStore* store, int* error = nullptr);
// "accounts/accounts.tmp" is there (or its presence cannot be tested).
bool account_temp_file_present();
// The bytes the save writes.
void account_file_bytes(const AccountStore* store, std::vector<uint8_t>* out);

constexpr const char* ACCOUNTS_FOLDER = "accounts";
constexpr const char* ACCOUNTS_FILE = "accounts/accounts.bin";
constexpr const char* ACCOUNTS_TEMP_FILE = "accounts/accounts.tmp";

// "accounts/%.8X.bin" and its temporary name.
std::string account_data_path(uint32_t number);
std::string account_data_temp_path(uint32_t number);

// Account files, data files and role files are opened without waiting, so
// that a FIFO or a device in their place never holds the caller, and must be
// regular files.
// A file is read to its end, whatever size the system gives for it; on
// READ_FAILED errno says why (EINVAL: not a regular file).
enum ReadResult { READ_DONE, READ_MISSING, READ_FAILED, READ_TOO_LARGE };
// open(2) with O_NONBLOCK (left set); -1 with errno EINVAL for anything but a
// regular file.
int account_open_regular(const char* path, int flags);
ReadResult account_read_file(const char* path, size_t limit, std::vector<uint8_t>* bytes);
ReadResult account_read_open_file(int fd, size_t limit, std::vector<uint8_t>* bytes);

enum DataReadResult { DATA_READ, DATA_MISSING, DATA_FAILED };
DataReadResult account_data_read(uint32_t number, std::vector<uint8_t>* bytes);
// False with the errno of the step that failed in *error.
bool account_data_write(uint32_t number, const uint8_t* bytes, size_t size, int* error);
// Renames the data file, when there is one, to a name no account reads.
bool account_data_set_aside(uint32_t number);

// Why a write failed: the errno of the step that failed, and whether an
// exclusive write found its temporary file there already.
struct WriteFailure {
    int error = 0;
    bool temp_present = false;
};
// Writes bytes to temp_path (created with mode 0600, or emptied), syncs it,
// renames it over path and syncs the folder, so that path holds either its
// old or its new content whatever happens. exclusive: a present temp_path
// fails the write (with temp_present set) instead of being emptied.
bool write_file_atomic(const char* path, const char* temp_path, const uint8_t* bytes, size_t size, bool exclusive,
                       WriteFailure* failure);

// A byte buffer that is wiped before it goes.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes();
};

// The "account" console command, registered when the store is created.
extern const char AccountCommandHelp[];
void account_cmd(void* user_data, int argc, char** argv);
