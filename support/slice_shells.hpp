// Wave-vector shells of the slice kernels (scattering functions, four-point
// structure factor).  Two modes:
//   static cell:    every index row takes part at every origin, in the shell
//                   the caller assigns through `shell_id`; the table of
//                   2*pi*n and the rows per shell are prepared once per call;
//   per-frame cell: the rows are binned at every later frame t1 by the length
//                   of q = 2*pi*H(t1)^-1 n within the window (q_min, q_max].
// Plain C++ apart from the shell-id intake, which runs with the interpreter
// lock held before any worker starts.  The binning state of a frame belongs
// to one slice body and reuses its storage from frame to frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/array_intake.hpp"
#include "support/cell_inverse.hpp"
#include "support/reciprocal.hpp"

namespace pelgra {

// ------------------------------------------------------------- static cell

// The shell ids of a static cell, in the intake order of the slice kernels:
// None -> "shell_id must be provided when cell_static=True"; the int32 array
// intake under the name "shell_id"; not (NQ,) -> "shell_id must be (NQ,) and
// match q_int".  All std::invalid_argument.  Returns a private copy: the ids
// steer writes of the workers, which must never read an array that another
// Python thread may change while the call runs (nor an unaligned one).
inline std::vector<std::int32_t> read_static_shell_ids(const py::object& shell_id, std::int64_t NQ) {
    if (shell_id.is_none()) throw std::invalid_argument("shell_id must be provided when cell_static=True");
    const CheckedArray<std::int32_t> ids = as_checked_array<std::int32_t>(shell_id, "shell_id");
    if (ids.ndim() != 1 || ids.shape(0) != NQ) throw std::invalid_argument("shell_id must be (NQ,) and match q_int");
    return copy_unaligned<std::int32_t>(ids.data(), static_cast<std::size_t>(NQ));
}

// What a static cell prepares once per call: the shell of each index row,
// the number of rows per shell and the wave-vector table 2*pi*n.
struct StaticShells {
    std::vector<std::int32_t> shell_id;
    std::vector<std::uint64_t> count;
    QVectorSet q;
};

// Rows per shell (the first id outside [0, nbins), in row order, throws
// std::invalid_argument "shell_id contains out-of-range values"), then the
// wave-vector table of the NQ rows of q_rows.  nbins >= 1 has been checked.
inline StaticShells make_static_shells(std::vector<std::int32_t> shell_id, const std::int32_t* q_rows, std::int32_t NQ,
                                       std::int32_t nbins) {
    StaticShells shells;
    shells.count = shell_histogram<std::invalid_argument>(shell_id.data(), NQ, nbins,
                                                          "shell_id contains out-of-range values");
    shells.shell_id = std::move(shell_id);
    shells.q = make_q_vectors(q_rows, NQ);
    return shells;
}

// ---------------------------------------------------------- per-frame cell

// The rows kept at one frame, in ascending row order, with their shells, the
// number kept per shell, and the frame's inverse cell (for the kernels that
// convert coordinates into that cell).
struct FrameShells {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> shell;
    std::vector<std::int64_t> count;
    double hinv[9] = {};
};

// Storage for NQ rows and nbins shells, so binning never allocates per frame.
inline void reserve_frame_shells(FrameShells& f, std::int32_t NQ, std::int32_t nbins) {
    f.rows.reserve(static_cast<std::size_t>(NQ));
    f.shell.reserve(static_cast<std::size_t>(NQ));
    f.count.assign(static_cast<std::size_t>(nbins), 0);
}

// Bins the NQ index rows of q_rows for the cell h (nine doubles, rows = the
// lattice vectors): h^-1 by invert3x3, B = 2*pi*h^-1 element by element, and
// every row in order through bin_q_vector with the window w of the call
// (lo2 < |q|^2 <= hi2, shell = trunc(|q| / dq) in [0, nbins), the product
// tested on the double before any integer conversion, so a NaN or huge value
// keeps nothing).  Returns false for a singular cell (|det| < 1e-18): the
// state is then empty, hinv untouched, and the caller decides whether that
// skips the frame or is an error.  A NaN cell is not singular and keeps
// nothing.
inline bool bin_frame_shells(const double* h, const std::int32_t* q_rows, std::int32_t NQ, const QWindow& w,
                             FrameShells& f) {
    f.rows.clear();
    f.shell.clear();
    std::fill(f.count.begin(), f.count.end(), 0);
    double cell[9];
    std::memcpy(cell, h, sizeof cell);  // the cell array need not be aligned
    if (!invert3x3(cell, f.hinv)) return false;
    double B[9];
    for (int e = 0; e < 9; ++e) B[e] = f.hinv[e] * kTwoPi;
    for (std::int32_t i = 0; i < NQ; ++i) {
        int b;
        if (!bin_q_vector(B, q_rows + 3 * static_cast<std::size_t>(i), w, &b)) continue;
        f.rows.push_back(i);
        f.shell.push_back(b);
        ++f.count[static_cast<std::size_t>(b)];
    }
    return true;
}

}  // namespace pelgra
