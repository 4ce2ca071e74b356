/*
 * Prints messages through a console and compares the exact bytes that reach the log file and
 * standard output. The fixture opens a log in a temporary folder, and its print() helper captures
 * standard output, so those tests look at the log alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/console.h"
#include "tests/support/temp_dir.h"

namespace {

class ConsoleLog : public testing::Test {
protected:
    TempDir dir;
    // Declared after the folder, so it is destroyed before the folder that holds its log.
    std::unique_ptr<Console> console = console_create(nullptr);

    void SetUp() override { ASSERT_TRUE(console_open_log(console.get(), dir.file("test.log").c_str())); }

    // Prints without cluttering the test output.
    void print(int level, const std::string& message)
    {
        testing::internal::CaptureStdout();
        console_print(console.get(), level, message.c_str());
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(ConsoleLog, LinesCarryTheTimeAndTheLevelTag)
{
    print(CONSOLE_ERROR, "x");
    print(CONSOLE_WARNING, "two\nlines");
    print(CONSOLE_SPECIAL, "special");
    print(CONSOLE_OUTPUT, "");
    std::string log = dir.read("test.log");
    // Sizes are compared because the time varies. "[hh:mm:ss]" takes 10 characters, so the first
    // line ends at 22 and the second tag starts at 32. The empty message leaves no line.
    ASSERT_EQ(log.size(), std::string("[hh:mm:ss] [ERROR] x\r\n[hh:mm:ss] [WARNING] two\nlines\r\n[hh:mm:ss] special\r\n").size())
        << log;
    EXPECT_EQ(log.substr(10, 12), " [ERROR] x\r\n");
    EXPECT_EQ(log.substr(32, 22), " [WARNING] two\nlines\r\n");
    EXPECT_EQ(log.substr(64), " special\r\n");
}

TEST_F(ConsoleLog, BudgetOfTwoMebibytesCountsMessageBytesOnly)
{
    // Times, tags and line ends are not counted: LOG_BYTE_LIMIT - 10 plus 10 fills the budget
    // exactly. "c" then brings the notice, and "d" adds nothing.
    print(CONSOLE_OUTPUT, std::string(LOG_BYTE_LIMIT - 10, 'a'));
    print(CONSOLE_ERROR, std::string(10, 'b'));  // exactly the rest of the budget
    EXPECT_EQ(console->bytes_logged, LOG_BYTE_LIMIT);
    print(CONSOLE_OUTPUT, "c");
    print(CONSOLE_OUTPUT, "d");
    EXPECT_EQ(console->bytes_logged, LOG_LIMIT_REACHED);
    std::string log = dir.read("test.log");
    const std::string end = "] [ERROR] bbbbbbbbbb\r\n<file limit reached>\r\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
}

TEST(ConsoleOutput, LevelsHaveTheirColours)
{
    struct Case {
        int level;
        const char* expected;
    };
    // Plain output resets the colour first, the other levels after the line break.
    const Case cases[] = {{CONSOLE_OUTPUT, "\x1b[0mm\n"},
                          {CONSOLE_ERROR, "\x1b[31mm\n\x1b[0m"},
                          {CONSOLE_WARNING, "\x1b[33mm\n\x1b[0m"},
                          {CONSOLE_SPECIAL, "\x1b[36mm\n\x1b[0m"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        console_print(nullptr, c.level, "m");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.level;
    }
}

}  // namespace
