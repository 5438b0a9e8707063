// Linked-cell grids over fractional coordinates of a periodic subspace.
//
// Grid axis k is subspace axis k (cell row axis[k]).  An atom with fractional
// coordinate s falls into cell floor(n_k s) clamped to [0, n_k - 1]; nothing
// is wrapped.  Cells are at least one cut-off wide in the direction normal to
// the other axes' lattice planes, so the partners of an atom within the
// cut-off lie within `reach` cells of its own along every axis.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/periodic.hpp"

namespace pelgra {

struct CellGrid3 {
    std::int32_t n[3] = {1, 1, 1};      // cells per axis
    std::int32_t reach[3] = {0, 0, 0};  // cells visited on each side of an atom's cell
    std::vector<std::int32_t> head;     // last atom inserted into each cell, -1 if empty
    std::vector<std::int32_t> next;     // atom inserted before this one into its cell, -1 at the end
};

struct CellGrid2 {
    std::int32_t n[2] = {1, 1};
    std::int32_t reach[2] = {0, 0};
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
};

// Largest cell count per axis of a 3-D and of a 2-D grid.
constexpr std::int32_t kGrid3AxisCap = 512;
constexpr std::int32_t kGrid2AxisCap = 1024;

// The default bound on a grid's total number of cells for NB atoms.  The
// per-axis caps alone allow 512^3 cells (512 MiB of heads) for a cut-off tiny
// against the cell, per frame and per worker; more cells than a few per atom
// only add empty heads to scan, and the pairs found do not depend on the grid.
inline std::int64_t default_grid_cell_limit(std::int64_t NB) { return std::max<std::int64_t>(4096, 2 * NB); }

namespace detail {

// Cells per axis from the largest fractional span g_k of the cut-off along
// each axis: u = floor(per_cutoff / g_k) clamped to [1, axis_cap] (u <= 0
// gives 1, and a value beyond the 32-bit range counts as above the cap); with
// per_cutoff = 1 a cell spans at least the cut-off, with more the cells are
// that many times finer and the reach grows to match.  Then, while the
// total exceeds max_cells, the longest axis is shortened; fewer, wider cells
// keep the reach rule valid.  `wide[k]` records whether the unclamped count
// was at least 2, which the reach rule needs.
template <int D>
void grid_shape(const double* g, std::int32_t axis_cap, std::int64_t max_cells, std::int32_t* n, std::int32_t* reach,
                int per_cutoff = 1) {
    bool wide[D];
    for (int k = 0; k < D; ++k) {
        const double u = std::floor(static_cast<double>(per_cutoff) / g[k]);
        std::int32_t nk;
        if (!(u >= 1.0))  // u <= 0, and NaN
            nk = 1;
        else if (u > static_cast<double>(axis_cap))
            nk = axis_cap;
        else
            nk = static_cast<std::int32_t>(u);
        n[k] = nk;
        wide[k] = u >= 2.0;
    }
    // Over the limit: every axis shrunk by the same factor, then the longest
    // axes trimmed one cell at a time until the total fits.
    const std::int64_t limit = std::max<std::int64_t>(max_cells, 1);
    auto total_cells = [&] {
        std::int64_t total = 1;
        for (int k = 0; k < D; ++k) total *= n[k];
        return total;
    };
    if (total_cells() > limit) {
        const double f = std::pow(static_cast<double>(limit) / static_cast<double>(total_cells()), 1.0 / D);
        for (int k = 0; k < D; ++k) n[k] = std::max<std::int32_t>(1, static_cast<std::int32_t>(n[k] * f));
        while (total_cells() > limit) {
            int longest = 0;
            for (int k = 1; k < D; ++k)
                if (n[k] > n[longest]) longest = k;
            --n[longest];
        }
    }
    for (int k = 0; k < D; ++k) {
        if (wide[k]) {
            const double c = std::ceil(g[k] * static_cast<double>(n[k]));
            reach[k] = static_cast<std::int32_t>(std::min(c, static_cast<double>(n[k] - 1)));
        } else {
            reach[k] = 0;
        }
    }
}

// Every grid axis is periodic, so a coordinate outside [0, 1) is filed where
// its image inside the cell lies (s - floor(s) is exact for every finite s);
// the distance test still uses the coordinate as given.  Filing by the raw
// value would put such atoms into a clamped edge cell and miss their pairs.
inline std::int32_t cell_coord(double s, std::int32_t n) {
    const double c = std::floor(static_cast<double>(n) * (s - std::floor(s)));
    if (!(c >= 0.0)) return 0;  // below 0, and NaN
    if (c >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int32_t>(c);
}

}  // namespace detail

// Cell coordinate of fractional coordinate s on an axis of n cells.
inline std::int32_t grid_cell_coord(double s, std::int32_t n) { return detail::cell_coord(s, n); }

namespace detail {

// Files atoms 0 .. count-1 into the chains of a grid of n[0] x ... cells
// (axis 0 fastest): ascending atom order, each atom at the front of its
// cell's chain, so a chain lists its atoms in descending order.
template <int D>
void fill_chains(const std::int32_t* n, const double* const* s, std::int32_t count, std::vector<std::int32_t>& head,
                 std::vector<std::int32_t>& next) {
    std::size_t cells = 1;
    for (int k = 0; k < D; ++k) cells *= static_cast<std::size_t>(n[k]);
    head.assign(cells, -1);
    next.assign(static_cast<std::size_t>(count), -1);
    for (std::int32_t i = 0; i < count; ++i) {
        std::size_t c = 0;
        for (int k = D - 1; k >= 0; --k) c = c * static_cast<std::size_t>(n[k]) + static_cast<std::size_t>(cell_coord(s[k][i], n[k]));
        next[static_cast<std::size_t>(i)] = head[c];
        head[c] = i;
    }
}

}  // namespace detail

// Fills `grid` with the NB atoms whose fractional coordinates along the three
// grid axes are s0, s1, s2, for the cut-off R in the subspace of `metric`,
// with at most max_cells cells in total and cells per_cutoff times finer than
// the cut-off (1: the plain grid, reach 1).  Throws std::bad_alloc only.
inline void build_cell_grid3(CellGrid3& grid, std::int32_t NB, const double* s0, const double* s1, const double* s2,
                             const Metric3& metric, double R, std::int64_t max_cells, int per_cutoff = 1) {
    double g[3];
    for (int k = 0; k < 3; ++k) g[k] = std::sqrt(metric.Ginv[k][k]) * R;
    detail::grid_shape<3>(g, kGrid3AxisCap, max_cells, grid.n, grid.reach, per_cutoff);
    const double* s[3] = {s0, s1, s2};
    detail::fill_chains<3>(grid.n, s, NB, grid.head, grid.next);
}

inline void build_cell_grid3(CellGrid3& grid, std::int32_t NB, const double* s0, const double* s1, const double* s2,
                             const Metric3& metric, double R) {
    build_cell_grid3(grid, NB, s0, s1, s2, metric, R, default_grid_cell_limit(NB));
}

// The same in two directions, at most 1024 cells per axis.
inline void build_cell_grid2(CellGrid2& grid, std::int32_t NB, const double* s0, const double* s1,
                             const Metric2& metric, double R, std::int64_t max_cells, int per_cutoff = 1) {
    double g[2];
    for (int k = 0; k < 2; ++k) g[k] = std::sqrt(metric.Ginv[k][k]) * R;
    detail::grid_shape<2>(g, kGrid2AxisCap, max_cells, grid.n, grid.reach, per_cutoff);
    const double* s[2] = {s0, s1};
    detail::fill_chains<2>(grid.n, s, NB, grid.head, grid.next);
}

inline void build_cell_grid2(CellGrid2& grid, std::int32_t NB, const double* s0, const double* s1,
                             const Metric2& metric, double R) {
    build_cell_grid2(grid, NB, s0, s1, metric, R, default_grid_cell_limit(NB));
}

// The cell coordinates to visit along one axis around coordinate c, from
// c - reach to c + reach, each once, in the order first met.  Periodic axes
// wrap into [0, n) (so with 2 reach + 1 >= n every cell appears once);
// otherwise coordinates outside [0, n) are skipped.
inline void axis_neighbor_cells(std::int32_t c, std::int32_t reach, std::int32_t n, bool periodic,
                                std::vector<std::int32_t>& out) {
    out.clear();
    const std::int64_t span = 2 * static_cast<std::int64_t>(reach) + 1;
    out.reserve(static_cast<std::size_t>(periodic ? std::min<std::int64_t>(span, n) : span));
    for (std::int64_t k = -static_cast<std::int64_t>(reach); k <= reach; ++k) {
        std::int64_t v = c + k;
        if (periodic) {
            v = (n + v % n) % n;
        } else if (v < 0 || v >= n) {
            continue;
        }
        const std::int32_t cell = static_cast<std::int32_t>(v);
        if (std::find(out.begin(), out.end(), cell) == out.end()) out.push_back(cell);
    }
}

}  // namespace pelgra
