// Linked-cell grids of the slice kernels, sized from the cut-off and then
// capped in their total number of cells.
//
// The counts per periodic axis follow from r_max and the lattice; the
// largest is halved until the grid holds at most 1 048 576 cells, so the
// heads take at most 4 MiB per grid whatever the cell shape and cut-off.
// Cells are indexed with the last axis fastest.  A chain lists its atoms from
// the highest index down (each atom is put in front of its cell's chain).
// Fractional coordinates are passed wrapped into [0, 1).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/cell_grid.hpp"
#include "support/periodic.hpp"

namespace pelgra {

constexpr std::int64_t kTotalCellCap = 1048576;
constexpr std::int32_t kEmptyChain = -1;  // 0xFFFFFFFF as stored

namespace detail {

// The fraction of axis i spanned by the cut-off, 1 at most (NaN counts as 1).
inline double cutoff_span(double ginv_ii, double r_max) {
    const double g = std::sqrt(ginv_ii) * r_max;
    return g < 1.0 ? g : 1.0;
}

inline std::int64_t uncapped_cells(double g) {
    if (g <= 1e-16) return 2147483647;
    const double u = std::floor(1.0 / g);
    if (!(u >= 1.0)) return 1;
    return u >= 2147483647.0 ? 2147483647 : static_cast<std::int64_t>(u);
}

inline std::int32_t reach_of(double g, std::int64_t n) {
    if (n == 1) return 0;
    const double c = std::ceil(g * static_cast<double>(n)) + 1.0;
    const double r = c > 0.0 ? c : 0.0;
    return static_cast<std::int32_t>(r < static_cast<double>(n - 1) ? r : static_cast<double>(n - 1));
}

}  // namespace detail

// Sizes `grid` for the cut-off r_max in the subspace of `metric` and files
// the N atoms with wrapped coordinates x, y, z.  Allocates only when the grid
// or N grows; throws std::bad_alloc only.
inline void build_total_cap_grid3(CellGrid3& grid, const double* x, const double* y, const double* z, std::int32_t N,
                                  const Metric3& metric, double r_max) {
    double g[3];
    std::int64_t n[3];
    for (int i = 0; i < 3; ++i) {
        g[i] = detail::cutoff_span(metric.Ginv[i][i], r_max);
        n[i] = detail::uncapped_cells(g[i]);
    }
    // Counts up to 2^31 each: the product needs more than 64 bits.
    while (static_cast<unsigned __int128>(n[0]) * static_cast<unsigned __int128>(n[1]) *
               static_cast<unsigned __int128>(n[2]) >
           static_cast<unsigned __int128>(kTotalCellCap)) {
        int largest = 0;
        for (int i = 1; i < 3; ++i)
            if (n[i] > n[largest]) largest = i;
        n[largest] = (n[largest] + 1) / 2;
    }
    for (int i = 0; i < 3; ++i) {
        grid.n[i] = static_cast<std::int32_t>(n[i]);
        grid.reach[i] = detail::reach_of(g[i], n[i]);
    }
    grid.head.assign(static_cast<std::size_t>(n[0] * n[1] * n[2]), kEmptyChain);
    grid.next.assign(static_cast<std::size_t>(N), kEmptyChain);
    for (std::int32_t i = 0; i < N; ++i) {
        const std::int64_t c0 = grid_cell_coord(x[i], grid.n[0]);
        const std::int64_t c1 = grid_cell_coord(y[i], grid.n[1]);
        const std::int64_t c2 = grid_cell_coord(z[i], grid.n[2]);
        const std::size_t cell = static_cast<std::size_t>((c0 * n[1] + c1) * n[2] + c2);
        grid.next[static_cast<std::size_t>(i)] = grid.head[cell];
        grid.head[cell] = i;
    }
}

// The same over two periodic axes; the cap halves axis 1 when it has more
// cells than axis 0, else axis 0.
inline void build_total_cap_grid2(CellGrid2& grid, const double* x, const double* y, std::int32_t N,
                                  const Metric2& metric, double r_max) {
    double g[2];
    std::int64_t n[2];
    for (int i = 0; i < 2; ++i) {
        g[i] = detail::cutoff_span(metric.Ginv[i][i], r_max);
        n[i] = detail::uncapped_cells(g[i]);
    }
    while (n[0] * n[1] > kTotalCellCap) {
        if (n[1] > n[0])
            n[1] = (n[1] + 1) / 2;
        else
            n[0] = (n[0] + 1) / 2;
    }
    for (int i = 0; i < 2; ++i) {
        grid.n[i] = static_cast<std::int32_t>(n[i]);
        grid.reach[i] = detail::reach_of(g[i], n[i]);
    }
    grid.head.assign(static_cast<std::size_t>(n[0] * n[1]), kEmptyChain);
    grid.next.assign(static_cast<std::size_t>(N), kEmptyChain);
    for (std::int32_t i = 0; i < N; ++i) {
        const std::int64_t c0 = grid_cell_coord(x[i], grid.n[0]);
        const std::int64_t c1 = grid_cell_coord(y[i], grid.n[1]);
        const std::size_t cell = static_cast<std::size_t>(c0 * n[1] + c1);
        grid.next[static_cast<std::size_t>(i)] = grid.head[cell];
        grid.head[cell] = i;
    }
}

// The cells visited along one axis around home cell c: every cell once, in
// ascending order, when 2 reach + 1 covers the axis; otherwise
// (c + o) mod n for o = -reach .. reach (distinct, since 2 reach + 1 < n).
struct AxisCells {
    std::int32_t count = 0;
    std::int32_t first = 0;  // the cell of the first offset
    std::int32_t n = 1;

    std::int32_t at(std::int32_t step) const {
        const std::int32_t v = first + step;
        return v >= n ? v - n : v;
    }
};

inline AxisCells axis_cells(double w, std::int32_t n, std::int32_t reach) {
    if (2 * static_cast<std::int64_t>(reach) + 1 >= n) return AxisCells{n, 0, n};
    const std::int32_t c = grid_cell_coord(w, n);
    const std::int32_t first = ((c - reach) % n + n) % n;
    return AxisCells{2 * reach + 1, first, n};
}

// Calls f(j) for every atom j filed in the cells around the wrapped point w
// (three coordinates): axis 0 outermost, chains walked from their heads.
// Each atom of the grid is met at most once; every atom within the cut-off
// of w (minimum image) is met.
template <class F>
void visit_neighbor_cells(const CellGrid3& grid, const double* w, F&& f) {
    const AxisCells a0 = axis_cells(w[0], grid.n[0], grid.reach[0]);
    const AxisCells a1 = axis_cells(w[1], grid.n[1], grid.reach[1]);
    const AxisCells a2 = axis_cells(w[2], grid.n[2], grid.reach[2]);
    const std::int64_t n1 = grid.n[1], n2 = grid.n[2];
    for (std::int32_t i0 = 0; i0 < a0.count; ++i0) {
        const std::int64_t base0 = a0.at(i0) * n1;
        for (std::int32_t i1 = 0; i1 < a1.count; ++i1) {
            const std::int64_t base1 = (base0 + a1.at(i1)) * n2;
            for (std::int32_t i2 = 0; i2 < a2.count; ++i2) {
                for (std::int32_t j = grid.head[static_cast<std::size_t>(base1 + a2.at(i2))]; j != kEmptyChain;
                     j = grid.next[static_cast<std::size_t>(j)])
                    f(j);
            }
        }
    }
}

template <class F>
void visit_neighbor_cells(const CellGrid2& grid, const double* w, F&& f) {
    const AxisCells a0 = axis_cells(w[0], grid.n[0], grid.reach[0]);
    const AxisCells a1 = axis_cells(w[1], grid.n[1], grid.reach[1]);
    const std::int64_t n1 = grid.n[1];
    for (std::int32_t i0 = 0; i0 < a0.count; ++i0) {
        const std::int64_t base0 = a0.at(i0) * n1;
        for (std::int32_t i1 = 0; i1 < a1.count; ++i1) {
            for (std::int32_t j = grid.head[static_cast<std::size_t>(base0 + a1.at(i1))]; j != kEmptyChain;
                 j = grid.next[static_cast<std::size_t>(j)])
                f(j);
        }
    }
}

}  // namespace pelgra
