// "config" objects: loading, the getters with their conversions, the
// iterators and the mod's shared object.
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/server.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// Each key covers one edge of the conversions. Keys differ by case, so false and False are
// separate entries, and one_end has an opening quote without a closing one.
const char* const ConfigText =
    "[SECTION]\n"
    "hex: 0x10\n"
    "octal: 010\n"
    "fraction: 1.5\n"
    "exponent: 1.5e3\n"
    "integer_exponent: 1e5\n"
    "trailing: 42abc\n"
    "negative: -5\n"
    "quoted_number: \"5\"\n"
    "letters: abc\n"
    "huge: 99999999999\n"
    "no: no\n"
    "off: off\n"
    "zero: 0\n"
    "false: false\n"
    "False: False\n"
    "quoted_false: \"false\"\n"
    "ten: 10\n"
    "single: 'single quoted'\n"
    "one_end: 'one end\n"
    "empty_quotes: ''\n"
    "double: \"double quoted\"\n"
    "words: alpha, beta,\tgamma\n"
    "quoted_list: \"x, y\"\n"
    "gap: a,,b\n"
    "trailing_comma: a,b,\n"
    "leading_comma: ,a\n"
    "inner_blanks: a ,b\n"
    "single_in_list: 'a', b\n"
    "repeated: first\n"
    "repeated: second\n"
    "repeated: third\n"
    "Case: upper\n";

// Fixture whose files are written before the server starts. Every test finds test.ini loaded in
// the script global cfg.
class ConfigApi : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    void SetUp() override
    {
        server.dir().write("scripts/test.ini", ConfigText);
        // A section header without any key is not enough for a valid configuration; this file
        // loads as invalid.
        server.dir().write("scripts/comments.ini", "# only a comment\n[HEADER]\n");
        ASSERT_TRUE(server.start());
        ASSERT_EQ(server.run("cfg = LoadConfigFile('test.ini')"), "");
    }

    // Several results come back joined by a comma and a blank, and no result gives an empty
    // string, so nil and nothing can be told apart.
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
};

struct GetterCase {
    const char* expression;
    const char* expected;
};

// Numbers must start with a digit, or the default is returned: -5, "5" and abc all fail. A leading
// 0x means hexadecimal and a leading 0 octal, so 010 gives 8. With a decimal point the exponent
// counts, so 1.5e3 gives 1500, but 1e5 is read as an integer that ends at the e and gives 1. The
// huge value is held near 2 to the power 31.
TEST_F(ConfigApi, GettersConvertAsDocumented)
{
    // Of the values tried, only 0 and false in either case read as false; no and off are true, and
    // so is a quoted false, because its quotes are part of the value. Strings lose a matching pair
    // of quotes. Lists split at commas and drop blanks after a comma but not before it, so "a ,b"
    // gives "a " and "b". Empty items count, except after a final comma: "a,,b" has three items
    // and "a,b," two.
    const GetterCase cases[] = {
        {"GetConfigNumber(cfg, 'hex')", "16"},
        {"GetConfigNumber(cfg, 'octal')", "8"},
        {"GetConfigNumber(cfg, 'fraction')", "1.5"},
        {"GetConfigNumber(cfg, 'exponent')", "1500"},
        {"GetConfigNumber(cfg, 'integer_exponent')", "1"},
        {"GetConfigNumber(cfg, 'trailing')", "42"},
        {"GetConfigNumber(cfg, 'negative', 'd')", "d"},
        {"GetConfigNumber(cfg, 'quoted_number', 'd')", "d"},
        {"GetConfigNumber(cfg, 'letters', 'd')", "d"},
        {"GetConfigNumber(cfg, 'huge')", "2.14748365e+09"},
        {"GetConfigBoolean(cfg, 'no')", "true"},
        {"GetConfigBoolean(cfg, 'off')", "true"},
        {"GetConfigBoolean(cfg, 'zero')", "false"},
        {"GetConfigBoolean(cfg, 'false')", "false"},
        {"GetConfigBoolean(cfg, 'False')", "false"},
        {"GetConfigBoolean(cfg, 'quoted_false')", "true"},
        {"GetConfigBoolean(cfg, 'ten')", "true"},
        {"GetConfigBoolean(cfg, 'absent', 'd')", "d"},
        {"GetConfigString(cfg, 'single')", "single quoted"},
        {"GetConfigString(cfg, 'one_end')", "'one end"},
        {"GetConfigString(cfg, 'empty_quotes')", ""},
        {"GetConfigString(cfg, 'double')", "double quoted"},
        {"GetConfigValue(cfg, 'double')", "\"double quoted\""},
        {"GetConfigStrings(cfg, 'words')", "alpha, beta, gamma"},
        {"GetConfigStrings(cfg, 'quoted_list')", "x, y"},
        {"select('#', GetConfigStrings(cfg, 'gap'))", "3"},
        {"GetConfigStrings(cfg, 'gap')", "a, , b"},
        {"select('#', GetConfigStrings(cfg, 'trailing_comma'))", "2"},
        {"select('#', GetConfigStrings(cfg, 'leading_comma'))", "2"},
        {"GetConfigStrings(cfg, 'inner_blanks')", "a , b"},
        {"GetConfigStrings(cfg, 'single_in_list')", "'a', b"},
        {"GetConfigStrings(cfg, 'absent', 1, 2, 3)", "1, 2, 3"},
        {"select('#', GetConfigStrings(cfg, 'absent'))", "0"},
        {"GetConfigValue(cfg, 'repeated')", "first"},
        {"GetConfigValue(cfg, 'Case')", "upper"},
        {"GetConfigValue(cfg, 'case', 'd')", "d"},
        {"select('#', GetConfigValue(cfg, 'absent'))", "0"},
        {"select('#', GetConfigValue(cfg, 'absent', nil))", "1"},
        {"GetConfigValue(cfg, 'absent', nil, 'ignored')", "nil"},
        {"GetConfigString(cfg, 'absent', {})", "table"},
    };
    // An absent key returns the default as it is, of whatever type, and no value if none was
    // passed. GetConfigStrings returns all its defaults, the other getters only the first.
    for (const GetterCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(ConfigApi, IteratorsWalkEveryOccurrenceInFileOrder)
{
    EXPECT_EQ(eval("(function() local t = {} for v in AllConfigValues(cfg, 'repeated') do t[#t + 1] = v end "
                   "return table.concat(t, ' ') end)()"),
              "first second third");
    // This iterator strips quotes just as GetConfigString does.
    EXPECT_EQ(eval("(function() local t = {} for v in AllConfigStrings(cfg, 'single') do t[#t + 1] = v end "
                   "return table.concat(t, ' ') end)()"),
              "single quoted");
    // The iterator ends by returning nothing, even on its first call; a missing configuration
    // behaves like an absent key.
    EXPECT_EQ(eval("AllConfigValues(cfg, 'absent')()"), "");
    EXPECT_EQ(eval("AllConfigValues(LoadConfigFile('none.ini'), 'repeated')()"), "");
}

TEST_F(ConfigApi, LoadedObjectsAreValidMissingOrInvalid)
{
    // Missing and invalid are separate states: IsConfigMissing is false for a file that exists but
    // holds no keys, though its getters return defaults too. A name that leaves the scripts
    // directory or contains a zero byte counts as missing. Cut at the zero byte, the latter would
    // wrongly open test.ini. Outside a mod, each GetScriptConfig call makes a new missing object.
    const GetterCase cases[] = {
        {"tostring(cfg)", "config: test.ini"},
        {"IsConfigMissing(cfg)", "false"},
        {"tostring(LoadConfigFile('none.ini'))", "missing config"},
        {"IsConfigMissing(LoadConfigFile('none.ini'))", "true"},
        {"tostring(LoadConfigFile('comments.ini'))", "invalid config"},
        {"IsConfigMissing(LoadConfigFile('comments.ini'))", "false"},
        {"GetConfigValue(LoadConfigFile('comments.ini'), 'hex', 'd')", "d"},
        {"tostring(LoadConfigFile('../zunconfig.ini'))", "missing config"},
        {"IsConfigMissing(LoadConfigFile('test.ini\\0.txt'))", "true"},
        {"tostring(GetScriptConfig())", "missing config"},
        {"rawequal(GetScriptConfig(), GetScriptConfig())", "false"},
    };
    for (const GetterCase& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(ConfigApi, ArgumentsAreChecked)
{
    EXPECT_EQ(eval("GetConfigValue({}, 'hex')"),
              "error: eval:1: bad argument #1 to `GetConfigValue' (config expected, got table)");
    // Numbers are refused as names, although Lua's own string functions would convert them.
    EXPECT_EQ(eval("GetConfigNumber(cfg, 5)"), "error: eval:1: bad argument #2 to `GetConfigNumber' (string expected, got number)");
    EXPECT_EQ(eval("LoadConfigFile(5)"), "error: eval:1: bad argument #1 to `LoadConfigFile' (string expected, got number)");
    EXPECT_EQ(eval("AllConfigStrings(cfg)"), "error: eval:1: bad argument #2 to `AllConfigStrings' (string expected, got no value)");
}

TEST_F(ConfigApi, AnObjectReachedAfterItsFinaliserReadsAsMissing)
{
    // Lua runs the finalisers of one collection in reverse order of creation. The proxy p is older
    // than held, so the configuration is finalised first, and p's finaliser then stores the dead
    // object in a global. Reading it must give defaults instead of touching released data.
    ASSERT_EQ(server.run("do local p = newproxy(true) local held = LoadConfigFile('test.ini') "
                         "getmetatable(p).__gc = function() resurrected = held end "
                         "end collectgarbage() collectgarbage()"),
              "");
    EXPECT_EQ(eval("tostring(resurrected), GetConfigValue(resurrected, 'hex', 'gone')"), "missing config, gone");
}

// Script code that finalisers run at the next allocation the interpreter
// checks for garbage, which is the first one inside the function called after
// it: every collection runs to its end from there.
const char* const ArmFinalisers =
    "local function arm(action) "
    "  local holder = {} "
    "  for i = 1, 3 do local p = newproxy(true) getmetatable(p).__gc = action holder[i] = p end "
    "  collectgarbage('setpause', 0) collectgarbage('setstepmul', 100000) collectgarbage() "
    "  return holder "
    "end "
    "local function disarm() collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) end ";

// While the short value is on its way to the script, a finaliser reads the 300-character value
// through the same object. The short result must not be overwritten or freed by that.
TEST_F(ConfigApi, ValuesSurviveFinalisersThatReadTheSameObject)
{
    server.dir().write("scripts/quoted.ini", "short: 'ab'\nlong: '" + std::string(300, 'y') + "'\n");
    ASSERT_EQ(server.run("quoted = LoadConfigFile('quoted.ini') GetConfigString(quoted, 'short')"), "");
    const GetterCase cases[] = {
        {"GetConfigString(quoted, 'short')", "ab"},
        {"next_string()", "ab"},
    };
    for (const GetterCase& c : cases) {
        // The iterator is made before arming, so the finalisers strike inside the call under test
        // and not while it is set up. Setting armed to nil drops the last reference to the
        // proxies, which makes them due at the next collection.
        std::string chunk = std::string(ArmFinalisers) +
                            "local next_string = AllConfigStrings(quoted, 'short') "
                            "local armed = arm(function() GetConfigString(quoted, 'long') end) armed = nil "
                            "result = " + c.expression + " disarm()";
        ASSERT_EQ(server.run(chunk), "") << c.expression;
        EXPECT_EQ(eval("result"), c.expected) << c.expression;
    }
}

TEST_F(ConfigApi, ObjectsAreCollectedWithoutLeaks)
{
    // Clearing cfg lets the collection reach the fixture's own object as well as the 50 made in
    // the loop.
    ASSERT_EQ(server.run("for i = 1, 50 do LoadConfigFile('test.ini') end cfg = nil collectgarbage()"), "");
}

// Fixture for configurations that belong to a mod. It does not start the server itself, because
// each test first writes the mod's files.
class ModConfig : public testing::Test {
protected:
    TestServer server{"auto_start: false\n"};

    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    void command(const std::string& line) { cmd_run_line(server.server()->commands.get(), line.c_str()); }
};

TEST_F(ModConfig, ScriptsOfAModShareOneObjectThatGoesMissingWhenTheModStops)
{
    // Both main_script lines count, so a.lua and b.lua run in the same mod. They store their
    // object through _G, where the test's own script code can read it after the mod has run.
    server.dir().write("scripts/cfgmod/config.ini", "main_script: a.lua\nmain_script: b.lua\ngreeting: hello\n");
    server.dir().write("scripts/cfgmod/a.lua", "_G.held_a = GetScriptConfig()\n");
    server.dir().write("scripts/cfgmod/b.lua", "_G.held_b = GetScriptConfig()\n");
    ASSERT_TRUE(server.start());
    command("start cfgmod");
    EXPECT_EQ(eval("rawequal(held_a, held_b)"), "true");
    EXPECT_EQ(eval("tostring(held_a)"), "config: config.ini");
    EXPECT_EQ(eval("GetConfigValue(held_a, 'greeting')"), "hello");

    command("stop cfgmod");
    // Gives the stop a few ticks to finish before the objects are read.
    for (int i = 0; i < 3; i++) server.tick();
    // The globals still hold the object, so it is not collected; it turns missing because its mod
    // is gone.
    EXPECT_EQ(eval("IsConfigMissing(held_a)"), "true");
    EXPECT_EQ(eval("tostring(held_b)"), "missing config");
    EXPECT_EQ(eval("GetConfigValue(held_a, 'greeting', 'gone')"), "gone");

    // A restart gives a new object for the new copy.
    command("start cfgmod");
    // The scripts ran again and replaced both globals, so these are no longer the objects that
    // went missing.
    EXPECT_EQ(eval("rawequal(held_a, held_b)"), "true");
    EXPECT_EQ(eval("GetConfigValue(held_b, 'greeting')"), "hello");
}

TEST_F(ModConfig, AFinaliserAskingForTheObjectMeanwhileGetsTheSameOne)
{
    server.dir().write("scripts/cfgmod/config.ini", "main_script: main.lua\ngreeting: hello\n");
    // The finaliser asks for the object while the direct call is still making it. Without care,
    // the nested call would create a second object for the mod, and only one of the two would be
    // shared from then on.
    server.dir().write("scripts/cfgmod/main.lua",
                       std::string(ArmFinalisers) +
                           "local armed = arm(function() _G.from_finaliser = GetScriptConfig() end) armed = nil "
                           "_G.direct = GetScriptConfig() disarm()\n");
    ASSERT_TRUE(server.start());
    command("start cfgmod");
    // The type is checked too, since rawequal alone would also be true for two nils.
    EXPECT_EQ(eval("type(from_finaliser), rawequal(from_finaliser, direct)"), "userdata, true");
    command("stop cfgmod");
    for (int i = 0; i < 3; i++) server.tick();
    // Both references must go missing with the mod; a stray second object could keep answering
    // with hello.
    EXPECT_EQ(eval("GetConfigValue(from_finaliser, 'greeting', 'gone'), GetConfigValue(direct, 'greeting', 'gone')"),
              "gone, gone");
}

TEST_F(ModConfig, StandaloneModHasNoConfiguration)
{
    // A mod started from a single script file has no config.ini, yet the script gets a missing
    // object rather than nil, so the getters still work on it.
    server.dir().write("scripts/alone.lua", "_G.alone = GetScriptConfig()\n");
    ASSERT_TRUE(server.start());
    command("start alone.lua");
    EXPECT_EQ(eval("tostring(alone)"), "missing config");
}

}  // namespace
