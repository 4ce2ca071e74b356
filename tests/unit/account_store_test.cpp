// The account store on its own: the account file byte for byte, roles by
// name, keys, sign-in and the rules that keep the files safe.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts/account_store.h"
#include "accounts/accounts.h"
#include "tests/support/temp_dir.h"

namespace {

// Two digits make one byte: "0c43" gives 0x0c and 0x43. An odd last digit is ignored.
std::string hex_bytes(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Lowest byte first, as the account file stores numbers: 7 gives 07 00 00 00.
std::string le32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// The 512 bytes are 32 slots of 16, one for each bit of a record's role mask. Each name overwrites
// just its own length, so the size stays 512 and the rest of the slot stays NUL; the second name
// starts at byte 16.
std::string role_table(std::initializer_list<const char*> names)
{
    std::string table(512, '\0');
    size_t slot = 0;
    for (const char* name : names) table.replace(slot++ * 16, strlen(name), name);
    return table;
}

// One 80-byte record; name_field is the whole 24-byte field.
std::string record(std::string name_field, const std::string& salt, const std::string& key, uint32_t roles,
                   uint32_t number)
{
    // Pads a short name with NULs. A name of 24 characters fills the field and leaves no NUL,
    // which the loader test relies on. The fields then lie at 0 (name), 24 (salt), 40 (key), 72
    // (roles) and 76 (number), given a 16-byte salt and a 32-byte key.
    name_field.resize(24, '\0');
    std::string out = name_field + salt + key + le32(roles) + le32(number);
    EXPECT_EQ(out.size(), 80u);
    return out;
}

std::string filler(char c, size_t n) { return std::string(n, c); }

const char KnownSalt[] = "0123456789abcdef";
// PBKDF2-HMAC-SHA256("password", KnownSalt, 2000 iterations, 32 bytes).
const char KnownKeyHex[] = "0c4300076fc67e6678a76faae5c73ac14de19d57c4545768f8d1ec9caf99dc84";

// The tests mix paths through dir with plain relative ones such as "accounts/accounts.bin", so
// both must mean the same folder. The order of the members matters: inside is built from dir, and
// destruction runs backwards, from store to dir.
class AccountStoreTest : public testing::Test {
protected:
    TempDir dir;
    ScopedChdir inside{dir.path()};
    AccountStorePtr store;

    // A fresh store with these roles, loaded from the folder's files.
    AccountLoadResult open(const std::vector<std::string>& roles = {})
    {
        // The new store knows only what is on disk, so reopening shows what was really saved.
        // Account pointers taken from the previous store must not be used after this.
        store = account_store_new(nullptr);
        EXPECT_TRUE(store);
        size_t culprit = 0;
        EXPECT_EQ(account_store_set_roles(store.get(), roles, &culprit), ROLES_SET);
        return account_store_load(store.get());
    }

    // Keeps the store's own order, so comparing the result checks the sorting too.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (auto& account : store->accounts) out.push_back(account->record.name);
        return out;
    }

    std::string sign_in(const char* name, const char* password)
    {
        // The preset text exposes a sign-in that reports success without writing the name.
        char out[24] = "untouched";
        if (!account_sign_in(store.get(), out, name, strlen(name), password, strlen(password))) return "refused";
        return out;
    }
};

TEST_F(AccountStoreTest, CraftedFileRoundTripsByteForByte)
{
    std::string key = hex_bytes(KnownKeyHex);
    // Byte order would be Bob, _x, alice; the store's order ignores case.
    std::string file = role_table({"admin", "mod"}) +
                       record("_x", filler('s', 16), filler('k', 32), 0, 0xFFFFFFFE) +
                       record(std::string("alice\0old name", 14), KnownSalt, key, 2, 7) +
                       record("Bob", filler('\xff', 16), filler('\x80', 32), 3, 0);
    // The 79 extra bytes are one short of a record. The loader passes over them and the save drops
    // them, so the file read back below equals the text without this tail.
    dir.write("accounts/accounts.bin", file + filler('t', 79));
    ASSERT_EQ(open({"admin", "mod"}), LOAD_DONE);
    // This order comes from comparing in lower case: '_' (0x5F) lies before 'a' (0x61) and 'b'
    // (0x62). Comparing in upper case would put _x last.
    EXPECT_EQ(names(), (std::vector<std::string>{"_x", "alice", "Bob"}));
    EXPECT_EQ(sign_in("ALICE", "password"), "alice");
    // The numbers 0, 7 and 0xFFFFFFFE are taken, so 1 is the first gap.
    EXPECT_EQ(account_number_smallest_free(store.get()), 1u);

    ASSERT_EQ(account_store_save(store.get()), 0);
    // The bytes behind the NUL in alice's name field must survive as well, so a record's name has
    // to be kept as 24 raw bytes and not copied as a C string.
    EXPECT_EQ(dir.read("accounts/accounts.bin"), file);
    struct stat info {};
    ASSERT_EQ(stat("accounts/accounts.bin", &info), 0);
    // The file holds salts and keys, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(dir.exists("accounts/accounts.tmp"));
}

TEST_F(AccountStoreTest, RolesFollowTheirNames)
{
    // Bits 0 admin, 1 mod, 2 vip in the file.
    dir.write("accounts/accounts.bin", role_table({"admin", "mod", "vip"}) +
                                           record("a", filler('s', 16), filler('k', 32), 0b111, 0) +
                                           record("b", filler('s', 16), filler('k', 32), 0b010, 1));
    // vip moved to the front, Admin spelt otherwise, mod removed.
    ASSERT_EQ(open({"VIP", "Admin"}), LOAD_DONE);
    // Bits are mapped by role name, ignoring case. In the new order VIP is bit 0 and Admin bit 1,
    // so a's 0b111 becomes 0b11 and its mod bit vanishes. Account b had only mod and ends with 0.
    EXPECT_EQ(store->accounts[0]->record.roles, 0b11u);
    EXPECT_EQ(store->accounts[1]->record.roles, 0u);

    ASSERT_EQ(account_store_save(store.get()), 0);
    std::string saved = dir.read("accounts/accounts.bin");
    EXPECT_EQ(saved.substr(0, 512), role_table({"VIP", "Admin"}));
    // The role mask starts 72 bytes into a record, and the first record follows the 512-byte role
    // table.
    EXPECT_EQ(saved.substr(512 + 72, 4), le32(0b11));
    EXPECT_EQ(saved.substr(512 + 80 + 72, 4), le32(0));
}

TEST_F(AccountStoreTest, KeyDerivationKnownAnswers)
{
    struct Vector {
        std::string password, salt, key_hex;
    };
    // The bytes 0 to 15 begin with a NUL, so a derivation that took the salt for a C string would
    // fail here.
    std::string counting_salt;
    for (int i = 0; i < 16; i++) counting_salt += static_cast<char>(i);
    const Vector vectors[] = {
        {"password", KnownSalt, KnownKeyHex},
        {"correct horse battery staple", counting_salt,
         "747aefd163ba4d3a6596ebc653329c342a4c9e7c1df2394d30ae4d05df8e000e"},
    };
    for (const Vector& v : vectors) {
        uint8_t key[ACCOUNT_KEY_SIZE];
        ASSERT_TRUE(account_derive_key(v.password.data(), v.password.size(),
                                       reinterpret_cast<const uint8_t*>(v.salt.data()), key));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(key), sizeof key), hex_bytes(v.key_hex)) << v.password;
    }
    // The arrays differ only in their last byte, which catches a comparison that stops early.
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_TRUE(keys_equal(a, a, 4));
    EXPECT_FALSE(keys_equal(a, b, 4));
}

// A load that fails must leave no account behind, so each case checks the count next to the
// result. The records are otherwise well formed, with distinct names and numbers except where the
// case is about a clash, so that one rule is tried at a time.
TEST_F(AccountStoreTest, LoaderFailures)
{
    std::string roles = role_table({});
    auto rec = [](const std::string& name, uint32_t number) {
        return record(name, filler('s', 16), filler('k', 32), 0, number);
    };
    struct Case {
        const char* what;
        std::string file;
        AccountLoadResult result;
        size_t accounts;
    };
    // The last case also pins the order of the checks: its 20001 zeroed records share one name and
    // one number, yet the answer must be LOAD_TOO_MANY, so the count is judged before the
    // contents.
    const Case cases[] = {
        {"empty", "", LOAD_FAILED, 0},
        {"511 bytes", std::string(511, '\0'), LOAD_FAILED, 0},
        {"512 bytes", roles, LOAD_DONE, 0},
        {"512+80*2+79 bytes", roles + rec("a", 0) + rec("b", 1) + filler('x', 79), LOAD_DONE, 2},
        {"unsorted", roles + rec("b", 0) + rec("A", 1), LOAD_FAILED, 0},
        {"same name ignoring case", roles + rec("al", 0) + rec("AL", 1), LOAD_FAILED, 0},
        {"same number", roles + rec("a", 4) + rec("b", 4), LOAD_FAILED, 0},
        {"no NUL in byte 23", roles + rec(filler('n', 24), 0), LOAD_FAILED, 0},
        {"20001 records", roles + std::string(80 * 20001, '\0'), LOAD_TOO_MANY, 0},
    };
    for (const Case& c : cases) {
        dir.write("accounts/accounts.bin", c.file);
        EXPECT_EQ(open(), c.result) << c.what;
        EXPECT_EQ(store->accounts.size(), c.accounts) << c.what;
    }

    // No account file at all is a valid start with no accounts, unlike the empty file above.
    ASSERT_EQ(remove("accounts/accounts.bin"), 0);
    EXPECT_EQ(open(), LOAD_DONE);
    // A temporary file without an account file has its own result, and being there is enough: this
    // one has no bytes.
    dir.write("accounts/accounts.tmp", "");
    EXPECT_EQ(open(), LOAD_TEMP_WITHOUT_FILE);
}

TEST_F(AccountStoreTest, RoleConfiguration)
{
    store = account_store_new(nullptr);
    ASSERT_TRUE(store);
    struct Case {
        std::vector<std::string> roles;
        RoleSetupResult result;
        size_t culprit;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 33; i++) many.push_back("r" + std::to_string(i));
    // The culprit is the index where the check stopped. "admin" at 2 repeats "Admin" at 0 when
    // case is ignored; 16 letters leave no room for a NUL in a 16-byte slot while 15 do; the 33rd
    // role, index 32, has no bit left in a 32-bit mask. On success it is the last index.
    const Case cases[] = {
        {{"admin", "mod"}, ROLES_SET, 1},
        {{"Admin", "mod", "admin"}, ROLES_DUPLICATE, 2},
        {{"admin", "abcdefghijklmnop"}, ROLES_NAME_TOO_LONG, 1},
        {{"abcdefghijklmno"}, ROLES_SET, 0},
        {many, ROLES_TOO_MANY, 32},
    };
    for (const Case& c : cases) {
        // No case expects 99, so a call that leaves the culprit unset is noticed.
        size_t culprit = 99;
        EXPECT_EQ(account_store_set_roles(store.get(), c.roles, &culprit), c.result) << c.roles.back();
        EXPECT_EQ(culprit, c.culprit) << c.roles.back();
    }
}

TEST_F(AccountStoreTest, TemporaryFileBlocksTheSave)
{
    ASSERT_EQ(open({"admin"}), LOAD_DONE);
    ASSERT_EQ(account_create(store.get(), "alice", "pw"), 0);
    ASSERT_EQ(account_store_save(store.get()), 0);
    std::string saved = dir.read("accounts/accounts.bin");

    dir.write("accounts/accounts.tmp", "half");
    ASSERT_EQ(account_create(store.get(), "bob", "pw"), 0);
    // The save refuses with 1 while the temporary file exists; the checks below show that it
    // neither overwrites that file nor touches accounts.bin.
    EXPECT_EQ(account_store_save(store.get()), 1);
    EXPECT_EQ(account_store_save_locked(store.get()), 1);
    // A role change whose save fails puts the bit back.
    EXPECT_EQ(account_change_role_locked(store.get(), "alice", "admin", 1), 0);
    // Starts at neither 0 nor 1, so the check proves that the call wrote an answer.
    int has = -1;
    EXPECT_EQ(account_has_role(store.get(), "alice", "admin", &has), 1);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(dir.read("accounts/accounts.bin"), saved);
    EXPECT_EQ(dir.read("accounts/accounts.tmp"), "half");

    ASSERT_EQ(remove("accounts/accounts.tmp"), 0);
    // This save writes the whole store, so bob, so far only in memory, reaches the disk with it.
    // The names read back at the end depend on that.
    EXPECT_EQ(account_change_role_locked(store.get(), "alice", "admin", 1), 1);
    // Already set: nothing to save, so a blocked save does not matter.
    dir.write("accounts/accounts.tmp", "half");
    EXPECT_EQ(account_change_role_locked(store.get(), "alice", "admin", 1), 1);
    // An unconfigured role and an unknown account both give 0, the same result as a failed save.
    EXPECT_EQ(account_change_role_locked(store.get(), "alice", "ghost", 1), 0);
    EXPECT_EQ(account_change_role_locked(store.get(), "nobody", "admin", 1), 0);
    ASSERT_EQ(remove("accounts/accounts.tmp"), 0);
    ASSERT_EQ(open({"admin"}), LOAD_DONE);
    EXPECT_EQ(names(), (std::vector<std::string>{"alice", "bob"}));
    // admin is the only configured role and so bit 0.
    EXPECT_EQ(store->accounts[0]->record.roles, 1u);
}

// A sign-up is created and saved as one: it never stays in memory alone.
TEST_F(AccountStoreTest, CreatedAndSavedOrNotAtAll)
{
    ASSERT_EQ(open(), LOAD_DONE);
    EXPECT_EQ(account_create_saved_locked(store.get(), "alice", "pw"), CREATED_SAVED);
    EXPECT_EQ(account_create_saved_locked(store.get(), "ALICE", "pw"), CREATE_NAME_TAKEN);
    EXPECT_EQ(account_create_saved_locked(store.get(), "", "pw"), CREATE_FAILED);
    std::string saved = dir.read("accounts/accounts.bin");

    dir.write("accounts/accounts.tmp", "half");
    EXPECT_EQ(account_create_saved_locked(store.get(), "bob", "pw"), CREATE_TEMP_IN_WAY);
    // A taken name is reported even while the temporary file is in the way, so the name is judged
    // first.
    EXPECT_EQ(account_create_saved_locked(store.get(), "alice", "pw"), CREATE_NAME_TAKEN);
    EXPECT_EQ(dir.read("accounts/accounts.tmp"), "half");
    ASSERT_EQ(remove("accounts/accounts.tmp"), 0);

    // A save that fails after the creation: the account is taken back and
    // its number given again.
    ASSERT_EQ(rename("accounts", "accounts.away"), 0);
    dir.write("accounts", "a file where the folder belongs");
    EXPECT_EQ(account_create_saved_locked(store.get(), "carol", "pw"), CREATE_SAVE_FAILED);
    EXPECT_EQ(names(), (std::vector<std::string>{"alice"}));
    ASSERT_EQ(remove("accounts"), 0);
    ASSERT_EQ(rename("accounts.away", "accounts"), 0);
    EXPECT_EQ(dir.read("accounts/accounts.bin"), saved);
    EXPECT_EQ(account_create_saved_locked(store.get(), "carol", "pw"), CREATED_SAVED);
    // alice holds 0. Taking back a failed creation frees its number at once, whereas a number
    // freed by account_remove has to wait for the next save.
    EXPECT_EQ(account_find(store.get(), "carol")->record.number, 1u);
    ASSERT_EQ(open(), LOAD_DONE);
    EXPECT_EQ(names(), (std::vector<std::string>{"alice", "carol"}));
}

// A FIFO or a folder in place of an account file is refused at once, never
// waited on.
TEST_F(AccountStoreTest, FilesThatAreNotRegularAreRefusedWithoutWaiting)
{
    ASSERT_EQ(open(), LOAD_DONE);
    ASSERT_EQ(account_create(store.get(), "alice", "pw"), 0);
    ASSERT_EQ(account_store_save(store.get()), 0);
    std::vector<uint8_t> bytes;
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A read without a check of the file type would hang the test.
    ASSERT_EQ(mkfifo("accounts/00000000.bin", 0600), 0);
    EXPECT_EQ(account_data_read(0, &bytes), DATA_FAILED);
    // The data file is written through a temporary file of the same number, so a FIFO in that
    // place has to fail the write too, with a nonzero error.
    ASSERT_EQ(mkfifo("accounts/00000000.tmp", 0600), 0);
    const uint8_t table[] = {0};
    int error = 0;
    EXPECT_FALSE(account_data_write(0, table, sizeof table, &error));
    EXPECT_NE(error, 0);
    ASSERT_EQ(mkdir("accounts/00000001.bin", 0700), 0);
    EXPECT_EQ(account_data_read(1, &bytes), DATA_FAILED);

    // The real file is put aside so that the loader meets a FIFO under the expected name; it is
    // moved back below.
    ASSERT_EQ(rename("accounts/accounts.bin", "accounts/saved.bin"), 0);
    ASSERT_EQ(mkfifo("accounts/accounts.bin", 0600), 0);
    EXPECT_EQ(open(), LOAD_FAILED);
    ASSERT_EQ(remove("accounts/accounts.bin"), 0);
    ASSERT_EQ(mkfifo("accounts/accounts.tmp", 0600), 0);
    ASSERT_EQ(rename("accounts/saved.bin", "accounts/accounts.bin"), 0);
    // A temporary file of any kind beside an existing account file does not stop the load, only
    // the save that follows.
    ASSERT_EQ(open(), LOAD_DONE);
    EXPECT_EQ(account_store_save(store.get()), 1);
}

TEST_F(AccountStoreTest, CreationAndSignIn)
{
    ASSERT_EQ(open({"admin"}), LOAD_DONE);
    struct Case {
        const char* name;
        const char* password;
        int result;
    };
    // The results are 0 for created, 1 for a name already taken in any case, and 2 for input that
    // cannot be used: an empty name or password, or a name of 24 bytes. With 23 bytes a NUL still
    // fits into the 24-byte field.
    const Case cases[] = {
        {"Alice", "secret", 0},
        {"alice", "other", 1},
        {"", "pw", 2},
        {"abcdefghijklmnopqrstuvwx", "pw", 2},
        {"abcdefghijklmnopqrstuvw", "pw", 0},
        {"bob", "", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(account_create_locked(store.get(), c.name, c.password), c.result) << c.name;
    // Signing in ignores the case of the name but hands back the spelling used at creation.
    EXPECT_EQ(sign_in("ALICE", "secret"), "Alice");
    EXPECT_EQ(sign_in("alice", "Secret"), "refused");
    EXPECT_EQ(sign_in("nobody", "secret"), "refused");
    EXPECT_EQ(sign_in("abcdefghijklmnopqrstuvw", "pw"), "abcdefghijklmnopqrstuvw");
    // A name of 24 bytes never signs in, whatever it starts with.
    char out[24];
    // The first 23 bytes are the name of the account created above and the password is its own, so
    // code that cut the name to fit would let this one in.
    EXPECT_EQ(account_sign_in(store.get(), out, "abcdefghijklmnopqrstuvwX", 24, "pw", 2), 0);
    EXPECT_TRUE(account_exists(store.get(), "aLiCe"));
    // A mere beginning of a name must not match.
    EXPECT_FALSE(account_exists(store.get(), "alic"));
    // Two random salts: the same password gives two keys.
    Account* alice = account_find(store.get(), "alice");
    // The store holds each Account through a pointer of its own, so alice stays valid while
    // another account is added.
    ASSERT_EQ(account_create(store.get(), "twin", "secret"), 0);
    EXPECT_NE(memcmp(account_find(store.get(), "twin")->record.key, alice->record.key, 32), 0);
}

TEST_F(AccountStoreTest, SessionsAreCounted)
{
    ASSERT_EQ(open(), LOAD_DONE);
    ASSERT_EQ(account_create(store.get(), "alice", "pw"), 0);
    Account* alice = account_find(store.get(), "alice");
    EXPECT_EQ(sign_in("alice", "pw"), "alice");
    EXPECT_EQ(sign_in("ALICE", "pw"), "alice");
    // Two sign-ins make 2, whichever spelling was used. The sign-outs bring it to 1 and 0; the
    // third must stop at 0 instead of wrapping round, and an unknown name is ignored.
    account_sign_out(store.get(), "alice");
    EXPECT_EQ(alice->sessions, 1u);
    account_sign_out(store.get(), "Alice");
    account_sign_out(store.get(), "alice");
    account_sign_out(store.get(), "nobody");
    EXPECT_EQ(alice->sessions, 0u);
}

// The key is derived without the lock; what happens to the account meanwhile
// decides whether the session counts.
TEST_F(AccountStoreTest, ASignInCountsOnlyOnTheAccountWhoseKeyItChecked)
{
    ASSERT_EQ(open({"admin"}), LOAD_DONE);
    ASSERT_TRUE(mkdir_p("accounts", false));
    ASSERT_EQ(account_create(store.get(), "alice", "pw"), 0);
    AccountSecret secret;
    // Copies what the key check needs, so account_secret_matches below works without the store.
    // account_find_unchanged later compares the copy with the account of that name.
    ASSERT_TRUE(account_secret_copy(store.get(), "ALICE", &secret));
    EXPECT_FALSE(account_secret_copy(store.get(), "nobody", &secret));
    EXPECT_TRUE(account_secret_matches(secret, "pw", 2));
    EXPECT_FALSE(account_secret_matches(secret, "pW", 2));
    // A role change leaves the key alone.
    ASSERT_EQ(account_set_role(store.get(), "alice", "admin", 1), 1);
    EXPECT_EQ(account_find_unchanged(store.get(), "alice", secret), account_find(store.get(), "alice"));
    // Deleted and signed up again, even with the same password: not the
    // account whose key was checked.
    ASSERT_TRUE(account_remove(store.get(), account_find(store.get(), "alice")));
    EXPECT_EQ(account_find_unchanged(store.get(), "alice", secret), nullptr);
    // The name matches again when case is ignored, but the new account has its own random salt, so
    // its key differs from the copied one.
    ASSERT_EQ(account_create(store.get(), "Alice", "pw"), 0);
    EXPECT_EQ(account_find_unchanged(store.get(), "alice", secret), nullptr);
    EXPECT_EQ(sign_in("alice", "pw"), "Alice");
}

TEST_F(AccountStoreTest, NumbersAreReusedAndDataFilesAreNot)
{
    ASSERT_EQ(open(), LOAD_DONE);
    // Numbers are given out from 0 in order of creation, so b has 1 and d has 3.
    for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_EQ(account_create(store.get(), name, "pw"), 0);
    ASSERT_TRUE(account_find(store.get(), "d"));
    EXPECT_EQ(account_find(store.get(), "d")->record.number, 3u);
    ASSERT_TRUE(mkdir_p("accounts", false));
    dir.write("accounts/00000003.bin", "d's table");
    ASSERT_TRUE(account_remove(store.get(), account_find(store.get(), "d")));
    ASSERT_TRUE(account_remove(store.get(), account_find(store.get(), "b")));
    // Until the account file no longer names them, their numbers and d's
    // data file stay as they were.
    ASSERT_EQ(account_create(store.get(), "w", "pw"), 0);
    // 1 and 3 are free in memory but still held back, and 0, 2 and 4 are in use, which leaves 5.
    EXPECT_EQ(account_find(store.get(), "w")->record.number, 5u);
    EXPECT_EQ(dir.read("accounts/00000003.bin"), "d's table");
    ASSERT_EQ(account_store_save(store.get()), 0);
    ASSERT_EQ(account_create(store.get(), "x", "pw"), 0);
    ASSERT_EQ(account_create(store.get(), "y", "pw"), 0);
    // The save has released 1 and 3, and the smallest is given first.
    EXPECT_EQ(account_find(store.get(), "x")->record.number, 1u);
    EXPECT_EQ(account_find(store.get(), "y")->record.number, 3u);
    std::vector<uint8_t> bytes;
    // y has d's old number but must not inherit d's data, so by now the old file has been renamed
    // to .deleted.
    EXPECT_EQ(account_data_read(3, &bytes), DATA_MISSING);
    EXPECT_EQ(dir.read("accounts/00000003.deleted"), "d's table");
}

TEST_F(AccountStoreTest, TheLimitHolds)
{
    std::string file = role_table({});
    // Writing the file directly spares a key derivation for each account. The zero-padded names
    // keep the records in the sorted order the loader demands: user00002 comes before user00010,
    // while user10 would come before user2.
    for (uint32_t i = 0; i < ACCOUNT_LIMIT; i++) {
        char name[24];
        snprintf(name, sizeof name, "user%05u", i);
        file += record(name, filler('s', 16), filler('k', 32), 0, i);
    }
    dir.write("accounts/accounts.bin", file);
    ASSERT_EQ(open(), LOAD_DONE);
    EXPECT_EQ(store->accounts.size(), ACCOUNT_LIMIT);
    EXPECT_EQ(account_create(store.get(), "one_more", "pw"), 2);
    ASSERT_TRUE(account_remove(store.get(), account_find(store.get(), "user12345")));
    // The save is needed before the number can be given again; 12345 is then the only gap among
    // the numbers of a full store.
    ASSERT_EQ(account_store_save(store.get()), 0);
    EXPECT_EQ(account_create(store.get(), "one_more", "pw"), 0);
    EXPECT_EQ(account_find(store.get(), "one_more")->record.number, 12345u);
}

// A save killed at any moment leaves accounts.bin whole: the old or the new.
TEST_F(AccountStoreTest, KillDuringSaveLosesNothing)
{
    ASSERT_EQ(open(), LOAD_DONE);
    for (int i = 0; i < 300; i++) {
        char name[24];
        snprintf(name, sizeof name, "user%03d", i);
        // Keys need not be real here; the file's size is what matters.
        auto account = std::make_unique<Account>();
        strcpy(account->record.name, name);
        account->record.number = static_cast<uint32_t>(i);
        // Appending bypasses the sorting and the numbering of account_create, so names must come
        // in rising order and numbers must be unique, or the saved file would not load again.
        store->accounts.push_back(std::move(account));
    }
    ASSERT_EQ(account_store_save(store.get()), 0);
    size_t last_count = store->accounts.size();

    for (int round = 0; round < 25; round++) {
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Grows the store and saves over and over until killed; tells
            // the parent once the first save is done.
            for (uint32_t n = 1000 + 100000 * static_cast<uint32_t>(round);; n++) {
                auto account = std::make_unique<Account>();
                snprintf(account->record.name, 24, "zz%07u", n);
                account->record.number = n;
                store->accounts.push_back(std::move(account));
                // Leaves the child at once, without running the test framework or the destructors
                // it inherited. The parent then finds a normal exit instead of a kill and reports
                // the 3.
                if (account_store_save(store.get()) != 0) _exit(3);
                // One byte is enough; setting the child's copy to -1 prevents further writes,
                // which could fill the pipe and block the child.
                if (progress[1] >= 0 && write(progress[1], "s", 1) == 1) progress[1] = -1;
            }
        }
        // With its own write end closed, the parent's read returns 0 if the child dies before its
        // first save, instead of waiting for ever.
        close(progress[1]);
        char signal_byte;
        EXPECT_EQ(read(progress[0], &signal_byte, 1), 1);
        close(progress[0]);
        // Waits between 0 and 5982 microseconds, depending on the round, so that the kills land at
        // different points of a save.
        usleep(997 * (round % 7));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child has been reaped it can no longer touch the files examined below.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped saving: " << WEXITSTATUS(status);

        // The owner's recovery: a half-written temporary file is dropped.
        remove("accounts/accounts.tmp");
        std::string file = dir.read("accounts/accounts.bin");
        // Past the role table there must be whole records only. The loader would pass over a
        // partial one, so it has to be caught here.
        ASSERT_EQ((file.size() - 512) % 80, 0u) << "round " << round;
        // Reloading also gives the next child the accounts on disk to start from; the parent never
        // saw those the last child added in its own memory.
        ASSERT_EQ(open(), LOAD_DONE) << "round " << round;
        // Nothing saved earlier may be missing. A kill during a save may lose that save's account,
        // but not those of completed saves.
        EXPECT_GE(store->accounts.size(), last_count);
        last_count = store->accounts.size();
    }
    EXPECT_GT(last_count, 300u);
}

}  // namespace
