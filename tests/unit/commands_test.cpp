/*
 * Checks how a typed line becomes a call to a command handler. Leading slashes and blanks are
 * dropped, the name is matched without regard to case, and the rest goes to the handler either
 * whole, for raw commands, or split into arguments. The splitting rules are tested on their own
 * first, then through a command list whose handlers record what they receive. Each handler finds
 * its record through the user data pointer given at registration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/commands.h"

namespace {

using Arguments = std::vector<std::string>;

struct SplitCase {
    const char* text;
    Arguments expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the text of a failing
// case instead of the bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::string(c.text));
}

class SplitArguments : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitArguments, FollowsTheQuotingRules)
{
    EXPECT_EQ(cmd_split_arguments(GetParam().text), GetParam().expected) << GetParam().text;
}

// Either quote character closes a quoted part, so 'it"s' yields it. An argument must be followed
// by a blank, or splitting stops and the rest is dropped: ab"cd ef"gh yields only ab. Empty quotes
// yield no argument, but blanks inside quotes are kept.
INSTANTIATE_TEST_SUITE_P(Commands, SplitArguments, testing::Values(
    SplitCase {"a \"b c\" 'd'", {"a", "b c", "d"}},
    SplitCase {"\"\"", {}},
    SplitCase {"   ", {}},
    SplitCase {"ab\"cd ef\"gh", {"ab"}},
    SplitCase {"'it\"s'", {"it"}},
    SplitCase {"\t one\ttwo  ", {"one", "two"}},
    SplitCase {"\"a\"\"b\"", {"a"}},
    SplitCase {"' x '", {" x "}}));

// Records what each command handler received.
struct Received {
    int calls = 0;
    Arguments arguments;
};

void record(void* user_data, int argc, char** argv)
{
    auto* received = static_cast<Received*>(user_data);
    received->calls++;
    // Copies the strings, so the record does not depend on argv after the handler returns. With
    // argc 0 the list becomes empty.
    received->arguments.assign(argv, argv + argc);
}

class CommandLines : public testing::Test {
protected:
    void SetUp() override
    {
        // A new list already holds echo and help, which the removal and sorting tests count on.
        list = cmd_create(nullptr);
        ASSERT_TRUE(cmd_set(list.get(), "split", "split help", record, &split, false));
        ASSERT_TRUE(cmd_set(list.get(), "raw", nullptr, record, &raw, true));
    }
    std::unique_ptr<CommandList> list;
    Received split, raw, catch_all;
};

TEST_F(CommandLines, LeadingSlashesAndBlanksAndCaseDoNotMatter)
{
    for (const char* line : {"split", "/split", "//split", " / split", "SPLIT"}) {
        EXPECT_TRUE(cmd_run_line(list.get(), line)) << line;
    }
    EXPECT_EQ(split.calls, 5);
}

TEST_F(CommandLines, OnlyWholeNamesMatch)
{
    EXPECT_FALSE(cmd_run_line(list.get(), "splitme"));
    EXPECT_FALSE(cmd_run_line(list.get(), "/ / "));
    EXPECT_FALSE(cmd_run_line(list.get(), ""));
    EXPECT_EQ(split.calls, 0);
}

TEST_F(CommandLines, RawCommandsGetTheRestUnchanged)
{
    // Blanks between the name and the rest are dropped, while those at the end are kept.
    EXPECT_TRUE(cmd_run_line(list.get(), "raw   restart now  "));
    EXPECT_EQ(raw.arguments, Arguments {"restart now  "});
    // When only blanks follow, the handler gets no argument rather than an empty one.
    EXPECT_TRUE(cmd_run_line(list.get(), "raw    "));
    EXPECT_EQ(raw.arguments, Arguments {});
}

TEST_F(CommandLines, SplitCommandsGetArguments)
{
    EXPECT_TRUE(cmd_run_line(list.get(), "split a \"b c\" 'd'"));
    EXPECT_EQ(split.arguments, (Arguments {"a", "b c", "d"}));
}

TEST_F(CommandLines, CatchAllTakesTheWholeLine)
{
    // The name "/" registers a handler for lines that match no other command. It gets the line
    // without its leading slashes but with the unknown name.
    ASSERT_TRUE(cmd_set(list.get(), "/", nullptr, record, &catch_all, true));
    EXPECT_TRUE(cmd_run_line(list.get(), "//helpme now"));
    EXPECT_EQ(catch_all.arguments, Arguments {"helpme now"});
    // A line with nothing left after the slashes is not handed on even to the catch-all.
    EXPECT_FALSE(cmd_run_line(list.get(), "// "));
    EXPECT_TRUE(cmd_run_line(list.get(), "split"));
    EXPECT_EQ(catch_all.calls, 1);
}

TEST_F(CommandLines, SetReplacesKeepingHelpAndRawForm)
{
    Received other;
    // Setting an existing name, in any case, takes over the new spelling and handler but ignores
    // the new help and raw flag. The arguments below therefore still arrive split.
    ASSERT_TRUE(cmd_set(list.get(), "Split", "new help", record, &other, true));
    EXPECT_TRUE(cmd_run_line(list.get(), "split a b"));
    EXPECT_EQ(other.arguments, (Arguments {"a", "b"}));
    EXPECT_EQ(split.calls, 0);
    int found = 0;
    for (const Command& command : list->commands) {
        if (command.name == "Split") {
            found++;
            EXPECT_EQ(command.help.value_or(""), "split help");
            EXPECT_FALSE(command.raw);
        }
    }
    EXPECT_EQ(found, 1);
}

TEST_F(CommandLines, NullHandlerRemoves)
{
    EXPECT_TRUE(cmd_set(list.get(), "SPLIT", nullptr, nullptr, nullptr, false));
    EXPECT_FALSE(cmd_exists(list.get(), "split"));
    // Removing a name that is not in the list also counts as success.
    EXPECT_TRUE(cmd_set(list.get(), "never-there", nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(cmd_exists(list.get(), "Echo"));
}

TEST_F(CommandLines, SortIsByNameIgnoringCase)
{
    cmd_set(list.get(), "Alpha", nullptr, record, &split, false);
    cmd_sort(list.get());
    std::vector<std::string> names;
    for (const Command& command : list->commands) names.push_back(command.name);
    EXPECT_EQ(names, (std::vector<std::string> {"Alpha", "echo", "help", "raw", "split"}));
}

}  // namespace
