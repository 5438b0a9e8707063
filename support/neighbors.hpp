// Pairs of atoms within a cut-off in a periodic subspace, frame by frame.
//
// For one frame the B atoms (and the A atoms, unless both sets are one and the
// same) are filed into a linked-cell grid and copied in cell order into
// contiguous coordinate arrays, so that the neighbours of an A atom are a few
// contiguous runs of B positions and the distance loop reads plain doubles.
// Every pair (A atom i, B atom j) whose minimum-image distance is below the
// cut-off is met exactly once, with `same` only for j > i.  The work grows
// with the pairs of neighbouring cells, not with NA * NB.
//
// Exactness: the grid only filters candidates.  Along subspace axis k the
// fractional component of any vector shorter than R is at most
// g_k = |b_k| R (b_k the reciprocal vector), and a cell is at least g_k / reach_k
// wide, so the partner's cell lies within reach_k cells of the atom's own,
// whatever the image mode and image counts.  Atoms are filed by their
// coordinates wrapped into [0, 1), and the stencil wraps too, so coordinates
// outside the unit cell lose no pair; the distances use them as given.
#pragma once




#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/cell_grid.hpp"
#include "support/periodic.hpp"

namespace pelgra {

// One frame's neighbour list in compressed rows: the B neighbours of A atom i
// are indices[offsets[i] .. offsets[i+1]).  Offsets are 64-bit, because a
// dense frame (about 10^5 atoms per set with a cut-off near half the box)
// lists more than 2^31 pairs.
struct NeighborListCSR {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> indices;
};

// The image rule of one cell for the subspace dimension in use: the metric of
// that dimension, the image mode, the image counts and the periodic flags,
// one per subspace axis.
struct PairGeometry {
    ImageMode mode = ImageMode::nearest;
    double search_start = 1e300;  // the image search's starting minimum
    std::int32_t counts[3] = {1, 1, 1};
    unsigned char periodic[3] = {1, 1, 1};
    Metric3 m3;
    Metric2 m2;
    Metric1 m1;
};

// One atom set copied in cell order: the atoms of cell c hold the positions
// start[c] .. start[c+1]-1; index[] maps a position back to the atom.
struct CellSortedAtoms {
    std::vector<std::int32_t> start;
    std::vector<std::int32_t> index;
    std::vector<double> s[3];
};

// Half-open run [lo, hi) of positions of a CellSortedAtoms.
struct PositionRun {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
};

// Per-chunk scratch of the pair search, sized once and reused for every frame.
//  - sA, sB: the current frame's fractional coordinates along the subspace
//    axes, atom order, one array per axis (only the first `dim` are sized);
//  - `shared`: A and B are the same atoms read from the same buffer, so the
//    B arrays serve both sets and each unordered pair is examined once;
//  - the grid and the cell-ordered copies of the current frame.
struct NeighborWorkspace {
    std::int32_t NA = 0;
    std::int32_t NB = 0;
    std::int32_t dim = 3;
    NeighborListCSR list;
    std::vector<double> sA[3];
    std::vector<double> sB[3];
    bool shared = false;

    std::int32_t n[3] = {1, 1, 1};
    std::int32_t reach[3] = {0, 0, 0};
    CellGrid3 grid3;
    CellGrid2 grid2;
    std::vector<std::int32_t> head;  // chains of the set being sorted (1-D grid, A set)
    std::vector<std::int32_t> next;
    CellSortedAtoms A;
    CellSortedAtoms B;
    std::vector<std::int32_t> axis_cells[3];
    std::vector<PositionRun> runs;
    std::vector<double> run_d2;          // squared distances of one run
    std::vector<std::int32_t> run_hits;  // offsets within the run of those below the cut-off
    std::vector<double> hit_d2;          // squared distances of one A atom's pairs, for block visits
};

// Sized for NA and NB atoms in `dim` directions.  With `shared` the A
// coordinates are never stored (NA must equal NB).
inline NeighborWorkspace make_neighbor_workspace(std::int32_t NA, std::int32_t NB, std::int32_t dim, bool shared) {
    NeighborWorkspace ws;
    ws.NA = NA;
    ws.NB = NB;
    ws.dim = dim;
    ws.shared = shared;
    ws.list.offsets.assign(static_cast<std::size_t>(NA) + 1, 0);
    for (int k = 0; k < dim; ++k) {
        if (!shared) ws.sA[k].resize(static_cast<std::size_t>(NA));
        ws.sB[k].resize(static_cast<std::size_t>(NB));
    }
    return ws;
}

// Copies frame t's fractional coordinates along the subspace axes into the
// workspace, widened to double.  frameA, frameB: the frame's (N, 3) rows,
// row-major.
template <class Elem>
void load_frame_coords(NeighborWorkspace& ws, const PeriodicSubspace& sub, const Elem* frameA, const Elem* frameB) {
    for (int k = 0; k < ws.dim; ++k) {
        const int col = sub.axis[k];
        double* b = ws.sB[k].data();
        for (std::int32_t j = 0; j < ws.NB; ++j) b[j] = static_cast<double>(frameB[3 * static_cast<std::int64_t>(j) + col]);
        if (ws.shared) continue;
        double* a = ws.sA[k].data();
        for (std::int32_t i = 0; i < ws.NA; ++i) a[i] = static_cast<double>(frameA[3 * static_cast<std::int64_t>(i) + col]);
    }
}

// Grid cells are this many times finer than the cut-off: the stencil of
// (2 * 3 + 1)^d cells then hugs the cut-off sphere much closer than 3^d cells
// one cut-off wide, at the price of more, shorter runs (measured best).
constexpr int kCellsPerCutoff = 3;

namespace detail {

// Copies `count` atoms into cell order from the chains of a grid (cells
// ascending, each chain as linked, i.e. descending atom index).
inline void sort_from_chains(const std::vector<std::int32_t>& head, const std::vector<std::int32_t>& next,
                             const std::vector<double>* s, int dim, std::int32_t count, CellSortedAtoms& out) {
    out.start.resize(head.size() + 1);
    out.index.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < dim; ++k) out.s[k].resize(static_cast<std::size_t>(count));
    std::int32_t pos = 0;
    for (std::size_t c = 0; c < head.size(); ++c) {
        out.start[c] = pos;
        for (std::int32_t j = head[c]; j != -1; j = next[static_cast<std::size_t>(j)]) out.index[static_cast<std::size_t>(pos++)] = j;
    }
    out.start[head.size()] = pos;
    for (int k = 0; k < dim; ++k) {
        const double* src = s[k].data();
        double* dst = out.s[k].data();
        for (std::int32_t p = 0; p < count; ++p) dst[p] = src[out.index[static_cast<std::size_t>(p)]];
    }
}

// Files the B atoms into the grid for cut-off R and copies them in cell
// order.  2-D and 3-D use the shared cell grids; one direction uses the same
// rule on a single axis.  The grid's shape serves the A atoms too.
inline void sort_b_into_cells(NeighborWorkspace& ws, const PairGeometry& geo, double R) {
    const int D = ws.dim;
    const int per_cutoff = kCellsPerCutoff;
    const std::int64_t max_cells = default_grid_cell_limit(std::max(ws.NA, ws.NB));
    if (D == 3) {
        build_cell_grid3(ws.grid3, ws.NB, ws.sB[0].data(), ws.sB[1].data(), ws.sB[2].data(), geo.m3, R, max_cells, per_cutoff);
        std::copy(ws.grid3.n, ws.grid3.n + 3, ws.n);
        std::copy(ws.grid3.reach, ws.grid3.reach + 3, ws.reach);
        sort_from_chains(ws.grid3.head, ws.grid3.next, ws.sB, D, ws.NB, ws.B);
    } else if (D == 2) {
        build_cell_grid2(ws.grid2, ws.NB, ws.sB[0].data(), ws.sB[1].data(), geo.m2, R, max_cells, per_cutoff);
        std::copy(ws.grid2.n, ws.grid2.n + 2, ws.n);
        std::copy(ws.grid2.reach, ws.grid2.reach + 2, ws.reach);
        sort_from_chains(ws.grid2.head, ws.grid2.next, ws.sB, D, ws.NB, ws.B);
    } else {
        const double g = geo.m1.inv_len * R;
        grid_shape<1>(&g, 1 << 20, max_cells, ws.n, ws.reach, per_cutoff);
        const double* s[1] = {ws.sB[0].data()};
        fill_chains<1>(ws.n, s, ws.NB, ws.head, ws.next);
        sort_from_chains(ws.head, ws.next, ws.sB, D, ws.NB, ws.B);
    }
}

// Files the A atoms (unless they are the B atoms) into the grid of the B
// atoms and copies them in cell order.
inline void sort_a_into_cells(NeighborWorkspace& ws) {
    if (ws.shared) return;
    const int D = ws.dim;
    const double* s[3] = {ws.sA[0].data(), D > 1 ? ws.sA[1].data() : nullptr, D > 2 ? ws.sA[2].data() : nullptr};
    if (D == 3)
        fill_chains<3>(ws.n, s, ws.NA, ws.head, ws.next);
    else if (D == 2)
        fill_chains<2>(ws.n, s, ws.NA, ws.head, ws.next);
    else
        fill_chains<1>(ws.n, s, ws.NA, ws.head, ws.next);
    sort_from_chains(ws.head, ws.next, ws.sA, D, ws.NA, ws.A);
}

// The runs of B positions in the cells around cell coordinates c: along axis
// 0 neighbouring cells are adjacent in cell order, so each (y, z) column of
// the stencil gives one run, or two where the stencil wraps.
template <int D>
void neighbor_runs(NeighborWorkspace& ws, const std::int32_t* c, const unsigned char* periodic) {
    for (int k = 0; k < D; ++k) axis_neighbor_cells(c[k], ws.reach[k], ws.n[k], periodic[k] != 0, ws.axis_cells[k]);
    ws.runs.clear();
    const std::vector<std::int32_t>& xs = ws.axis_cells[0];
    const std::vector<std::int32_t>& start = ws.B.start;
    auto add_column = [&](std::int64_t base) {
        std::size_t a = 0;
        while (a < xs.size()) {
            std::size_t b = a + 1;
            while (b < xs.size() && xs[b] == xs[b - 1] + 1) ++b;
            const PositionRun run{start[static_cast<std::size_t>(base + xs[a])],
                                  start[static_cast<std::size_t>(base + xs[b - 1] + 1)]};
            if (run.hi > run.lo) ws.runs.push_back(run);
            a = b;
        }
    };
    if (D == 1) {
        add_column(0);
    } else if (D == 2) {
        for (const std::int32_t y : ws.axis_cells[1]) add_column(static_cast<std::int64_t>(ws.n[0]) * y);
    } else {
        for (const std::int32_t y : ws.axis_cells[1])
            for (const std::int32_t z : ws.axis_cells[2])
                add_column(static_cast<std::int64_t>(ws.n[0]) * (y + static_cast<std::int64_t>(ws.n[1]) * z));
    }
}

// Which pairs of a run are reported: all, each unordered pair once from its
// lower cell-order position (shared coordinates), only j > i (`same` over
// separately stored sets), or every ordered pair but j == i (one atom set
// seen at two times).
enum class PairFilter { all, shared_upper, index_upper, index_distinct };

// Squared distances of A coordinates a[] to the B positions lo .. hi-1 under
// the nearest-image rule with every axis periodic, into out[0 .. hi-lo).
// Term by term the same as min_image_dist2: rounding is the 1.5 * 2^52 form
// of round_half_even, valid because the caller has checked that every
// coordinate of the frame has magnitude below 2^50.  A plain loop over
// contiguous doubles, so the compiler vectorises it.
template <int D>
[[gnu::always_inline]] inline void nearest_run_d2_body(const double* const* b, std::int32_t lo, std::int32_t hi, const double* a, const PairGeometry& geo,
                                                       double* __restrict out) {
    constexpr double magic = 6755399441055744.0;
    const std::int32_t len = hi - lo;
    if constexpr (D == 3) {
        const double* __restrict b0 = b[0] + lo;
        const double* __restrict b1 = b[1] + lo;
        const double* __restrict b2 = b[2] + lo;
        const double a0 = a[0], a1 = a[1], a2 = a[2];
        const double(&G)[3][3] = geo.m3.G;
        const double g00 = G[0][0], g11 = G[1][1], g22 = G[2][2];
        const double c01 = 2.0 * G[0][1], c02 = 2.0 * G[0][2], c12 = 2.0 * G[1][2];
        for (std::int32_t q = 0; q < len; ++q) {
            double d0 = b0[q] - a0, d1 = b1[q] - a1, d2 = b2[q] - a2;
            d0 = d0 - ((d0 + magic) - magic);
            d1 = d1 - ((d1 + magic) - magic);
            d2 = d2 - ((d2 + magic) - magic);
            out[q] = g00 * d0 * d0 + g11 * d1 * d1 + g22 * d2 * d2 + c01 * d0 * d1 + c02 * d0 * d2 + c12 * d1 * d2;
        }
    } else if constexpr (D == 2) {
        const double* __restrict b0 = b[0] + lo;
        const double* __restrict b1 = b[1] + lo;
        const double a0 = a[0], a1 = a[1];
        const double g00 = geo.m2.G[0][0], g11 = geo.m2.G[1][1], c01 = 2.0 * geo.m2.G[0][1];
        for (std::int32_t q = 0; q < len; ++q) {
            double d0 = b0[q] - a0, d1 = b1[q] - a1;
            d0 = d0 - ((d0 + magic) - magic);
            d1 = d1 - ((d1 + magic) - magic);
            out[q] = g00 * d0 * d0 + g11 * d1 * d1 + c01 * d0 * d1;
        }
    } else {
        const double* __restrict b0 = b[0] + lo;
        const double a0 = a[0], len2 = geo.m1.len2;
        for (std::int32_t q = 0; q < len; ++q) {
            double d0 = b0[q] - a0;
            d0 = d0 - ((d0 + magic) - magic);
            out[q] = len2 * d0 * d0;
        }
    }
}

// The loop above compiled for the baseline and, picked at run time, for AVX2;
// both evaluate the same expressions in the same order.
template <int D>
void nearest_run_d2(const double* const* b, std::int32_t lo, std::int32_t hi, const double* a, const PairGeometry& geo,
                    double* __restrict out) {
    nearest_run_d2_body<D>(b, lo, hi, a, geo, out);
}

template <int D>
__attribute__((target("avx2"))) void nearest_run_d2_avx2(const double* const* b, std::int32_t lo, std::int32_t hi,
                                                         const double* a, const PairGeometry& geo,
                                                         double* __restrict out) {
    nearest_run_d2_body<D>(b, lo, hi, a, geo, out);
}

// Distance of A coordinates a[] to B position q by min_image_dist2.
template <int D>
double general_d2(const double* const* b, std::int32_t q, const double* a, const PairGeometry& geo) {
    double ds[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < D; ++k) ds[k] = b[k][q] - a[k];
    if constexpr (D == 3) return min_image_dist2(ds, geo.mode, geo.m3, geo.counts, geo.periodic, geo.search_start);
    if constexpr (D == 2) return min_image_dist2(ds, geo.mode, geo.m2, geo.counts, geo.periodic, geo.search_start);
    return min_image_dist2(ds, geo.mode, geo.m1, geo.counts, geo.periodic, geo.search_start);
}

// Every cell of the A set in index order (axis 0 fastest); for each atom of
// the cell, every B position of the cell's neighbour runs.  FastNearest: the
// vectorised nearest-image loop, then the pairs below the cut-off gathered;
// otherwise min_image_dist2 pair by pair.  Blocks: visit(d2, n) once per A
// atom with the squared distances of its n pairs; otherwise visit(i, j, d2)
// per pair.
template <int D, bool FastNearest, PairFilter Filter, bool Blocks, class Visit>
void walk_pairs(NeighborWorkspace& ws, const PairGeometry& geo, double R2, Visit& visit) {
    const CellSortedAtoms& As = ws.shared ? ws.B : ws.A;
    const CellSortedAtoms& Bs = ws.B;
    const double* bs[3] = {Bs.s[0].data(), D > 1 ? Bs.s[1].data() : nullptr, D > 2 ? Bs.s[2].data() : nullptr};
    const std::int32_t* bidx = Bs.index.data();
    ws.run_d2.resize(static_cast<std::size_t>(ws.NB));
    ws.run_hits.resize(static_cast<std::size_t>(ws.NB));
    ws.hit_d2.resize(static_cast<std::size_t>(ws.NB));
    double* d2buf = ws.run_d2.data();
    std::int32_t* hits = ws.run_hits.data();
    double* hit_d2 = ws.hit_d2.data();
    const bool use_avx2 = __builtin_cpu_supports("avx2");
    auto report = [&](std::int32_t i, std::int32_t j, auto d2) {  // generic: instantiated only when used
        if constexpr (Filter == PairFilter::shared_upper) {
            if (i < j)
                visit(i, j, d2);
            else
                visit(j, i, d2);
        } else if constexpr (Filter == PairFilter::index_upper) {
            if (j > i) visit(i, j, d2);
        } else if constexpr (Filter == PairFilter::index_distinct) {
            if (j != i) visit(i, j, d2);
        } else {
            visit(i, j, d2);
        }
    };
    const std::size_t n_cells = As.start.size() - 1;
    std::int32_t c[3] = {0, 0, 0};
    for (std::size_t cell = 0; cell < n_cells; ++cell, ++c[0]) {
        if (c[0] == ws.n[0]) {
            c[0] = 0;
            if (D > 1 && ++c[1] == ws.n[1]) {
                c[1] = 0;
                ++c[2];
            }
        }
        const std::int32_t p_begin = As.start[cell], p_end = As.start[cell + 1];
        if (p_begin == p_end) continue;
        neighbor_runs<D>(ws, c, geo.periodic);
        for (std::int32_t p = p_begin; p < p_end; ++p) {
            double a[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < D; ++k) a[k] = As.s[k][static_cast<std::size_t>(p)];
            const std::int32_t i = As.index[static_cast<std::size_t>(p)];
            // Pairs of this A atom gathered for a block visit; at most NB.
            std::int32_t n_block = 0;
            for (const PositionRun& run : ws.runs) {
                std::int32_t lo = run.lo;
                // Each unordered pair once: from the lower of its two positions.
                if constexpr (Filter == PairFilter::shared_upper) lo = std::max(lo, p + 1);
                if (lo >= run.hi) continue;
                const std::int32_t len = run.hi - lo;
                const std::int32_t* jidx = bidx + lo;
                if constexpr (FastNearest) {
                    if (use_avx2)
                        nearest_run_d2_avx2<D>(bs, lo, run.hi, a, geo, d2buf);
                    else
                        nearest_run_d2<D>(bs, lo, run.hi, a, geo, d2buf);
                    if constexpr (Blocks) {
                        for (std::int32_t q = 0; q < len; ++q) {
                            bool keep = d2buf[q] < R2;
                            if constexpr (Filter == PairFilter::index_upper) keep = keep & (jidx[q] > i);
                            if constexpr (Filter == PairFilter::index_distinct) keep = keep & (jidx[q] != i);
                            hit_d2[n_block] = d2buf[q];
                            n_block += keep ? 1 : 0;
                        }
                    } else {
                        std::int32_t n_hits = 0;
                        for (std::int32_t q = 0; q < len; ++q) {
                            hits[n_hits] = q;
                            n_hits += d2buf[q] < R2 ? 1 : 0;
                        }
                        for (std::int32_t h = 0; h < n_hits; ++h) report(i, jidx[hits[h]], d2buf[hits[h]]);
                    }
                } else {
                    for (std::int32_t q = 0; q < len; ++q) {
                        const double d2 = general_d2<D>(bs, lo + q, a, geo);
                        if (!(d2 < R2)) continue;
                        if constexpr (Blocks) {
                            if ((Filter != PairFilter::index_upper || jidx[q] > i) &&
                                (Filter != PairFilter::index_distinct || jidx[q] != i))
                                hit_d2[n_block++] = d2;
                        } else {
                            report(i, jidx[q], d2);
                        }
                    }
                }
            }
            if constexpr (Blocks) {
                if (n_block > 0) visit(static_cast<const double*>(hit_d2), n_block);
            }
        }
    }
}

// Which pairs a walk reports: with `same`, each unordered pair once (j > i);
// with `skip_self`, every ordered pair of two distinct atoms.
struct PairChoice {
    bool same = false;
    bool skip_self = false;
};

template <int D, bool FastNearest, bool Blocks, class Visit>
void walk_pairs_filtered(NeighborWorkspace& ws, const PairGeometry& geo, double R2, PairChoice choice, Visit& visit) {
    const bool same = choice.same;
    if (choice.skip_self)
        walk_pairs<D, FastNearest, PairFilter::index_distinct, Blocks>(ws, geo, R2, visit);
    else if (same && ws.shared)
        walk_pairs<D, FastNearest, PairFilter::shared_upper, Blocks>(ws, geo, R2, visit);
    else if (same)
        walk_pairs<D, FastNearest, PairFilter::index_upper, Blocks>(ws, geo, R2, visit);
    else
        walk_pairs<D, FastNearest, PairFilter::all, Blocks>(ws, geo, R2, visit);
}

// Whether every coordinate of the frame is finite with magnitude below 2^50,
// so that differences stay below 2^51, where the fast rounding is exact.
inline bool coordinates_tame(const NeighborWorkspace& ws) {
    constexpr double bound = 1125899906842624.0;  // 2^50
    bool tame = true;
    for (int k = 0; k < ws.dim; ++k) {
        for (const double v : ws.sB[k]) tame = tame && std::fabs(v) < bound;
        if (!ws.shared)
            for (const double v : ws.sA[k]) tame = tame && std::fabs(v) < bound;
    }
    return tame;
}

template <int D, bool Blocks, class Visit>
void walk_pairs_dim(NeighborWorkspace& ws, const PairGeometry& geo, double R2, PairChoice choice, Visit& visit) {
    bool all_periodic = true;
    for (int k = 0; k < D; ++k) all_periodic = all_periodic && geo.periodic[k] != 0;
    if (geo.mode == ImageMode::nearest && all_periodic && coordinates_tame(ws))
        walk_pairs_filtered<D, true, Blocks>(ws, geo, R2, choice, visit);
    else
        walk_pairs_filtered<D, false, Blocks>(ws, geo, R2, choice, visit);
}

// With `b_sorted` the B atoms are already filed (sort_b_atoms) for this
// geometry and cut-off; otherwise both sets are filed here.
template <bool Blocks, class Visit>
void walk_frame(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, PairChoice choice, Visit& visit,
                bool b_sorted = false) {
    if (ws.NA == 0 || ws.NB == 0) return;
    if (!b_sorted) sort_b_into_cells(ws, geo, R);
    sort_a_into_cells(ws);
    if (ws.dim == 3)
        walk_pairs_dim<3, Blocks>(ws, geo, R2, choice, visit);
    else if (ws.dim == 2)
        walk_pairs_dim<2, Blocks>(ws, geo, R2, choice, visit);
    else
        walk_pairs_dim<1, Blocks>(ws, geo, R2, choice, visit);
}

}  // namespace detail

// Calls visit(i, j, d2) once for every pair of the frame loaded into `ws`
// (load_frame_coords) whose squared minimum-image distance d2 (min_image_dist2
// under geo) is below R2 = R * R; with `same` only for j > i.  The order of
// the visits is unspecified.  Throws std::bad_alloc only.
template <class Visit>
void for_each_near_pair(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, bool same, Visit&& visit) {
    detail::walk_frame<false>(ws, geo, R, R2, detail::PairChoice{same, false}, visit);
}

// The same pairs as for_each_near_pair, for callers that need only their
// distances: visit(d2, n) receives the squared distances of n pairs at a time
// (n >= 1), in unspecified order and grouping.
template <class Visit>
void for_each_near_pair_d2(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, bool same,
                           Visit&& visit) {
    detail::walk_frame<true>(ws, geo, R, R2, detail::PairChoice{same, false}, visit);
}

// Files the B atoms loaded into `ws` for the cut-off R under geo, so that
// several A sets can be walked against them (for_each_ordered_pair_d2).
inline void sort_b_atoms(NeighborWorkspace& ws, const PairGeometry& geo, double R) {
    if (ws.NB > 0) detail::sort_b_into_cells(ws, geo, R);
}

// The squared distances, as for_each_near_pair_d2, of every ordered pair
// (i, j) of the A atoms loaded into `ws` and the B atoms filed by
// sort_b_atoms(ws, geo, R), j == i excepted when `skip_self` (the sets are
// one set of atoms seen at two times, so pair (i, j) and pair (j, i) are
// different pairs).
template <class Visit>
void for_each_ordered_pair_d2(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, bool skip_self,
                              Visit&& visit) {
    detail::walk_frame<true>(ws, geo, R, R2, detail::PairChoice{false, skip_self}, visit, true);
}

// Rebuilds ws.list for the frame loaded into `ws`: for each A atom i in
// ascending order, the B atoms j within the cut-off (j > i only with `same`),
// each once.  The order within a row is unspecified.  Throws std::bad_alloc.
inline void build_neighbor_list(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, bool same) {
    std::vector<std::int64_t>& off = ws.list.offsets;
    off.assign(static_cast<std::size_t>(ws.NA) + 1, 0);
    for_each_near_pair(ws, geo, R, R2, same, [&](std::int32_t i, std::int32_t, double) { ++off[static_cast<std::size_t>(i) + 1]; });
    for (std::size_t i = 1; i < off.size(); ++i) off[i] += off[i - 1];
    ws.list.indices.resize(static_cast<std::size_t>(off.back()));
    std::vector<std::int64_t> cursor(off.begin(), off.end() - 1);
    for_each_near_pair(ws, geo, R, R2, same, [&](std::int32_t i, std::int32_t j, double) {
        ws.list.indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(i)]++)] = j;
    });
}

}  // namespace pelgra
