// The "account" console command as a server owner sees it: every sub-command's
// output, the files it leaves, and the command run by scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

class AccountCommand : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    int port = free_port();

    void SetUp() override
    {
        dir.write("scripts/runner/config.ini", "main_script: main.lua\n");
        // "try <line>" runs the line through RunCommand and prints what it gave.
        dir.write("scripts/runner/main.lua", R"(
            SetCommand("try", function(line)
                local found, ok = RunCommand(line)
                print("try: " .. tostring(found) .. " " .. tostring(ok))
            end, true)
            -- A handler that reaches the store while the command's messages are printed.
            RegisterLocalEventHandler("ConsolePrinted", function(text)
                if text == "failed to create account" then RunCommand("account list nobody") end
            end)
        )");
        dir.write("zunconfig.ini",
                  test_config(port, "account_role: admin\naccount_role: moderator\naccount_role: vip\n"));
        start();
    }

    void TearDown() override { stop(); }

    void start()
    {
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
        run("echo started");
    }

    void stop()
    {
        if (!server) return;
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0) << server->output();
        server.reset();
    }

    // What the server printed for one console line.
    std::string run(const std::string& line) { return server->run_command(line); }

    mode_t mode_of(const std::string& relative)
    {
        struct stat info {};
        EXPECT_EQ(stat(dir.file(relative).c_str(), &info), 0) << relative;
        return info.st_mode & 0777;
    }
};

struct Case {
    const char* line;
    const char* output;
};

// What a change says while a leftover accounts.tmp blocks its save.
const char SaveBlocked[] = "failed to save file, try /account flush (accounts/accounts.tmp already exists)\n";

TEST_F(AccountCommand, HelpAndDispatch)
{
    std::string help = "Usage: account <command> [...]\nManage accounts using a variety of other sub-commands.\n";
    const std::pair<const char*, const char*> rows[] = {
        {"create <name> <pass>", "Create a new account."},
        {"delete <name>", "Delete an existing account."},
        {"promote <name> <role>", "Add a role to an account."},
        {"demote <name> <role>", "Remove a role from an account."},
        {"rolefile <file> <role>", "Sync a role with a list of accounts."},
        {"roles [name]", "List all roles, or roles on an account."},
        {"list [role]", "List all accounts, or accounts of a role."},
        {"flush", "Force all account data to be saved."},
    };
    for (const auto& [usage, text] : rows) help += "  " + std::string(usage) + std::string(28 - strlen(usage), ' ') + text + "\n";
    EXPECT_EQ(run("help account"), help);
    EXPECT_EQ(run("account"), "expected sub-command (try /help account)\n");
    EXPECT_EQ(run("account bogus secret"), "unknown sub-command: \"bogus\"\n");
    EXPECT_EQ(run("account ROLES"), "admin\nmoderator\nvip\n");
}

TEST_F(AccountCommand, EverySubcommand)
{
    const Case cases[] = {
        {"account list", "no accounts registered\n"},
        {"account CREATE Alice secret", ""},
        // The script's "ConsolePrinted" handler reaches the store first.
        {"account create alice other", "invalid role: \"nobody\"\nfailed to create account\n"},
        {"account create bob", "expected username and password\n"},
        {"account create bob pw extra", "expected username and password\n"},
        {"account create abcdefghijklmnopqrstuvwx pw", "invalid role: \"nobody\"\nfailed to create account\n"},
        {"account create bob pw", ""},
        {"account create carol pw", ""},
        {"account promote alice admin", ""},
        {"account promote Alice VIP", ""},
        {"account promote alice admin", ""},
        {"account promote nobody admin", "failed to promote account\n"},
        {"account promote alice ghost", "failed to promote account\n"},
        {"account promote alice", "expected username and role\n"},
        {"account demote ALICE vip", ""},
        {"account demote alice ghost", "failed to demote account\n"},
        {"account demote alice", "expected username and role\n"},
        {"account roles", "admin\nmoderator\nvip\n"},
        {"account roles alice", "admin\n"},
        {"account roles bob", "no roles on account\n"},
        {"account roles zed", "invalid account: \"zed\"\n"},
        {"account roles a b", "unexpected extra arguments\n"},
        {"account promote bob moderator", ""},
        {"account promote bob admin", ""},
        {"account list", "Alice: admin\nbob: admin, moderator\ncarol\n"},
        {"account list admin", "Alice: admin\nbob: admin, moderator\n"},
        {"account list vip", "no accounts registered\n"},
        {"account list ghost", "invalid role: \"ghost\"\n"},
        {"account list a b", "unexpected extra arguments\n"},
        {"account delete", "expected username\n"},
        {"account delete CAROL", ""},
        {"account delete carol", "failed to delete account\n"},
        {"account list", "Alice: admin\nbob: admin, moderator\n"},
        {"account flush now please", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;

    EXPECT_EQ(mode_of("accounts/accounts.bin"), 0600u);
    EXPECT_EQ(dir.read("accounts/accounts.bin").size(), 512u + 2 * 80);

    // Everything was saved: a new start shows the same store.
    stop();
    start();
    EXPECT_EQ(run("account list"), "Alice: admin\nbob: admin, moderator\n");
}

TEST_F(AccountCommand, RoleFile)
{
    for (const char* name : {"alice", "bob", "carol", "abcdefghijklmnopqrstuvw"})
        EXPECT_EQ(run(std::string("account create ") + name + " pw"), "") << name;
    EXPECT_EQ(run("account promote carol admin"), "");
    // Carriage returns with line feeds, comments (a long one too), a name
    // nobody has, and lines longer than the 23 characters of a name: they
    // name no account, not the one their first 23 characters spell.
    dir.write("roles.txt", "Alice\r\n#carol\r\n# a comment longer than twenty-three characters\r\n\r\nstranger\r\n"
                           "abcdefghijklmnopqrstuvwXYZ-not-an-account\r\nabcdefghijklmnopqrstuvwx\nBOB");
    EXPECT_EQ(run("account rolefile roles.txt admin"),
              "skipped 2 lines longer than 23 characters\nskipped 1 line that names no account\n");
    EXPECT_EQ(run("account list admin"), "alice: admin\nbob: admin\n");
    // A name of exactly 23 characters counts.
    dir.write("roles.txt", "abcdefghijklmnopqrstuvw\nabcdefghijklmnopqrstuvwxyz1234\n");
    EXPECT_EQ(run("account rolefile roles.txt admin"), "skipped 1 line longer than 23 characters\n");
    EXPECT_EQ(run("account list admin"), "abcdefghijklmnopqrstuvw: admin\n");
    EXPECT_EQ(run("account rolefile roles.txt ghost"), "failed to sync roles: invalid role: \"ghost\"\n");
    EXPECT_EQ(run("account rolefile roles.txt"), "expected file name and role\n");
}

// Role files as editors save them: a byte order mark, blanks at line ends,
// names of no account, UTF-16 text. Each starts from carol alone as admin.
TEST_F(AccountCommand, RoleFileAsEditorsSaveIt)
{
    for (const char* name : {"alice", "bob", "carol"})
        ASSERT_EQ(run(std::string("account create ") + name + " pw"), "") << name;
    dir.write("carol.txt", "carol\n");
    const std::string utf16 = std::string("\xFF\xFE" "a\0l\0i\0c\0e\0\n\0", 14);
    const struct {
        std::string text;
        std::string printed;
        std::string admins;
    } cases[] = {
        {"\xEF\xBB\xBF" "alice\nbob\n", "", "alice: admin\nbob: admin\n"},
        {"\xEF\xBB\xBF" "#bob\nalice\n", "", "alice: admin\n"},
        {"alice \nbob\t\n", "", "alice: admin\nbob: admin\n"},
        {"alice \t \r\nbob   \r\n", "", "alice: admin\nbob: admin\n"},
        // Blanks past a name's 23 characters do not make the line too long.
        {"alice" + std::string(30, ' ') + "\n", "", "alice: admin\n"},
        {"alice\nghost\nal ice\n", "skipped 2 lines that name no account\n", "alice: admin\n"},
        {"stranger\n", "skipped 1 line that names no account\n", "no accounts registered\n"},
        // Refused whole: the role stays where it was, and so does the file.
        {utf16, "failed to sync roles: roles.txt: holds zero bytes, as UTF-16 text does (save it as UTF-8)\n",
         "carol: admin\n"},
        {std::string("bob\0x\n", 6),
         "failed to sync roles: roles.txt: holds zero bytes, as UTF-16 text does (save it as UTF-8)\n",
         "carol: admin\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run("account rolefile carol.txt admin"), "");
        std::string saved = dir.read("accounts/accounts.bin");
        dir.write("roles.txt", c.text);
        EXPECT_EQ(run("account rolefile roles.txt admin"), c.printed) << c.text;
        EXPECT_EQ(run("account list admin"), c.admins) << c.text;
        if (c.admins == "carol: admin\n") EXPECT_EQ(dir.read("accounts/accounts.bin"), saved) << c.text;
    }
}

TEST_F(AccountCommand, RoleFileIsReadToItsEndOrNotAtAll)
{
    EXPECT_EQ(run("account create zunserver pw"), "");
    // Read to its end, not to the size the system gives: 0 here.
    EXPECT_EQ(run("account rolefile /proc/self/comm admin"), "");
    EXPECT_EQ(run("account list admin"), "zunserver: admin\n");

    // A path that cannot be read as a file changes nothing and saves nothing,
    // says why, and never holds the console.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir.write("folder/x", "alice");
    dir.write("huge.txt", std::string(4 * 1024 * 1024 + 1, '#'));
    std::string saved = dir.read("accounts/accounts.bin");
    const std::pair<const char*, const char*> unreadable[] = {
        {"missing.txt", "No such file or directory"}, {"folder", "not a regular file"},
        {"fifo", "not a regular file"},               {"/dev/zero", "not a regular file"},
        {"huge.txt", "larger than 4 MiB"},            {"/proc/self/mem", "Input/output error"},
    };
    for (const auto& [path, reason] : unreadable) {
        EXPECT_EQ(run(std::string("account rolefile ") + path + " admin"),
                  std::string("failed to sync roles: ") + path + ": " + reason + "\n");
        EXPECT_EQ(run("account list admin"), "zunserver: admin\n") << path;
    }
    EXPECT_EQ(dir.read("accounts/accounts.bin"), saved);
}

TEST_F(AccountCommand, TemporaryFileBlocksEverySave)
{
    EXPECT_EQ(run("account create alice pw"), "");
    std::string saved = dir.read("accounts/accounts.bin");
    dir.write("accounts/accounts.tmp", "left by a crash");
    EXPECT_EQ(run("account flush"), "accounts/accounts.tmp already exists, which means manual recovery is required\n");
    EXPECT_EQ(run("account create bob pw"), SaveBlocked);
    EXPECT_EQ(run("account promote alice admin"), SaveBlocked);
    EXPECT_EQ(dir.read("accounts/accounts.bin"), saved);
    EXPECT_EQ(dir.read("accounts/accounts.tmp"), "left by a crash");

    // Once the owner has dealt with it, a flush writes what is in memory.
    ASSERT_EQ(remove(dir.file("accounts/accounts.tmp").c_str()), 0);
    EXPECT_EQ(run("account flush"), "");
    stop();
    start();
    EXPECT_EQ(run("account list"), "alice: admin\nbob\n");
}

TEST_F(AccountCommand, DeletedAccountsDataFileIsSetAside)
{
    EXPECT_EQ(run("account create alice pw"), "");
    EXPECT_EQ(run("account create bob pw"), "");
    // bob has number 1; his data file must not pass to the next account with it.
    dir.write("accounts/00000001.bin", "bob's data");
    EXPECT_EQ(run("account delete bob"), "");
    EXPECT_EQ(dir.read("accounts/00000001.bin"), "bob's data");

    EXPECT_EQ(run("account create carol pw"), "");
    EXPECT_FALSE(dir.exists("accounts/00000001.bin"));
    EXPECT_EQ(dir.read("accounts/00000001.deleted"), "bob's data");
    dir.write("accounts/00000001.bin", "carol's data");
    EXPECT_EQ(run("account delete carol"), "");
    EXPECT_EQ(run("account create dave pw"), "");
    EXPECT_EQ(dir.read("accounts/00000001.deleted"), "bob's data");
    EXPECT_EQ(dir.read("accounts/00000001.deleted.2"), "carol's data");
}

// A delete whose save fails leaves the account on disk with its data; a
// restart finds both as they were.
TEST_F(AccountCommand, DeleteWhoseSaveFailsKeepsTheDataFile)
{
    EXPECT_EQ(run("account create alice pw"), "");
    dir.write("accounts/00000000.bin", "alice's data");
    dir.write("accounts/accounts.tmp", "left by a crash");
    EXPECT_EQ(run("account delete alice"), SaveBlocked);
    EXPECT_EQ(run("account create bob pw"), SaveBlocked);
    // bob did not get alice's number while the file on disk still names her.
    EXPECT_EQ(dir.read("accounts/00000000.bin"), "alice's data");
    EXPECT_FALSE(dir.exists("accounts/00000000.deleted"));

    stop();
    ASSERT_EQ(remove(dir.file("accounts/accounts.tmp").c_str()), 0);
    start();
    EXPECT_EQ(run("account list"), "alice\n");
    EXPECT_EQ(dir.read("accounts/00000000.bin"), "alice's data");
}

// A server killed after the delete's save, before anything else: the data
// file of the gone account is still there, and the next account with its
// number does not receive it.
TEST_F(AccountCommand, AKillAfterTheDeletesSaveLeaksNoData)
{
    EXPECT_EQ(run("account create alice pw"), "");
    EXPECT_EQ(run("account create bob pw"), "");
    EXPECT_EQ(run("account delete alice"), "");
    stop();
    dir.write("accounts/00000000.bin", "alice's data");
    start();
    EXPECT_EQ(run("account list"), "bob\n");
    EXPECT_EQ(run("account create carol pw"), "");
    EXPECT_FALSE(dir.exists("accounts/00000000.bin"));
    EXPECT_EQ(dir.read("accounts/00000000.deleted"), "alice's data");
}

TEST_F(AccountCommand, LeftoverTemporaryFileIsNamedInRedAtStart)
{
    EXPECT_EQ(run("account create alice pw"), "");
    stop();
    dir.write("accounts/accounts.tmp", "half");
    start();
    const std::string& output = server->output();
    EXPECT_NE(output.find("\x1b[31maccounts/accounts.tmp is left from a save that did not finish: no account change "
                          "can be saved while it is there\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("\x1b[31maccounts/accounts.bin holds the last complete save; move accounts/accounts.tmp out "
                          "of the accounts folder, then run \"account flush\"\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(run("account list"), "alice\n");
    EXPECT_EQ(dir.read("accounts/accounts.tmp"), "half");
}

TEST_F(AccountCommand, RunByScripts)
{
    dir.write("roles.txt", "alice\n");
    dir.write("scripts/runner/roles.txt", "alice\n");
    dir.write("scripts/runner/long.txt", "alice\nalice-and-more-than-23-characters\n");
    const Case cases[] = {
        // Failures of the changing sub-commands clear the mark.
        {"try account create alice", "expected username and password\ntry: true false\n"},
        {"try account create alice pw", "try: true true\n"},
        {"try account create ALICE pw", "invalid role: \"nobody\"\nfailed to create account\ntry: true false\n"},
        {"try account promote alice ghost", "failed to promote account\ntry: true false\n"},
        // Without system access a script's role file lies inside the sandbox.
        {"try account rolefile roles.txt admin",
         "failed to sync roles: roles.txt: forbidden file path\ntry: true false\n"},
        {"try account rolefile /etc/passwd admin",
         "failed to sync roles: /etc/passwd: forbidden file path\ntry: true false\n"},
        {"try account rolefile scripts/runner/roles.txt admin", "try: true true\n"},
        // Lines skipped for their length are said, and the sync still succeeds.
        {"try account rolefile scripts/runner/long.txt admin",
         "skipped 1 line longer than 23 characters\ntry: true true\n"},
        // Listing sub-commands never touch the mark.
        {"try account roles nobody", "invalid account: \"nobody\"\ntry: true true\n"},
        {"try account list", "alice: admin\ntry: true true\n"},
        {"try account bogus", "unknown sub-command: \"bogus\"\ntry: true true\n"},
    };
    for (const Case& c : cases) {
        std::string printed = run(c.line);
        // Script prints carry the mod's prefix.
        std::string plain;
        for (size_t at = 0; at < printed.size();) {
            size_t end = printed.find('\n', at);
            std::string line = printed.substr(at, end - at);
            if (line.rfind("[runner] ", 0) == 0) line = line.substr(9);
            plain += line + "\n";
            at = end + 1;
        }
        EXPECT_EQ(plain, c.output) << c.line;
    }
    // The console owner may name any file.
    EXPECT_EQ(run("account rolefile roles.txt moderator"), "");
    EXPECT_EQ(run("account list moderator"), "alice: admin, moderator\n");

    dir.write("accounts/accounts.tmp", "");
    EXPECT_EQ(run("try account flush"),
              "accounts/accounts.tmp already exists, which means manual recovery is required\n[runner] try: true true\n");
}

TEST_F(AccountCommand, StartRefusals)
{
    stop();
    struct Refusal {
        const char* roles;
        const char* file;
        std::string contents;
        const char* message;
    };
    std::string roles33;
    for (int i = 0; i < 33; i++) roles33 += "account_role: r" + std::to_string(i) + "\n";
    const Refusal refusals[] = {
        {"account_role: Admin\naccount_role: admin\n", nullptr, "", "duplicate account role in config (role: admin)"},
        {roles33.c_str(), nullptr, "", "too many account roles in config (limit: 32)"},
        {"account_role: abcdefghijklmnop\n", nullptr, "",
         "account role name too long in config (limit: 15 characters, role: abcdefghijklmnop)"},
        {"", "accounts/accounts.bin", std::string(511, '\0'), "failed to load accounts/accounts.bin"},
        {"", "accounts/accounts.tmp", "x",
         "accounts/accounts.tmp exists without accounts/accounts.bin, which means manual recovery is required"},
        {"", "accounts/accounts.bin", std::string(512 + 80 * 20001, '\0'),
         "accounts/accounts.bin holds more than 20000 accounts"},
    };
    for (const Refusal& refusal : refusals) {
        TempDir folder;
        folder.write("zunconfig.ini", test_config(free_port(), refusal.roles));
        if (refusal.file) folder.write(refusal.file, refusal.contents);
        ServerProcess process(folder.path());
        EXPECT_EQ(process.wait_exit(), 1) << refusal.message;
        std::string output = process.plain_output();
        EXPECT_NE(output.find(std::string(refusal.message) + "\n"), std::string::npos) << output;
        EXPECT_NE(output.find("failed to setup account manager"), std::string::npos) << output;
        if (refusal.file) EXPECT_EQ(folder.read(refusal.file).size(), refusal.contents.size());
    }
}

}  // namespace
