/*
 * Builds a small folder tree on disk and checks which paths the sandbox lets through, what its
 * resolver returns, and what opening files and making folders do with them. Tests pass either
 * nullptr, which is held to the scripts and packages roots, or a server record with
 * SERVER_SYSTEM_ACCESS, which may go anywhere but still cannot open a device or use a path with a
 * NUL through sandbox_path. Relative paths depend on the working folder, so the fixture moves into
 * the temporary folder before SetUp creates anything. The write tests look at the disk as well as
 * at the returned code, because a refusal must leave no trace.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/server.h"
#include "scriptlib/sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

// A working folder with both roots, a sibling whose name starts like a root,
// a folder outside, and links from inside the roots to places in and out.
class Sandbox : public testing::Test {
protected:
    TempDir dir;
    // Must stay below dir: it is built from dir.path(), and members are destroyed in reverse
    // order, so it goes before the folder does.
    ScopedChdir in {dir.path()};
    Server system;  // a server record with system access on

    void SetUp() override
    {
        dir.write("scripts/mod/a.txt", "inside");
        dir.write("packages/util.lua", "return 1");
        dir.write("scripts2/x.txt", "sibling");
        dir.write("outside/secret.txt", "secret");
        // A link's target is read from the folder holding the link, so "../outside" inside
        // scripts/ means the outside folder next to it.
        ASSERT_EQ(symlink("../outside", "scripts/out_dir"), 0);
        ASSERT_EQ(symlink("../outside/secret.txt", "scripts/out_file"), 0);
        // SetUp does not create outside/created.txt, so this link dangles. Later tests look for
        // that file to learn whether a write followed the link.
        ASSERT_EQ(symlink("../outside/created.txt", "scripts/dangling"), 0);
        ASSERT_EQ(symlink("mod", "scripts/in_dir"), 0);
        system.flags |= SERVER_SYSTEM_ACCESS;
    }
};

// A path of exactly length bytes that names scripts/mod/a.txt.
std::string padded_path(size_t length)
{
    // The start is 12 bytes and the tail 5, so length must be at least 17 or the subtraction below
    // wraps. For 4095 the "./" pairs fill the path to 4090 bytes and no slash is added; for 4096
    // they stop at 4090 too and one extra slash makes up the odd byte.
    std::string path = "scripts/mod/";
    const std::string tail = "a.txt";
    while (path.size() + 2 + tail.size() <= length) path += "./";
    path += std::string(length - path.size() - tail.size(), '/');
    return path + tail;
}

struct SandboxCase {
    std::string path;
    // The verdict for a caller without system access.
    bool allowed;
};

TEST_F(Sandbox, JudgesEveryFormOfPath)
{
    // The length is given because the constructor would otherwise stop at the NUL and leave just
    // the allowed scripts/mod/a.txt: 17 bytes, the NUL, then 28 more make 46.
    const std::string nul_path("scripts/mod/a.txt\0/../../../outside/secret.txt", 46);
    // Dots and doubled slashes pass only through folders that exist: "scripts//mod/new.txt" is
    // allowed, while "scripts/new_dir//new.txt" is refused because new_dir is missing.
    const SandboxCase cases[] = {
        {"scripts/mod/a.txt", true},
        {"packages/util.lua", true},
        {"scripts/mod/new.txt", true},
        {"scripts/mod/new_dir/deeper/new.txt", true},
        {"scripts//mod/new.txt", true},
        {dir.file("scripts/mod/a.txt"), true},
        {dir.file("packages/new.lua"), true},
        {"scripts/in_dir/a.txt", true},
        {"scripts\\mod\\a.txt", true},
        {padded_path(4095), true},
        // climbs
        {"scripts/../outside/secret.txt", false},
        {"scripts/mod/../../outside/secret.txt", false},
        {"scripts/mod/../../outside/new.txt", false},
        {"scripts/new_dir/../../outside/new.txt", false},
        {"scripts/new_dir/./new.txt", false},
        {"scripts/new_dir//new.txt", false},
        {"../outside/secret.txt", false},
        // absolute paths out of the roots
        {"/etc/passwd", false},
        {"/", false},
        {dir.file("outside/secret.txt"), false},
        {dir.file("outside/new.txt"), false},
        // the roots themselves and a sibling that starts like one
        {"scripts", false},
        {"scripts/", false},
        {"./packages/", false},
        {dir.file("scripts"), false},
        {"scripts2/x.txt", false},
        {"scripts2/new.txt", false},
        {"", false},
        // links out, and a dangling one
        {"scripts/out_dir/secret.txt", false},
        {"scripts/out_dir/new.txt", false},
        {"scripts/out_file", false},
        {"scripts/dangling", false},
        // backslashes that climb once converted
        {"scripts\\..\\outside\\secret.txt", false},
        {"scripts/mod/a\\..\\..\\..\\outside\\new_dir", false},
        {"scripts/mod\\new\\..\\..\\..\\outside", false},
        // below a file, too long, a NUL
        {"scripts/mod/a.txt/new.txt", false},
        {padded_path(4096), false},
        {"scripts/" + std::string(300, 'n'), false},
        {nul_path, false},
    };
    for (const SandboxCase& c : cases) {
        // Shortens the padded paths, which would otherwise put thousands of characters into a
        // failure message.
        SCOPED_TRACE(c.path.size() > 80 ? c.path.substr(0, 80) + "..." : c.path);
        EXPECT_EQ(path_in_sandbox(c.path), c.allowed);
        EXPECT_EQ(path_allowed(nullptr, c.path), c.allowed);
        // Holds for every row, even the empty path and the one with a NUL; for the system record
        // it is sandbox_path that turns a NUL away.
        EXPECT_EQ(path_allowed(&system, c.path), true);
    }
}

TEST_F(Sandbox, ResolvesMissingPartsUnderTheRealFolder)
{
    std::string resolved;
    // in_dir links to mod, so the link is followed and the missing "new/x.txt" is appended as
    // text. The expected value comes from resolving scripts/mod, not from dir.path(), so it holds
    // even if the temporary folder is itself reached through a link.
    ASSERT_TRUE(sandbox_resolve("scripts/in_dir/new/x.txt", &resolved));
    std::string real;
    ASSERT_TRUE(sandbox_resolve("scripts/mod", &real));
    EXPECT_EQ(resolved, real + "/new/x.txt");
    EXPECT_EQ(real.front(), '/');
}

TEST_F(Sandbox, PathIsUnderNeedsAStrictlyLongerPath)
{
    std::string root, inside;
    // The resolver accepts a root itself; it is path_is_under that refuses it.
    ASSERT_TRUE(sandbox_resolve("scripts", &root));
    ASSERT_TRUE(sandbox_resolve("scripts/mod", &inside));
    EXPECT_TRUE(path_is_under(inside.c_str(), "scripts/"));
    EXPECT_FALSE(path_is_under(root.c_str(), "scripts/"));
    // "scripts2/x" begins with the same letters as the root, so comparing prefixes without the
    // slash would let it in.
    EXPECT_FALSE(path_is_under((root + "2/x").c_str(), "scripts/"));
    EXPECT_FALSE(path_is_under(inside.c_str(), "no_such_root/"));
}

TEST_F(Sandbox, CheckedPathIsTheResolvedOne)
{
    std::string checked;
    ASSERT_TRUE(sandbox_path(nullptr, "scripts\\mod\\b.txt", &checked));
    EXPECT_EQ(checked.find('\\'), std::string::npos);
    EXPECT_EQ(checked.front(), '/');
    // With system access the path comes back as given, backslashes included and not made absolute.
    ASSERT_TRUE(sandbox_path(&system, "anything\\at/all", &checked));
    EXPECT_EQ(checked, "anything\\at/all");
    EXPECT_FALSE(sandbox_path(&system, std::string("a\0b", 3), &checked));
}

TEST_F(Sandbox, OpensOnlyRegularFiles)
{
    ASSERT_EQ(mkfifo("scripts/mod/fifo", 0600), 0);
    // Receives errno values such as ENOENT as well as the SANDBOX_ codes, which sandbox_strerror
    // can put into words.
    int error = 0;
    EXPECT_EQ(sandbox_open(nullptr, "scripts/mod", O_RDONLY, &error), -1);
    EXPECT_EQ(error, EISDIR);
    // Neither end waits for a peer: the open itself must not block.
    EXPECT_EQ(sandbox_open(nullptr, "scripts/mod/fifo", O_RDONLY, &error), -1);
    EXPECT_EQ(error, SANDBOX_NOT_REGULAR);
    EXPECT_EQ(sandbox_open(&system, "scripts/mod/fifo", O_RDONLY, &error), -1);
    // System access widens where a path may lead, not what kind of file may be opened.
    EXPECT_EQ(sandbox_open(&system, "/dev/null", O_WRONLY | O_TRUNC, &error), -1);
    EXPECT_EQ(error, SANDBOX_NOT_REGULAR);
    EXPECT_EQ(sandbox_open(nullptr, "scripts/mod/missing.txt", O_RDONLY, &error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(sandbox_open(nullptr, "scripts/out_file", O_RDONLY, &error), -1);
    EXPECT_EQ(error, SANDBOX_FORBIDDEN);
    EXPECT_STREQ(sandbox_strerror(SANDBOX_FORBIDDEN), "forbidden file path");
}

TEST_F(Sandbox, WritesCreateAndTruncateInsideOnly)
{
    int error = 0;
    FilePtr file = sandbox_fopen(nullptr, "scripts/mod/a.txt", "wb", &error);
    ASSERT_TRUE(file);
    fputs("new", file.get());
    // Closes the stream, so that the buffered text is on disk before it is read back.
    file.reset();
    EXPECT_EQ(dir.read("scripts/mod/a.txt"), "new");

    file = sandbox_fopen(nullptr, "scripts\\mod\\b.txt", "ab", &error);
    ASSERT_TRUE(file);
    file.reset();
    EXPECT_TRUE(dir.exists("scripts/mod/b.txt"));

    // A dangling link opened for writing creates nothing where it points.
    EXPECT_FALSE(sandbox_fopen(nullptr, "scripts/dangling", "wb", &error));
    EXPECT_EQ(error, SANDBOX_FORBIDDEN);
    EXPECT_FALSE(dir.exists("outside/created.txt"));
    EXPECT_FALSE(sandbox_fopen(nullptr, "scripts/out_file", "wb", &error));
    // The target exists, so opening it with "wb" would have emptied it; the kept text shows the
    // refusal came first.
    EXPECT_EQ(dir.read("outside/secret.txt"), "secret");

    // The path is allowed here, so the failure is due to the mode string alone.
    EXPECT_FALSE(sandbox_fopen(nullptr, "scripts/mod/a.txt", "x", &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(sandbox_fopen(nullptr, "scripts/mod/a.txt", "rt", &error));
}

TEST_F(Sandbox, SystemAccessReachesEverywhere)
{
    int error = 0;
    FilePtr file = sandbox_fopen(&system, "outside/secret.txt", "rb", &error);
    ASSERT_TRUE(file);
    // The same link is refused without system access; here the write follows it and creates the
    // target.
    file = sandbox_fopen(&system, "scripts/dangling", "wb", &error);
    ASSERT_TRUE(file);
    file.reset();
    EXPECT_TRUE(dir.exists("outside/created.txt"));
    // Backslashes are converted here even with system access, and missing parents are made too.
    EXPECT_EQ(sandbox_create_folder(&system, "outside\\made\\deep"), SANDBOX_FOLDER_DONE);
    EXPECT_TRUE(dir.exists("outside/made/deep"));
}

TEST_F(Sandbox, CreatesFoldersInsideOnly)
{
    EXPECT_EQ(sandbox_create_folder(nullptr, "scripts/mod/data/saves/"), SANDBOX_FOLDER_DONE);
    EXPECT_TRUE(dir.exists("scripts/mod/data/saves"));
    // A folder that already exists counts as done, but a file in its place is a failure, not a
    // forbidden path.
    EXPECT_EQ(sandbox_create_folder(nullptr, "scripts/mod/data"), SANDBOX_FOLDER_DONE);
    EXPECT_EQ(sandbox_create_folder(nullptr, "scripts/mod/a.txt"), SANDBOX_FOLDER_FAILED);

    // Once converted, the first path climbs from scripts/mod/a through three levels to "escaped"
    // in the working folder, which is checked below.
    const char* escapes[] = {
        "scripts/mod/a\\..\\..\\..\\escaped", "scripts/../escaped", "scripts/out_dir/escaped",
        "scripts/dangling", "scripts2/escaped", "scripts", "/tmp/zun-sandbox-escaped",
    };
    for (const char* path : escapes) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sandbox_create_folder(nullptr, path), SANDBOX_FOLDER_FORBIDDEN);
    }
    EXPECT_FALSE(dir.exists("escaped"));
    EXPECT_FALSE(dir.exists("outside/escaped"));
    EXPECT_FALSE(dir.exists("outside/created.txt"));
    EXPECT_FALSE(dir.exists("scripts2/escaped"));
    struct stat info;
    EXPECT_NE(stat("/tmp/zun-sandbox-escaped", &info), 0);
}

}  // namespace
