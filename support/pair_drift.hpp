// The drift-centre displacement of one frame pair, shared by the kernels that
// subtract it from each atom's (or the summed) displacement.
#pragma once

#include <cstdint>

#include "support/moment_intake.hpp"

namespace pelgra {

struct Vec3d {
    double x = 0.0, y = 0.0, z = 0.0;
};

// c(t1) - c(t0) per component in double; exactly (0, 0, 0) when no drift
// centre was given, so subtracting it leaves every difference's bits unchanged.
// `drift` is a checked (T, 3) series and t0, t1 lie in [0, T).
inline Vec3d drift_displacement(const Vec3Series& drift, std::int64_t t1, std::int64_t t0) {
    if (!drift) return {};
    const double* c1 = drift.row(t1);
    const double* c0 = drift.row(t0);
    return {c1[0] - c0[0], c1[1] - c0[1], c1[2] - c0[2]};
}

}  // namespace pelgra
