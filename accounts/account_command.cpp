// The "account" console command. Each sub-command runs with the store's lock
// held and only collects its messages; they are printed once the lock is
// released, since printing runs "ConsolePrinted" handlers that may call
// account functions themselves.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/unique_fd.h"
#include "core/console.h"
#include "core/server.h"
#include "scripting/runtime.h"
#include "scriptlib/sandbox.h"

const char AccountCommandHelp[] =
    "Usage: account <command> [...]\n"
    "Manage accounts using a variety of other sub-commands.\n"
    "  create <name> <pass>        Create a new account.\n"
    "  delete <name>               Delete an existing account.\n"
    "  promote <name> <role>       Add a role to an account.\n"
    "  demote <name> <role>        Remove a role from an account.\n"
    "  rolefile <file> <role>      Sync a role with a list of accounts.\n"
    "  roles [name]                List all roles, or roles on an account.\n"
    "  list [role]                 List all accounts, or accounts of a role.\n"
    "  flush                       Force all account data to be saved.";

namespace {

struct AccountMessage {
    int level;
    std::string text;
};

// One run of a sub-command: what it reports and what must wait for the lock
// to be released.
struct AccountCommandRun {
    Server* server;
    AccountStore* store;
    bool by_script;
    std::vector<AccountMessage> messages;
    std::vector<int> released_tables;  // registry references of deleted accounts' tables

    bool failed = false;

    void error(std::string text)
    {
        messages.push_back({CONSOLE_ERROR, std::move(text)});
        failed = true;
    }
    void warning(std::string text)
    {
        messages.push_back({CONSOLE_WARNING, std::move(text)});
        failed = true;
    }
    // A warning about what the command did, which did not fail.
    void note(std::string text) { messages.push_back({CONSOLE_WARNING, std::move(text)}); }
    void output(std::string text) { messages.push_back({CONSOLE_OUTPUT, std::move(text)}); }
    void save_after_change()
    {
        int error = 0;
        int result = account_store_save(store, &error);
        if (result == 1) warning("failed to save file, try /account flush (accounts/accounts.tmp already exists)");
        if (result == 2)
            warning(std::string("failed to save file, try /account flush (accounts/accounts.bin: ") + strerror(error) +
                    ")");
    }
};

using SubcommandHandler = void (*)(AccountCommandRun& run, int argc, char** argv);

struct AccountSubcommand {
    const char* name;
    SubcommandHandler handler;
    bool clears_mark;  // its failures clear the command-result mark
};

std::string quoted(const char* format, const char* argument)
{
    char text[512];
    snprintf(text, sizeof text, format, argument);
    return text;
}

void account_cmd_create(AccountCommandRun& run, int argc, char** argv)
{
    if (argc != 2) return run.error("expected username and password");
    if (account_create(run.store, argv[0], argv[1]) != 0) return run.error("failed to create account");
    run.save_after_change();
}

void account_cmd_delete(AccountCommandRun& run, int argc, char** argv)
{
    if (argc != 1) return run.error("expected username");
    Account* account = account_find(run.store, argv[0]);
    // An account in use stays: its players would lose their data table.
    if (!account || account->sessions > 0) return run.error("failed to delete account");
    int table_ref = account->table_ref;
    if (!account_remove(run.store, account)) return run.error("failed to delete account");
    if (table_ref != LUA_NOREF) run.released_tables.push_back(table_ref);
    run.save_after_change();
}

void set_role(AccountCommandRun& run, int argc, char** argv, int on, const char* failure)
{
    if (argc != 2) return run.error("expected username and role");
    if (!account_set_role(run.store, argv[0], argv[1], on)) return run.error(failure);
    run.save_after_change();
}

void account_cmd_promote(AccountCommandRun& run, int argc, char** argv)
{
    set_role(run, argc, argv, 1, "failed to promote account");
}

void account_cmd_demote(AccountCommandRun& run, int argc, char** argv)
{
    set_role(run, argc, argv, 0, "failed to demote account");
}

// A role file lists names one a line; more than this is not a role file.
constexpr size_t ROLE_FILE_LIMIT = 4 * 1024 * 1024;

// Reads the role file whole; false with the reason when it is not a regular
// file, cannot be read or is too large. A script names files through the
// sandbox like everywhere else; the console's owner may name any file.
bool read_role_file(AccountCommandRun& run, const char* path, std::vector<uint8_t>* bytes, std::string* reason)
{
    int error = 0;
    UniqueFd fd(run.by_script ? sandbox_open(run.server, path, O_RDONLY, &error) : account_open_regular(path, O_RDONLY));
    ReadResult read = fd.get() < 0 ? READ_FAILED : account_read_open_file(fd.get(), ROLE_FILE_LIMIT, bytes);
    if (read == READ_DONE) return true;
    // The sandbox gave its own error; the file layer says EINVAL for anything
    // but a regular file.
    if (fd.get() >= 0 || !run.by_script) error = errno == EINVAL ? SANDBOX_NOT_REGULAR : errno;
    *reason = read == READ_TOO_LARGE ? "larger than 4 MiB" : sandbox_strerror(error);
    return false;
}

// What a role file names: a line ends at a line feed, a carriage return or
// the end; blanks at its end are dropped, as is a UTF-8 byte order mark at
// the start of the file (an editor's, and no account name can hold either).
// Empty lines and lines that begin with '#' are skipped. A line longer than a
// name can be names no account.
struct RoleFileLines {
    std::vector<Account*> listed;
    size_t too_long = 0;
    size_t unknown = 0;  // lines that name no account
};

constexpr uint8_t UTF8_BOM[] = {0xEF, 0xBB, 0xBF};

bool starts_with_bom(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= sizeof UTF8_BOM && memcmp(bytes.data(), UTF8_BOM, sizeof UTF8_BOM) == 0;
}

RoleFileLines role_file_lines(AccountStore* store, const std::vector<uint8_t>& bytes)
{
    RoleFileLines lines;
    char line[ACCOUNT_NAME_SIZE] = {};
    size_t length = 0;  // of the whole line up to its last non-blank, which may pass the room in line
    size_t blanks = 0;  // blanks read since the last non-blank
    auto add = [&](char c) {
        if (length < ACCOUNT_NAME_SIZE - 1) line[length] = c;
        length++;
    };
    auto line_done = [&] {
        if (length > 0 && line[0] != '#') {
            if (length >= ACCOUNT_NAME_SIZE)
                lines.too_long++;
            else if (Account* account = account_find(store, line))
                lines.listed.push_back(account);
            else
                lines.unknown++;
        }
        length = 0;
        blanks = 0;
        memset(line, 0, sizeof line);
    };
    for (size_t i = starts_with_bom(bytes) ? sizeof UTF8_BOM : 0; i < bytes.size(); i++) {
        char c = static_cast<char>(bytes[i]);
        if (c == '\n' || c == '\r') {
            line_done();
        } else if (c == ' ' || c == '\t') {
            blanks++;
        } else {
            for (; blanks > 0; blanks--) add(' ');
            add(c);
        }
    }
    line_done();
    return lines;
}

// "skipped 1 line that names no account", "skipped 2 lines that name ...".
std::string skipped_lines(size_t count, const std::string& why_one, const std::string& why_many)
{
    return "skipped " + std::to_string(count) + (count == 1 ? " line " + why_one : " lines " + why_many);
}

void account_cmd_rolefile(AccountCommandRun& run, int argc, char** argv)
{
    if (argc != 2) return run.error("expected file name and role");
    int slot = account_role_slot(run.store, argv[1]);
    if (slot < 0) return run.error(quoted("failed to sync roles: invalid role: \"%s\"", argv[1]));
    // Read whole before anything changes: a file that cannot be read leaves
    // every role as it was.
    WipedBytes file;
    std::string reason;
    if (!read_role_file(run, argv[0], &file.bytes, &reason))
        return run.error(std::string("failed to sync roles: ") + argv[0] + ": " + reason);
    // No name holds a zero byte, but every name of a UTF-16 file does: read
    // as it stands, such a file would take the role from everyone.
    if (std::find(file.bytes.begin(), file.bytes.end(), 0) != file.bytes.end())
        return run.error(std::string("failed to sync roles: ") + argv[0] +
                         ": holds zero bytes, as UTF-16 text does (save it as UTF-8)");
    RoleFileLines lines = role_file_lines(run.store, file.bytes);
    uint32_t bit = uint32_t(1) << slot;
    for (auto& account : run.store->accounts) account->record.roles &= ~bit;
    for (Account* account : lines.listed) account->record.roles |= bit;
    std::string too_long = "longer than " + std::to_string(ACCOUNT_NAME_SIZE - 1) + " characters";
    if (lines.too_long > 0) run.note(skipped_lines(lines.too_long, too_long, too_long));
    if (lines.unknown > 0) run.note(skipped_lines(lines.unknown, "that names no account", "that name no account"));
    run.save_after_change();
}

void account_cmd_roles(AccountCommandRun& run, int argc, char** argv)
{
    if (argc > 1) return run.error("unexpected extra arguments");
    const RoleTable& roles = run.store->roles;
    if (argc == 0) {
        for (const RoleName& role : roles)
            if (role[0]) run.output(role.data());
        return;
    }
    Account* account = account_find(run.store, argv[0]);
    if (!account) return run.error(quoted("invalid account: \"%s\"", argv[0]));
    size_t before = run.messages.size();
    for (size_t slot = 0; slot < ROLE_SLOTS; slot++)
        if ((account->record.roles >> slot) & 1 && roles[slot][0]) run.output(roles[slot].data());
    if (run.messages.size() == before) run.output("no roles on account");
}

std::string account_line(const RoleTable& roles, const Account& account)
{
    std::string line = account.record.name;
    const char* separator = ": ";
    for (size_t slot = 0; slot < ROLE_SLOTS; slot++) {
        if (!((account.record.roles >> slot) & 1) || !roles[slot][0]) continue;
        line += separator;
        line += roles[slot].data();
        separator = ", ";
    }
    return line;
}

void account_cmd_list(AccountCommandRun& run, int argc, char** argv)
{
    if (argc > 1) return run.error("unexpected extra arguments");
    uint32_t wanted = ~uint32_t(0);
    if (argc == 1) {
        int slot = account_role_slot(run.store, argv[0]);
        if (slot < 0) return run.error(quoted("invalid role: \"%s\"", argv[0]));
        wanted = uint32_t(1) << slot;
    }
    size_t before = run.messages.size();
    for (const auto& account : run.store->accounts)
        if (argc == 0 || (account->record.roles & wanted)) run.output(account_line(run.store->roles, *account));
    if (run.messages.size() == before) run.output("no accounts registered");
}

void account_cmd_flush(AccountCommandRun& run, int, char**)
{
    int error = 0;
    int result = account_store_save(run.store, &error);
    if (result == 1) run.error("accounts/accounts.tmp already exists, which means manual recovery is required");
    if (result == 2) run.error(std::string("failed to save accounts/accounts.bin: ") + strerror(error));
}

const AccountSubcommand subcommands[] = {
    {"create", account_cmd_create, true},     {"delete", account_cmd_delete, true},
    {"promote", account_cmd_promote, true},   {"demote", account_cmd_demote, true},
    {"rolefile", account_cmd_rolefile, true}, {"roles", account_cmd_roles, false},
    {"list", account_cmd_list, false},        {"flush", account_cmd_flush, false},
};

const AccountSubcommand* find_subcommand(const char* name)
{
    for (const AccountSubcommand& subcommand : subcommands)
        if (text_equal_nocase(subcommand.name, name)) return &subcommand;
    return nullptr;
}

// "RunCommand" sets the command-result mark before it runs a line and
// nothing else does; any script code runs with a current collection.
bool run_by_script(const Server* server)
{
    return (server->flags & SERVER_COMMAND_OK) || (server->runtime && server->runtime->current_collection);
}

int release_table(lua_State* L)
{
    luaL_unref(L, LUA_REGISTRYINDEX, *static_cast<int*>(lua_touserdata(L, 1)));
    return 0;
}

}  // namespace

void account_cmd(void* user_data, int argc, char** argv)
{
    auto* server = static_cast<Server*>(user_data);
    Console* console = server->console.get();
    AccountStore* store = server->accounts.get();
    if (!store) return console_print(console, CONSOLE_ERROR, "account system is not ready");
    if (argc < 1) return console_print(console, CONSOLE_ERROR, "expected sub-command (try /help account)");
    const AccountSubcommand* subcommand = find_subcommand(argv[0]);
    if (!subcommand) return console_printf(console, CONSOLE_ERROR, "unknown sub-command: \"%s\"", argv[0]);

    AccountCommandRun run{server, store, run_by_script(server), {}, {}};
    try {
        std::lock_guard hold(store->lock);
        subcommand->handler(run, argc - 1, argv + 1);
    } catch (const std::bad_alloc&) {
        run.messages.clear();
        run.error("out of memory");
    }
    // Releasing a reference may run finalisers, so it waits for the lock too;
    // should it fail, the table only stays alive until the state closes.
    lua_State* L = server->lua;
    for (int& ref : run.released_tables)
        if (L && lua_cpcall(L, release_table, &ref) != 0) lua_pop(L, 1);
    if (subcommand->clears_mark && run.failed) server->flags &= ~SERVER_COMMAND_OK;
    for (const AccountMessage& message : run.messages) console_print(console, message.level, message.text.c_str());
}
