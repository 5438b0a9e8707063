// Fractional coordinates of the slice kernels: Cartesian vectors into the
// fractional frame of a cell, coordinates of one frame re-expressed in the
// cell of another, and the wrap into [0, 1).
//
// Cells are nine doubles, row-major, rows = lattice vectors, so a fractional
// row vector s lies at r = s.H.  Every sum of three products is formed left
// to right, (p0 + p1) + p2; the kernels' results depend on these roundings.
#pragma once

#include <cmath>
#include <cstddef>

namespace pelgra {

// s = r.Hinv, all three components, with Hinv from invert3x3.
inline void to_fractional(const double* r, const double* Hinv, double* s) {
    for (int q = 0; q < 3; ++q) s[q] = (r[0] * Hinv[q] + r[1] * Hinv[3 + q]) + r[2] * Hinv[6 + q];
}

// M = H0.Hinv1: maps fractional coordinates in the cell H0 of an earlier
// frame to the cell of a later frame whose inverse is Hinv1.  Formed once per
// pair of frames.
inline void rebase_matrix(const double* H0, const double* Hinv1, double* M) {
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            M[3 * p + q] = (H0[3 * p] * Hinv1[q] + H0[3 * p + 1] * Hinv1[3 + q]) + H0[3 * p + 2] * Hinv1[6 + q];
}

// out = s.M (s and out must not overlap).
inline void rebase_fractional(const double* M, const double* s, double* out) {
    for (int q = 0; q < 3; ++q) out[q] = (s[0] * M[q] + s[1] * M[3 + q]) + s[2] * M[6 + q];
}

// The n atoms of one frame (frame[3i .. 3i+2], float or double), widened
// per component, into x, y, z.
template <class Elem>
void widen_frame(const Elem* frame, std::size_t n, double* x, double* y, double* z) {
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(frame[3 * i]);
        y[i] = static_cast<double>(frame[3 * i + 1]);
        z[i] = static_cast<double>(frame[3 * i + 2]);
    }
}

// The n atoms of one frame of fractional coordinates (frame[3i .. 3i+2],
// float or double, widened per component) re-expressed by M, into x, y, z.
template <class Elem>
void rebase_frame(const Elem* frame, std::size_t n, const double* M, double* x, double* y, double* z) {
    for (std::size_t i = 0; i < n; ++i) {
        const double s[3] = {static_cast<double>(frame[3 * i]), static_cast<double>(frame[3 * i + 1]),
                             static_cast<double>(frame[3 * i + 2])};
        double r[3];
        rebase_fractional(M, s, r);
        x[i] = r[0];
        y[i] = r[1];
        z[i] = r[2];
    }
}

// x - floor(x) in [0, 1) for every finite x.  floor is exact, so only the
// subtraction rounds; for a tiny negative x it rounds up to 1, which is moved
// to the largest double below 1.  NaN stays NaN; +-infinity gives NaN.
inline double wrap_fractional(double x) {
    const double w = x - std::floor(x);
    return w >= 1.0 ? 0.9999999999999999 : w;
}

}  // namespace pelgra
