// Intake of the slice kernels' lags and slice arrays; the work scheme itself
// is in slice_scheme.hpp.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/array_intake.hpp"
#include "support/moment_intake.hpp"
#include "support/slice_scheme.hpp"

namespace pelgra {

// The rows of an admitted (S, 2) int32 array: the shape test (ndim 2 and a
// last axis of 2, else std::invalid_argument `shape_message`), then the int
// range of S.  Returns a private copy, so that workers never read an array
// that another Python thread may be writing.
inline std::vector<SliceRow> read_slice_rows(const CheckedArray<std::int32_t>& slices, const char* shape_message) {
    if (slices.ndim() != 2 || slices.shape(1) != 2) throw std::invalid_argument(shape_message);
    const std::int32_t S = check_int_range(static_cast<std::uint64_t>(slices.shape(0)));
    const std::vector<std::int32_t> flat = copy_unaligned<std::int32_t>(slices.data(), 2 * static_cast<std::size_t>(S));
    std::vector<SliceRow> rows(static_cast<std::size_t>(S));
    for (std::size_t s = 0; s < rows.size(); ++s) rows[s] = SliceRow{flat[2 * s], flat[2 * s + 1]};
    return rows;
}

// The lags of an admitted int32 array for T frames: "lags must be (K,)"
// unless 1-D, the int range of K, then the value rule (non-empty, each in
// [0, T), strictly increasing).  Returns a private copy of the validated values.
inline std::vector<std::int32_t> read_lags(const CheckedArray<std::int32_t>& lags, std::int32_t T) {
    if (lags.ndim() != 1) throw std::invalid_argument("lags must be (K,)");
    const std::int32_t K = check_int_range(static_cast<std::uint64_t>(lags.shape(0)));
    std::vector<std::int32_t> values = copy_unaligned<std::int32_t>(lags.data(), static_cast<std::size_t>(K));
    validate_lags(reinterpret_cast<const int*>(values.data()), K, T);
    return values;
}

}  // namespace pelgra
