// "savedata.bin": loading with its checks and pruning, and saving with its
// cleaning, messages and safe replacement.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

extern "C" {
#include <lauxlib.h>
}

#include "core/savedata.h"
#include "core/server.h"
#include "scripting/pack.h"
#include "tests/support/test_server.h"

namespace {

// Takes ints because a value such as 0xff in braces would not convert to a signed char without a
// narrowing error; the cast keeps the low byte.
std::string bytes_of(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

// Puts the size in front as four bytes, lowest first, the way savedata.bin starts. EmptyLocal is
// 27 bytes, so its prefix is 27, 0, 0, 0 and the whole file 31 bytes.
std::string with_length(const std::string& packed)
{
    uint32_t n = static_cast<uint32_t>(packed.size());
    return bytes_of({int(n & 0xff), int(n >> 8 & 0xff), int(n >> 16 & 0xff), int(n >> 24)}) + packed;
}

// Packed {local = {}}: the smallest root a save writes.
const std::string EmptyLocal = bytes_of({0, 0, 0, 0, 1, 0, 0, 0, 4, 5, 0, 0, 0}) + "local" +
                               bytes_of({5, 0, 0, 0, 0, 0, 0, 0, 0});

// The server is not started by the fixture, because the file is read during start and many tests
// must put savedata.bin in place first. Calling stop and then start again on the same server keeps
// its folder, which is how the restart tests read back what was saved.
class Savedata : public testing::Test {
protected:
    TestServer server;

    // Starts the server and returns what it printed.
    std::string start()
    {
        testing::internal::CaptureStdout();
        bool started = server.start();
        std::string output = testing::internal::GetCapturedStdout();
        // Does not stop the test, so the captured output is still returned and also shown with the
        // failure.
        EXPECT_TRUE(started) << output;
        return output;
    }

    // Runs Lua with the loaded table as the global "root"; "" or the error.
    std::string check_root(const std::string& code)
    {
        lua_State* L = server.lua();
        // Pushes the table from the registry, and lua_setglobal pops it again, so the stack stays
        // level. Without a loaded table the reference is -2 and root becomes nil.
        lua_rawgeti(L, LUA_REGISTRYINDEX, server.server()->savedata_ref);
        lua_setglobal(L, "root");
        return server.run(code);
    }

    // Runs Lua and returns what it printed.
    std::string run_printed(const std::string& code)
    {
        testing::internal::CaptureStdout();
        std::string error = server.run(code);
        std::string output = testing::internal::GetCapturedStdout();
        // A script error fails the test here, so callers need to look only at the printed text.
        EXPECT_EQ(error, "");
        return output;
    }
};

TEST_F(Savedata, MissingFileIsQuiet)
{
    std::string output = start();
    EXPECT_EQ(output.find("savedata"), std::string::npos) << output;
    // -2 is LUA_NOREF, meaning that no table is held.
    EXPECT_EQ(server.server()->savedata_ref, -2);
}

struct BadFileCase {
    const char* name;
    std::string content;
    // Searched for within the start output. A message ending in a line break demands that no
    // reason follows the file name; the others expect a reason after a colon.
    const char* message;
};

class SavedataBadFile : public Savedata, public testing::WithParamInterface<BadFileCase> {};

TEST_P(SavedataBadFile, IsReportedAndLeavesNoTable)
{
    server.dir().write("savedata.bin", GetParam().content);
    std::string output = start();
    EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
    EXPECT_EQ(server.server()->savedata_ref, -2);
    // A bad file does not stop the server, and scripts still get a table, just an empty one.
    EXPECT_EQ(server.run("assert(next(GetRawPersistentDataTable()) == nil)"), "");
}

// The first four rows fail on the length: three bytes cannot hold it, 9 is more than the 8 bytes
// that follow, 0xffffffff would wrap if 4 were added in 32 bits, and 0 leaves no table. The last
// two have a correct length, so it is the unpacking that fails.
const BadFileCase bad_files[] = {
    {"ThreeBytes", bytes_of({1, 0, 0}), "failed to load savedata.bin\n"},
    {"LengthPastTheFile", bytes_of({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "failed to load savedata.bin\n"},
    {"HugeLength", bytes_of({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}), "failed to load savedata.bin\n"},
    {"ZeroLength", bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "failed to load savedata.bin\n"},
    {"DamagedTable", with_length(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 7})),
     "failed to load savedata.bin: cannot unpack corrupted data"},
    {"UnknownTag", with_length(bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 6})),
     "failed to load savedata.bin: cannot unpack corrupted data"},
};

// Uses each row's name as the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, SavedataBadFile, testing::ValuesIn(bad_files),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Savedata, FolderInPlaceOfTheFileIsReported)
{
    // On Linux a folder can be opened for reading and fail only at the first read, so checking the
    // open alone would miss this.
    mkdir(server.dir().file("savedata.bin").c_str(), 0755);
    EXPECT_NE(start().find("failed to load savedata.bin"), std::string::npos);
}

TEST_F(Savedata, LoadIgnoresBytesAfterTheTable)
{
    // The length prefix says where the table ends, so the 20 bytes behind it are not looked at.
    server.dir().write("savedata.bin", with_length(EmptyLocal) + "junk after the table");
    std::string output = start();
    EXPECT_EQ(output.find("savedata"), std::string::npos) << output;
    EXPECT_EQ(check_root("assert(type(root) == 'table')"), "");
}

TEST_F(Savedata, LoadPrunesEmptyTablesOneLevelDown)
{
    // {local = {race = {}, kept = {1}}, network = {}, other = {}}; only
    // empty tables directly in the root or in its tables go.
    lua_State* L = luaL_newstate();
    // local is a reserved word in Lua, so the key has to be written as ['local'].
    std::string code = "return {['local'] = {race = {}, kept = {1}, deeper = {{}}}, network = {}, other = {}}";
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0);
    lua_call(L, 0, 1);
    PackedBytes packed;
    ASSERT_TRUE(pack_table(L, &packed));
    // The packed bytes belong to packed, not to the Lua state, and can be used after it is closed.
    lua_close(L);
    server.dir().write("savedata.bin",
                       with_length(std::string(reinterpret_cast<const char*>(packed.data.get()), packed.size)));
    start();
    EXPECT_EQ(check_root("assert(root.network == nil and root.other == nil); "
                         "assert(root['local'].race == nil and root['local'].kept[1] == 1); "
                         "assert(type(root['local'].deeper[1]) == 'table')"),
              "");
}

TEST_F(Savedata, LocalHoldingOnlyEmptyTablesStaysEmpty)
{
    std::string packed = bytes_of({0, 0, 0, 0, 1, 0, 0, 0, 4, 5, 0, 0, 0}) + "local" +
                         bytes_of({5, 0, 0, 0, 0, 1, 0, 0, 0, 4, 4, 0, 0, 0}) + "race" +
                         bytes_of({5, 0, 0, 0, 0, 0, 0, 0, 0});
    server.dir().write("savedata.bin", with_length(packed));
    start();
    // local was not empty in the file, so it stays even though pruning race leaves nothing in it.
    // An empty table directly in the root would have gone.
    EXPECT_EQ(check_root("assert(type(root['local']) == 'table' and next(root['local']) == nil)"), "");
}

TEST_F(Savedata, NothingIsWrittenUnlessAScriptFetchedTheTable)
{
    server.dir().write("savedata.bin", with_length(EmptyLocal));
    start();
    // Loading alone does not count as a fetch, so this call has nothing to do. Had it written, the
    // file would differ, since the pruned root no longer holds local.
    ASSERT_EQ(server.run("SavePersistentDataTables()"), "");
    EXPECT_FALSE(server.dir().exists("savedata.bin.tmp"));
    // The file stays as it was (the loaded root was {local = {}} minus pruning).
    EXPECT_EQ(server.dir().read("savedata.bin"), with_length(EmptyLocal));
    server.stop();
    EXPECT_EQ(server.dir().read("savedata.bin"), with_length(EmptyLocal)) << "never written at shutdown";
}

TEST_F(Savedata, SaveWritesTheImageOfTheRoot)
{
    start();
    ASSERT_EQ(server.run("GetRawPersistentDataTable()['local'] = {}; SavePersistentDataTables()"), "");
    // Saving keeps an empty local; it is loading that prunes it.
    EXPECT_EQ(server.dir().read("savedata.bin"), with_length(EmptyLocal));
    EXPECT_FALSE(server.dir().exists("savedata.bin.tmp"));
}

TEST_F(Savedata, SaveCleansTheLiveTableAndWarnsInsideTheSections)
{
    start();
    // Functions such as print cannot be packed, so the entries holding them go. In the root only
    // the local and network sections stay: other is dropped although its content could be packed.
    // Entries are removed from the live table too, which the asserts at the end of the script
    // check.
    std::string output = run_printed(R"(
        local root = GetRawPersistentDataTable()
        root[1] = {}
        root.other = {x = 1}
        root.network = {fine = 'yes', [5] = 'numbered'}
        root['local'] = {ok = {1, 2}, bad = {print}}
        for i = 1, 8 do root['local']['bad' .. i] = {print} end
        SavePersistentDataTables()
        assert(root[1] == nil and root.other == nil)
        assert(root.network.fine == 'yes' and root.network[5] == nil)
        assert(root['local'].ok[2] == 2 and root['local'].bad == nil)
    )");
    // In the order of their keys, whatever the table order.
    size_t at = output.find("stripped invalid data from persistent data table: `bad'");
    EXPECT_NE(at, std::string::npos) << output;
    for (int i = 1; i <= 8 && at != std::string::npos; i++) {
        size_t next = output.find("stripped invalid data from persistent data table: `bad" + std::to_string(i) + "'");
        EXPECT_TRUE(next != std::string::npos && next > at) << "bad" << i << " out of order\n" << output;
        at = next;
    }
    // The entry under the number 5 in network is reported as "?", since its key is not a string.
    EXPECT_NE(output.find("stripped invalid data from persistent data table: ?"), std::string::npos) << output;
    EXPECT_EQ(output.find("other"), std::string::npos) << "root entries go without a message";

    server.stop();
    start();
    EXPECT_EQ(server.run("local root = GetRawPersistentDataTable(); "
                         "assert(root['local'].ok[1] == 1 and root.network.fine == 'yes' and root.other == nil)"),
              "");
}

TEST_F(Savedata, EntryAtTheDeepestPackableLevelIsKept)
{
    start();
    // root (budget 99) > local (98) > entry: a chain of 98 tables fits exactly.
    ASSERT_EQ(server.run(R"(
        local function chain(n) local t = {} for i = 2, n do t = {t} end return t end
        local root = GetRawPersistentDataTable()
        root['local'] = {fits = chain(98), deep = chain(99)}
        SavePersistentDataTables()
        assert(root['local'].fits ~= nil and root['local'].deep == nil)
    )"),
              "");
    EXPECT_TRUE(server.dir().exists("savedata.bin"));
}

TEST_F(Savedata, FailedSaveKeepsThePreviousFile)
{
    server.dir().write("savedata.bin", with_length(EmptyLocal));
    start();
    // The string alone takes 4 MiB, so packing the root fails and the file on disk must keep its
    // content.
    std::string output = run_printed("GetRawPersistentDataTable()['local'] = {big = string.rep('x', 4194304)} "
                                     "SavePersistentDataTables()");
    EXPECT_NE(output.find("failed to save persistent data: cannot pack table because it is too big"),
              std::string::npos)
        << output;
    EXPECT_EQ(server.dir().read("savedata.bin"), with_length(EmptyLocal));

    // A temporary file that cannot be made: the old file is untouched.
    mkdir(server.dir().file("savedata.bin.tmp").c_str(), 0755);
    output = run_printed("GetRawPersistentDataTable()['local'] = {small = 1} SavePersistentDataTables()");
    EXPECT_NE(output.find("failed to save savedata.bin"), std::string::npos) << output;
    EXPECT_EQ(server.dir().read("savedata.bin"), with_length(EmptyLocal));
}

TEST_F(Savedata, ValueObjectsSurviveARestart)
{
    // The file is read once the object types exist, so they load as objects.
    start();
    // Fetching a section with GetPersistentDataTable is enough for the save to write, just like
    // fetching the raw root.
    ASSERT_EQ(server.run("local field = CreateBitfield(); field[3] = true; "
                         "GetPersistentDataTable('race').field = field; SavePersistentDataTables()"),
              "");
    server.stop();
    start();
    // type2 tells a real bitfield from a plain table with the same content, and field[2], which
    // was not set, must still read as false.
    EXPECT_EQ(server.run("local field = GetPersistentDataTable('race').field; "
                         "assert(type2(field) == 'bitfield' and field[3] and not field[2])"),
              "");
}

}  // namespace
