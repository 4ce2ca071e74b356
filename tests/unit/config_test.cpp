/*
 * Turns short configuration texts into Config objects and compares what the accessors return with
 * literal values. A text goes through parse(), which hands back an owning pointer, and a value
 * comes out through an accessor that takes a key and the index of its occurrence. The raw accessor
 * shows the value as parsed, while the string, boolean and integer accessors add their own
 * conversion. The closing tests check the built-in default text, first its shape and then its
 * parsed values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "tests/support/temp_dir.h"

namespace {

// The result is null when the text holds no pair, and the code is dropped, so tests that need the
// reason call config_parse_text themselves.
std::unique_ptr<Config> parse(const std::string& text)
{
    int code = -1;
    return config_parse_text(text, &code);
}

struct ValueCase {
    const char* text;
    const char* key;
    const char* value;  // null: the key is not read
};

// GoogleTest finds this by argument type and prints the escaped text, so line breaks stay readable
// in the test listing.
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::string(c.text));
}

class ConfigValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ConfigValue, ReadsTheValueAsWritten)
{
    const ValueCase& c = GetParam();
    auto config = parse(c.text);
    const char* value = config_get(config.get(), c.key, 0);
    // A null expectation needs its own branch, because EXPECT_STREQ would compare text where the
    // point is that there is none.
    if (c.value) {
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    } else {
        EXPECT_EQ(value, nullptr) << c.text;
    }
}

// Colons, equals signs and spaces separate in any mix, so ":=:" counts as one separator, and
// trailing ones are cut: "a: x :=" gives "x". An empty value does not borrow the next line, and
// text after a section header on the same line is ignored. Keys are case-sensitive.
INSTANTIATE_TEST_SUITE_P(Parser, ConfigValue, testing::Values(
    ValueCase {"server_players: 16", "server_players", "16"},
    ValueCase {"server_players 16", "server_players", "16"},
    ValueCase {"server_players=16", "server_players", "16"},
    ValueCase {"server_players :=: 16   ", "server_players", "16"},
    ValueCase {"server_players16", "server_players16", nullptr},
    ValueCase {"server_name:\nserver_players: 16", "server_name", nullptr},
    ValueCase {"server_name:\nserver_players: 16", "server_players", "16"},
    ValueCase {"server_name: Unconfigured Server", "server_name", "Unconfigured Server"},
    ValueCase {"a: value # comment", "a", "value"},
    ValueCase {"a: # comment\nb: 2", "a", nullptr},
    ValueCase {"a# comment\nb: 2", "a", nullptr},
    ValueCase {"[SERVER]\na: 1", "a", "1"},
    ValueCase {"[SERVER] a: 1\nb: 2", "a", nullptr},
    ValueCase {"a[x]: 1", "a[x]", "1"},
    ValueCase {"a: \"quoted value\"", "a", "\"quoted value\""},
    ValueCase {"a: x :=", "a", "x"},
    ValueCase {"a: 1\r\nb: 2\r\n", "b", "2"},
    ValueCase {"a: 1\rb: 2\r", "b", "2"},
    ValueCase {"Server_Hz: 60", "server_hz", nullptr},
    ValueCase {"a: 1\n", "a", "1"}));

TEST(Config, NulByteEndsTheText)
{
    // The length must be given, since a plain pointer would stop at the NUL. The literal has 15
    // characters, and 16 takes in its terminator too.
    auto config = parse(std::string("a: 1\nb: 2\0c: 3\n", 16));
    EXPECT_STREQ(config_get(config.get(), "b", 0), "2");
    EXPECT_EQ(config_get(config.get(), "c", 0), nullptr);
}

TEST(Config, NoPairGivesCodeZero)
{
    // Starting from -1 shows that the parser itself wrote the code.
    int code = -1;
    EXPECT_EQ(config_parse_text("# only a comment\n[SECTION]\nkey_without_value\n", &code), nullptr);
    EXPECT_EQ(code, CONFIG_NO_PAIR);
}

TEST(Config, UnreadableFileGivesCodeOne)
{
    TempDir dir;
    int code = -1;
    EXPECT_EQ(config_parse(nullptr, nullptr, dir.file("missing.ini").c_str(), &code), nullptr);
    EXPECT_EQ(code, CONFIG_UNREADABLE);
}

// The index counts occurrences of the same key only, so "other" between them does not shift
// "two.txt" from index 1.
TEST(Config, RepeatedKeysCountInFileOrder)
{
    auto config = parse("cmd_file: one.txt\nother: x\ncmd_file: two.txt\n");
    EXPECT_STREQ(config_get(config.get(), "cmd_file", 0), "one.txt");
    EXPECT_STREQ(config_get(config.get(), "cmd_file", 1), "two.txt");
    EXPECT_EQ(config_get(config.get(), "cmd_file", 2), nullptr);
}

// Quotes go only as a matching pair of two characters. The lone quote of "d" cannot be both ends
// and stays, while '' becomes an empty text, which differs from the null of a missing key.
TEST(Config, StringAccessorTakesOffMatchingQuotes)
{
    auto config = parse("a: \"quoted value\"\nb: ''\nc: 'mixed\"\nd: \"\ne: plain\n");
    EXPECT_STREQ(config_get_string(config.get(), "a", 0), "quoted value");
    EXPECT_STREQ(config_get_string(config.get(), "b", 0), "");
    EXPECT_STREQ(config_get_string(config.get(), "c", 0), "'mixed\"");
    EXPECT_STREQ(config_get_string(config.get(), "d", 0), "\"");
    EXPECT_STREQ(config_get_string(config.get(), "e", 0), "plain");
    EXPECT_EQ(config_get_string(config.get(), "f", 0), nullptr);
}

TEST(Config, BooleanValues)
{
    // Even "no" is true here. "01" is false although "10" is true, and the quotes around 'false'
    // are not removed first, which makes it true.
    struct Case { const char* value; bool expected; };
    const Case cases[] = {{"no", true}, {"yes", true}, {"true", true}, {"0", false}, {"false", false},
                          {"False", false}, {"10", true}, {"'false'", true}, {"01", false}};
    for (const Case& c : cases) {
        auto config = parse(std::string("k: ") + c.value);
        EXPECT_EQ(config_get_bool(config.get(), "k", 0), c.expected) << c.value;
    }
    EXPECT_FALSE(config_get_bool(parse("other: 1").get(), "k", 0));
    EXPECT_FALSE(config_get_bool(nullptr, "k", 0));
}

TEST(Config, IntegerValues)
{
    // The prefix picks the base, so "030" is 3 * 8 = 24. Reading stops at the first character that
    // does not fit, and overflow is clamped to the nearest limit.
    struct Case { const char* value; int32_t expected; };
    const Case cases[] = {{"0x1E", 30}, {"030", 24}, {"30fps", 30}, {"fast", 0}, {"-12", -12},
                          {"+7", 7}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const Case& c : cases) {
        auto config = parse(std::string("k: ") + c.value);
        EXPECT_EQ(config_get_int(config.get(), "k", 0), c.expected) << c.value;
    }
    EXPECT_EQ(config_get_int(nullptr, "k", 0), 0);
}

TEST(Config, CloneKeepsEveryPair)
{
    auto config = parse("a: 1\nb: \"two\"\na: 3\n# a comment at the end");
    auto copy = config_clone(config.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(config_get(copy.get(), "a", 0), "1");
    EXPECT_STREQ(config_get(copy.get(), "a", 1), "3");
    EXPECT_STREQ(config_get_string(copy.get(), "b", 0), "two");
    // Freeing the source before the last read shows that the copy does not depend on the source's
    // memory.
    config.reset();
    EXPECT_STREQ(config_get(copy.get(), "b", 0), "\"two\"");
}

TEST(DefaultConfig, HasTheDocumentedShape)
{
    std::string text(DefaultConfigText, DefaultConfigTextSize);
    EXPECT_EQ(text.size(), 3423u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 106);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    // The last setting sits at the very end with no line break after it, so 106 breaks make 107
    // lines.
    EXPECT_EQ(text.rfind("allow_system_access: false"), text.size() - strlen("allow_system_access: false"));
    EXPECT_EQ(text.substr(0, 50), "# quolt's script server: config\nconfig_version 5\n\n");
}

TEST(DefaultConfig, ParsesToTheDefaultValues)
{
    auto config = parse(std::string(DefaultConfigText, DefaultConfigTextSize));
    EXPECT_EQ(config_get_int(config.get(), "config_version", 0), 5);
    EXPECT_STREQ(config_get(config.get(), "server_name", 0), "Unconfigured Server");
    EXPECT_EQ(config_get_int(config.get(), "server_players", 0), 16);
    EXPECT_STREQ(config_get(config.get(), "server_port", 0), "17017");
    EXPECT_EQ(config_get_int(config.get(), "server_hz", 0), 30);
    EXPECT_TRUE(config_get_bool(config.get(), "auto_start", 0));
    EXPECT_TRUE(config_get_bool(config.get(), "console_logging", 0));
    EXPECT_FALSE(config_get_bool(config.get(), "allow_system_access", 0));
    EXPECT_EQ(config_get(config.get(), "server_icon", 0), nullptr);
    EXPECT_EQ(config_get(config.get(), "cmd_file", 0), nullptr);
    EXPECT_STREQ(config_get(config.get(), "account_role", 0), "admin");
}

}  // namespace
