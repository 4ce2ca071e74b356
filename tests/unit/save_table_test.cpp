// SaveTable replaces a table file whole: the old copy survives every failure.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// Runs SaveTable and LoadTable as Lua on a started server. File names are taken relative to
// scripts/, which starts out empty.
class SaveTable : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override { ASSERT_TRUE(server.start()); }
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    const TempDir& dir() { return server.dir(); }

    // The names in scripts/, so that a left-over temporary file shows.
    std::string folder_names()
    {
        std::string names;
        DIR* folder = opendir(dir().file("scripts").c_str());
        // Keeps a folder that cannot be opened apart from an empty one, which gives "".
        if (!folder) return "?";
        while (dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') names += std::string(entry->d_name) + " ";
        closedir(folder);
        return names;
    }
};

TEST_F(SaveTable, ReplacesTheFileAndKeepsItsRights)
{
    dir().write("scripts/t.bin", "old");
    // Rights of 0600 are narrower than a new file usually gets, so a replacement made with default
    // rights would show.
    ASSERT_EQ(chmod(dir().file("scripts/t.bin").c_str(), 0600), 0);
    // SaveTable returns nothing, but Lua adjusts a call that is not last in a list to one value,
    // hence the leading "nil". Called alone it gives "".
    EXPECT_EQ(eval("SaveTable('t.bin', {1, 'two'}), LoadTable('t.bin')[2]"), "nil, two");
    struct stat info {};
    ASSERT_EQ(stat(dir().file("scripts/t.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_names(), "t.bin ");
    // A new file is made as before.
    EXPECT_EQ(eval("SaveTable('new.bin', {x = 1}), LoadTable('new.bin').x"), "nil, 1");
}

TEST_F(SaveTable, WritesThroughALinkInsideTheSandbox)
{
    dir().write("scripts/real.bin", "old");
    ASSERT_EQ(symlink("real.bin", dir().file("scripts/link.bin").c_str()), 0);
    EXPECT_EQ(eval("SaveTable('link.bin', {5}), LoadTable('real.bin')[1]"), "nil, 5");
    struct stat info {};
    ASSERT_EQ(lstat(dir().file("scripts/link.bin").c_str(), &info), 0);
    // lstat looks at the link itself. Renaming a new file over link.bin would have turned it into
    // a regular file and left real.bin old.
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(SaveTable, RefusedPathsTouchNothing)
{
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"SaveTable('../outside.bin', {})", "error: eval:1: forbidden file path: ../outside.bin"},
        {"SaveTable('none/t.bin', {})", "error: eval:1: No such file or directory: none/t.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    EXPECT_FALSE(dir().exists("outside.bin"));
    // Also shows that a refused save leaves no temporary file behind.
    EXPECT_EQ(folder_names(), "");
}

// A full disk mid-write (here a file size limit) keeps the last good copy.
TEST_F(SaveTable, AFailedWriteKeepsTheOldFile)
{
    ASSERT_EQ(eval("SaveTable('t.bin', {'good'})"), "");
    struct sigaction ignore {}, saved {};
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with "File too large",
    // so it must be set before the limit.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit {}, old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    // Only the soft limit is lowered, which allows raising it again later. The 100000-byte string
    // cannot fit in 4096 bytes.
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string result = eval("SaveTable('t.bin', {string.rep('x', 100000)})");
    // The limit holds for the whole process, so it is lifted before any result is checked or
    // printed.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(result, "error: eval:1: failed to write table to file t.bin: File too large");
    EXPECT_EQ(eval("LoadTable('t.bin')[1]"), "good");
    EXPECT_EQ(folder_names(), "t.bin ");
}

}  // namespace
