// segmean_kern: block-averaged displacement tensors for a block covariance
// estimate.  For every lag lags[k] and every block l of time origins
// [edges[l], edges[l+1]) over origin_count = T - max(lags) origins:
//   msd_block_tensor:  (1 / (N_sel n_l)) sum_{t0 in block} sum_a d_a d_a^T,
//                      d_a = r_a(t0 + L) - r_a(t0) - (D(t0 + L) - D(t0));
//   cmsd_block_tensor: (1 / (n_l N_sel)) sum_{t0 in block} dS dS^T,
//                      dS = S(t0 + L) - S(t0) - N_sel (D(t0 + L) - D(t0)),
// with S the per-frame sum of the selected positions.  The lag indices are
// dealt to worker threads in contiguous ranges; each worker owns whole result
// rows and sums every cell in a fixed order, so results do not depend on the
// number of threads, bit for bit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/moment_intake.hpp"
#include "support/sum_pos.hpp"
#include "support/unaligned.hpp"
#include "support/vector_paths.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// One worker's share of the lag indices, [begin, end).
using LagRange = IndexRange;

// ------------------------------------------------------------------ intake

// The block edges of a call, always a private 64-bit copy: workers run
// without the interpreter lock and must not read an array that another
// Python thread may write meanwhile.
struct BlockEdges {
    std::vector<std::int64_t> values;
    std::int64_t length = 0;  // n_block + 1
};

template <class Int>
void copy_edges(const py::buffer_info& view, std::vector<std::int64_t>& out) {
    const std::vector<Int> src = copy_unaligned<Int>(view.ptr, static_cast<std::size_t>(view.shape[0]));
    out.assign(src.begin(), src.end());
}

// The edges intake: a 1-D int64 or int32 array (dtype by descriptor
// identity, stride equal to the item size) of at least two non-decreasing
// values in [0, origin_count]; edge i is tested for order before range, the
// first offending edge in index order decides.  Equal neighbours (empty
// blocks) pass; each function decides about them.
BlockEdges resolve_block_edges(const py::array& edges, std::int64_t origin_count) {
    const py::buffer_info view = edges.request();
    if (view.ndim != 1) throw std::invalid_argument("edges must be 1D");
    if (view.shape[0] < 2) throw std::invalid_argument("edges must have length >= 2");
    BlockEdges out;
    if (has_numpy_descr(edges, kNpyLong) && view.strides[0] == 8)
        copy_edges<std::int64_t>(view, out.values);
    else if (has_numpy_descr(edges, kNpyInt) && view.strides[0] == 4)
        copy_edges<std::int32_t>(view, out.values);
    else
        throw std::invalid_argument("edges must be int64 or int32 and 1D C-contiguous");
    out.length = static_cast<std::int64_t>(out.values.size());

    static const char* const out_of_range = "edges out of range [0, origin_count]";
    const std::vector<std::int64_t>& e = out.values;
    if (e[0] < 0 || e[0] > origin_count) throw std::invalid_argument(out_of_range);
    for (std::size_t i = 1; i < e.size(); ++i) {
        if (e[i] < e[i - 1]) throw std::invalid_argument("edges must be non-decreasing");
        if (e[i] > origin_count) throw std::invalid_argument(out_of_range);
    }
    return out;
}

// What the common intake of both functions resolves.  Everything the
// workers read is either a private copy (lags, edges, selection) or a
// buffer view held here until the workers have been joined (pos, drift).
template <class Lag>
struct BlockIntake {
    py::buffer_info pos_view;
    PosExtent extent;
    AtomSelection selection;
    Vec3Series drift;
    std::vector<Lag> lags;  // caller's order, repeats kept
    std::int64_t lag_max = 0;
    std::int64_t origin_count = 0;
    BlockEdges edges;

    std::int64_t n_lag() const { return static_cast<std::int64_t>(lags.size()); }
    std::int64_t n_block() const { return edges.length - 1; }
};

// Steps in their order: positions, selection, empty lags, drift centre, lag
// values (the whole scan for a negative lag before the test of the largest
// against T), edges.  Element types were chosen by the bound entry.
template <class Elem, class Lag>
BlockIntake<Lag> block_intake(const py::array& pos, const py::array& lags, const py::array& edges,
                              const py::object& drift_center, long atom_start, long atom_count,
                              const py::object& atom_indices) {
    BlockIntake<Lag> in;
    in.pos_view = pos.request();
    const py::buffer_info lags_view = lags.request();
    in.extent = check_pos_buffer(in.pos_view, sizeof(Elem));
    in.selection = resolve_atom_selection(atom_indices, atom_start, atom_count, in.extent.N);
    if (lags_view.shape[0] < 1) throw std::invalid_argument("lags must be non-empty");
    in.drift = resolve_drift_center(drift_center, in.extent.T);

    in.lags = copy_unaligned<Lag>(lags_view.ptr, static_cast<std::size_t>(lags_view.shape[0]));
    for (const Lag lag : in.lags) {
        if (lag < 0) throw std::invalid_argument("lags must be non-negative");
        if (lag > in.lag_max) in.lag_max = lag;
    }
    if (in.lag_max >= in.extent.T) throw std::invalid_argument("max(lags) must be < T");
    in.origin_count = in.extent.T - in.lag_max;
    in.edges = resolve_block_edges(edges, in.origin_count);
    return in;
}

// n_threads < 1 asks for the hardware concurrency (0 reported counts as 1);
// never more workers than lags, so every LagRange is non-empty.
std::size_t block_worker_count(long n_threads, std::int64_t n_lag) {
    std::int64_t want = n_threads;
    if (n_threads < 1) want = std::max<std::int64_t>(std::thread::hardware_concurrency(), 1);
    return static_cast<std::size_t>(std::min(want, n_lag));
}

Result new_block_result(std::int64_t n_lag, std::int64_t n_block) {
    return zero_array({static_cast<py::ssize_t>(n_lag), static_cast<py::ssize_t>(n_block), 3, 3});
}

// ------------------------------------------------------- msd_block_tensor

// Read-only data of the msd workers; the result is written by lag rows.
template <class Elem, class Lag>
struct MsdBlockInputs {
    UnalignedArray<Elem> pos;
    std::int64_t n_atoms = 0;  // N; the frame stride is 3N elements
    std::int64_t T = 0;
    const Lag* lags = nullptr;
    std::int64_t edge_end = 0;                 // edges[n_block]
    const std::int64_t* block_of = nullptr;    // origin -> block, -1 outside every block
    std::int64_t n_block = 0;
    const AtomSelection* selection = nullptr;
    const Vec3Series* drift = nullptr;
    double* out = nullptr;
};

// A (later frame, lag row) pair whose origin falls in a block.
struct PendingPair {
    std::int64_t t0;
    double* cell;
};

// Up to P pairs that share the later frame i, one per vector lane.  Lane j
// repeats exactly the scalar sequence of its pair -- d = (r(i) - r(t0)), minus
// the drift displacement when there is one, then entry += product -- so each
// cell still adds its atoms one by one in a single chain, loaded from and
// stored back to the cell.  The lanes run independent chains side by side
// and frame i is read once for all.  P is the path's lane count.

// Upper-triangle entries of a row-major 3x3 cell: xx, xy, xz, yy, yz, zz.
constexpr int kUpper[6] = {0, 1, 2, 4, 5, 8};

// Pairs group[0 .. n-1], 1 <= n <= P; idle lanes repeat pair 0 and are not
// stored.  Within one i the pending pairs belong to distinct cells.  The
// drift displacement is formed once per pair, not per atom.
template <int P, bool kDrift, class Elem, class Lag>
void msd_pair_group(const MsdBlockInputs<Elem, Lag>& in, std::int64_t i, const PendingPair* group, std::size_t n) {
    using V = DoubleLanes<P>;
    const std::int64_t stride = 3 * in.n_atoms;
    const UnalignedArray<Elem> f1 = in.pos + stride * i;
    UnalignedArray<Elem> f0[P];
    const PendingPair* lane[P];
    for (int j = 0; j < P; ++j) {
        lane[j] = &group[static_cast<std::size_t>(j) < n ? j : 0];
        f0[j] = in.pos + stride * lane[j]->t0;
    }
    V dd[3] = {};
    if constexpr (kDrift) {
        const double* c1 = in.drift->row(i);
        for (int j = 0; j < P; ++j) {
            const double* c0 = in.drift->row(lane[j]->t0);
            for (int c = 0; c < 3; ++c) dd[c][j] = c1[c] - c0[c];
        }
    }
    V acc[6];
    for (int e = 0; e < 6; ++e)
        for (int j = 0; j < P; ++j) acc[e][j] = lane[j]->cell[kUpper[e]];
    V xx = acc[0], xy = acc[1], xz = acc[2], yy = acc[3], yz = acc[4], zz = acc[5];
    for_each_selected(*in.selection, [&](std::int64_t atom) {
        const std::int64_t o = 3 * atom;
        V x0, y0, z0;
        for (int j = 0; j < P; ++j) x0[j] = f0[j].wide(o), y0[j] = f0[j].wide(o + 1), z0[j] = f0[j].wide(o + 2);
        V dx = f1.wide(o) - x0;
        V dy = f1.wide(o + 1) - y0;
        V dz = f1.wide(o + 2) - z0;
        if constexpr (kDrift) dx -= dd[0], dy -= dd[1], dz -= dd[2];
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    });
    const V sums[6] = {xx, xy, xz, yy, yz, zz};
    for (std::size_t j = 0; j < n; ++j)
        for (int e = 0; e < 6; ++e) group[j].cell[kUpper[e]] = sums[e][j];
}

// Worker body for the lag rows [range.begin, range.end).  `pending` is this
// worker's scratch, one slot per lag of its range.
//
// Invariant: later frames i ascend in the outer loop and each pair (i - L, i)
// is visited once, so every cell [k, b] receives its origins t0 = i - L in
// ascending order, whatever the range boundaries; within one i the pending
// pairs belong to distinct rows k, hence to distinct cells.
template <int P, bool kDrift, class Elem, class Lag>
void msd_block_worker(const MsdBlockInputs<Elem, Lag>& in, LagRange range, PendingPair* pending) {
    for (std::int64_t i = 1; i < in.T; ++i) {
        std::size_t n = 0;
        for (std::int64_t k = range.begin; k < range.end; ++k) {
            const std::int64_t L = in.lags[k];
            if (L == 0 || L > i) continue;
            const std::int64_t t0 = i - L;
            if (t0 >= in.edge_end) continue;  // first, so block_of is read only below origin_count
            const std::int64_t b = in.block_of[t0];
            if (b < 0) continue;
            pending[n++] = PendingPair{t0, in.out + 9 * (k * in.n_block + b)};
        }
        constexpr std::size_t kP = P;
        for (std::size_t p = 0; p < n; p += kP) msd_pair_group<P, kDrift>(in, i, pending + p, std::min(kP, n - p));
    }
}

// Lanes per atom pass: one register.  (Four lanes were slower than two
// without AVX.)
template <VectorPath P>
constexpr int kBlockLanes = kRegisterDoubles<P>;

// Origin -> block index, -1 for origins outside every block.  Refuses the
// first empty block in order.  64-bit entries: with 32-bit ones n_block
// would have to stay below 2^31, and the map is small next to `pos`.
std::vector<std::int64_t> make_block_map(const BlockEdges& edges, std::int64_t origin_count) {
    std::vector<std::int64_t> block_of(static_cast<std::size_t>(origin_count), -1);
    const std::int64_t* e = edges.values.data();
    for (std::int64_t l = 0; l + 1 < edges.length; ++l) {
        if (e[l] >= e[l + 1]) throw std::invalid_argument("empty block in edges");
        for (std::int64_t t = e[l]; t < e[l + 1]; ++t) block_of[static_cast<std::size_t>(t)] = l;
    }
    return block_of;
}

// Scales each cell of a non-zero lag by 1 / (N_sel n_l) and mirrors the
// upper triangle, so the off-diagonal entries are symmetric bit for bit.
template <class Lag>
void normalise_msd_cells(double* out, const BlockIntake<Lag>& in) {
    const std::int64_t n_block = in.n_block();
    const std::int64_t* e = in.edges.values.data();
    for (std::int64_t k = 0; k < in.n_lag(); ++k) {
        if (in.lags[static_cast<std::size_t>(k)] == 0) continue;
        for (std::int64_t l = 0; l < n_block; ++l) {
            const double s = 1.0 / (static_cast<double>(in.selection.count) * static_cast<double>(e[l + 1] - e[l]));
            double* c = out + 9 * (k * n_block + l);
            c[0] *= s, c[1] *= s, c[2] *= s, c[4] *= s, c[5] *= s, c[8] *= s;
            c[3] = c[1], c[6] = c[2], c[7] = c[5];
        }
    }
}

template <class Elem, class Lag>
Result msd_block_tensor_impl(py::array pos, py::array lags, py::array edges, long n_threads, py::object drift_center,
                             long atom_start, long atom_count, py::object atom_indices) {
    const BlockIntake<Lag> in =
        block_intake<Elem, Lag>(pos, lags, edges, drift_center, atom_start, atom_count, atom_indices);
    Result result = new_block_result(in.n_lag(), in.n_block());
    const std::vector<std::int64_t> block_of = make_block_map(in.edges, in.origin_count);

    const std::size_t n_workers = block_worker_count(n_threads, in.n_lag());
    const std::vector<LagRange> ranges = split_even_chunks(in.n_lag(), n_workers);
    std::vector<PendingPair> pending(in.lags.size());  // worker w uses its range's slots
    const VectorPath path = chosen_vector_path();
    const MsdBlockInputs<Elem, Lag> inputs{UnalignedArray<Elem>(in.pos_view.ptr),
                                           in.extent.N,
                                           in.extent.T,
                                           in.lags.data(),
                                           in.edges.values.back(),
                                           block_of.data(),
                                           in.n_block(),
                                           &in.selection,
                                           &in.drift,
                                           result.mutable_data()};
    {
        // Workers touch only raw buffers kept alive by this frame (the pos and
        // drift views, private copies of lags, edges and selection, the new
        // result) and write disjoint lag rows; the closing pass needs no
        // Python object either.
        py::gil_scoped_release unlocked;
        run_worker_team(n_workers, [&](std::size_t w) {
            PendingPair* scratch = pending.data() + ranges[w].begin;
            on_vector_path(path, [&](auto tag) {
                constexpr int kP = kBlockLanes<decltype(tag)::path>;
                if (inputs.drift->data)
                    msd_block_worker<kP, true>(inputs, ranges[w], scratch);
                else
                    msd_block_worker<kP, false>(inputs, ranges[w], scratch);
            });
        });
        normalise_msd_cells(inputs.out, in);
    }
    return result;
}

// ------------------------------------------------------ cmsd_block_tensor

// Worker body of cmsd_block_tensor for the lag rows [range.begin, range.end):
// each cell is summed over its block's origins in ascending order from 0.0
// and scaled by 1 / (n_l N_sel); an empty block gives 0 * inf = NaN.  Every
// t0 + lag <= T - 1 because every edge is at most T - max(lags).
template <bool kDrift, class Lag>
void cmsd_block_worker(LagRange range, const Lag* lags, const BlockEdges& edges, const SummedPositions& S,
                       const Vec3Series& D, double n_sel, double* out) {
    const std::int64_t n_block = edges.length - 1;
    const std::int64_t* e = edges.values.data();
    for (std::int64_t k = range.begin; k < range.end; ++k) {
        const std::int64_t lag = lags[k];
        if (lag == 0) continue;
        for (std::int64_t b = 0; b < n_block; ++b) {
            const std::int64_t e0 = e[b], e1 = e[b + 1];
            double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;
            for (std::int64_t t0 = e0; t0 < e1; ++t0) {
                const double* s1 = S.row(t0 + lag);
                const double* s0 = S.row(t0);
                double dx = s1[0] - s0[0], dy = s1[1] - s0[1], dz = s1[2] - s0[2];
                if constexpr (kDrift) {
                    const double* c1 = D.row(t0 + lag);
                    const double* c0 = D.row(t0);
                    dx = dx - (c1[0] - c0[0]) * n_sel;
                    dy = dy - (c1[1] - c0[1]) * n_sel;
                    dz = dz - (c1[2] - c0[2]) * n_sel;
                }
                xx += dx * dx, yy += dy * dy, zz += dz * dz;
                xy += dx * dy, xz += dx * dz, yz += dy * dz;
            }
            const double g = 1.0 / (static_cast<double>(e1 - e0) * n_sel);
            double* c = out + 9 * (k * n_block + b);
            c[0] = xx * g, c[1] = xy * g, c[2] = xz * g;
            c[3] = xy * g, c[4] = yy * g, c[5] = yz * g;
            c[6] = xz * g, c[7] = yz * g, c[8] = zz * g;
        }
    }
}

template <class Elem, class Lag>
Result cmsd_block_tensor_impl(py::array pos, py::array lags, py::array edges, long n_threads, py::object drift_center,
                              py::object sum_pos, long atom_start, long atom_count, py::object atom_indices) {
    const BlockIntake<Lag> in =
        block_intake<Elem, Lag>(pos, lags, edges, drift_center, atom_start, atom_count, atom_indices);
    Result result = new_block_result(in.n_lag(), in.n_block());
    // Holds the buffer view of a given sum_pos (whatever its exporter) or the
    // computed array until the workers have been joined.
    const SummedPositions S = get_sum_pos(pos, sum_pos, in.extent.T, atom_start, atom_count, atom_indices);

    const std::size_t n_workers = block_worker_count(n_threads, in.n_lag());
    const std::vector<LagRange> ranges = split_even_chunks(in.n_lag(), n_workers);
    const double n_sel = static_cast<double>(in.selection.count);
    double* out = result.mutable_data();
    {
        // Workers read only raw buffers kept alive by this frame (the sums and
        // drift views, private copies of lags and edges) and write disjoint
        // lag rows of the new result.
        py::gil_scoped_release unlocked;
        run_worker_team(n_workers, [&](std::size_t w) {
            if (in.drift)
                cmsd_block_worker<true>(ranges[w], in.lags.data(), in.edges, S, in.drift, n_sel, out);
            else
                cmsd_block_worker<false>(ranges[w], in.lags.data(), in.edges, S, in.drift, n_sel, out);
        });
    }
    return result;
}

// ------------------------------------------------------------ bound entries

// Two-level choice of the kernel instance: the lag type from `lags` (1-D,
// NumPy's own int32 or int64 descriptor, stride equal to the item size),
// then the position type from `pos`; so an error in `lags`' type or layout is
// reported before one in `pos`' type.  Calls call(Elem{}, Lag{}).
template <class Call>
Result dispatch_block_kernel(const py::array& pos, const py::array& lags, Call&& call) {
    const py::buffer_info lags_view = lags.request();
    bool lags64;
    if (lags_view.ndim == 1 && has_numpy_descr(lags, kNpyInt) && lags_view.strides[0] == 4)
        lags64 = false;
    else if (lags_view.ndim == 1 && has_numpy_descr(lags, kNpyLong) && lags_view.strides[0] == 8)
        lags64 = true;
    else
        throw std::invalid_argument("lags must be int32 or int64 and 1D C-contiguous");
    bool pos64;
    if (has_numpy_descr(pos, kNpyFloat))
        pos64 = false;
    else if (has_numpy_descr(pos, kNpyDouble))
        pos64 = true;
    else
        throw std::invalid_argument("pos must be float32 or float64");
    if (lags64) return pos64 ? call(double{}, std::int64_t{}) : call(float{}, std::int64_t{});
    return pos64 ? call(double{}, std::int32_t{}) : call(float{}, std::int32_t{});
}

Result msd_block_tensor(py::array pos, py::array lags, py::array edges, long n_threads, py::object drift_center,
                        long atom_start, long atom_count, py::object atom_indices) {
    return dispatch_block_kernel(pos, lags, [&](auto elem, auto lag) {
        return msd_block_tensor_impl<decltype(elem), decltype(lag)>(pos, lags, edges, n_threads, drift_center,
                                                                    atom_start, atom_count, atom_indices);
    });
}

Result cmsd_block_tensor(py::array pos, py::array lags, py::array edges, long n_threads, py::object drift_center,
                         py::object sum_pos, long atom_start, long atom_count, py::object atom_indices) {
    return dispatch_block_kernel(pos, lags, [&](auto elem, auto lag) {
        return cmsd_block_tensor_impl<decltype(elem), decltype(lag)>(pos, lags, edges, n_threads, drift_center,
                                                                     sum_pos, atom_start, atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(segmean_kern, m) {
    m.doc() = "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max).";
    m.def("msd_block_tensor", &msd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          py::arg("n_threads") = 0, py::arg("drift_center") = py::none(), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
          "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs.");
    m.def("cmsd_block_tensor", &cmsd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          py::arg("n_threads") = 0, py::arg("drift_center") = py::none(), py::arg("sum_pos") = py::none(),
          py::arg("atom_start") = 0, py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
          "pos must be (T,N,3) C-contiguous positions for the selected atoms.");
}
