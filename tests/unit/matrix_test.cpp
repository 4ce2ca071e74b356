/*
 * Runs Lua expressions against the matrix functions of a live server and compares the results as
 * text or as parsed numbers. Exact text pins shapes, error messages and single-precision values,
 * while numbers with a tolerance serve where rounding differs between two routes to the same
 * rotation. The fixture starts the server and loads the Lua helpers before each test, so globals
 * set by one server.run call can be read by later evals of that test. The rotation tests share one
 * numbering of axis orders, 0 to 5, with 2 as the default.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// M(rows, cols, ...) fills a matrix row by row; maxdiff compares the 3x3 parts.
const char* PRELUDE = R"(
function M(rows, cols, ...)
    local values = {...}
    if cols == 1 then return CreateVector(unpack(values)) end
    local m, k = CreateMatrix(rows, cols), 1
    for r = 1, rows do for c = 1, cols do m[r][c] = values[k]; k = k + 1 end end
    return m
end
function maxdiff(m1, m2)
    local worst = 0
    for r = 1, 3 do for c = 1, 3 do
        worst = math.max(worst, math.abs(m1[r][c] - m2[r][c]))
    end end
    return worst
end
)";

class MatrixApi : public testing::Test {
protected:
    TestServer server;
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // An empty string means the chunk ran without error. The helpers M and maxdiff stay behind
        // as globals for the test's expressions.
        ASSERT_EQ(server.run(PRELUDE), "");
    }
    std::string eval(const std::string& expression) { return script_eval(server.lua(), expression); }
    // Parses a comma-separated result into doubles, for comparisons that need a tolerance. Callers
    // check the size before indexing, since a failed parse returns only what was read so far.
    std::vector<double> numbers(const std::string& expression)
    {
        std::string text = eval(expression);
        std::vector<double> values;
        for (const char* p = text.c_str(); *p;) {
            char* end = nullptr;
            values.push_back(std::strtod(p, &end));
            // strtod leaves end at p when no number starts there, as with an "error: ..." text.
            // Without the break p would never advance and the loop would not end.
            if (end == p) {
                ADD_FAILURE() << expression << " gave " << text;
                break;
            }
            p = end;
            while (*p == ',' || *p == ' ') p++;
        }
        return values;
    }
};

struct Case {
    const char* expression;
    const char* expected;
};

TEST_F(MatrixApi, ConstructorsAndShapes)
{
    // Storage is 4 by 4 whatever the shape, so reading row 4 of a vec3 gives 0. A table argument
    // sets the row count from its entries and takes 4 columns, even through mat3, and one without
    // usable rows gives a 0 by 0 matrix. The vecN constructors turn bad or absent values into 0
    // and drop extra ones, where CreateVector raises an error. The result 0.100000001 shows that
    // elements are single precision.
    const Case cases[] = {
        {"vec3(1, 2, 3).rows, vec3(1, 2, 3).cols", "3, 1"},
        {"vec3(1, 2, 3)[2], vec3(1, 2, 3)[4], vec3(1, 2, 3)['3']", "2, 0, 3"},
        {"vec3(1, 2, 3):unpack()", "1, 2, 3"},
        {"vec3(1, 2, 3).unpack(vec3(4, 5, 6))", "4, 5, 6"},
        {"vec4(1, 2, 3, 4, 5):unpack()", "1, 2, 3, 4"},
        {"vec2('a', nil):unpack()", "0, 0"},
        {"vec2(0.1):unpack()", "0.100000001, 0"},
        {"CreateVector(7):unpack()", "7"},
        {"CreateVector(1, 2, 3, 4):unpack()", "1, 2, 3, 4"},
        {"vec3(1, 2, 3).foo, vec3(1, 2, 3)['5']", "nil, nil"},
        {"CreateMatrix(2, 3).rows, CreateMatrix(2, 3).cols", "2, 3"},
        {"CreateMatrix(2.9, 3.9).rows, CreateMatrix(2.9, 3.9).cols", "2, 3"},
        {"CreateMatrix({{1, 2}, {3, 4}}).rows, CreateMatrix({{1, 2}, {3, 4}}).cols", "2, 4"},
        {"GetMatrixString(CreateMatrix({{1, 2}, {3, '4'}}))",
         "[  1.00,   2.00,   0.00,   0.00]\n[  3.00,   4.00,   0.00,   0.00]\n"},
        {"mat3({{1}}).rows, mat3({{1}}).cols, mat3({{1}})[1][1]", "1, 4, 1"},
        {"CreateMatrix({}).rows, CreateMatrix({}).cols, GetMatrixString(mat3({5}))", "0, 0, "},
        {"mat3().rows, mat3(7).cols, GetMatrixString(mat3(7))",
         "3, 3, [  0.00,   0.00,   0.00]\n[  0.00,   0.00,   0.00]\n[  0.00,   0.00,   0.00]\n"},
        {"CreateMatrix({nil, {1}}).rows, CreateMatrix({nil, {1}})[1][1], CreateMatrix({nil, {1}})[2][1]",
         "2, 0, 1"},
        {"GetMatrixString(IdentityMatrix(2))", "[  1.00,   0.00]\n[  0.00,   1.00]\n"},
        {"GetMatrixString(IdentityMatrix(4))",
         "[  1.00,   0.00,   0.00,   0.00]\n[  0.00,   1.00,   0.00,   0.00]\n"
         "[  0.00,   0.00,   1.00,   0.00]\n[  0.00,   0.00,   0.00,   1.00]\n"},
        {"TransposeMatrix(vec3(1, 2, 3)).rows, TransposeMatrix(vec3(1, 2, 3)).cols", "1, 3"},
        {"TransposeMatrix(vec3(1, 2, 3))[1][1], TransposeMatrix(vec3(1, 2, 3))[1][2], "
         "TransposeMatrix(vec3(1, 2, 3))[1][3]",
         "1, 2, 3"},
        {"GetMatrixString(TransposeMatrix(M(2, 3, 1, 2, 3, 4, 5, 6)))",
         "[  1.00,   4.00]\n[  2.00,   5.00]\n[  3.00,   6.00]\n"},
        {"Rx == RotationMatrix_X, Ry == RotationMatrix_Y, Rz == RotationMatrix_Z", "true, true, true"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(MatrixApi, NamedShapes)
{
    // Names give rows before columns, and square shapes use a single digit.
    const struct {
        const char* name;
        const char* shape;
    } shapes[] = {
        {"mat1x2", "1, 2"}, {"mat1x3", "1, 3"}, {"mat1x4", "1, 4"}, {"mat2x1", "2, 1"}, {"mat2", "2, 2"},
        {"mat2x3", "2, 3"}, {"mat2x4", "2, 4"}, {"mat3x1", "3, 1"}, {"mat3x2", "3, 2"}, {"mat3", "3, 3"},
        {"mat3x4", "3, 4"}, {"mat4x1", "4, 1"}, {"mat4x2", "4, 2"}, {"mat4x3", "4, 3"}, {"mat4", "4, 4"},
    };
    for (const auto& s : shapes) {
        std::string call = std::string(s.name) + "()";
        EXPECT_EQ(eval(call + ".rows, " + call + ".cols"), s.shape) << s.name;
    }
}

TEST_F(MatrixApi, Errors)
{
    // Index bounds follow the 4 by 4 storage, not the shape, so 0 and 5 are the first indices
    // refused. A product needs the left column count to equal the right row count: 2x3 times 2x3
    // fails because 3 is not 2. A rotation order may be left out, but an explicit nil is an error.
    const Case cases[] = {
        {"CreateVector()", "error: eval:1: bad argument #1 to `CreateVector' (expected at least 1 number)"},
        {"CreateVector(1, 2, 3, 4, 5)", "error: eval:1: bad argument #5 to `CreateVector' (too many arguments)"},
        {"CreateVector(1, 'x')", "error: eval:1: bad argument #2 to `CreateVector' (number expected, got string)"},
        {"CreateMatrix(0, 1)", "error: eval:1: bad argument #1 to `CreateMatrix' (unsupported matrix row count)"},
        {"CreateMatrix(5, 1)", "error: eval:1: bad argument #1 to `CreateMatrix' (unsupported matrix row count)"},
        {"CreateMatrix(2, 0)", "error: eval:1: bad argument #2 to `CreateMatrix' (unsupported matrix column count)"},
        {"CreateMatrix(0/0, 1)", "error: eval:1: bad argument #1 to `CreateMatrix' (unsupported matrix row count)"},
        {"IdentityMatrix(0)", "error: eval:1: bad argument #1 to `IdentityMatrix' (unsupported matrix size)"},
        {"IdentityMatrix(5)", "error: eval:1: bad argument #1 to `IdentityMatrix' (unsupported matrix size)"},
        {"vec3(1, 2, 3)[0]", "error: eval:1: row index out of bounds"},
        {"vec3(1, 2, 3)[5]", "error: eval:1: row index out of bounds"},
        {"vec3(1, 2, 3)[true]", "error: eval:1: row index out of bounds"},
        {"CreateMatrix(2, 3)[1][5]", "error: eval:1: column index out of bounds"},
        {"CreateMatrix(2, 3)[1][0]", "error: eval:1: column index out of bounds"},
        {"mat2x3() * mat2x3()", "error: eval:1: unsupported operation"},
        {"mat2() * '2'", "error: eval:1: unsupported operation"},
        {"mat2() * {}", "error: eval:1: unsupported operation"},
        {"mat2() + 1", "error: eval:1: unsupported operation"},
        {"vec3(1, 2, 3) + vec2(1, 2)", "error: eval:1: unsupported operation"},
        {"vec2(1, 2) - CreateBitfield()", "error: eval:1: unsupported operation"},
        {"TransposeMatrix(5)", "error: eval:1: bad argument #1 to `TransposeMatrix' (matrix expected, got number)"},
        {"GetMatrixString(CreateBitfield())",
         "error: eval:1: bad argument #1 to `GetMatrixString' (matrix expected, got userdata)"},
        {"vec2(1, 2).unpack(mat2())", "error: eval:1: bad argument #1 to `unpack' (vector expected, got userdata)"},
        {"GetMatrixRotation(mat3(), 6)",
         "error: eval:1: bad argument #2 to `GetMatrixRotation' (invalid rotation order)"},
        {"GetMatrixRotation(mat3(), -1)",
         "error: eval:1: bad argument #2 to `GetMatrixRotation' (invalid rotation order)"},
        {"RotationMatrix(0, 0, 0, 6)", "error: eval:1: bad argument #4 to `RotationMatrix' (invalid rotation order)"},
        {"RotationMatrix(0, 0, 0, nil)", "error: eval:1: bad argument #4 to `RotationMatrix' (number expected, got nil)"},
        {"Rx('a')", "error: eval:1: bad argument #1 to `Rx' (number expected, got string)"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    // Elements of a vector and the shape fields cannot be assigned; writes go through a row view,
    // as in m[1][2] = 9.
    EXPECT_NE(server.run("local v = vec3(1, 2, 3); v[1] = 5").find("attempt to index"), std::string::npos);
    EXPECT_NE(server.run("local m = mat2(); m.rows = 5").find("attempt to index"), std::string::npos);
}

TEST_F(MatrixApi, Arithmetic)
{
    // The first product's top left element is 1*7 + 2*9 + 3*11 = 58. In the wide sum, single
    // precision would round 16777216 + 1 back to 16777216 and end at 0 instead of 1. Equality
    // compares shape first and then elements, so a NaN makes a matrix differ from one built the
    // same way.
    const Case cases[] = {
        {"GetMatrixString(M(2, 3, 1, 2, 3, 4, 5, 6) * M(3, 2, 7, 8, 9, 10, 11, 12))",
         "[ 58.00,  64.00]\n[139.00, 154.00]\n"},
        {"(mat2x3() * mat3x2()).rows, (mat2x3() * mat3x2()).cols", "2, 2"},
        {"(M(2, 2, 1, 2, 3, 4) * vec2(1, 1)):unpack()", "3, 7"},
        {"(M(2, 2, 1, 2, 3, 4) * vec2(1, 1)).cols", "1"},
        // The products are summed wide and rounded once.
        {"(M(1, 3, 16777216, 1, -16777216) * vec3(1, 1, 1))[1]", "1"},
        {"(vec2(1, 2) * 2):unpack()", "2, 4"},
        {"(2 * vec2(1, 2)):unpack()", "2, 4"},
        {"(vec2(1, 2) * 0.5):unpack()", "0.5, 1"},
        {"(vec2(1, 2) + vec2(3, 4)):unpack()", "4, 6"},
        {"(vec2(1, 2) - vec2(3, 5)):unpack()", "-2, -3"},
        {"(CreateMatrix({{1}}) + CreateMatrix({{2}}))[1][1]", "3"},
        {"vec2(1, 2) == vec2(1, 2), vec2(1, 2) == vec2(1, 3)", "true, false"},
        {"vec2(0/0, 0) == vec2(0/0, 0)", "false"},
        {"CreateMatrix(2, 3) == CreateMatrix(3, 2), vec2(0, 0) == CreateMatrix(2, 2)", "false, false"},
        {"string.find(tostring(vec2(0, 0)), '^vec2: ') ~= nil", "true"},
        {"string.find(tostring(CreateMatrix(3, 4)), '^mat3x4: ') ~= nil", "true"},
        {"tostring(vec2(0, 0)) ~= tostring(vec2(0, 0))", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    // Elements outside the shape take no part in equality but ride along in sums.
    EXPECT_EQ(server.run("local m = CreateMatrix(2, 3); m[1][4] = 1; assert(m == CreateMatrix(2, 3))\n"
                         "local t = TransposeMatrix(m + m); assert(t[4][1] == 2)"),
              "");
}

TEST_F(MatrixApi, RowViewsShareTheMatrix)
{
    // Both r and m[1] write through to the same matrix. A string stored in r[1] leaves 0 there,
    // and r[4] lands outside the shape, so it can be read back but is not printed.
    EXPECT_EQ(server.run("m = CreateMatrix(2, 3); r = m[1]; m[1][2] = 9; assert(r[2] == 9)\n"
                         "r[3] = 7; r[4] = 1; r[1] = 'x'\n"
                         "assert(GetMatrixString(m) == '[  0.00,   9.00,   7.00]\\n[  0.00,   0.00,   0.00]\\n')\n"
                         "assert(m[1][4] == 1)"),
              "");
    // The view keeps the matrix alive after every other reference is gone.
    EXPECT_EQ(server.run("local view = CreateMatrix(2, 2)[2]; collectgarbage(); collectgarbage()\n"
                         "view[1] = 3; assert(view[1] == 3 and view[2] == 0)"),
              "");
}

TEST_F(MatrixApi, AFinalizedRowViewCannotReachItsMatrix)
{
    // A finaliser that runs after the view's own hands the view back to the
    // script; the matrix it pointed into may be gone by then.
    ASSERT_EQ(server.run("do local view\n"
                         "local p = newproxy(true)\n"
                         "getmetatable(p).__gc = function() kept = view end\n"
                         "view = CreateMatrix(2, 2)[1] end"),
              "");
    // Lua calls finalisers in reverse order of creation. The view is newer than the proxy, so its
    // own finaliser has already run when the proxy's stores it in kept; the further collections
    // give the matrix a chance to be freed.
    ASSERT_EQ(server.run("collectgarbage(); collectgarbage(); collectgarbage()"), "");
    // The revived view keeps its type, so only a check on each access can stop it from reading or
    // writing freed memory.
    ASSERT_EQ(eval("type2(kept)"), "matrix_row");
    EXPECT_EQ(eval("kept[1]"), "error: eval:1: invalid matrix row");
    EXPECT_EQ(server.run("kept[2] = 5"), "test:1: invalid matrix row");
}

TEST_F(MatrixApi, MatrixStringCutsLongNumbers)
{
    // Each element is cut at 11 characters, counting the ", " before it. In a first column 1e10
    // keeps all its 11 digits; in a second column the separator takes two, which leaves 9.
    EXPECT_EQ(eval("GetMatrixString(vec2(1e10, -1))"), "[10000000000]\n[ -1.00]\n");
    EXPECT_EQ(eval("GetMatrixString(CreateMatrix({{0, 1e10}}))"), "[  0.00, 100000000,   0.00,   0.00]\n");
}

TEST_F(MatrixApi, EachOrderIsItsProductOfAxisRotations)
{
    const char* products[] = {
        "Rx(a) * Ry(b) * Rz(c)", "Rx(a) * Rz(c) * Ry(b)", "Ry(b) * Rx(a) * Rz(c)",
        "Ry(b) * Rz(c) * Rx(a)", "Rz(c) * Rx(a) * Ry(b)", "Rz(c) * Ry(b) * Rx(a)",
    };
    ASSERT_EQ(server.run("a, b, c = 0.5, -0.7, 1.1"), "");
    // The order number is the index into products, so the list must stay in the API's numbering.
    for (int order = 0; order < 6; order++) {
        std::string built = "RotationMatrix(a, b, c, " + std::to_string(order) + ")";
        auto diff = numbers("maxdiff(" + built + ", " + products[order] + ")");
        ASSERT_EQ(diff.size(), 1u);
        // The two sides round at different steps, so they agree closely but not bit for bit.
        EXPECT_LT(diff[0], 1e-6) << "order " << order;
        EXPECT_EQ(eval(built + ".rows, " + built + ".cols"), "3, 3");
    }
    EXPECT_EQ(eval("maxdiff(RotationMatrix(a, b, c), RotationMatrix(a, b, c, 2))"), "0");
    // In single precision math.pi / 2 is slightly above the true value, so its cosine is a tiny
    // negative number and prints as -0.00.
    EXPECT_EQ(eval("GetMatrixString(Rz(math.pi / 2))"),
              "[ -0.00,  -1.00,   0.00]\n[  1.00,  -0.00,   0.00]\n[  0.00,   0.00,   1.00]\n");
    // Fixes the sign convention: Ry has its positive sine at [1][3], whereas Rz above has its
    // negative one at [1][2].
    EXPECT_EQ(eval("Rx(0.3)[2][3] == -Rx(0.3)[3][2], Ry(0.3)[1][3] == -Ry(0.3)[3][1], Ry(0.3)[1][3] > 0"),
              "true, true, true");
}

TEST_F(MatrixApi, AnglesComeBackForEveryOrder)
{
    // These small angles stay well away from the singular points, so each order must give back the
    // very angles that went in.
    for (int order = 0; order < 6; order++) {
        std::string k = std::to_string(order);
        auto angles = numbers("GetMatrixRotation(RotationMatrix(0.1, 0.2, 0.3, " + k + "), " + k + ")");
        ASSERT_EQ(angles.size(), 3u);
        EXPECT_NEAR(angles[0], 0.1, 1e-5) << "order " << order;
        EXPECT_NEAR(angles[1], 0.2, 1e-5) << "order " << order;
        EXPECT_NEAR(angles[2], 0.3, 1e-5) << "order " << order;
    }
    EXPECT_EQ(eval("GetMatrixRotation(RotationMatrix(0.1, 0.2, 0.3))"),
              eval("GetMatrixRotation(RotationMatrix(0.1, 0.2, 0.3, 2), 2)"));
    // A fractional order is truncated, so 5.7 means 5 and is not out of range.
    EXPECT_EQ(eval("GetMatrixRotation(RotationMatrix(0.1, 0.2, 0.3, 5), 5.7)"),
              eval("GetMatrixRotation(RotationMatrix(0.1, 0.2, 0.3, 5), 5)"));
}

TEST_F(MatrixApi, AnglesAtTheSingularPoints)
{
    // In order 0 the Y rotation is the middle factor, so a quarter turn about Y is singular. The
    // comparison is on text, so the sign of a zero counts too.
    EXPECT_EQ(eval("GetMatrixRotation(Ry(math.pi / 2), 0)"), "0, 1.57079637, 0");
    EXPECT_EQ(eval("GetMatrixRotation(Ry(-math.pi / 2), 0)"), "-0, -1.57079637, 0");
    // The middle rotation of each order at +-pi/2: the middle angle comes
    // back exactly, the order's singular case sets one other angle to 0, and
    // the third, which takes over its share, rebuilds the same matrix.
    const char* middle[] = {"b", "c", "a", "c", "a", "b"};
    // Position of the middle angle among the returned x, y, z: order 0 is Rx * Ry * Rz, whose
    // middle factor is Ry, hence 1.
    const int middle_index[] = {1, 2, 0, 2, 0, 1};
    // The angle set to 0 is the one of the rightmost factor: z for order 0, y for order 1.
    const int zero_index[] = {2, 1, 2, 0, 1, 0};
    for (int order = 0; order < 6; order++) {
        for (const char* sign : {"", "-"}) {
            std::string k = std::to_string(order);
            // For order 2 and a minus sign this sets a, b, c to 0.3, 0.4, 0.5 and then a to
            // -math.pi / 2. The results stay in the globals m, x, y and z for the checks below.
            std::string setup = "a, b, c = 0.3, 0.4, 0.5; " + std::string(middle[order]) + " = " + sign + "math.pi / 2\n"
                                "m = RotationMatrix(a, b, c, " + k + ")\n"
                                "x, y, z = GetMatrixRotation(m, " + k + ")";
            ASSERT_EQ(server.run(setup), "");
            // The outer angles cannot be compared with the input, since only their combination is
            // fixed here. In order 0 with b at +pi/2, 0.3 and 0.5 come back as about 0.8 and 0,
            // which still gives the same matrix.
            auto diff = numbers("maxdiff(m, RotationMatrix(x, y, z, " + k + "))");
            ASSERT_EQ(diff.size(), 1u);
            EXPECT_LT(diff[0], 1e-5) << "order " << order << " sign " << sign;
            // The array is a temporary, but the pointer copied out of it refers to a string
            // literal and stays valid.
            const char* angle = std::array{"x", "y", "z"}[middle_index[order]];
            EXPECT_EQ(eval(angle), std::string(sign) + "1.57079637") << "order " << order;
            const char* zero = std::array{"x", "y", "z"}[zero_index[order]];
            EXPECT_EQ(eval(zero), "0") << "order " << order << " sign " << sign;
        }
    }
}

TEST_F(MatrixApi, RotateVectorMatchesTheRotationMatrix)
{
    for (int order = 0; order < 6; order++) {
        // With the other two angles 0 the order makes no difference: a quarter turn about Z takes
        // (1, 0, 0) to (0, 1, 0).
        auto v = numbers("RotateVector(1, 0, 0, 0, 0, math.pi / 2, " + std::to_string(order) + ")");
        ASSERT_EQ(v.size(), 3u);
        EXPECT_NEAR(v[0], 0, 1e-6);
        EXPECT_NEAR(v[1], 1, 1e-6);
        EXPECT_NEAR(v[2], 0, 1e-6);
        std::string k = std::to_string(order);
        auto rotated = numbers("RotateVector(1, 2, 3, 0.5, -0.7, 1.1, " + k + ")");
        auto product = numbers("(RotationMatrix(0.5, -0.7, 1.1, " + k + ") * vec3(1, 2, 3)):unpack()");
        ASSERT_EQ(rotated.size(), 3u);
        ASSERT_EQ(product.size(), 3u);
        // Exact equality: RotateVector has to round just as the matrix product does, so a
        // reordered calculation could fail here.
        for (int i = 0; i < 3; i++) EXPECT_EQ(rotated[i], product[i]) << "order " << order;
    }
    EXPECT_EQ(eval("RotateVector(1, 2, 3, 0.5, -0.7, 1.1)"), eval("RotateVector(1, 2, 3, 0.5, -0.7, 1.1, 2)"));
    EXPECT_EQ(eval("RotateVector(1, 2, 3, 0.5, -0.7, 1.1, 5.7)"), eval("RotateVector(1, 2, 3, 0.5, -0.7, 1.1, 5)"));
    EXPECT_EQ(eval("RotateVector(1, 0, 0, 0, 0, 0, 6)"),
              "error: eval:1: bad argument #7 to `RotateVector' (invalid rotation order)");
    // All three angles are required; only the order after them may be left out.
    EXPECT_EQ(eval("RotateVector(1, 0, 0, 0, 0)"),
              "error: eval:1: bad argument #6 to `RotateVector' (number expected, got no value)");
}

}  // namespace
