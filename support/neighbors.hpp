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
// whatever the image mode and image counts.  This needs fractional
// coordinates in [0, 1) along the periodic axes; outside, atoms fall into
// clamped edge cells and pairs can be missed (wrapping is the caller's duty).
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

// Files the frame's atoms into the grid for cut-off R and copies them in
// cell order.  2-D and 3-D use the shared cell grids; one direction uses the
// same rule on a single axis.
inline void sort_frame_into_cells(NeighborWorkspace& ws, const PairGeometry& geo, double R) {
    const int D = ws.dim;
    const std::int64_t max_cells = default_grid_cell_limit(std::max(ws.NA, ws.NB));
    if (D == 3) {
        build_cell_grid3(ws.grid3, ws.NB, ws.sB[0].data(), ws.sB[1].data(), ws.sB[2].data(), geo.m3, R, max_cells);
        std::copy(ws.grid3.n, ws.grid3.n + 3, ws.n);
        std::copy(ws.grid3.reach, ws.grid3.reach + 3, ws.reach);
        sort_from_chains(ws.grid3.head, ws.grid3.next, ws.sB, D, ws.NB, ws.B);
    } else if (D == 2) {
        build_cell_grid2(ws.grid2, ws.NB, ws.sB[0].data(), ws.sB[1].data(), geo.m2, R, max_cells);
        std::copy(ws.grid2.n, ws.grid2.n + 2, ws.n);
        std::copy(ws.grid2.reach, ws.grid2.reach + 2, ws.reach);
        sort_from_chains(ws.grid2.head, ws.grid2.next, ws.sB, D, ws.NB, ws.B);
    } else {
        const double g = geo.m1.inv_len * R;
        grid_shape<1>(&g, 1 << 20, max_cells, ws.n, ws.reach);
        const double* s[1] = {ws.sB[0].data()};
        fill_chains<1>(ws.n, s, ws.NB, ws.head, ws.next);
        sort_from_chains(ws.head, ws.next, ws.sB, D, ws.NB, ws.B);
    }
    if (ws.shared) return;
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
// lower cell-order position (shared coordinates), or only j > i (`same` over
// separately stored sets).
enum class PairFilter { all, shared_upper, index_upper };

// Distance of A coordinates a[] to B position q, by the image rule; the
// nearest-image form with all axes periodic is spelled out for the compiler,
// and equals min_image_dist2 term by term.
template <int D, bool FastNearest>
struct RunDistance {
    const double* b[3];
    const PairGeometry* geo;

    double operator()(const double* a, std::int32_t q) const {
        if constexpr (FastNearest) {
            if constexpr (D == 3) {
                double d0 = b[0][q] - a[0], d1 = b[1][q] - a[1], d2 = b[2][q] - a[2];
                d0 = d0 - round_half_even(d0);
                d1 = d1 - round_half_even(d1);
                d2 = d2 - round_half_even(d2);
                return quad_form(geo->m3, d0, d1, d2);
            } else if constexpr (D == 2) {
                double d0 = b[0][q] - a[0], d1 = b[1][q] - a[1];
                d0 = d0 - round_half_even(d0);
                d1 = d1 - round_half_even(d1);
                return quad_form(geo->m2, d0, d1);
            } else {
                double d0 = b[0][q] - a[0];
                d0 = d0 - round_half_even(d0);
                return quad_form(geo->m1, d0);
            }
        } else {
            double ds[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < D; ++k) ds[k] = b[k][q] - a[k];
            if constexpr (D == 3) return min_image_dist2(ds, geo->mode, geo->m3, geo->counts, geo->periodic);
            if constexpr (D == 2) return min_image_dist2(ds, geo->mode, geo->m2, geo->counts, geo->periodic);
            if constexpr (D == 1) return min_image_dist2(ds, geo->mode, geo->m1, geo->counts, geo->periodic);
        }
    }
};

template <int D, bool FastNearest, PairFilter Filter, class Visit>
void walk_pairs(NeighborWorkspace& ws, const PairGeometry& geo, double R2, Visit& visit) {
    const CellSortedAtoms& As = ws.shared ? ws.B : ws.A;
    const CellSortedAtoms& Bs = ws.B;
    RunDistance<D, FastNearest> dist{{Bs.s[0].data(), D > 1 ? Bs.s[1].data() : nullptr,
                                      D > 2 ? Bs.s[2].data() : nullptr},
                                     &geo};
    const std::int32_t* bidx = Bs.index.data();
    const std::size_t n_cells = As.start.size() - 1;
    std::int32_t c[3] = {0, 0, 0};
    // Cells in index order, axis 0 fastest; c[] follows the index.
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
            for (const PositionRun& run : ws.runs) {
                std::int32_t lo = run.lo;
                if constexpr (Filter == PairFilter::shared_upper) lo = std::max(lo, p + 1);
                for (std::int32_t q = lo; q < run.hi; ++q) {
                    const double d2 = dist(a, q);
                    if (d2 < R2) {
                        const std::int32_t j = bidx[q];
                        if constexpr (Filter == PairFilter::shared_upper) {
                            if (i < j)
                                visit(i, j, d2);
                            else
                                visit(j, i, d2);
                        } else if constexpr (Filter == PairFilter::index_upper) {
                            if (j > i) visit(i, j, d2);
                        } else {
                            visit(i, j, d2);
                        }
                    }
                }
            }
        }
    }
}

template <int D, bool FastNearest, class Visit>
void walk_pairs_filtered(NeighborWorkspace& ws, const PairGeometry& geo, double R2, bool same, Visit& visit) {
    if (same && ws.shared)
        walk_pairs<D, FastNearest, PairFilter::shared_upper>(ws, geo, R2, visit);
    else if (same)
        walk_pairs<D, FastNearest, PairFilter::index_upper>(ws, geo, R2, visit);
    else
        walk_pairs<D, FastNearest, PairFilter::all>(ws, geo, R2, visit);
}

template <int D, class Visit>
void walk_pairs_dim(NeighborWorkspace& ws, const PairGeometry& geo, double R2, bool same, Visit& visit) {
    bool all_periodic = true;
    for (int k = 0; k < D; ++k) all_periodic = all_periodic && geo.periodic[k] != 0;
    if (geo.mode == ImageMode::nearest && all_periodic)
        walk_pairs_filtered<D, true>(ws, geo, R2, same, visit);
    else
        walk_pairs_filtered<D, false>(ws, geo, R2, same, visit);
}

}  // namespace detail

// Calls visit(i, j, d2) once for every pair of the frame loaded into `ws`
// (load_frame_coords) whose squared minimum-image distance d2 (min_image_dist2
// under geo) is below R2 = R * R; with `same` only for j > i.  The order of
// the visits is unspecified.  Throws std::bad_alloc only.
template <class Visit>
void for_each_near_pair(NeighborWorkspace& ws, const PairGeometry& geo, double R, double R2, bool same, Visit&& visit) {
    if (ws.NA == 0 || ws.NB == 0) return;
    detail::sort_frame_into_cells(ws, geo, R);
    if (ws.dim == 3)
        detail::walk_pairs_dim<3>(ws, geo, R2, same, visit);
    else if (ws.dim == 2)
        detail::walk_pairs_dim<2>(ws, geo, R2, same, visit);
    else
        detail::walk_pairs_dim<1>(ws, geo, R2, same, visit);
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
