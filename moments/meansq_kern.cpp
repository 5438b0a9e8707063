// meansq_kern: the mean-square-displacement tensor per lag,
//   M[q]_ab = 1/(N_sel (T - l)) * sum_{t0} sum_i d_i,a d_i,b,
//   d_i = (r_i(t0 + l) - r_i(t0)) - (c(t0 + l) - c(t0)),  l = lags[q],
// averaged over every time origin and selected atom, with the later frames
// split into t1-blocks summed on worker threads without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// Component order of the partial sums: xx, yy, zz, xy, xz, yz.
constexpr std::size_t kComponents = 6;
// Frame pairs summed side by side in one pass over the atoms.
constexpr int kLanes = 4;

// Read-only inputs shared by the workers; all checked by the intake.
template <class Elem>
struct MsdInputs {
    const Elem* pos = nullptr;
    std::int64_t n_atoms = 0;  // N, the frame stride is 3N elements
    const AtomSelection* selection = nullptr;
    const Vec3Series* drift = nullptr;
    const int* lags = nullptr;
};

struct Sums6 {
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

    void add(double dx, double dy, double dz) {
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    void add_to(double* row) const {
        row[0] += xx;
        row[1] += yy;
        row[2] += zz;
        row[3] += xy;
        row[4] += xz;
        row[5] += yz;
    }
};

// Lane w of a vector holds the sums of frame pair (t1 + w - lag, t1 + w).
// Each lane is the scalar computation on its own pair (the same operations
// on the same values, so the same bits), and the lanes are independent
// chains: W pairs per pass over the atoms.
template <int W>
struct LanesOf;
template <>
struct LanesOf<4> {
    typedef double type __attribute__((vector_size(32)));
};
template <int W>
using Lanes = typename LanesOf<W>::type;

// Sums of the W frame pairs (t1 + w - lag, t1 + w), w = 0 .. W-1, in one pass
// over the atoms, each adding the atoms one by one in selection order; the
// pairs reach the row in t1 order.
template <int W, class Elem>
void msd_frames(const MsdInputs<Elem>& in, std::int64_t t1, int lag, double* row) {
    using V = Lanes<W>;
    const std::int64_t stride = 3 * in.n_atoms;
    const Elem* f1 = in.pos + stride * t1;
    const Elem* f0 = f1 - stride * lag;
    V cx, cy, cz;
    for (int w = 0; w < W; ++w) {
        const Vec3d d = drift_displacement(*in.drift, t1 + w, t1 + w - lag);
        cx[w] = d.x, cy[w] = d.y, cz[w] = d.z;
    }
    V xx = {}, yy = {}, zz = {}, xy = {}, xz = {}, yz = {};
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        V x1, y1, z1, x0, y0, z0;
        for (int w = 0; w < W; ++w) {
            const Elem* r1 = f1 + stride * w + o;
            const Elem* r0 = f0 + stride * w + o;
            x1[w] = static_cast<double>(r1[0]), y1[w] = static_cast<double>(r1[1]), z1[w] = static_cast<double>(r1[2]);
            x0[w] = static_cast<double>(r0[0]), y0[w] = static_cast<double>(r0[1]), z0[w] = static_cast<double>(r0[2]);
        }
        const V dx = (x1 - x0) - cx, dy = (y1 - y0) - cy, dz = (z1 - z0) - cz;
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    });
    for (int w = 0; w < W; ++w) {
        row[0] += xx[w];
        row[1] += yy[w];
        row[2] += zz[w];
        row[3] += xy[w];
        row[4] += xz[w];
        row[5] += yz[w];
    }
}

template <class Elem>
void msd_one_pair(const MsdInputs<Elem>& in, std::int64_t t1, int lag, double* row) {
    const std::int64_t stride = 3 * in.n_atoms;
    const Vec3d d = drift_displacement(*in.drift, t1, t1 - lag);
    const Elem* f1 = in.pos + stride * t1;
    const Elem* f0 = f1 - stride * lag;
    Sums6 s;
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        s.add((static_cast<double>(f1[o]) - static_cast<double>(f0[o])) - d.x,
              (static_cast<double>(f1[o + 1]) - static_cast<double>(f0[o + 1])) - d.y,
              (static_cast<double>(f1[o + 2]) - static_cast<double>(f0[o + 2])) - d.z);
    });
    s.add_to(row);
}

// Worker k: every pair whose later frame lies in block k.  Per lag, the pairs
// reach the worker's partial row in ascending t1, one addition per pair and
// component; the walk is cache-blocked over t1 so the origin frames of
// neighbouring lags are reused from cache.  Inputs are checked and not
// written while workers run.
template <class Elem>
void msd_worker(std::size_t k, const std::vector<IndexRange>& blocks, const MsdInputs<Elem>& in, std::size_t n_lags,
                ThreadPartials& partials) {
    const std::int64_t tile = t1_tile_frames(3 * in.n_atoms * static_cast<std::int64_t>(sizeof(Elem)));
    t1_block_walk_tiled(blocks[k], in.lags, n_lags, tile, [&](std::size_t q, std::int64_t t1_begin, std::int64_t t1_end) {
        double* row = partials.row(k, q);
        const int lag = in.lags[q];
        std::int64_t t1 = t1_begin;
        for (; t1 + kLanes <= t1_end; t1 += kLanes) msd_frames<kLanes>(in, t1, lag, row);
        for (; t1 < t1_end; ++t1) msd_one_pair(in, t1, lag, row);
    });
}

template <class Elem>
Result msd_tensor_impl(py::array pos, long n_threads, py::object drift_center, std::optional<LagsArray> lags, long atom_start,
                       long atom_count, py::object atom_indices) {
    const py::buffer_info pos_view = pos.request();
    const T1Intake in = t1_intake<Elem>(pos_view, lags, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t T = in.extent.T;
    const std::size_t L = in.lags.size();
    Result result = zero_array({static_cast<py::ssize_t>(L), 3, 3});
    if (T == 1) return result;

    const std::size_t K = t1_worker_count(n_threads, T);
    const std::vector<IndexRange> blocks = make_t1_blocks(T, K);
    ThreadPartials partials(K, L, kComponents);
    const MsdInputs<Elem> inputs{static_cast<const Elem*>(pos_view.ptr), in.extent.N, &in.selection, &in.drift,
                                 in.lags.data()};
    {
        // Workers read only raw buffers held by this frame (pos_view, the
        // drift view, private copies of lags and selection) and write only
        // their own partial slices.
        py::gil_scoped_release unlocked;
        run_worker_team(K, [&](std::size_t k) { msd_worker(k, blocks, inputs, L, partials); });
    }

    combine_tensor_partials(partials, in.lags, in.selection.count, T, result.mutable_data());
    return result;
}

Result msd_tensor(py::array pos, long n_threads, py::object drift_center, py::object lags, long atom_start,
                  long atom_count, py::object atom_indices) {
    return dispatch_t1_kernel(pos, lags, [&](auto elem, std::optional<LagsArray> converted) {
        return msd_tensor_impl<decltype(elem)>(pos, n_threads, drift_center, std::move(converted), atom_start,
                                               atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(meansq_kern, m) {
    m.doc() = "MSD tensor kernels";
    m.def("msd_tensor", &msd_tensor, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none(),
          "Compute the MSD tensor curve for selected lags using t1-block parallel direct differences.");
}
