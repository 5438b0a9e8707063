// Per-frame sums of the selected positions, S[t] = sum over the selection of
// pos[t, a, :], for the kernels that take a `sum_pos` argument.
#pragma once

#include "support/moment_intake.hpp"
#include "support/unaligned.hpp"

namespace pelgra {

// The summed positions of a call: the caller's `sum_pos` (checked, trusted,
// never copied) or a new (T, 3) float64 array computed from `pos`.  Holds the
// buffer view, so the data stay valid while workers read them; destroy it with
// the interpreter lock held.
struct SummedPositions {
    py::object owner;   // keeps a computed array alive
    Vec3Series series;  // the (T, 3) rows read by the kernels

    const double* row(std::int64_t t) const { return series.row(t); }
};

namespace detail {
// Frames ascending, atoms in selection order, one plain double addition per
// atom and component from 0.0 (float32 widened first).  The kernels difference
// these sums, so this order fixes the last bits of their results.
template <class Elem>
void sum_selected_positions(UnalignedArray<Elem> pos, std::int64_t T, std::int64_t N, const AtomSelection& sel,
                            double* out) {
    for (std::int64_t t = 0; t < T; ++t) {
        const UnalignedArray<Elem> frame = pos + 3 * N * t;
        double x = 0.0, y = 0.0, z = 0.0;
        for_each_selected(sel, [&](std::int64_t a) {
            x += frame.wide(3 * a);
            y += frame.wide(3 * a + 1);
            z += frame.wide(3 * a + 2);
        });
        out[3 * t + 0] = x;
        out[3 * t + 1] = y;
        out[3 * t + 2] = z;
    }
}
}  // namespace detail

// Given `sum_pos`: format "d", the (T,3) test under the name sum_pos, the
// leading dimension against T; its values are not compared with `pos`.
// None: the sums over resolve_atom_selection(...) of `pos`, formed on the
// calling thread with the interpreter lock released.  The caller has checked
// `pos` (float32/float64, (T,N,3) C order) and the selection before.
template <class Error = std::invalid_argument>
SummedPositions get_sum_pos(const py::array& pos, const py::object& sum_pos, std::int64_t T, std::int64_t atom_start,
                            std::int64_t atom_count, const py::object& atom_indices) {
    SummedPositions out;
    if (!sum_pos.is_none()) {
        out.series = check_series_argument<Error>(sum_pos, T, "sum_pos");
        out.owner = sum_pos;
        return out;
    }
    const py::buffer_info view = pos.request();
    // By item size: the caller has checked the dtype, and NumPy describes an
    // unaligned float32 view as "=f", not "f".
    const bool is_float = view.itemsize == 4;
    const PosExtent extent = check_pos_buffer<Error>(view, is_float ? 4 : 8);
    const AtomSelection sel = resolve_atom_selection<Error>(atom_indices, atom_start, atom_count, extent.N);
    py::array_t<double> sums({static_cast<py::ssize_t>(extent.T), static_cast<py::ssize_t>(3)});
    double* dst = sums.mutable_data();
    {
        // Only raw buffers are touched below; `pos` and `sums` are kept alive by this frame.
        py::gil_scoped_release unlocked;
        if (is_float)
            detail::sum_selected_positions(UnalignedArray<float>(view.ptr), extent.T, extent.N, sel, dst);
        else
            detail::sum_selected_positions(UnalignedArray<double>(view.ptr), extent.T, extent.N, sel, dst);
    }
    out.series.view = sums.request();
    out.series.data = static_cast<const double*>(out.series.view.ptr);
    out.owner = std::move(sums);
    return out;
}

}  // namespace pelgra
