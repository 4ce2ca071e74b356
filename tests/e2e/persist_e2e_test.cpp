// Persistent data as a server owner sees it: what a mod saves is there after
// a restart of the binary, and a run that never fetched the table leaves the
// file alone.
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

const char Counter[] = R"(
local data = GetPersistentDataTable()
data.runs = (data.runs or 0) + 1
SavePersistentDataTables()
print("runs " .. data.runs)
)";

class PersistE2e : public testing::Test {
protected:
    TempDir dir;

    // Runs the binary until its start-up is over, then quits it.
    std::string run_once()
    {
        ServerProcess server(dir.path());
        EXPECT_TRUE(server.wait_for("quolt's script server: version 12")) << server.output();
        server.send_line("echo started");
        EXPECT_TRUE(server.wait_for("started")) << server.output();
        server.send_line("quit");
        EXPECT_EQ(server.wait_exit(), 0) << server.output();
        return server.plain_output();
    }
};

TEST_F(PersistE2e, SavedDataSurvivesARestart)
{
    dir.write("zunconfig.ini", test_config(free_port()));
    dir.write("scripts/race/config.ini", "main_script: main.lua\n");
    dir.write("scripts/race/main.lua", Counter);
    EXPECT_NE(run_once().find("[race] runs 1"), std::string::npos);
    EXPECT_NE(run_once().find("[race] runs 2"), std::string::npos);
    EXPECT_FALSE(dir.exists("savedata.bin.tmp"));
}

TEST_F(PersistE2e, RunWithoutAFetchLeavesTheFileAlone)
{
    dir.write("zunconfig.ini", test_config(free_port()));
    dir.write("savedata.bin", std::string("\x03\0\0", 3));
    std::string output = run_once();
    EXPECT_NE(output.find("failed to load savedata.bin"), std::string::npos) << output;
    EXPECT_EQ(dir.read("savedata.bin"), std::string("\x03\0\0", 3));
}

}  // namespace
