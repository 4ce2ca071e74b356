/*
 * Keeps the accounts in memory as a list sorted by name without regard to case, and derives and
 * checks the password keys. Roles are bits in each record, numbered by the slot of the role's name
 * in the store's table, and a bitmap tracks which account numbers are taken. Functions up to
 * "Locked entry points" that touch an existing store rely on the caller to hold its lock; those
 * after it take the lock themselves and call only the unlocked ones. Changes stay in memory until
 * account_store_save runs.
 */
#include "accounts/account_store.h"

#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/wolfcrypt/pwdbased.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>


// Runs on removal and also when account_create gives up halfway, so salt and key do not linger in
// freed memory.
Account::~Account() { mem_wipe(&record, sizeof record); }

AccountStore::~AccountStore()
{
    // Last first, as the accounts were added in order.
    while (!accounts.empty()) accounts.pop_back();
    if (rng_ready) wc_FreeRng(&rng);
}

void AccountStoreFree::operator()(AccountStore* store) const { std::default_delete<AccountStore>()(store); }

AccountStorePtr account_store_new(Server* server)
{
    auto store = std::make_unique<AccountStore>();
    store->server = server;
    if (wc_InitRng(&store->rng) != 0) return nullptr;
    // Set only after wc_InitRng succeeded, because the destructor hands the generator to
    // wc_FreeRng on the strength of this flag.
    store->rng_ready = true;
    return AccountStorePtr(store.release());
}

// Roles

static bool role_name_equals(const RoleName& slot, const char* name)
{
    // An unused slot holds an empty name; without the first test an empty role name would match
    // it.
    return slot[0] && text_equal_nocase(slot.data(), name);
}

// A name's index in the list becomes its slot, and so its bit in every record. On failure culprit
// is the index of the offending name, and the names before it are already in the table.
RoleSetupResult account_store_set_roles(AccountStore* store, const std::vector<std::string>& names, size_t* culprit)
{
    store->roles = RoleTable{};
    for (size_t i = 0; i < names.size(); i++) {
        *culprit = i;
        if (i >= ROLE_SLOTS) return ROLES_TOO_MANY;
        const std::string& name = names[i];
        for (size_t earlier = 0; earlier < i; earlier++)
            if (text_equal_nocase(names[earlier].c_str(), name.c_str())) return ROLES_DUPLICATE;
        // A cut name could turn two roles into one and would no longer be
        // the name the owner wrote.
        if (name.size() >= ROLE_NAME_SIZE) return ROLES_NAME_TOO_LONG;
        // The table was zeroed above and the name is shorter than its slot, so a NUL always
        // follows it.
        memcpy(store->roles[i].data(), name.c_str(), name.size());
    }
    return ROLES_SET;
}

// Callers must rule out -1 before they shift by the result.
int account_role_slot(const AccountStore* store, const char* role)
{
    for (size_t i = 0; i < ROLE_SLOTS; i++)
        if (role_name_equals(store->roles[i], role)) return static_cast<int>(i);
    return -1;
}

// Account numbers

void account_number_take(AccountStore* store, uint32_t number)
{
    // Number 70 is bit 6 of word 1. Numbers above ACCOUNT_LIMIT, which a loaded file may hold, are
    // not tracked; the test keeps the index within the bitmap.
    if (number <= ACCOUNT_LIMIT) store->taken_numbers[number / 64] |= uint64_t(1) << (number % 64);
}

void account_number_free(AccountStore* store, uint32_t number)
{
    if (number <= ACCOUNT_LIMIT) store->taken_numbers[number / 64] &= ~(uint64_t(1) << (number % 64));
}

// Runs after a load and after a successful save. The rebuild is what releases the numbers of
// removed accounts, since only then does the file no longer name them.
void account_numbers_match_accounts(AccountStore* store)
{
    std::fill(store->taken_numbers.begin(), store->taken_numbers.end(), 0);
    for (const auto& account : store->accounts) account_number_take(store, account->record.number);
}

uint32_t account_number_smallest_free(const AccountStore* store)
{
    for (size_t word = 0; word < store->taken_numbers.size(); word++) {
        uint64_t free_bits = ~store->taken_numbers[word];
        // With word 0 full and only the lowest three bits of word 1 set, this gives 64 + 3 = 67.
        // The test comes first because __builtin_ctzll is undefined for zero.
        if (free_bits) return static_cast<uint32_t>(word * 64 + __builtin_ctzll(free_bits));
    }
    // Unreachable while the store holds at most ACCOUNT_LIMIT accounts.
    return ACCOUNT_LIMIT + 1;
}

// Keys

bool account_derive_key(const char* password, size_t length, const uint8_t salt[ACCOUNT_SALT_SIZE],
                        uint8_t key[ACCOUNT_KEY_SIZE])
{
    // The library takes the length as an int, so a larger one would be cut by the cast below.
    if (length > INT_MAX) return false;
    const char* bytes = password ? password : "";
    return wc_PBKDF2(key, reinterpret_cast<const byte*>(bytes), static_cast<int>(length), salt, ACCOUNT_SALT_SIZE,
                     ACCOUNT_KEY_ITERATIONS, ACCOUNT_KEY_SIZE, WC_SHA256) == 0;
}

// Looks at every byte even after a difference, so the time taken does not tell how many leading
// bytes matched; volatile keeps the compiler from adding an early exit.
bool keys_equal(const uint8_t* a, const uint8_t* b, size_t length)
{
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; i++) difference = difference | (a[i] ^ b[i]);
    return difference == 0;
}

// A derived key that is wiped when it goes out of scope.
struct DerivedKey {
    uint8_t bytes[ACCOUNT_KEY_SIZE];
    ~DerivedKey() { mem_wipe(bytes, sizeof bytes); }
};

AccountSecret::~AccountSecret() { mem_wipe(this, sizeof *this); }

// Works on a copied secret and needs no store, so the slow derivation can run without the lock.
bool account_secret_matches(const AccountSecret& secret, const char* password, size_t length)
{
    DerivedKey key;
    return account_derive_key(password, length, secret.salt, key.bytes) &&
           keys_equal(key.bytes, secret.key, ACCOUNT_KEY_SIZE);
}

// Look-up and changes

static bool name_orders_before(const std::unique_ptr<Account>& account, const char* name)
{
    return text_casecmp(account->record.name, name) < 0;
}

// Where an account named name is, or would go, in the sorted list.
static std::vector<std::unique_ptr<Account>>::iterator account_place(AccountStore* store, const char* name)
{
    // With "anna" and "carl" stored, both "Bob" and "CARL" lead to carl's position, so callers
    // must still compare the name found there. The iterator holds only until the list changes.
    return std::lower_bound(store->accounts.begin(), store->accounts.end(), name, name_orders_before);
}

// The store keeps ownership. The pointer survives insertions, as the list holds pointers to
// accounts, but not the account's removal.
Account* account_find(AccountStore* store, const char* name)
{
    auto found = account_place(store, name);
    if (found == store->accounts.end() || text_casecmp((*found)->record.name, name) != 0) return nullptr;
    return found->get();
}

bool account_secret_copy(AccountStore* store, const char* name, AccountSecret* out)
{
    const Account* account = account_find(store, name);
    if (!account) return false;
    memcpy(out->salt, account->record.salt, ACCOUNT_SALT_SIZE);
    memcpy(out->key, account->record.key, ACCOUNT_KEY_SIZE);
    return true;
}

Account* account_find_unchanged(AccountStore* store, const char* name, const AccountSecret& secret)
{
    Account* account = account_find(store, name);
    // Deleted and made again meanwhile: a new salt, so a new account.
    if (!account || !keys_equal(account->record.salt, secret.salt, ACCOUNT_SALT_SIZE) ||
        !keys_equal(account->record.key, secret.key, ACCOUNT_KEY_SIZE))
        return nullptr;
    return account;
}

// Returns 0 when created, 1 when the name is taken and 2 for any other failure. The list is
// touched only at the end, so a failure leaves the accounts as they were.
int account_create(AccountStore* store, const char* name, const char* password)
{
    auto place = account_place(store, name);
    if (place != store->accounts.end() && text_casecmp((*place)->record.name, name) == 0) return 1;
    size_t name_length = strlen(name);
    // The length limit leaves room for the final NUL, without which records_valid would refuse the
    // whole file at the next load.
    if (name_length == 0 || name_length >= ACCOUNT_NAME_SIZE || !password || !*password) return 2;
    if (store->accounts.size() >= ACCOUNT_LIMIT) return 2;
    try {
        auto account = std::make_unique<Account>();
        memcpy(account->record.name, name, name_length);
        if (wc_RNG_GenerateBlock(&store->rng, account->record.salt, ACCOUNT_SALT_SIZE) != 0) return 2;
        if (!account_derive_key(password, strlen(password), account->record.salt, account->record.key)) return 2;
        uint32_t number = account_number_smallest_free(store);
        // A data file of a free number was a deleted account's.
        if (!account_data_set_aside(number)) return 2;
        account->record.number = number;
        // Nothing since the look-up has changed the list, so place is still valid and inserting
        // there keeps the order that the binary search needs.
        store->accounts.insert(place, std::move(account));
        account_number_take(store, number);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

int account_set_role(AccountStore* store, const char* name, const char* role, int on)
{
    Account* account = account_find(store, name);
    int slot = account_role_slot(store, role);
    if (!account || slot < 0) return 0;
    uint32_t bit = uint32_t(1) << slot;
    // For slot 3 the bit is 8: roles 5 become 13 when on, and 13 goes back to 5 when off. Setting
    // a bit that is already set still counts as success.
    account->record.roles = on ? account->record.roles | bit : account->record.roles & ~bit;
    return 1;
}

static bool erase_account(AccountStore* store, Account* account)
{
    auto found = std::find_if(store->accounts.begin(), store->accounts.end(),
                              [account](const std::unique_ptr<Account>& a) { return a.get() == account; });
    if (found == store->accounts.end()) return false;
    // Destroys the account, so the caller's pointer is dead from here on.
    store->accounts.erase(found);
    return true;
}

// The number stays taken: the account file on disk still names it.
bool account_remove(AccountStore* store, Account* account) { return erase_account(store, account); }

void account_take_back(AccountStore* store, Account* account)
{
    // Read before the erase, which destroys the record. The number can be freed at once because
    // the failed save never put it in the account file.
    uint32_t number = account->record.number;
    if (erase_account(store, account)) account_number_free(store, number);
}

// Locked entry points

int account_create_locked(AccountStore* store, const char* name, const char* password)
{
    if (!store) return 2;
    std::lock_guard hold(store->lock);
    return account_create(store, name, password);
}

// Creation and save happen under one hold of the lock, and a failed save undoes the creation, so
// no other thread sees an account that is not on disk.
SavedCreateResult account_create_saved_locked(AccountStore* store, const char* name, const char* password,
                                              int* save_error)
{
    if (!store) return CREATE_FAILED;
    std::lock_guard hold(store->lock);
    if (account_find(store, name)) return CREATE_NAME_TAKEN;
    // Known before the key derivation: the save could not succeed.
    if (account_temp_file_present()) return CREATE_TEMP_IN_WAY;
    int created = account_create(store, name, password);
    if (created != 0) return created == 1 ? CREATE_NAME_TAKEN : CREATE_FAILED;
    int saved = account_store_save(store, save_error);
    if (saved == 0) return CREATED_SAVED;
    account_take_back(store, account_find(store, name));
    return saved == 1 ? CREATE_TEMP_IN_WAY : CREATE_SAVE_FAILED;
}

int account_store_save_locked(AccountStore* store)
{
    if (!store) return 2;
    std::lock_guard hold(store->lock);
    return account_store_save(store);
}

// Copies the secret under the lock, derives the key without it, then locks again and looks the
// account up afresh, since it may have been removed meanwhile. The name need not end in a NUL;
// out_name must have room for ACCOUNT_NAME_SIZE bytes and is written only on success.
int account_sign_in(AccountStore* store, char* out_name, const char* name, size_t name_length, const char* password,
                    size_t password_length)
{
    if (!store || name_length >= ACCOUNT_NAME_SIZE) return 0;
    char wanted[ACCOUNT_NAME_SIZE] = {};
    memcpy(wanted, name, name_length);
    AccountSecret secret;
    {
        std::lock_guard hold(store->lock);
        if (!account_secret_copy(store, wanted, &secret)) return 0;
    }
    if (!account_secret_matches(secret, password, password_length)) return 0;
    std::lock_guard hold(store->lock);
    Account* account = account_find_unchanged(store, wanted, secret);
    if (!account) return 0;
    // The "delete" sub-command refuses an account while this is above zero, so each sign-in needs
    // its account_sign_out.
    account->sessions++;
    // The name only: a record read from the file may hold old bytes after its NUL.
    memset(out_name, 0, ACCOUNT_NAME_SIZE);
    memcpy(out_name, account->record.name, strlen(account->record.name));
    return 1;
}

void account_sign_out(AccountStore* store, const char* name)
{
    if (!store) return;
    std::lock_guard hold(store->lock);
    Account* account = account_find(store, name);
    if (account && account->sessions > 0) account->sessions--;
}

bool account_exists(AccountStore* store, const char* name)
{
    if (!store) return false;
    std::lock_guard hold(store->lock);
    return account_find(store, name) != nullptr;
}

// The result says whether both account and role exist; the answer itself goes to out, which is
// left alone when the result is 0.
int account_has_role(AccountStore* store, const char* name, const char* role, int* out)
{
    if (!store) return 0;
    std::lock_guard hold(store->lock);
    Account* account = account_find(store, name);
    int slot = account_role_slot(store, role);
    if (!account || slot < 0) return 0;
    *out = (account->record.roles >> slot) & 1;
    return 1;
}

int account_set_role_locked(AccountStore* store, const char* name, const char* role, int on)
{
    if (!store) return 0;
    std::lock_guard hold(store->lock);
    return account_set_role(store, name, role, on);
}

// Must come last: another thread that asks for the lock afterwards waits until the process ends.
void account_store_wipe_for_exit(AccountStore* store)
{
    if (!store) return;
    // Never released: the process ends holding it, so the web thread cannot
    // touch the wiped records meanwhile.
    store->lock.lock();
    for (auto& account : store->accounts) mem_wipe(&account->record, sizeof account->record);
}
