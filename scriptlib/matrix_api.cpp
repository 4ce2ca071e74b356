// Vectors and matrices: the "matrix" value type and its "matrix_row" views.
//
// CreateVector(x1 [, x2 [, x3 [, x4]]]) -> matrix
// CreateMatrix(rows, cols) -> matrix
// CreateMatrix(table) -> matrix
// IdentityMatrix(n) -> matrix
// TransposeMatrix(matrix) -> matrix
// RotationMatrix(a, b, c [, order]) -> matrix
// RotationMatrix_X(angle) -> matrix            (also Rx)
// RotationMatrix_Y(angle) -> matrix            (also Ry)
// RotationMatrix_Z(angle) -> matrix            (also Rz)
// vec2(x, y) -> matrix
// vec3(x, y, z) -> matrix
// vec4(x, y, z, w) -> matrix
// mat1x2([table]) -> matrix
// mat1x3([table]) -> matrix
// mat1x4([table]) -> matrix
// mat2x1([table]) -> matrix
// mat2([table]) -> matrix
// mat2x3([table]) -> matrix
// mat2x4([table]) -> matrix
// mat3x1([table]) -> matrix
// mat3x2([table]) -> matrix
// mat3([table]) -> matrix
// mat3x4([table]) -> matrix
// mat4x1([table]) -> matrix
// mat4x2([table]) -> matrix
// mat4x3([table]) -> matrix
// mat4([table]) -> matrix
// GetMatrixRotation(matrix [, order]) -> a, b, c
// GetMatrixString(matrix) -> string
// matrix.rows, matrix.cols, matrix:unpack() -> numbers of a vector
// matrix[i] -> number of a vector, or a matrix_row view of row i
// matrix_row[j], matrix_row[j] = number

#include "scriptlib/matrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "scriptlib/scriptlib.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

// Implements small float matrices as Lua userdata, with constructors, arithmetic metamethods and
// conversion between Euler angles and rotation matrices. Results are built by push_matrix, which
// leaves a zeroed 4x4 block on the Lua stack for the caller to fill. Indexing a matrix of several
// columns yields a row view that points into the matrix's own storage, so writing to the view
// changes the matrix. The view holds a registry reference to the matrix until its finaliser runs.
// matrix_register_api has to run before a script can create or use these values, since it
// registers both metatables.
constexpr const char* MATRIX_TYPE = "matrix";
constexpr const char* MATRIX_ROW_TYPE = "matrix_row";
// Pi/2 as a float: the middle angle that matrix_get_euler reports when the other two turn about
// the same line.
constexpr float HALF_PI = 1.5707964f;

// The values index the angles array in matrix_from_euler, so X, Y and Z must stay 0, 1 and 2.
enum Axis { AXIS_X = 0, AXIS_Y = 1, AXIS_Z = 2 };

// The axes in the sequence their rotations are applied, per order.
constexpr int ORDER_SEQUENCE[ROTATION_ORDER_COUNT][3] = {
    {AXIS_Z, AXIS_Y, AXIS_X}, {AXIS_Y, AXIS_Z, AXIS_X}, {AXIS_Z, AXIS_X, AXIS_Y},
    {AXIS_X, AXIS_Z, AXIS_Y}, {AXIS_Y, AXIS_X, AXIS_Z}, {AXIS_X, AXIS_Y, AXIS_Z},
};

// A view of one matrix row. A non-null row means that matrix_ref holds the matrix; Lua does not
// move userdata, so the pointer stays valid for as long as the reference does.
struct MatrixRow {
    float* row;  // first element of one row inside the referenced matrix
    // Registry reference that keeps the matrix from being collected while the view lives;
    // LUA_NOREF when there is none.
    int matrix_ref;
};

float& at(Matrix* m, int r, int c) { return m->m[r * 4 + c]; }
float at(const float* m, int r, int c) { return m[r * 4 + c]; }

// Computed in double and rounded to float once, like the other three wrappers below.
float sine(float angle) { return static_cast<float>(std::sin(static_cast<double>(angle))); }
float cosine(float angle) { return static_cast<float>(std::cos(static_cast<double>(angle))); }
float arc_tan2(float y, float x) { return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x))); }
float arc_sin(float v) { return static_cast<float>(std::asin(static_cast<double>(v))); }

Matrix* push_matrix(lua_State* L, int rows, int cols)
{
    auto* m = static_cast<Matrix*>(lua_newuserdata(L, sizeof(Matrix)));
    // Clears all 16 cells, not just the shape in use, because addition, scaling, transposing and
    // indexing also read cells outside it.
    std::memset(m, 0, sizeof *m);
    m->rows = rows;
    m->cols = cols;
    luaL_getmetatable(L, MATRIX_TYPE);
    lua_setmetatable(L, -2);
    return m;
}

Matrix* check_matrix(lua_State* L, int index) { return static_cast<Matrix*>(check_udata(L, index, MATRIX_TYPE)); }

// The matrix at index, or null for any other value (operands of metamethods).
Matrix* to_matrix(lua_State* L, int index) { return static_cast<Matrix*>(test_udata(L, index, MATRIX_TYPE)); }

// Rows p and q become c*p - s*q and s*p + c*q, each element rounded once.
void rotate_rows(float* m, int p, int q, float s, float c)
{
    for (int k = 0; k < 3; k++) {
        // Both old values are kept, since row q needs p as it was before the line that overwrites
        // it. With s = 1 and c = 0, rows p = (1,0,0) and q = (0,1,0) become (0,-1,0) and (1,0,0).
        double old_p = m[p * 4 + k];
        double old_q = m[q * 4 + k];
        m[p * 4 + k] = static_cast<float>(c * old_p - s * old_q);
        m[q * 4 + k] = static_cast<float>(s * old_p + c * old_q);
    }
}

// Multiplies m from the left by the rotation about axis.
void apply_rotation(float* m, int axis, float angle)
{
    float s = sine(angle);
    float c = cosine(angle);
    switch (axis) {
    case AXIS_X: rotate_rows(m, 1, 2, s, c); break;
    // A turn about Y has its sines the other way round, row 0 being c*row0 + s*row2, so the same
    // helper is called with -s.
    case AXIS_Y: rotate_rows(m, 0, 2, -s, c); break;
    case AXIS_Z: rotate_rows(m, 0, 1, s, c); break;
    }
}

// The table form: rows is the place of the last row table among t[1..4] and
// cols is 4 once any row table was read.
void fill_from_table(lua_State* L, int index, Matrix* m)
{
    // The index must be counted from the stack bottom, since values are pushed while it is in use.
    // Entries that are not tables leave a zero row: a table with rows at 1 and 3 gives 3x4 with an
    // empty second row, and {{1,2},{3,4}} gives 2x4. With no row table at all the matrix stays
    // 0x0.
    for (int i = 1; i <= 4; i++) {
        lua_rawgeti(L, index, i);
        if (lua_istable(L, -1)) {
            for (int j = 1; j <= 4; j++) {
                lua_rawgeti(L, -1, j);
                // A missing or non-numeric element reads as 0.
                at(m, i - 1, j - 1) = lua_tonumber(L, -1);
                lua_pop(L, 1);
            }
            m->cols = 4;
            m->rows = i;
        }
        lua_pop(L, 1);
    }
}

int push_from_table(lua_State* L, int index)
{
    Matrix* m = push_matrix(L, 0, 0);
    fill_from_table(L, index, m);
    return 1;
}

// -- constructors --

int script_create_vector(lua_State* L)
{
    int count = lua_gettop(L);
    luaL_argcheck(L, count >= 1, 1, "expected at least 1 number");
    // Names argument 5, the first one too many, in the error.
    luaL_argcheck(L, count <= 4, 5, "too many arguments");
    float values[4];
    for (int i = 0; i < count; i++) values[i] = luaL_checknumber(L, i + 1);
    Matrix* m = push_matrix(L, count, 1);
    for (int i = 0; i < count; i++) at(m, i, 0) = values[i];
    return 1;
}

template <int N>
int script_vec(lua_State* L)
{
    float values[N];
    // Unlike CreateVector, this does not check its arguments: missing or non-numeric ones become
    // 0, so vec3(1) is (1, 0, 0), and extra ones are ignored.
    for (int i = 0; i < N; i++) values[i] = lua_tonumber(L, i + 1);
    Matrix* m = push_matrix(L, N, 1);
    for (int i = 0; i < N; i++) at(m, i, 0) = values[i];
    return 1;
}

int script_create_matrix(lua_State* L)
{
    if (lua_istable(L, 1)) return push_from_table(L, 1);
    int32_t rows = check_int32(L, 1);
    int32_t cols = check_int32(L, 2);
    luaL_argcheck(L, rows >= 1 && rows <= 4, 1, "unsupported matrix row count");
    luaL_argcheck(L, cols >= 1 && cols <= 4, 2, "unsupported matrix column count");
    push_matrix(L, rows, cols);
    return 1;
}

template <int ROWS, int COLS>
int script_mat(lua_State* L)
{
    // Given a table, the shape comes from the table alone and ROWS and COLS are not used.
    if (lua_istable(L, 1)) return push_from_table(L, 1);
    push_matrix(L, ROWS, COLS);
    return 1;
}

int script_identity_matrix(lua_State* L)
{
    int32_t n = check_int32(L, 1);
    luaL_argcheck(L, n >= 1 && n <= 4, 1, "unsupported matrix size");
    Matrix* m = push_matrix(L, n, n);
    for (int k = 0; k < n; k++) at(m, k, k) = 1;
    return 1;
}

int script_transpose_matrix(lua_State* L)
{
    const Matrix* source = check_matrix(L, 1);
    Matrix* m = push_matrix(L, source->cols, source->rows);
    // Copies the full 4x4 storage, so cells outside the shape move along with the rest.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) at(m, c, r) = at(source->m, r, c);
    return 1;
}

int script_rotation_matrix(lua_State* L)
{
    float a = luaL_checknumber(L, 1);
    float b = luaL_checknumber(L, 2);
    float c = luaL_checknumber(L, 3);
    // The count of arguments decides, so an explicit nil as the fourth is checked as an order and
    // does not select the default.
    int order = lua_gettop(L) > 3 ? check_rotation_order(L, 4) : DEFAULT_ROTATION_ORDER;
    Matrix* m = push_matrix(L, 3, 3);
    matrix_from_euler(m->m, a, b, c, order);
    return 1;
}

template <int AXIS>
int script_axis_rotation(lua_State* L)
{
    // Builds directly the matrix that apply_rotation would make from the identity; the angle is in
    // radians.
    float angle = luaL_checknumber(L, 1);
    float s = sine(angle);
    float c = cosine(angle);
    Matrix* m = push_matrix(L, 3, 3);
    // p and q are the two rows (and columns) that the rotation mixes.
    int p = AXIS == AXIS_X ? 1 : 0;
    int q = AXIS == AXIS_Z ? 1 : 2;
    // The row indices 0, 1 and 2 add up to 3, so 3 - p - q is the axis that stays fixed: for Y, p
    // = 0 and q = 2 give 1.
    at(m, 3 - p - q, 3 - p - q) = 1;
    at(m, p, p) = c;
    at(m, q, q) = c;
    // The sine signs swap for Y, matching the negated sine in apply_rotation.
    at(m, p, q) = AXIS == AXIS_Y ? s : -s;
    at(m, q, p) = AXIS == AXIS_Y ? -s : s;
    return 1;
}

// -- other functions --

int script_get_matrix_rotation(lua_State* L)
{
    // Only the upper-left 3x3 is read and the shape is not checked. The angles come back as a, b,
    // c whatever the order.
    const Matrix* m = check_matrix(L, 1);
    int order = lua_gettop(L) > 1 ? check_rotation_order(L, 2) : DEFAULT_ROTATION_ORDER;
    float angles[3];
    matrix_get_euler(m->m, order, angles);
    for (float angle : angles) lua_pushnumber(L, angle);
    return 3;
}

int script_get_matrix_string(lua_State* L)
{
    const Matrix* m = check_matrix(L, 1);
    luaL_Buffer text;
    luaL_buffinit(L, &text);
    for (int r = 0; r < m->rows; r++) {
        luaL_addchar(&text, '[');
        for (int c = 0; c < m->cols; c++) {
            char piece[12];  // each piece is cut to 11 characters
            // The size limit keeps the piece inside its buffer but shortens long numbers:
            // -123456.79 after a comma needs 12 characters and becomes ", -123456.7".
            snprintf(piece, sizeof piece, c == 0 ? "%6.2f" : ", %6.2f", static_cast<double>(at(m->m, r, c)));
            luaL_addstring(&text, piece);
        }
        luaL_addstring(&text, "]\n");
    }
    luaL_pushresult(&text);
    return 1;
}

int matrix_unpack(lua_State* L)
{
    const Matrix* m = check_matrix(L, 1);
    // Anything with one column is a vector here, including a 1x1 matrix; a single row is not.
    if (m->cols != 1) luaL_typerror(L, 1, "vector");
    for (int r = 0; r < m->rows; r++) lua_pushnumber(L, at(m->m, r, 0));
    return m->rows;
}

// -- matrix metamethods --

void push_row_view(lua_State* L, int matrix_index, Matrix* m, int row)
{
    // The index must be counted from the stack bottom, because the new userdata is pushed before
    // the matrix is copied from it.
    auto* view = static_cast<MatrixRow*>(lua_newuserdata(L, sizeof(MatrixRow)));
    // The view is put in its empty state before it gets its metatable. If luaL_ref then runs out
    // of memory, row_gc finds LUA_NOREF, which luaL_unref ignores.
    view->row = nullptr;
    view->matrix_ref = LUA_NOREF;
    luaL_getmetatable(L, MATRIX_ROW_TYPE);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, matrix_index);
    view->matrix_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Set last, so that a non-null row implies the reference is already held.
    view->row = &at(m, row, 0);
}

int matrix_index(lua_State* L)
{
    Matrix* m = check_matrix(L, 1);
    int32_t key = number_to<int32_t>(lua_tonumber(L, 2));
    // The bound is the 4x4 storage, not the shape: index 3 of a fresh vec2 reads the stored 0 and
    // raises nothing. A name such as "rows" converts to 0 and so falls through to the string
    // lookup.
    if (key >= 1 && key <= 4) {
        if (m->cols == 1)
            lua_pushnumber(L, at(m, key - 1, 0));
        else
            push_row_view(L, 1, m, key - 1);
        return 1;
    }
    if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "row index out of bounds");
    const char* name = lua_tostring(L, 2);
    if (std::strcmp(name, "rows") == 0)
        lua_pushnumber(L, m->rows);
    else if (std::strcmp(name, "cols") == 0)
        lua_pushnumber(L, m->cols);
    else if (std::strcmp(name, "unpack") == 0)
        lua_pushcfunction(L, matrix_unpack);
    else
        lua_pushnil(L);
    return 1;
}

template <bool SUBTRACT>
int matrix_add_or_sub(lua_State* L)
{
    const Matrix* a = to_matrix(L, 1);
    const Matrix* b = to_matrix(L, 2);
    // Both operands must be matrices of the same shape; to_matrix gives null for a number, so
    // matrix + 1 raises this error.
    if (!a || !b || a->rows != b->rows || a->cols != b->cols) return luaL_error(L, "unsupported operation");
    Matrix* m = push_matrix(L, a->rows, a->cols);
    // Covers all 16 cells, so values outside the shape are combined too.
    for (int i = 0; i < 16; i++) m->m[i] = SUBTRACT ? a->m[i] - b->m[i] : a->m[i] + b->m[i];
    return 1;
}

void push_product(lua_State* L, const Matrix* a, const Matrix* b)
{
    // The inner sizes must agree: 3x3 times 3x1 gives 3x1, while 3x1 times 3x3 is refused.
    if (a->cols != b->rows) luaL_error(L, "unsupported operation");
    Matrix* m = push_matrix(L, a->rows, b->cols);
    for (int i = 0; i < a->rows; i++) {
        for (int j = 0; j < b->cols; j++) {
            // Summed in double and rounded to float once per element. The result is a new matrix,
            // so both operands may be the same one.
            double sum = 0;
            for (int k = 0; k < a->cols; k++)
                sum += static_cast<double>(at(a->m, i, k)) * static_cast<double>(at(b->m, k, j));
            at(m, i, j) = static_cast<float>(sum);
        }
    }
}

void push_scaled(lua_State* L, const Matrix* a, float factor)
{
    Matrix* m = push_matrix(L, a->rows, a->cols);
    for (int i = 0; i < 16; i++) m->m[i] = a->m[i] * factor;
}

int matrix_mul(lua_State* L)
{
    const Matrix* a = to_matrix(L, 1);
    const Matrix* b = to_matrix(L, 2);
    // Lua calls __mul when either operand is a matrix, so m * 2 and 2 * m both arrive here. The
    // type test is strict: the string "2" is refused although Lua could convert it.
    if (a && b)
        push_product(L, a, b);
    else if (a && lua_type(L, 2) == LUA_TNUMBER)
        push_scaled(L, a, lua_tonumber(L, 2));
    else if (b && lua_type(L, 1) == LUA_TNUMBER)
        push_scaled(L, b, lua_tonumber(L, 1));
    else
        return luaL_error(L, "unsupported operation");
    return 1;
}

int matrix_eq(lua_State* L)
{
    const Matrix* a = to_matrix(L, 1);
    const Matrix* b = to_matrix(L, 2);
    // Only cells within the shape are compared, so values written outside it do not matter.
    // Comparison is exact, and a NaN element makes two matrices unequal.
    bool equal = a && b && a->rows == b->rows && a->cols == b->cols;
    for (int r = 0; equal && r < a->rows; r++)
        for (int c = 0; equal && c < a->cols; c++) equal = at(a->m, r, c) == at(b->m, r, c);
    lua_pushboolean(L, equal);
    return 1;
}

int matrix_tostring(lua_State* L)
{
    const Matrix* m = check_matrix(L, 1);
    // One column prints as a vector, such as "vec3: " and the address; other shapes as "mat2x4: "
    // and the address.
    if (m->cols == 1)
        lua_pushfstring(L, "vec%d: %p", static_cast<int>(m->rows), static_cast<const void*>(m));
    else
        lua_pushfstring(L, "mat%dx%d: %p", static_cast<int>(m->rows), static_cast<int>(m->cols),
                        static_cast<const void*>(m));
    return 1;
}

// -- matrix_row metamethods --

MatrixRow* check_row(lua_State* L) { return static_cast<MatrixRow*>(check_udata(L, 1, MATRIX_ROW_TYPE)); }

// A view whose finaliser ran no longer holds its matrix; another finaliser
// can still hand it back to a script.
float* check_live_row(lua_State* L)
{
    MatrixRow* view = check_row(L);
    if (!view->row) luaL_error(L, "invalid matrix row");
    return view->row;
}

int32_t check_column(lua_State* L)
{
    int32_t key = number_to<int32_t>(lua_tonumber(L, 2));
    // The limit is the storage width, not the matrix's cols, so column 4 of a 2x2 matrix is
    // accepted and still lies within the row's four floats. A key that is not a number converts to
    // 0 and raises this error.
    if (key < 1 || key > 4) luaL_error(L, "column index out of bounds");
    return key - 1;
}

int row_index(lua_State* L)
{
    float* row = check_live_row(L);
    int32_t column = check_column(L);
    lua_pushnumber(L, row[column]);
    return 1;
}

int row_newindex(lua_State* L)
{
    float* row = check_live_row(L);
    int32_t column = check_column(L);
    // Writes straight into the matrix, so other views of the same row see the change. A value that
    // is not a number is stored as 0.
    row[column] = lua_tonumber(L, 3);
    return 0;
}

int row_gc(lua_State* L)
{
    MatrixRow* view = check_row(L);
    // Drops the view's hold on the matrix, which can then be collected once nothing else refers to
    // it.
    luaL_unref(L, LUA_REGISTRYINDEX, view->matrix_ref);
    // Clearing both fields lets the finaliser run twice, as luaL_unref ignores LUA_NOREF, and
    // makes check_live_row refuse the view from now on.
    view->matrix_ref = LUA_NOREF;
    view->row = nullptr;
    return 0;
}

}  // namespace

void matrix_from_euler(float m[16], float a, float b, float c, int order)
{
    // Starts from the identity in rows 0 to 2; row 3 is left as the caller had it.
    for (int r = 0; r < 3; r++)
        for (int col = 0; col < 4; col++) m[r * 4 + col] = r == col ? 1.0f : 0.0f;
    const float angles[3] = {a, b, c};
    // Each step multiplies from the left, so the last axis ends up leftmost: ROTATE_ZXY applies Z,
    // X, Y and yields Ry Rx Rz. The order is used as an array index unchecked, so callers must
    // keep it within 0 to 5.
    for (int axis : ORDER_SEQUENCE[order]) apply_rotation(m, axis, angles[axis]);
}

void matrix_get_euler(const float m[16], int order, float angles[3])
{
    // In each order one element is plus or minus the sine of the middle angle, and the other two
    // angles come from element pairs sharing its cosine as a factor. At a sine of 1 or -1 that
    // cosine is 0 and only the sum or difference of the outer angles is known, so one is set to 0.
    // Testing with >= and <= also catches elements that rounding pushed past 1, where asin would
    // give NaN.
    auto e = [m](int r, int c) { return at(m, r, c); };
    float& a = angles[0];
    float& b = angles[1];
    float& c = angles[2];
    switch (order) {
    case ROTATE_ZYX:
        if (e(0, 2) >= 1) a = arc_tan2(e(1, 0), e(1, 1)), b = HALF_PI, c = 0;
        else if (e(0, 2) <= -1) a = -arc_tan2(e(1, 0), e(1, 1)), b = -HALF_PI, c = 0;
        else a = arc_tan2(-e(1, 2), e(2, 2)), b = arc_sin(e(0, 2)), c = arc_tan2(-e(0, 1), e(0, 0));
        break;
    case ROTATE_YZX:
        if (e(0, 1) >= 1) a = arc_tan2(-e(2, 0), e(2, 2)), b = 0, c = -HALF_PI;
        else if (e(0, 1) <= -1) a = -arc_tan2(-e(2, 0), e(2, 2)), b = 0, c = HALF_PI;
        else a = arc_tan2(e(2, 1), e(1, 1)), b = arc_tan2(e(0, 2), e(0, 0)), c = arc_sin(-e(0, 1));
        break;
    // Here element (1,2) is -sin a, while (1,0) and (1,1) are cos a times sin c and cos c. At a =
    // -pi/2 the top row holds only b + c, and at pi/2 only b - c; that value goes to b, with c =
    // 0.
    case ROTATE_ZXY:
        if (e(1, 2) >= 1) a = -HALF_PI, b = arc_tan2(-e(0, 1), e(0, 0)), c = 0;
        else if (e(1, 2) <= -1) a = HALF_PI, b = -arc_tan2(-e(0, 1), e(0, 0)), c = 0;
        else a = arc_sin(-e(1, 2)), b = arc_tan2(e(0, 2), e(2, 2)), c = arc_tan2(e(1, 0), e(1, 1));
        break;
    case ROTATE_XZY:
        if (e(1, 0) >= 1) a = 0, b = arc_tan2(e(2, 1), e(2, 2)), c = HALF_PI;
        else if (e(1, 0) <= -1) a = 0, b = -arc_tan2(e(2, 1), e(2, 2)), c = -HALF_PI;
        else a = arc_tan2(-e(1, 2), e(1, 1)), b = arc_tan2(-e(2, 0), e(0, 0)), c = arc_sin(e(1, 0));
        break;
    case ROTATE_YXZ:
        if (e(2, 1) >= 1) a = HALF_PI, b = 0, c = arc_tan2(e(0, 2), e(0, 0));
        else if (e(2, 1) <= -1) a = -HALF_PI, b = 0, c = -arc_tan2(e(0, 2), e(0, 0));
        else a = arc_sin(e(2, 1)), b = arc_tan2(-e(2, 0), e(2, 2)), c = arc_tan2(-e(0, 1), e(1, 1));
        break;
    default:  // ROTATE_XYZ
        if (e(2, 0) >= 1) a = 0, b = -HALF_PI, c = arc_tan2(-e(1, 2), e(1, 1));
        else if (e(2, 0) <= -1) a = 0, b = HALF_PI, c = -arc_tan2(-e(1, 2), e(1, 1));
        else a = arc_tan2(e(2, 1), e(2, 2)), b = arc_sin(-e(2, 0)), c = arc_tan2(e(1, 0), e(0, 0));
        break;
    }
}

int check_rotation_order(lua_State* L, int index)
{
    int32_t order = check_int32(L, index);
    // Keeps the order within ORDER_SEQUENCE, which matrix_from_euler indexes with it.
    luaL_argcheck(L, order >= 0 && order < ROTATION_ORDER_COUNT, index, "invalid rotation order");
    return order;
}

void matrix_register_api(lua_State* L)
{
    // A second name must directly follow its first, because the loop below compares only
    // neighbouring entries. In Lua 5.1 each lua_pushcfunction makes a distinct value, so without
    // this Rx == RotationMatrix_X would be false.
    static const luaL_Reg functions[] = {
        {"CreateVector", script_create_vector},
        {"CreateMatrix", script_create_matrix},
        {"IdentityMatrix", script_identity_matrix},
        {"TransposeMatrix", script_transpose_matrix},
        {"RotationMatrix", script_rotation_matrix},
        {"RotationMatrix_X", script_axis_rotation<AXIS_X>},
        {"Rx", script_axis_rotation<AXIS_X>},
        {"RotationMatrix_Y", script_axis_rotation<AXIS_Y>},
        {"Ry", script_axis_rotation<AXIS_Y>},
        {"RotationMatrix_Z", script_axis_rotation<AXIS_Z>},
        {"Rz", script_axis_rotation<AXIS_Z>},
        {"vec2", script_vec<2>},
        {"vec3", script_vec<3>},
        {"vec4", script_vec<4>},
        {"mat1x2", script_mat<1, 2>},
        {"mat1x3", script_mat<1, 3>},
        {"mat1x4", script_mat<1, 4>},
        {"mat2x1", script_mat<2, 1>},
        {"mat2", script_mat<2, 2>},
        {"mat2x3", script_mat<2, 3>},
        {"mat2x4", script_mat<2, 4>},
        {"mat3x1", script_mat<3, 1>},
        {"mat3x2", script_mat<3, 2>},
        {"mat3", script_mat<3, 3>},
        {"mat3x4", script_mat<3, 4>},
        {"mat4x1", script_mat<4, 1>},
        {"mat4x2", script_mat<4, 2>},
        {"mat4x3", script_mat<4, 3>},
        {"mat4", script_mat<4, 4>},
        {"GetMatrixRotation", script_get_matrix_rotation},
        {"GetMatrixString", script_get_matrix_string},
        {nullptr, nullptr},
    };
    // The list has no __newindex, so elements are written through row views, as in m[1][2] = 5. It
    // needs no __gc either, since a matrix owns nothing outside its userdata.
    static const luaL_Reg matrix_methods[] = {
        {"__tostring", matrix_tostring},
        {"__index", matrix_index},
        {"__add", matrix_add_or_sub<false>},
        {"__sub", matrix_add_or_sub<true>},
        {"__mul", matrix_mul},
        {"__eq", matrix_eq},
        {nullptr, nullptr},
    };
    static const luaL_Reg row_methods[] = {
        {"__gc", row_gc},
        {"__index", row_index},
        {"__newindex", row_newindex},
        {nullptr, nullptr},
    };
    for (const luaL_Reg* f = functions; f->name; f++) {
        // A second name of the same function holds the very same value.
        if (f != functions && f->func == f[-1].func)
            lua_getglobal(L, f[-1].name);
        else
            lua_pushcfunction(L, f->func);
        lua_setglobal(L, f->name);
    }
    // The names must be the ones push_matrix and push_row_view look up when they attach a
    // metatable.
    register_metatable(L, MATRIX_TYPE, matrix_methods);
    register_metatable(L, MATRIX_ROW_TYPE, row_methods);
}
