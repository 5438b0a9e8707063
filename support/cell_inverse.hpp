// Inverse of a 3x3 cell matrix by cofactors, in the two forms the kernels use:
// the plain inverse and the reciprocal matrix 2*pi*H^-1 of a frame's cell.
// Plain C++; matrices are nine doubles, row-major (h[3*i + j] = row i, col j).
#pragma once

#include <cmath>

namespace pelgra {

// Determinants whose magnitude is below this (in the caller's length unit
// cubed) count as singular.  Absolute, not relative to the cell's size.
constexpr double kSingularDet = 1e-18;

// 2*pi as the double nearest to it.
constexpr double kTwoPi = 6.283185307179586;

// Cofactor matrix c of h, each entry formed exactly as written (the products
// and differences fix the last bits of every inverse built from them).
inline void cofactors3x3(const double* h, double* c) {
    c[0] = h[4] * h[8] - h[5] * h[7];
    c[1] = -(h[3] * h[8] - h[5] * h[6]);
    c[2] = h[3] * h[7] - h[4] * h[6];
    c[3] = -(h[1] * h[8] - h[2] * h[7]);
    c[4] = h[0] * h[8] - h[2] * h[6];
    c[5] = -(h[0] * h[7] - h[1] * h[6]);
    c[6] = h[1] * h[5] - h[2] * h[4];
    c[7] = -(h[0] * h[5] - h[2] * h[3]);
    c[8] = h[0] * h[4] - h[1] * h[3];
}

// out = h^-1 with the determinant expanded along the first row,
// det = (h00*C00 + h01*C01) + h02*C02, and out[i][j] = C_ji * (1/det).
// Returns false and leaves out untouched when |det| < kSingularDet; a NaN
// determinant is not below the threshold and yields a NaN inverse.
inline bool invert3x3(const double* h, double* out) {
    double c[9];
    cofactors3x3(h, c);
    const double det = (h[0] * c[0] + h[1] * c[1]) + h[2] * c[2];
    if (std::abs(det) < kSingularDet) return false;
    const double r = 1.0 / det;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 * i + j] = c[3 * j + i] * r;
    return true;
}

// The reciprocal matrix b = 2*pi*h^-1 of a frame's cell, whose columns are
// the reciprocal vectors (a_i . column_j(b) = 2*pi when i == j, else 0).  The
// determinant is expanded along the first column,
// det = (h00*C00 + h10*C10) + h20*C20 (it can differ from invert3x3's in the
// last bits), and b[i][j] = (C_ji * (1/det)) * 2*pi.  Returns false when
// |det| < kSingularDet (b untouched); a NaN determinant passes with a NaN b.
inline bool reciprocal_matrix_2pi(const double* h, double* b) {
    double c[9];
    cofactors3x3(h, c);
    const double det = (h[0] * c[0] + h[3] * c[3]) + h[6] * c[6];
    if (std::abs(det) < kSingularDet) return false;
    const double r = 1.0 / det;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b[3 * i + j] = (c[3 * j + i] * r) * kTwoPi;
    return true;
}

}  // namespace pelgra
