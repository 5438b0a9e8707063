// nongauss_kern: the second and fourth moments of the single-atom
// displacement per lag and the non-Gaussian parameter built from them,
//   m2 = <|d|^2>,  m4 = <|d|^4>,  alpha2 = 3 m4 / (5 m2^2) - 1,
//   d = (r_i(t0 + l) - r_i(t0)) - (c(t0 + l) - c(t0)),  l = lags[q],
// averaged over every time origin and selected atom, with the later frames
// split into t1-blocks summed on worker threads without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/unaligned.hpp"
#include "support/vector_paths.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Column = py::array_t<double, py::array::forcecast>;

// Read-only inputs shared by the workers; all checked by the intake.
template <class Elem>
struct Alpha2Inputs {
    UnalignedArray<Elem> pos;
    std::int64_t n_atoms = 0;  // N, the frame stride is 3N elements
    const AtomSelection* selection = nullptr;
    const Vec3Series* drift = nullptr;
    const int* lags = nullptr;
};

// Sums of r^2 and r^4 over the selected atoms for the P frame pairs
// (t1 - lags[q + p], t1), p = 0 .. P-1, in one pass over the atoms, lane p
// of a vector for pair p: the 2P sums are independent chains and r(t1) is
// read once, while each sum still adds the atoms one by one in selection
// order with the scalar operations.  Adds the sums into the worker's rows
// (q + p) of the two buffers, once per pair.
template <int P, class Elem>
void alpha2_pairs(const Alpha2Inputs<Elem>& in, std::int64_t t1, std::size_t q, std::size_t k,
                  ThreadPartials& sum_r2, ThreadPartials& sum_r4) {
    using V = DoubleLanes<P>;
    const UnalignedArray<Elem> f1 = in.pos + 3 * in.n_atoms * t1;
    UnalignedArray<Elem> f0[P];
    V cx = {}, cy = {}, cz = {};
    for (int p = 0; p < P; ++p) {
        const std::int64_t t0 = t1 - in.lags[q + p];
        f0[p] = in.pos + 3 * in.n_atoms * t0;
        const Vec3d d = drift_displacement(*in.drift, t1, t0);
        if constexpr (P == 1)
            cx = d.x, cy = d.y, cz = d.z;
        else
            cx[p] = d.x, cy[p] = d.y, cz[p] = d.z;
    }
    V s2 = {}, s4 = {};
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        V x0, y0, z0;
        if constexpr (P == 1) {
            x0 = f0[0].wide(o), y0 = f0[0].wide(o + 1), z0 = f0[0].wide(o + 2);
        } else {
            for (int p = 0; p < P; ++p) x0[p] = f0[p].wide(o), y0[p] = f0[p].wide(o + 1), z0[p] = f0[p].wide(o + 2);
        }
        const V dx = (f1.wide(o) - x0) - cx;
        const V dy = (f1.wide(o + 1) - y0) - cy;
        const V dz = (f1.wide(o + 2) - z0) - cz;
        const V r2 = (dx * dx + dy * dy) + dz * dz;
        s2 += r2;
        s4 += r2 * r2;
    });
    for (int p = 0; p < P; ++p) {
        if constexpr (P == 1) {
            sum_r2.row(k, q)[0] += s2;
            sum_r4.row(k, q)[0] += s4;
        } else {
            sum_r2.row(k, q + p)[0] += s2[p];
            sum_r4.row(k, q + p)[0] += s4[p];
        }
    }
}

// Worker k: every pair whose later frame lies in block k, t1 ascending and,
// per t1, lags ascending (grouped P at a time for the atom pass, P the
// path's lane count); one addition into each of the worker's two partial
// rows per pair.  Inputs are checked and not written while workers run.
template <int P, class Elem>
void alpha2_worker(std::size_t k, const std::vector<IndexRange>& blocks, const Alpha2Inputs<Elem>& in,
                   std::size_t n_lags, ThreadPartials& sum_r2, ThreadPartials& sum_r4) {
    t1_block_walk(blocks[k], in.lags, n_lags, [&](std::int64_t t1, std::size_t q_begin, std::size_t q_end) {
        std::size_t q = q_begin;
        for (; q + P <= q_end; q += P) alpha2_pairs<P>(in, t1, q, k, sum_r2, sum_r4);
        if constexpr (P > 2) {
            if (q + 2 <= q_end) {
                alpha2_pairs<2>(in, t1, q, k, sum_r2, sum_r4);
                q += 2;
            }
        }
        for (; q < q_end; ++q) alpha2_pairs<1>(in, t1, q, k, sum_r2, sum_r4);
    });
}

// Pairs per atom pass: as many as one vector holds (two SSE2 vectors on the
// portable path).
template <VectorPath P>
constexpr int kAlpha2Lanes = P == VectorPath::avx512 ? 8 : 4;

template <class Elem>
py::tuple alpha2_impl(py::array pos, long n_threads, py::object drift_center, std::optional<LagsArray> lags,
                      long atom_start, long atom_count, py::object atom_indices) {
    const py::buffer_info pos_view = pos.request();
    const T1Intake in = t1_intake<Elem>(pos_view, lags, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t T = in.extent.T;
    const std::size_t L = in.lags.size();
    Column alpha2 = zero_array({static_cast<py::ssize_t>(L)});
    Column m2 = zero_array({static_cast<py::ssize_t>(L)});
    Column m4 = zero_array({static_cast<py::ssize_t>(L)});
    if (T == 1) return py::make_tuple(alpha2, m2, m4);

    // At most T - 1 workers: every block then holds a later frame t1 >= 1.
    const std::size_t K = t1_worker_count(n_threads, T - 1);
    const std::vector<IndexRange> blocks = make_t1_blocks(T, K);
    ThreadPartials sum_r2(K, L, 1);
    ThreadPartials sum_r4(K, L, 1);
    const Alpha2Inputs<Elem> inputs{UnalignedArray<Elem>(pos_view.ptr), in.extent.N, &in.selection, &in.drift,
                                    in.lags.data()};
    const VectorPath path = chosen_vector_path();
    {
        // Workers read only raw buffers held by this frame (pos_view, the
        // drift view, private copies of lags and selection) and write only
        // their own partial slices.
        py::gil_scoped_release unlocked;
        run_worker_team(K, [&](std::size_t k) {
            on_vector_path(path, [&](auto tag) {
                alpha2_worker<kAlpha2Lanes<decltype(tag)::path>>(k, blocks, inputs, L, sum_r2, sum_r4);
            });
        });
    }

    double* a2 = alpha2.mutable_data();
    double* out2 = m2.mutable_data();
    double* out4 = m4.mutable_data();
    for (std::size_t q = 0; q < L; ++q) {
        const int lag = in.lags[q];
        if (lag == 0) continue;
        const double inv = 1.0 / (static_cast<double>(T - lag) * static_cast<double>(in.selection.count));
        const double mean2 = sum_r2.combined(q, 0) * inv;
        const double mean4 = sum_r4.combined(q, 0) * inv;
        out2[q] = mean2;
        out4[q] = mean4;
        // A lag without motion (or with a NaN moment) keeps alpha2 = 0 rather
        // than 0/0; callers read m2 and m4 to tell the cases apart.
        if (mean2 > 0.0) a2[q] = (mean4 * 3.0) / (mean2 * (mean2 * 5.0)) - 1.0;
    }
    return py::make_tuple(alpha2, m2, m4);
}

py::tuple alpha2(py::array pos, long n_threads, py::object drift_center, py::object lags, long atom_start,
                 long atom_count, py::object atom_indices) {
    return dispatch_t1_kernel(pos, lags, [&](auto elem, std::optional<LagsArray> converted) {
        return alpha2_impl<decltype(elem)>(pos, n_threads, drift_center, std::move(converted), atom_start, atom_count,
                                           atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(nongauss_kern, m) {
    m.doc() = "Alpha2 kernel for Pelgra";
    m.def("alpha2", &alpha2, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none(), "Compute alpha2(t) for selected lags together with m2 and m4.");
}
