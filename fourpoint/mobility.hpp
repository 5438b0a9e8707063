// The mobility rule of the four-point kernels: an atom is mobile between a
// time origin t0 and a later frame t1 when its unwrapped displacement reaches
// the threshold length a.  chi4, g4 and s4 share the rule and the check of a.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "support/moment_intake.hpp"

namespace pelgra {
namespace fourpoint {

// a must be a finite positive length; NaN, infinities, zero and negative
// values fail (the comparisons are written so that NaN fails them).
inline void check_mobility_threshold(double a) {
    if (!(a > 0.0) || !(std::fabs(a) <= DBL_MAX)) throw std::invalid_argument("a must be a finite positive float");
}

// 1 when the squared displacement of the atom whose coordinates start at p0
// (frame t0) and p1 (frame t1) is at least a2, else 0.  Float32 components
// are widened before the subtraction, so a float32 array and its float64 copy
// give the same flags; the sum is ((dx*dx + dy*dy) + dz*dz), and a NaN fails
// the comparison (an atom with a NaN coordinate is immobile).
template <class T>
inline int mobility_flag(const T* p0, const T* p1, double a2) {
    const double dx = static_cast<double>(p1[0]) - static_cast<double>(p0[0]);
    const double dy = static_cast<double>(p1[1]) - static_cast<double>(p0[1]);
    const double dz = static_cast<double>(p1[2]) - static_cast<double>(p0[2]);
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    return a2 <= d2 ? 1 : 0;
}

// The mobility of every selected atom between frames t0 and t1 of the
// unwrapped positions (T, N_all, 3), in selection order; returns the mobile
// count.  With kStore the flag of the j-th selected atom is stored at
// flags[j * stride] (chi4 only counts).  Offsets are formed in 64 bits:
// T * N_all * 3 may exceed the 32-bit range.
template <bool kStore, class T>
std::int64_t mobility_flags(const T* pos_unwrap, std::int64_t N_all, const AtomSelection& sel, std::int64_t t0,
                            std::int64_t t1, double a2, unsigned char* flags, std::size_t stride = 1) {
    const T* f0 = pos_unwrap + t0 * N_all * 3;
    const T* f1 = pos_unwrap + t1 * N_all * 3;
    std::int64_t mobile = 0;
    std::int64_t j = 0;
    for_each_selected(sel, [&](std::int64_t atom) {
        const int w = mobility_flag(f0 + 3 * atom, f1 + 3 * atom, a2);
        if (kStore) flags[static_cast<std::size_t>(j) * stride] = static_cast<unsigned char>(w);
        mobile += w;
        ++j;
    });
    return mobile;
}

}  // namespace fourpoint
}  // namespace pelgra
