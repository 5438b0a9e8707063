// collective_kern: the collective mean-square-displacement tensor per lag,
//   C[q]_ab = 1/(N_sel (T - l)) * sum_{t0} dS_a dS_b,
//   dS = (S(t0 + l) - S(t0)) - N_sel (c(t0 + l) - c(t0)),  l = lags[q],
// with S(t) the sum of the selected positions of frame t (given as `sum_pos`
// or formed once per call), so a frame pair costs a few operations however
// many atoms are selected.  Later frames are split into t1-blocks summed on
// worker threads without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/sum_pos.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// Component order of the partial sums: xx, yy, zz, xy, xz, yz.
constexpr std::size_t kComponents = 6;

// Read-only inputs shared by the workers; all checked before they start.
struct CmsdInputs {
    const SummedPositions* sums = nullptr;
    const Vec3Series* drift = nullptr;
    double n_selected = 0.0;  // N_sel, the factor of the drift term
    const int* lags = nullptr;
};

// Worker k: the outer product of the summed displacement of every pair whose
// later frame lies in block k, added straight into the worker's partial row
// (one term per pair, so no local sums are needed).  The drift difference is
// formed first and then scaled by N_sel, as one subtraction per component.
void cmsd_worker(std::size_t k, const std::vector<IndexRange>& blocks, const CmsdInputs& in, std::size_t n_lags,
                 ThreadPartials& partials) {
    t1_block_worker(k, blocks, in.lags, n_lags, [&](std::int64_t t1, std::int64_t t0, std::size_t q) {
        const double* s1 = in.sums->row(t1);
        const double* s0 = in.sums->row(t0);
        // Without a drift centre the drift term is exactly 0.0 and leaves the
        // differences' bits unchanged.
        const Vec3d c = drift_displacement(*in.drift, t1, t0);
        const double dx = (s1[0] - s0[0]) - c.x * in.n_selected;
        const double dy = (s1[1] - s0[1]) - c.y * in.n_selected;
        const double dz = (s1[2] - s0[2]) - c.z * in.n_selected;
        double* row = partials.row(k, q);
        row[0] += dx * dx;
        row[1] += dy * dy;
        row[2] += dz * dz;
        row[3] += dx * dy;
        row[4] += dx * dz;
        row[5] += dy * dz;
    });
}

template <class Elem>
Result cmsd_tensor_impl(py::array pos, long n_threads, py::object drift_center, std::optional<LagsArray> lags,
                        py::object sum_pos, long atom_start, long atom_count, py::object atom_indices) {
    const py::buffer_info pos_view = pos.request();
    const T1Intake in = t1_intake<Elem>(pos_view, lags, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t T = in.extent.T;
    // Checked (given) or computed also for a single frame.  Holds the buffer
    // view of a given exporter until this frame ends, after the joins.
    const SummedPositions sums = get_sum_pos(pos, sum_pos, T, atom_start, atom_count, atom_indices);
    const std::size_t L = in.lags.size();
    Result result = zero_array({static_cast<py::ssize_t>(L), 3, 3});
    if (T == 1) return result;

    const std::size_t K = t1_worker_count(n_threads, T);
    const std::vector<IndexRange> blocks = make_t1_blocks(T, K);
    ThreadPartials partials(K, L, kComponents);
    const CmsdInputs inputs{&sums, &in.drift, static_cast<double>(in.selection.count), in.lags.data()};
    {
        // Workers read only raw buffers held by this frame (the summed
        // positions, the drift view, the private copy of the lags) and write
        // only their own partial slices.
        py::gil_scoped_release unlocked;
        run_worker_team(K, [&](std::size_t k) { cmsd_worker(k, blocks, inputs, L, partials); });
    }

    combine_tensor_partials(partials, in.lags, in.selection.count, T, result.mutable_data());
    return result;
}

Result cmsd_tensor(py::array pos, long n_threads, py::object drift_center, py::object lags, py::object sum_pos,
                   long atom_start, long atom_count, py::object atom_indices) {
    return dispatch_t1_kernel(pos, lags, [&](auto elem, std::optional<LagsArray> converted) {
        return cmsd_tensor_impl<decltype(elem)>(pos, n_threads, drift_center, std::move(converted), sum_pos,
                                                atom_start, atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(collective_kern, m) {
    m.doc() = "Collective MSD tensor kernels";
    m.def("cmsd_tensor", &cmsd_tensor, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("sum_pos") = py::none(), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Compute the cMSD tensor curve for selected lags using t1-block parallel direct differences.");
}
