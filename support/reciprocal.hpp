// Reciprocal-space pieces of the scattering kernels: the wave-vector table of
// an integer index table, the row count per caller-given shell, the window and
// shell of one wave vector of a frame's cell, and the sine/cosine switch.
// Plain C++; index tables are checked C-contiguous int32 data.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/cell_inverse.hpp"

namespace pelgra {

// 2*pi times each column of an (NK, 3) integer index table.
struct QVectorSet {
    std::vector<double> qx;
    std::vector<double> qy;
    std::vector<double> qz;
};

// The wave-vector table of `table`, rows n_i = table[3i .. 3i+2]:
// qx[i] = double(n_i0) * 2pi, likewise qy and qz (every int32 converts
// exactly).  Only allocation can fail.
inline QVectorSet make_q_vectors(const std::int32_t* table, std::int64_t nk) {
    QVectorSet q;
    if (nk <= 0) return q;
    const std::size_t n = static_cast<std::size_t>(nk);
    q.qx.resize(n);
    q.qy.resize(n);
    q.qz.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        q.qx[i] = static_cast<double>(table[3 * i]) * kTwoPi;
        q.qy[i] = static_cast<double>(table[3 * i + 1]) * kTwoPi;
        q.qz[i] = static_cast<double>(table[3 * i + 2]) * kTwoPi;
    }
    return q;
}

// The number of index rows per shell, count[sid] over shell_id[0 .. nk-1],
// nbins >= 1 counts.  The first id outside [0, nbins), in index order, throws
// Error(message); the default text and type are structfac_kern's.
template <class Error = std::runtime_error>
std::vector<std::uint64_t> shell_histogram(
    const std::int32_t* shell_id, std::int64_t nk, int nbins,
    const char* message = "shell_id contains out-of-range sid; expect [0, nbins).") {
    std::vector<std::uint64_t> count(static_cast<std::size_t>(nbins), 0);
    for (std::int64_t i = 0; i < nk; ++i) {
        const std::int32_t sid = shell_id[i];
        if (sid < 0 || sid >= nbins) throw Error(message);
        ++count[static_cast<std::size_t>(sid)];
    }
    return count;
}

// The magnitude window (lo, hi] and the shells of width `width` of one call,
// prepared once: lo2 = (lo + 1e-12)^2, hi2 = (hi + 1e-12)^2, inv_width = 1/width.
struct QWindow {
    double lo2 = 0.0;
    double hi2 = 0.0;
    double inv_width = 0.0;
    int nbins = 0;
};

inline QWindow make_q_window(double lo, double hi, double width, int nbins) {
    const double lo_s = lo + 1e-12;
    const double hi_s = hi + 1e-12;
    return QWindow{lo_s * lo_s, hi_s * hi_s, 1.0 / width, nbins};
}

// Wave vector k = B n of index row n (B row-major, 2*pi*H^-1 of the frame's
// cell): kept when lo2 < |k|^2 <= hi2 and its shell, the truncation of
// |k| * inv_width, lies in [0, nbins); then *shell is set and true returned.
// Any NaN, and a product that does not fit in an int32, keeps nothing.  There
// is no offset by the lower bound: shell b holds b <= |k| * inv_width < b + 1.
inline bool bin_q_vector(const double* B, const std::int32_t* n, const QWindow& w, int* shell) {
    const double n0 = static_cast<double>(n[0]);
    const double n1 = static_cast<double>(n[1]);
    const double n2 = static_cast<double>(n[2]);
    const double kx = (B[0] * n0 + B[1] * n1) + B[2] * n2;
    const double ky = (B[3] * n0 + B[4] * n1) + B[5] * n2;
    const double kz = (B[6] * n0 + B[7] * n1) + B[8] * n2;
    const double k2 = (kx * kx + ky * ky) + kz * kz;
    if (!(w.lo2 < k2 && k2 <= w.hi2)) return false;
    const double scaled = std::sqrt(k2) * w.inv_width;
    // The comparison is false for NaN; both bounds are exact doubles.
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return false;
    const int b = static_cast<int>(scaled);
    if (b < 0 || b >= w.nbins) return false;
    *shell = b;
    return true;
}

// The module's sine/cosine switch: true when PELGRA_SINCOS_BACKEND is exactly
// "scalar" or "SCALAR", false otherwise (unset, empty, other spellings).  The
// environment is read once, at the first call in the process (possibly on a
// worker; the function-local static makes the one-time read thread-safe), and
// never again.  Hidden visibility keeps the flag private to each extension
// module, so every module reads the environment at its own first use.
__attribute__((visibility("hidden"))) inline bool sincos_backend_scalar() {
    static const bool scalar = [] {
        const char* value = std::getenv("PELGRA_SINCOS_BACKEND");
        return value != nullptr && (std::strcmp(value, "scalar") == 0 || std::strcmp(value, "SCALAR") == 0);
    }();
    return scalar;
}

// One combined libm sincos(x).
inline void sin_cos_combined(double x, double* s, double* c) { ::sincos(x, s, c); }

// sin(x), then cos(x), as two separate libm calls.  The empty asm statements
// give each call an argument the compiler cannot prove equal to the other's,
// so it cannot fuse them back into one sincos (which it otherwise does, also
// without fast-math).
inline void sin_cos_separate(double x, double* s, double* c) {
    double xs = x;
    asm("" : "+x"(xs));
    *s = std::sin(xs);
    double xc = x;
    asm("" : "+x"(xc));
    *c = std::cos(xc);
}

// The sine and cosine of a phase as the switch selects, the switch asked at
// every evaluation (a cached read after the first).
inline void sin_cos_switched(double x, double* s, double* c) {
    if (sincos_backend_scalar())
        sin_cos_separate(x, s, c);
    else
        sin_cos_combined(x, s, c);
}

}  // namespace pelgra
