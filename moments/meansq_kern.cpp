// meansq_kern: the mean-square-displacement tensor per lag,
//   M[q]_ab = 1/(N_sel (T - l)) * sum_{t0} sum_i d_i,a d_i,b,
//   d_i = (r_i(t0 + l) - r_i(t0)) - (c(t0 + l) - c(t0)),  l = lags[q],
// averaged over every time origin and selected atom, with the later frames
// split into t1-blocks summed on worker threads without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/unaligned.hpp"
#include "support/vector_paths.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// Component order of the partial sums: xx, yy, zz, xy, xz, yz.
constexpr std::size_t kComponents = 6;

// Read-only inputs shared by the workers; all checked by the intake.
template <class Elem>
struct MsdInputs {
    UnalignedArray<Elem> pos;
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

// Adds lanes w_lo .. w_hi-1 of the six sums into row, w ascending (t1 order).
template <int W, class V>
void add_lanes(const V (&s)[kComponents], double* row, int w_lo = 0, int w_hi = W) {
    for (int w = w_lo; w < w_hi; ++w)
        for (std::size_t c = 0; c < kComponents; ++c) {
            if constexpr (W == 1)
                row[c] += s[c];
            else
                row[c] += s[c][w];
        }
}

// ------------------------------------------------------- direct kernel
// For calls with few lags: frames read where they lie in `pos`.

// Lane w of a vector holds the sums of frame pair (t1 + w - lag, t1 + w).
// Each lane is the scalar computation on its own pair (the same operations
// on the same values, so the same bits), and the lanes are independent
// chains: W pairs per pass over the atoms.

// Sums of the W frame pairs (t1 + w - lag, t1 + w), w = 0 .. W-1, in one pass
// over the atoms, each adding the atoms one by one in selection order; the
// pairs reach the row in t1 order.
template <int W, class Elem>
void msd_frames(const MsdInputs<Elem>& in, std::int64_t t1, int lag, double* row) {
    using V = DoubleLanes<W>;
    const std::int64_t stride = 3 * in.n_atoms;
    const UnalignedArray<Elem> f1 = in.pos + stride * t1;
    const UnalignedArray<Elem> f0 = f1 + (-stride * lag);
    V cx, cy, cz;
    for (int w = 0; w < W; ++w) {
        const Vec3d d = drift_displacement(*in.drift, t1 + w, t1 + w - lag);
        cx[w] = d.x, cy[w] = d.y, cz[w] = d.z;
    }
    V s[kComponents] = {};
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        V x1, y1, z1, x0, y0, z0;
        for (int w = 0; w < W; ++w) {
            const std::int64_t o1 = stride * w + o;
            x1[w] = f1.wide(o1), y1[w] = f1.wide(o1 + 1), z1[w] = f1.wide(o1 + 2);
            x0[w] = f0.wide(o1), y0[w] = f0.wide(o1 + 1), z0[w] = f0.wide(o1 + 2);
        }
        const V dx = (x1 - x0) - cx, dy = (y1 - y0) - cy, dz = (z1 - z0) - cz;
        s[0] += dx * dx;
        s[1] += dy * dy;
        s[2] += dz * dz;
        s[3] += dx * dy;
        s[4] += dx * dz;
        s[5] += dy * dz;
    });
    add_lanes<W>(s, row);
}

template <class Elem>
void msd_one_pair(const MsdInputs<Elem>& in, std::int64_t t1, int lag, double* row) {
    const std::int64_t stride = 3 * in.n_atoms;
    const Vec3d d = drift_displacement(*in.drift, t1, t1 - lag);
    const UnalignedArray<Elem> f1 = in.pos + stride * t1;
    const UnalignedArray<Elem> f0 = f1 + (-stride * lag);
    Sums6 s;
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        s.add((f1.wide(o) - f0.wide(o)) - d.x, (f1.wide(o + 1) - f0.wide(o + 1)) - d.y,
              (f1.wide(o + 2) - f0.wide(o + 2)) - d.z);
    });
    s.add_to(row);
}

// Worker k: every pair whose later frame lies in block k.  Per lag, the pairs
// reach the worker's partial row in ascending t1, one addition per pair and
// component; the walk is cache-blocked over t1 so the origin frames of
// neighbouring lags are reused from cache.  Inputs are checked and not
// written while workers run.
template <int W, class Elem>
void msd_worker(std::size_t k, const std::vector<IndexRange>& blocks, const MsdInputs<Elem>& in, std::size_t n_lags,
                ThreadPartials& partials) {
    const std::int64_t tile = t1_tile_frames(3 * in.n_atoms * static_cast<std::int64_t>(sizeof(Elem)));
    t1_block_walk_tiled(blocks[k], in.lags, n_lags, tile, [&](std::size_t q, std::int64_t t1_begin, std::int64_t t1_end) {
        double* row = partials.row(k, q);
        const int lag = in.lags[q];
        std::int64_t t1 = t1_begin;
        for (; t1 + W <= t1_end; t1 += W) msd_frames<W>(in, t1, lag, row);
        for (; t1 < t1_end; ++t1) msd_one_pair(in, t1, lag, row);
    });
}

// ---------------------------------------------------- time-row kernel
// For calls with many lags: the selected atoms' coordinates copied once per
// call into short rows along time, so that W consecutive frames of one atom
// component are one vector load, for the later frames t1 .. t1+W-1 as for
// their origin frames under any lag; a pass over the atoms then serves W
// later frames times R lags, W*R independent chains.  Frames are taken in
// blocks of kBlockFrames; the row of block b holds frames b*B .. b*B + S - 1
// (S = kRowFrames, overlapping the next block), so every window of up to
// S - B + 1 frames starting in block b lies in that row.  Rows are stored
// block by block, then entry by entry, then component, so one pass reads
// each window's rows at a fixed step (no scattering over pages).  Elements
// keep the input's type: float32 stays exact and small.

constexpr std::int64_t kBlockFrames = 16;
constexpr std::int64_t kRowFrames = 24;

template <class Elem>
struct TimeRows {
    const Elem* xt = nullptr;
    std::int64_t n_sel = 0;
    const Vec3Series* drift = nullptr;
    const int* lags = nullptr;

    // Elements of the rows of n_sel entries over T frames.
    static std::int64_t size(std::int64_t T, std::int64_t n_sel) {
        return ((T + kBlockFrames - 1) / kBlockFrames) * n_sel * 3 * kRowFrames;
    }
    // Component 0 of entry 0 at frame t; entry j component c is at
    // + j * 3S + c * S.
    const Elem* frame(std::int64_t t) const {
        return xt + (t / kBlockFrames) * n_sel * 3 * kRowFrames + t % kBlockFrames;
    }
};

// The memory of the time rows: 2 MiB-aligned and marked for huge pages, as
// a copy of tens of megabytes faulted in 4 KiB pages costs about as much as
// the copying itself; left uninitialised, as the kernels read only filled
// elements and the fill, spread over the workers, touches every page first.
template <class Elem>
struct TimeRowStore {
    static constexpr std::size_t kPage = std::size_t{2} << 20;
    Elem* data = nullptr;

    // False when the memory cannot be had: the caller then takes the direct
    // path, which needs no copy, rather than failing the call.
    bool allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(Elem) + kPage - 1) / kPage * kPage;
        data = static_cast<Elem*>(std::aligned_alloc(kPage, bytes));
        if (data == nullptr) return false;
        madvise(data, bytes, MADV_HUGEPAGE);  // a hint: refusal leaves small pages
        return true;
    }
    ~TimeRowStore() { std::free(data); }
};

// Fills the rows of the selection entries [range.begin, range.end).
template <class Elem>
void fill_time_rows(const MsdInputs<Elem>& in, const std::vector<std::int64_t>& atoms, std::int64_t T,
                    std::int64_t n_sel, IndexRange range, Elem* xt) {
    const std::int64_t stride = 3 * in.n_atoms;
    for (std::int64_t b = 0; b * kBlockFrames < T; ++b) {
        const std::int64_t t0 = b * kBlockFrames;
        const std::int64_t n = std::min(kRowFrames, T - t0);
        for (std::int64_t j = range.begin; j < range.end; ++j) {
            const std::int64_t o = 3 * atoms[static_cast<std::size_t>(j)];
            Elem* row = xt + (b * n_sel + j) * 3 * kRowFrames;
            for (std::int64_t f = 0; f < n; ++f) {
                const std::int64_t at = stride * (t0 + f) + o;
                row[f] = in.pos[at];
                row[kRowFrames + f] = in.pos[at + 1];
                row[2 * kRowFrames + f] = in.pos[at + 2];
            }
        }
    }
}

// The pairs (t1 + w - lags[r], t1 + w), w < W, r < R, every lag <= t1, over
// the selection entries [j0, j1): lane w of chain r continues the running
// sums acc[6r .. 6r+5] with these atoms one by one in selection order, with
// the operations of msd_one_pair; acc holds 6R vectors of W doubles, lane
// w of sum c of chain r at acc[(6r + c) W + w].  The sums stay in registers
// over the atoms and are stored back after (exactly: doubles in and out).
template <int W, int R, bool kDrift, class Elem>
void msd_time_block(const TimeRows<Elem>& in, std::int64_t t1, const int* lags, std::int64_t j0, std::int64_t j1,
                    double* acc) {
    using V = DoubleLanes<W>;
    V cx[R] = {}, cy[R] = {}, cz[R] = {};
    if constexpr (kDrift) {
        for (int r = 0; r < R; ++r)
            for (int w = 0; w < W; ++w) {
                const Vec3d d = drift_displacement(*in.drift, t1 + w, t1 + w - lags[r]);
                if constexpr (W == 1)
                    cx[r] = d.x, cy[r] = d.y, cz[r] = d.z;
                else
                    cx[r][w] = d.x, cy[r][w] = d.y, cz[r][w] = d.z;
            }
    }
    V s[R][kComponents];
    for (int r = 0; r < R; ++r)
        for (std::size_t c = 0; c < kComponents; ++c) load_lanes<W>(s[r][c], acc + (kComponents * r + c) * W);
    constexpr std::int64_t S = kRowFrames;
    const Elem* a1 = in.frame(t1);
    const Elem* a0[R];
    for (int r = 0; r < R; ++r) a0[r] = in.frame(t1 - lags[r]);
    for (std::int64_t j = j0; j < j1; ++j) {
        const std::int64_t e = 3 * S * j;
        V x1, y1, z1;
        load_lanes<W>(x1, a1 + e), load_lanes<W>(y1, a1 + e + S), load_lanes<W>(z1, a1 + e + 2 * S);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            V x0, y0, z0;
            load_lanes<W>(x0, a0[r] + e), load_lanes<W>(y0, a0[r] + e + S), load_lanes<W>(z0, a0[r] + e + 2 * S);
            V dx = x1 - x0, dy = y1 - y0, dz = z1 - z0;
            if constexpr (kDrift) dx = dx - cx[r], dy = dy - cy[r], dz = dz - cz[r];
            V* sr = s[r];
            sr[0] += dx * dx;
            sr[1] += dy * dy;
            sr[2] += dz * dz;
            sr[3] += dx * dy;
            sr[4] += dx * dz;
            sr[5] += dy * dz;
        }
    }
    for (int r = 0; r < R; ++r)
        for (std::size_t c = 0; c < kComponents; ++c) __builtin_memcpy(acc + (kComponents * r + c) * W, &s[r][c], sizeof(V));
}

// Selection entries per sweep over the lags of a group (8 KiB of one
// component's later-frame windows): consecutive lag chunks then find the
// sweep's origin rows in the second-level cache.
template <class Elem>
constexpr std::int64_t kAtomsPerSweep = 8192 / sizeof(Elem);

// Worker k over the time rows: the later frames of block k in groups of W,
// each group's lags R at a time in vectors, the atoms in sweeps of
// kAtomsPerSweep entries with the running sums of all the group's lags kept in
// `sums` between sweeps.  Per lag the pairs reach the row in ascending t1:
//  - a group starting at gs adds only its frames [lo, hi) (the edges of a
//    block reuse a group that overlaps frames taken already); lags <= gs take
//    vectors, lags in (gs, hi) their pairs t1 >= max(lag, lo) one by one;
//  - groups start at multiples of W, where the later frames' windows begin a
//    cache line (rows are line-aligned), after a first group for the frames
//    before; the last group ends at the block's end;
//  - a block shorter than W is taken pair by pair.
template <int W, int R, bool kDrift, class Elem>
void msd_time_worker(std::size_t k, const std::vector<IndexRange>& blocks, const TimeRows<Elem>& in,
                     std::size_t n_lags, ThreadPartials& partials) {
    using V = DoubleLanes<W>;
    const IndexRange block = blocks[k];
    const int* lags = in.lags;
    const std::size_t q_begin = (n_lags > 0 && lags[0] == 0) ? 1 : 0;
    constexpr std::size_t kLag = kComponents * W;  // doubles of one lag's sums
    std::vector<double> sums(n_lags * kLag);
    auto one_by_one = [&](std::size_t q, std::int64_t lo, std::int64_t hi) {
        double* row = partials.row(k, q);
        for (std::int64_t t1 = std::max<std::int64_t>(lags[q], lo); t1 < hi; ++t1) {
            double one[kComponents] = {};
            msd_time_block<1, 1, kDrift>(in, t1, lags + q, 0, in.n_sel, one);
            add_lanes<1>(one, row);
        }
    };
    auto group = [&](std::int64_t gs, std::int64_t lo, std::int64_t hi) {
        std::size_t q_full = q_begin;  // lags q_begin .. q_full-1 are <= gs
        while (q_full < n_lags && lags[q_full] <= gs) ++q_full;
        std::fill(sums.begin() + q_begin * kLag, sums.begin() + q_full * kLag, 0.0);
        for (std::int64_t j0 = 0; j0 < in.n_sel; j0 += kAtomsPerSweep<Elem>) {
            const std::int64_t j1 = std::min(in.n_sel, j0 + kAtomsPerSweep<Elem>);
            std::size_t q = q_begin;
            for (; q + R <= q_full; q += R)
                msd_time_block<W, R, kDrift>(in, gs, lags + q, j0, j1, sums.data() + q * kLag);
            for (; q < q_full; ++q) msd_time_block<W, 1, kDrift>(in, gs, lags + q, j0, j1, sums.data() + q * kLag);
        }
        const int w_lo = static_cast<int>(lo - gs), w_hi = static_cast<int>(hi - gs);
        for (std::size_t q = q_begin; q < q_full; ++q) {
            V six[kComponents];
            for (std::size_t c = 0; c < kComponents; ++c) load_lanes<W>(six[c], sums.data() + q * kLag + c * W);
            add_lanes<W>(six, partials.row(k, q), w_lo, w_hi);
        }
        for (std::size_t q = q_full; q < n_lags && lags[q] < hi; ++q) one_by_one(q, lo, hi);
    };
    const std::int64_t first = std::max<std::int64_t>(block.begin, 1);
    if (block.end - first < W) {
        for (std::size_t q = q_begin; q < n_lags; ++q) one_by_one(q, first, block.end);
        return;
    }
    std::int64_t g = std::min(block.end, (first + W - 1) / W * W);
    if (g > first) group(first, first, g);
    for (; g + W <= block.end; g += W) group(g, g, g + W);
    if (g < block.end) group(block.end - W, g, block.end);
}

// Lanes and lag chains per path: as many chains as the vector registers hold.
template <VectorPath P>
struct MsdShape;
template <>
struct MsdShape<VectorPath::portable> {
    static constexpr int direct = 4, W = 2, R = 2;
};
template <>
struct MsdShape<VectorPath::avx2> {
    static constexpr int direct = 4, W = 4, R = 2;
};
template <>
struct MsdShape<VectorPath::avx512> {
    static constexpr int direct = 8, W = 8, R = 4;
};
static_assert(kRowFrames - kBlockFrames + 1 >= 8, "a row holds every window of the widest lanes");

// Time rows pay for themselves from this many non-zero lags on; below, and
// when the copy would be very large, frames are read where they lie.
constexpr std::size_t kTimeRowsMinLags = 16;
constexpr std::int64_t kTimeRowsMaxBytes = std::int64_t{4} << 30;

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
    const MsdInputs<Elem> inputs{UnalignedArray<Elem>(pos_view.ptr), in.extent.N, &in.selection, &in.drift,
                                 in.lags.data()};
    const VectorPath path = chosen_vector_path();
    const std::int64_t n_sel = in.selection.count;
    const std::size_t nonzero_lags = L - (L > 0 && in.lags[0] == 0 ? 1 : 0);
    const std::int64_t row_bytes = TimeRows<Elem>::size(T, 1) * static_cast<std::int64_t>(sizeof(Elem));
    std::vector<std::int64_t> atoms;
    TimeRowStore<Elem> store;
    const bool time_rows = nonzero_lags >= kTimeRowsMinLags && n_sel <= kTimeRowsMaxBytes / row_bytes &&
                           store.allocate(static_cast<std::size_t>(TimeRows<Elem>::size(T, n_sel)));
    if (time_rows) {
        atoms.reserve(static_cast<std::size_t>(n_sel));
        for_each_selected(in.selection, [&](std::int64_t i) { atoms.push_back(i); });
    }
    Elem* xt = store.data;
    const TimeRows<Elem> rows{xt, n_sel, &in.drift, in.lags.data()};
    const bool drift = static_cast<bool>(in.drift);
    {
        // Workers read only raw buffers held by this frame (pos_view, the
        // drift view, private copies of lags and selection, the time rows
        // once filled) and write only their own partial slices or their own
        // entries of the time rows.
        py::gil_scoped_release unlocked;
        if (time_rows) {
            const std::vector<IndexRange> entries = split_even_chunks(n_sel, K);
            run_worker_team(entries.size(), [&](std::size_t k) { fill_time_rows(inputs, atoms, T, n_sel, entries[k], xt); });
        }
        run_worker_team(K, [&](std::size_t k) {
            on_vector_path(path, [&](auto tag) {
                using Shape = MsdShape<decltype(tag)::path>;
                if (!time_rows)
                    msd_worker<Shape::direct>(k, blocks, inputs, L, partials);
                else if (drift)
                    msd_time_worker<Shape::W, Shape::R, true>(k, blocks, rows, L, partials);
                else
                    msd_time_worker<Shape::W, Shape::R, false>(k, blocks, rows, L, partials);
            });
        });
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
