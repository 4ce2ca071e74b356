/*
 * Checks small helpers for text, number conversion, wiping memory, creating folders, tick timing
 * and loading Lua chunks. Most tests compare direct calls with literal answers. The folder tests
 * share a fixture that works in a temporary directory, and the tick tests pass elapsed times in as
 * numbers, so they need no waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>

#include "core/server.h"
#include "core/util.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

TEST(Text, CaseInsensitiveHelpers)
{
    EXPECT_TRUE(text_equal_nocase("Echo", "ECHO"));
    EXPECT_FALSE(text_equal_nocase("echo", "echo2"));
    EXPECT_TRUE(text_equal_upper("seek_cur", "SEEK_CUR"));
    EXPECT_FALSE(text_equal_upper("SEEK_CUR", "SEEK_SET"));
    EXPECT_FALSE(text_equal_upper("GAM", "GAME"));
    EXPECT_LT(text_casecmp("alpha", "BETA"), 0);
    // The limit of 15 is the length of "content-length:", so the value after the colon is not
    // compared.
    EXPECT_EQ(text_ncasecmp("Content-Length: 5", "content-length:", 15), 0);
}

TEST(Text, Identifier)
{
    EXPECT_TRUE(is_identifier("player_1"));
    // An empty name passes, so a caller that needs a name must test for emptiness itself.
    EXPECT_TRUE(is_identifier(""));
    EXPECT_FALSE(is_identifier("two words"));
    EXPECT_FALSE(is_identifier("hyphen-name"));
    EXPECT_FALSE(is_identifier("caf\xc3\xa9"));
}

// Only a decimal number from 1 to 65535 is a port: address resolution would
// wrap a larger one, bind 0 anywhere and look a name up as a service.
TEST(Text, PortNumber)
{
    // Leading zeros are accepted. Among the refused texts, 4294967297 is 2^32 + 1, which would
    // become 1 in 32-bit arithmetic.
    for (const char* port : {"1", "80", "08080", "17017", "65535"}) EXPECT_TRUE(is_port_number(port)) << port;
    for (const char* text : {"", "0", "00000", "65536", "99999", "4294967297", "http", "80x", "+80", " 80", "-1", "0x50"})
        EXPECT_FALSE(is_port_number(text)) << text;
}

TEST(NumberTo, SaturatesAndNeverMisbehaves)
{
    // Fractions are cut towards zero, NaN becomes 0 and values outside the range stop at its
    // nearest end. A plain C++ cast would be undefined for those last two.
    EXPECT_EQ(number_to<int32_t>(3.9), 3);
    EXPECT_EQ(number_to<int32_t>(-3.9), -3);
    EXPECT_EQ(number_to<int32_t>(NAN), 0);
    EXPECT_EQ(number_to<int32_t>(INFINITY), INT32_MAX);
    EXPECT_EQ(number_to<int32_t>(-INFINITY), INT32_MIN);
    EXPECT_EQ(number_to<uint32_t>(-1.0), 0u);
    EXPECT_EQ(number_to<uint32_t>(4294967296.0), UINT32_MAX);
    EXPECT_EQ(number_to<int64_t>(1e30), INT64_MAX);
}

TEST(MemWipe, ZeroesTheBytes)
{
    char buffer[8] = "secret";
    mem_wipe(buffer, sizeof buffer);
    for (char c : buffer) EXPECT_EQ(c, 0);
    mem_wipe(buffer, 0);
}

class MkdirP : public testing::Test {
protected:
    // dir must be declared before in, because members are built in that order and in takes its
    // path. The tests create relative paths and look them up through dir, so both must refer to
    // the same place.
    TempDir dir;
    ScopedChdir in {dir.path()};
};

TEST_F(MkdirP, CreatesEveryLevel)
{
    EXPECT_TRUE(mkdir_p("logs/", false));
    EXPECT_TRUE(dir.exists("logs"));
    EXPECT_TRUE(mkdir_p("logs/", false));
    // Backslashes separate levels just as slashes do.
    EXPECT_TRUE(mkdir_p("a\\b\\c", false));
    EXPECT_TRUE(dir.exists("a/b/c"));
    struct stat info {};
    ASSERT_EQ(stat("a/b", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(MkdirP, SkipLastLeavesTheFileName)
{
    EXPECT_TRUE(mkdir_p("cache/client/race/scripts/a.lua", true));
    EXPECT_TRUE(dir.exists("cache/client/race/scripts"));
    EXPECT_FALSE(dir.exists("cache/client/race/scripts/a.lua"));
}

TEST_F(MkdirP, RefusesLongPathsAndFilesInTheWay)
{
    // The slash at index 10 leaves a first part short enough to create. Its absence afterwards
    // shows that the length is checked before any folder is made.
    std::string long_path(4096, 'a');
    long_path[10] = '/';
    EXPECT_FALSE(mkdir_p(long_path.c_str(), false));
    EXPECT_FALSE(dir.exists(long_path.substr(0, 10)));
    dir.write("file", "x");
    EXPECT_FALSE(mkdir_p("file/sub", false));
}

TEST_F(MkdirP, EmptyPathIsNoFolder)
{
    EXPECT_FALSE(mkdir_p("", false));
    EXPECT_FALSE(mkdir_p("/", false));
    // With the last part skipped, an empty path leaves nothing to create, which counts as success.
    EXPECT_TRUE(mkdir_p("", true));
}

TEST(Clock, MonotonicMillisecondsAdvance)
{
    uint32_t first = monotonic_ms();
    timespec pause {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    // Unsigned subtraction gives the right difference even if the counter wraps between the
    // readings.
    uint32_t passed = monotonic_ms() - first;
    EXPECT_GE(passed, 19u);
}

TEST(TickArithmetic, FirstTicksAtThirtyHertz)
{
    // The tick is hz * elapsed / 1000 rounded down: 30 * 33 = 990 gives 0, 30 * 34 = 1020 gives 1.
    // The due time rounds up instead, so 1000 / 30 = 33.3 becomes 34.
    EXPECT_EQ(tick_for_elapsed(30, 33), 0u);
    EXPECT_EQ(tick_for_elapsed(30, 34), 1u);
    EXPECT_EQ(tick_for_elapsed(30, 67), 2u);
    EXPECT_EQ(next_tick_due_ms(30, 0), 34u);
    EXPECT_EQ(next_tick_due_ms(30, 1), 67u);
    // Pass n runs when 30 * elapsed first reaches 1000 * n.
    for (uint32_t n = 1; n < 200; n++) {
        uint64_t due = next_tick_due_ms(30, n - 1);
        EXPECT_EQ(tick_for_elapsed(30, static_cast<uint32_t>(due)), n);
        EXPECT_EQ(tick_for_elapsed(30, static_cast<uint32_t>(due - 1)), n - 1);
    }
}

TEST(TickArithmetic, LatenessIsCountedFromTheDueTimeOfTheNextTick)
{
    struct Case {
        uint32_t hz, last_tick, elapsed, late;
    };
    // Lateness is the elapsed time minus the due time of last_tick + 1, and not below 0. In the
    // third row tick 1 was due at 34 ms, so 10034 leaves 10000.
    const Case cases[] = {
        {30, 0, 34, 0},              // on time
        {30, 0, 20, 0},              // early (the loop never runs it so)
        {30, 0, 10034, 10000},       // a 10 s pass before it
        {30, 299, 10000, 0},         // tick 300 is due at 10,000 ms
        {1, 5, 16500, 10500},        // 1 Hz: tick 6 was due at 6 s
        {30, UINT32_MAX / 40, 3, 0}, // the clock wrapped: not counted
    };
    for (const Case& c : cases)
        EXPECT_EQ(tick_lateness_ms(c.hz, c.last_tick, c.elapsed), c.late) << c.hz << " " << c.last_tick << " " << c.elapsed;
}

TEST(TickArithmetic, ProductDoesNotOverflowBeforeTheClockWraps)
{
    uint32_t last = UINT32_MAX;
    EXPECT_EQ(tick_for_elapsed(1000, last), last);
    EXPECT_EQ(tick_for_elapsed(30, last), static_cast<uint32_t>(30ull * last / 1000));
    // After the wrap the tick number falls back below the last one.
    EXPECT_LT(tick_for_elapsed(30, 5), tick_for_elapsed(30, last));
    // The due time is 64-bit so that it can lie beyond the 32-bit clock: here the last tick is
    // 128849018 and the next is due at 4294967300, 5 above the clock's maximum.
    EXPECT_GT(next_tick_due_ms(30, tick_for_elapsed(30, last)), uint64_t(last));
}

}  // namespace

namespace {

TEST(LoadChunk, RefusesPrecompiledCodeUnlessAllowed)
{
    lua_State* L = luaL_newstate();
    const std::string source = "return 1";
    EXPECT_EQ(load_chunk(L, source.data(), source.size(), "=src", false), 0);
    lua_settop(L, 0);
    // The signature alone marks a chunk as precompiled, so this short string is enough to trigger
    // the refusal.
    const std::string binary = std::string(LUA_SIGNATURE) + "\x51";
    EXPECT_EQ(load_chunk(L, binary.data(), binary.size(), "=bin", false), LUA_ERRSYNTAX);
    // Lua drops the leading = of a chunk name in messages, hence "bin". The stack was cleared
    // beforehand, so the top value belongs to this call.
    EXPECT_STREQ(lua_tostring(L, -1), "bin: precompiled chunks are not allowed");
    lua_settop(L, 0);
    // Allowed, it goes to the interpreter's own loader (which finds it truncated).
    EXPECT_NE(load_chunk(L, binary.data(), binary.size(), "=bin", true), 0);
    EXPECT_STRNE(lua_tostring(L, -1), "=bin: precompiled chunks are not allowed");
    lua_close(L);
}

}  // namespace
