// The "matrix" value type: at most 4x4 floats, a vector being one column, and
// the rotation helpers that other script functions share.
#pragma once

#include <cstdint>

#include "core/util.h"

// Storage is always the full 4x4 array; rows x cols is the shape in use.
struct Matrix {
    float m[16];  // row-major: element (r, c) is m[r * 4 + c]
    int32_t rows;
    int32_t cols;
};

// Applies the elementary rotations in sequence (X, Y, Z axes).
enum RotationOrder {
    ROTATE_ZYX = 0,  // Rx(a) Ry(b) Rz(c)
    ROTATE_YZX = 1,  // Rx(a) Rz(c) Ry(b)
    ROTATE_ZXY = 2,  // Ry(b) Rx(a) Rz(c)
    ROTATE_XZY = 3,  // Ry(b) Rz(c) Rx(a)
    ROTATE_YXZ = 4,  // Rz(c) Rx(a) Ry(b)
    ROTATE_XYZ = 5,  // Rz(c) Ry(b) Rx(a)
};
constexpr int ROTATION_ORDER_COUNT = 6;
constexpr int DEFAULT_ROTATION_ORDER = ROTATE_ZXY;

// Fills the upper-left 3x3 of m with the rotation of angles a (about X),
// b (about Y), c (about Z) and zeroes the fourth column of rows 0 to 2.
void matrix_from_euler(float m[16], float a, float b, float c, int order);

// The angles a, b, c of the rotation in the upper-left 3x3 of m.
void matrix_get_euler(const float m[16], int order, float angles[3]);

// The script number at index as a rotation order; raises "invalid rotation
// order" on that argument when it is outside 0 to 5.
int check_rotation_order(lua_State* L, int index);
