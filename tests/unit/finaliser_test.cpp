// Finalisers are script code: one that raises is reported and dropped, even
// when the collector runs from host code outside every protected call.
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_server.h"

namespace {

const char* const RaisingProxies = R"(
    for i = 1, 20 do
        local p = newproxy(true)
        getmetatable(p).__gc = function() error("finaliser broke") end
    end
)";

TEST(Finalisers, ErrorDuringAHostCollectionIsReportedNotFatal)
{
    TestServer test;
    ASSERT_TRUE(test.start());
    ASSERT_EQ(test.run(RaisingProxies), "");
    testing::internal::CaptureStdout();
    lua_gc(test.lua(), LUA_GCCOLLECT, 0);  // outside any protected call
    std::string output = strip_colours(testing::internal::GetCapturedStdout());
    EXPECT_NE(output.find("finaliser broke"), std::string::npos) << output;
    EXPECT_EQ(lua_gettop(test.lua()), 0);
    EXPECT_EQ(test.run("assert(1 + 1 == 2)"), "");
}

TEST(Finalisers, ErrorInsideAScriptLeavesTheScriptRunning)
{
    TestServer test;
    ASSERT_TRUE(test.start());
    testing::internal::CaptureStdout();
    EXPECT_EQ(test.run(std::string(RaisingProxies) + " collectgarbage() _G.after = true"), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(test.run("assert(after)"), "");
}

}  // namespace
