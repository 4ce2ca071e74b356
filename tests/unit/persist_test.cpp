// The persistent data table functions of scripts.
#include "tests/unit/runtime_fixture.h"

#include <cstring>

namespace {

// Exercises the script functions that fetch and save persistent data, through scripts started in
// the collection "race" and through chunks the server runs directly. Scripts record what they see
// with note(), and log() brings those records back for one comparison at the end of a test. The
// last test compares the saved file byte for byte, so it pins the file format as well as the
// moment of writing.
class Persist : public RuntimeFixture {
protected:
    // Runs text as the main chunk of a script of the collection "race".
    void run_in_race(const std::string& text)
    {
        std::string error;
        ScriptCollection* race = collection("race");
        ASSERT_TRUE(start(race, "race.lua", text, &error)) << error;
    }

    // run() hands back a chunk's error text, so the log travels out as the message of a failed
    // assert, minus its position prefix.
    std::string log() { return server.run("assert(false, table.concat(log, ','))").substr(strlen("test:1: ")); }
};

TEST_F(Persist, ModTableIsTheLocalEntryUnderTheModsName)
{
    run_in_race(R"(
        local raw = GetRawPersistentDataTable()
        note(next(raw) == nil)
        local mine = GetPersistentDataTable()
        note(mine == GetPersistentDataTable("race"), mine == raw["local"].race, next(mine) == nil)
        mine.score = 5
        note(GetPersistentDataTable("race").score)
    )");
    EXPECT_EQ(log(), "true,true true true,5");
}

TEST_F(Persist, LocalThatIsNoTableIsReplaced)
{
    run_in_race(R"(
        GetRawPersistentDataTable()["local"] = 7
        local t = GetPersistentDataTable("other")
        note(type(GetRawPersistentDataTable()["local"]), GetRawPersistentDataTable()["local"].other == t)
        GetRawPersistentDataTable()["local"].other = "text"
        note(type(GetPersistentDataTable("other")))
    )");
    EXPECT_EQ(log(), "table true,table");
}

TEST_F(Persist, ArgumentErrors)
{
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"GetPersistentDataTable(5)", "bad argument #1 to `GetPersistentDataTable' (string expected, got number)"},
        {"GetPersistentDataTable(nil)", "bad argument #1 to `GetPersistentDataTable' (string expected, got nil)"},
        {"GetPersistentDataTable()", "no ZUN script running"},
    };
    // An explicit nil is a wrong type, while no argument at all means the running script's own
    // table, which a bare chunk lacks.
    for (const Case& c : cases) EXPECT_EQ(server.run(c.code), std::string("test:1: ") + c.error);
    EXPECT_FALSE(server.server()->flags & SERVER_PERSISTENT_DATA_USED) << "the errors come before the fetch";
}

TEST_F(Persist, SaveWritesOnlyAfterAFetch)
{
    ASSERT_EQ(server.run("SavePersistentDataTables()"), "");
    EXPECT_FALSE(server.dir().exists("savedata.bin"));
    ASSERT_EQ(server.run("GetPersistentDataTable('x') SavePersistentDataTables()"), "");
    // {local = {x = {}}} behind its length.
    std::string expected = std::string("\x2a\0\0\0\0\0\0\0\1\0\0\0\4\5\0\0\0local\5\0\0\0\0\1\0\0\0\4\1\0\0\0x\5", 38) +
                           std::string(8, '\0');
    // The literal holds NULs, hence its explicit length of 38; with the 8 zero bytes appended, 46
    // bytes are compared.
    EXPECT_EQ(server.dir().read("savedata.bin"), expected);
}

}  // namespace
