/*
 * Runs Lua utf8 calls inside a running test server and compares each outcome, as text, with a
 * fixed answer or with the output of a stock Lua interpreter. A Lua prelude loaded at set-up turns
 * the results or the error of a call into one line of text, so plain string equality is enough.
 * The table tests go through that prelude, while a few checks read the server's own formatting
 * directly. The last test generates thousands of calls, writes them into one script for the stock
 * interpreter, then repeats them in the server and matches the lines by their order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// The expected text is what ser produces. Strings appear as x plus hex, so "x4869" is the two
// bytes of "Hi" and a lone "x" is an empty string, while an empty text means that the call
// returned no values at all.
struct Case {
    const char* expression;
    const char* expected;
};

// Serialises a protected call's results the same way in this interpreter and
// in a stock one: numbers as integers, strings in hex, errors without position
// and with one quoting style.
const char* SERIALISER = R"(
function pack(...) return {n = select('#', ...), ...} end
function hex(s) return (string.gsub(s, '.', function(c) return string.format('%02X', string.byte(c)) end)) end
function ser(ok, r)
    if not ok then
        local m = string.gsub(tostring(r), "^[^:]*:%d+: ", "")
        m = string.gsub(m, "`", "'")
        return "error: " .. m
    end
    local t = {}
    for i = 1, r.n do
        local v = r[i]
        if type(v) == 'number' then t[#t + 1] = string.format('%d', v)
        elseif type(v) == 'string' then t[#t + 1] = 'x' .. hex(v)
        else t[#t + 1] = tostring(v) end
    end
    return table.concat(t, ',')
end
function codes(s, lax)
    local t = {}
    for p, c in utf8.codes(s, lax) do t[#t + 1] = string.format('%d:%d', p, c) end
    return table.concat(t, ' ')
end
)";

// SetUp defines the prelude's functions as globals in the server, and call depends on them. A
// fatal assertion in SetUp makes googletest skip the test body, so no expression is tried after a
// failed start.
class Utf8 : public testing::Test {
protected:
    TestServer server;
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        ASSERT_EQ(server.run(SERIALISER), "");
    }
    // Bypasses ser, so numbers keep the format script_eval gives them and several results are
    // joined with a comma and a space.
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    // The call's results through the serialiser.
    std::string call(const std::string& expression)
    {
        // The expression sits inside a function so that pcall catches an error raised while it is
        // evaluated. pack stores the number of results in n, which preserves nils:
        // utf8.len('\255') returns nil and 1, n is 2, and ser gives "nil,1".
        return eval("ser(pcall(function() return pack(" + expression + ") end))");
    }
};

TEST_F(Utf8, Char)
{
    // The codes sit on both sides of the points where the encoding grows by a byte: 0x7FF gives DF
    // BF, 0x800 gives E0 A0 80. Fractions are cut off (65.9 becomes 65, hex 41), numeric strings
    // are converted, and the error names the position of the offending argument.
    const Case cases[] = {
        {"utf8.char(72, 105)", "x4869"},
        {"utf8.char(233)", "xC3A9"},
        {"utf8.char(0x7FF, 0x800, 0xFFFF)", "xDFBFE0A080EFBFBF"},
        {"utf8.char(0x10FFFF)", "xF48FBFBF"},
        {"utf8.char(0xD800)", "xEDA080"},
        {"utf8.char(0x1FFFFF, 0x200000)", "xF7BFBFBFF888808080"},
        // 0x7FFFFFFF reads as the float 2^31; the largest code below it:
        {"utf8.char(2147483520)", "xFDBFBFBFBE80"},
        {"utf8.char(0x7FFFFFFF)", "error: bad argument #1 to 'char' (value out of range)"},
        {"utf8.char()", "x"},
        {"utf8.char(65.9)", "x41"},
        {"utf8.char('66')", "x42"},
        {"utf8.char(-1)", "error: bad argument #1 to 'char' (value out of range)"},
        {"utf8.char(65, 2^31)", "error: bad argument #2 to 'char' (value out of range)"},
        {"utf8.char(1/0)", "error: bad argument #1 to 'char' (value out of range)"},
        {"utf8.char(0/0)", "error: bad argument #1 to 'char' (value out of range)"},
        {"utf8.char('x')", "error: bad argument #1 to 'char' (number expected, got string)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.expected) << c.expression;
}

TEST_F(Utf8, Len)
{
    // The doubled backslashes reach Lua as decimal byte escapes. A malformed sequence is not an
    // error: len returns nil and the byte position where decoding failed, so 'ab\192\128' gives
    // nil,3. Position 4 of 'abc', one past the end, is a valid start and counts 0 characters, but
    // 5 is refused. The lax flag admits surrogates and six-byte forms, yet still refuses overlong
    // forms such as 192,128 and the lead bytes 254 and 255.
    const Case cases[] = {
        {"utf8.len('h\\195\\169')", "2"},
        {"utf8.len('')", "0"},
        {"utf8.len('\\255')", "nil,1"},
        {"utf8.len('ab\\192\\128')", "nil,3"},
        {"utf8.len('abc', 4)", "0"},
        {"utf8.len('abc', -1)", "1"},
        {"utf8.len('abc', 2, -2)", "1"},
        {"utf8.len('abc', 1, -10)", "0"},
        {"utf8.len('abc', nil, 2)", "2"},
        {"utf8.len(12345)", "5"},
        {"utf8.len('\\237\\160\\128')", "nil,1"},
        {"utf8.len('\\237\\160\\128', 1, -1, true)", "1"},
        {"utf8.len('\\192\\128', 1, -1, true)", "nil,1"},
        {"utf8.len('\\253\\191\\191\\191\\191\\191', 1, -1, true)", "1"},
        {"utf8.len('\\254\\191\\191\\191\\191\\191\\191', 1, -1, true)", "nil,1"},
        {"utf8.len('\\255\\191\\191\\191\\191\\191\\191\\191', 1, -1, true)", "nil,1"},
        {"utf8.len('abc', 5)", "error: bad argument #2 to 'len' (initial position out of bounds)"},
        {"utf8.len('abc', 0)", "error: bad argument #2 to 'len' (initial position out of bounds)"},
        {"utf8.len('abc', -10)", "error: bad argument #2 to 'len' (initial position out of bounds)"},
        {"utf8.len('abc', 1, 4)", "error: bad argument #3 to 'len' (final position out of bounds)"},
        {"utf8.len('abc', 2^31)", "error: bad argument #2 to 'len' (initial position out of bounds)"},
        {"utf8.len({})", "error: bad argument #1 to 'len' (string expected, got table)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.expected) << c.expression;
}

TEST_F(Utf8, Codepoint)
{
    // The end position defaults to the start, so a call without positions decodes just the first
    // character. A range that ends before it starts returns nothing, hence the empty text. Unlike
    // len, codepoint raises an error on malformed input, including a start in the middle of a
    // character, such as byte 3 of 'h\195\169'.
    const Case cases[] = {
        {"utf8.codepoint('h\\195\\169', 1, -1)", "104,233"},
        {"utf8.codepoint('h\\195\\169')", "104"},
        {"utf8.codepoint('h\\195\\169', 2)", "233"},
        {"utf8.codepoint('abc', 3, 2)", ""},
        {"utf8.codepoint('\\244\\143\\191\\191')", "1114111"},
        {"utf8.codepoint('\\237\\160\\128', 1, 1, true)", "55296"},
        {"utf8.codepoint('abc', 0)", "error: bad argument #2 to 'codepoint' (out of bounds)"},
        {"utf8.codepoint('abc', -10)", "error: bad argument #2 to 'codepoint' (out of bounds)"},
        {"utf8.codepoint('abc', 1, 4)", "error: bad argument #3 to 'codepoint' (out of bounds)"},
        {"utf8.codepoint('h\\195\\169', 3)", "error: invalid UTF-8 code"},
        {"utf8.codepoint('\\237\\160\\128')", "error: invalid UTF-8 code"},
        {"utf8.codepoint('\\244\\144\\128\\128')", "error: invalid UTF-8 code"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.expected) << c.expression;
    // Beyond the last exact float a lax code point is rounded, not wrapped.
    EXPECT_EQ(eval("utf8.codepoint('\\253\\191\\191\\191\\191\\191', 1, 1, true)"), "2.14748365e+09");
    // The stack of a native function holds at most 2048 values.
    EXPECT_EQ(eval("select('#', utf8.codepoint(string.rep('a', 2000), 1, -1))"), "2000");
    // The 3000 one-byte characters would need 3000 results, more than the limit allows. Only the
    // message is searched for, so whatever script_eval puts around it does not matter.
    EXPECT_NE(eval("utf8.codepoint(string.rep('a', 3000), 1, -1)").find("stack overflow (string slice too long)"),
              std::string::npos);
}

TEST_F(Utf8, Offset)
{
    // In 'a\195\169b' the characters start at bytes 1, 2 and 4. So n = 3 gives 4, n = -2 gives 2,
    // and n = 0 with position 3 steps back to 2, the start of the character holding that byte. One
    // character past the last gives 5, the end position; going further gives nil.
    const Case cases[] = {
        {"utf8.offset('a\\195\\169b', 3)", "4"},
        {"utf8.offset('a\\195\\169b', -1)", "4"},
        {"utf8.offset('a\\195\\169b', -2)", "2"},
        {"utf8.offset('a\\195\\169b', 0, 3)", "2"},
        {"utf8.offset('a\\195\\169b', 0, 5)", "5"},
        {"utf8.offset('a\\195\\169b', 4)", "5"},
        {"utf8.offset('abc', 5)", "nil"},
        {"utf8.offset('abc', -4)", "nil"},
        {"utf8.offset('a\\195\\169b', 1, 3)", "error: initial position is a continuation byte"},
        {"utf8.offset('abc', 1, 5)", "error: bad argument #3 to 'offset' (position out of bounds)"},
        {"utf8.offset('abc', 1, -4)", "error: bad argument #3 to 'offset' (position out of bounds)"},
        {"utf8.offset('abc')", "error: bad argument #2 to 'offset' (number expected, got no value)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.expected) << c.expression;
}

TEST_F(Utf8, Codes)
{
    // A bad first byte is reported as a fault of argument 1, whereas a stray continuation byte
    // after valid characters raises the plain error during the iteration.
    const Case cases[] = {
        {"codes('a\\195\\169')", "x313A393720323A323333"},  // "1:97 2:233"
        {"codes('')", "x"},
        {"codes('\\169')", "error: bad argument #1 to 'codes' (invalid UTF-8 code)"},
        {"codes('a\\195\\169\\169')", "error: invalid UTF-8 code"},
        {"codes('\\237\\160\\128')", "error: invalid UTF-8 code"},
        {"codes('\\237\\160\\128', true)", "x313A3535323936"},  // "1:55296"
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.expected) << c.expression;
    // The pattern contains a zero byte, the second of its 14. Checking both length and hex shows
    // that the string is not cut off there.
    EXPECT_EQ(eval("#utf8.charpattern, hex(utf8.charpattern)"), "14, 5B002D7FC22DFD5D5B802DBF5D2A");
}

// Every call that both libraries accept, and every error they both raise,
// gives the same results here as in the stock library.
std::vector<std::string> oracle_cases()
{
    // Each entry is a complete Lua literal with its quotes, ready to be pasted into a call. The
    // last one holds a zero byte.
    const char* strings[] = {
        "''", "'abc'", "'h\\195\\169'", "'a\\195\\169b'", "'\\255'", "'\\237\\160\\128'", "'\\192\\128'",
        "'\\244\\143\\191\\191'", "'\\244\\144\\128\\128'", "'\\226\\130\\172x'", "'\\169'", "'a\\169'",
        "'\\240\\159\\152\\128z\\195'", "'\\224\\128\\128'", "'x\\0y'",
    };
    std::vector<std::string> cases;
    for (std::string s : strings) {
        cases.push_back("utf8.len(" + s + ")");
        cases.push_back("utf8.len(" + s + ", 1, -1, true)");
        // Older stock libraries let codes() skip stray continuation bytes;
        // those strings are covered by the cases above.
        if (s != "'\\169'" && s != "'a\\169'") {
            cases.push_back("codes(" + s + ")");
            cases.push_back("codes(" + s + ", true)");
        }
        // The longest string has 6 bytes, so -6 to 7 covers its valid starts from either end and
        // one past the last byte. For shorter strings the same range also reaches the
        // out-of-bounds errors.
        for (int i = -6; i <= 7; i++) {
            std::string si = std::to_string(i);
            cases.push_back("utf8.len(" + s + ", " + si + ")");
            cases.push_back("utf8.codepoint(" + s + ", " + si + ")");
            for (int j = -2; j <= 6; j += 2) {
                std::string sj = std::to_string(j);
                cases.push_back("utf8.len(" + s + ", " + si + ", " + sj + ")");
                cases.push_back("utf8.codepoint(" + s + ", " + si + ", " + sj + ")");
                cases.push_back("utf8.codepoint(" + s + ", " + si + ", " + sj + ", true)");
            }
            for (int n = -3; n <= 3; n++)
                cases.push_back("utf8.offset(" + s + ", " + std::to_string(n) + ", " + si + ")");
        }
        // Without a position, offset starts at the first byte for a positive n and just past the
        // end for a negative one.
        for (int n = -3; n <= 3; n++) cases.push_back("utf8.offset(" + s + ", " + std::to_string(n) + ")");
    }
    // These pair up around the encoding lengths, for example 65535 with three bytes and 65536 with
    // four. The extra 65 shows where the preceding sequence ends.
    for (const char* code : {"0", "127", "128", "2047", "2048", "55296", "65535", "65536", "1114111", "1114112",
                             "2097151", "2097152", "16777215", "16777216", "67108864", "2147483520", "-1"})
        cases.push_back(std::string("utf8.char(") + code + ", 65)");
    return cases;
}

std::string run_stock_lua(const std::string& script_path)
{
    // Error output is merged into the same stream, so a message from a failed run shows up in the
    // comparison.
    std::string command = std::string(ZUN_STOCK_LUA) + " " + script_path + " 2>&1";
    // The pointer closes the pipe on every return, and does not call pclose when popen gave null.
    // The empty result then fails the caller's first line search.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "";
    std::string output;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, count);
    return output;
}

TEST_F(Utf8, AgreesWithTheStockLibrary)
{
    // The build left the oracle out (lua5.4 was missing and not required).
    if (!*ZUN_STOCK_LUA) GTEST_SKIP() << "lua5.4 is not installed";
    std::vector<std::string> cases = oracle_cases();
    std::string script = SERIALISER;
    // The wrapper must match the one in call. Each case prints exactly one line, because ser
    // writes strings in hex and a newline inside a result cannot split it.
    for (const std::string& c : cases) script += "print(ser(pcall(function() return pack(" + c + ") end)))\n";
    server.dir().write("oracle.lua", script);
    std::string output = run_stock_lua(server.dir().file("oracle.lua"));
    size_t start = 0;
    for (const std::string& c : cases) {
        size_t end = output.find('\n', start);
        // Stops at the first absent line, since from there on no result could be paired with its
        // case.
        ASSERT_NE(end, std::string::npos) << "stock output ended early: " << output.substr(start);
        EXPECT_EQ(call(c), output.substr(start, end - start)) << c;
        start = end + 1;
    }
}

}  // namespace
