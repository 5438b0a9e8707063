// Unit tests of the slice kernels' support: the work scheme, the fractional
// conversions, the geometry rules of the slice kernels and the capped grids.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cell_geometry.hpp"
#include "support/cell_inverse.hpp"
#include "support/periodic.hpp"
#include "support/slice_scheme.hpp"
#include "support/total_cap_grid.hpp"

using namespace pelgra;

namespace {

template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

std::vector<double> diag_cell(double x, double y, double z) { return {x, 0, 0, 0, y, 0, 0, 0, z}; }

// ------------------------------------------------------------- work scheme

TEST(SliceScheme, ClipsRowsAndCountsUsableLags) {
    const RowRange r = clip_row(SliceRow{-5, 3}, 10);
    EXPECT_EQ(r.begin, 0);
    EXPECT_EQ(r.end, 3);
    EXPECT_TRUE(clip_row(SliceRow{4, 2}, 10).empty());
    EXPECT_TRUE(clip_row(SliceRow{12, 20}, 10).empty());
    const std::vector<std::int32_t> lags = {2, 3, 7};
    const std::int32_t expect[9] = {0, 0, 1, 2, 2, 2, 2, 3, 3};
    for (std::int32_t t = 0; t < 9; ++t) EXPECT_EQ(usable_lag_count(lags, t), expect[t]) << t;
    EXPECT_EQ(slice_worker_count(0, 5), 1u);
    EXPECT_EQ(slice_worker_count(-3, 5), 1u);
    EXPECT_EQ(slice_worker_count(8, 5), 5u);
    EXPECT_EQ(slice_worker_count(8, 0), 1u);
}

TEST(SliceScheme, EveryCoveredLagIndexGoesToItsFirstRowOnly) {
    struct Case {
        std::vector<SliceRow> rows;
        std::vector<std::vector<std::int32_t>> owned;
    };
    const Case cases[] = {
        {{{0, 3}, {3, 6}}, {{0, 1, 2}, {3, 4, 5}}},
        {{{0, 4}, {2, 6}}, {{0, 1, 2, 3}, {4, 5}}},
        {{{2, 6}, {0, 4}}, {{2, 3, 4, 5}, {0, 1}}},
        {{{0, 6}, {0, 6}, {1, 2}}, {{0, 1, 2, 3, 4, 5}, {}, {}}},
        {{{-4, 2}, {5, 99}, {4, 1}, {7, 9}}, {{0, 1}, {5}, {}, {}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto owned = owned_lag_indices(c.rows, 6);
        ASSERT_EQ(owned.size(), c.owned.size());
        for (std::size_t s = 0; s < owned.size(); ++s) EXPECT_EQ(owned[s], c.owned[s]) << s;
    }
}

TEST(SliceScheme, ManyOverlappingRowsCostLinearWork) {
    // 100,000 rows that all cover 100,000 lag indices: a row-by-index scan
    // would take 1e10 steps.
    const std::vector<SliceRow> rows(100000, SliceRow{0, 100000});
    const auto owned = owned_lag_indices(rows, 100000);
    EXPECT_EQ(owned[0].size(), 100000u);
    for (std::size_t s = 1; s < owned.size(); ++s) ASSERT_TRUE(owned[s].empty());
}

TEST(SliceScheme, EachRowRunsOnceAndTheLowestFailedWorkerReportsItsLastFailure) {
    for (const std::int32_t n_threads : {1, 2, 3, 7, 40}) {
        std::vector<std::atomic<int>> runs(23);
        for (auto& r : runs) r = 0;
        // Rows 5, 9 and 13 fail.  With 2 workers they belong to worker 1
        // (rows 5, 9, 13), which reports its last, row 13; with 3 workers
        // worker 0 has row 9, worker 1 rows 13, worker 2 row 5: row 9 wins.
        const std::string got = message_of([&] {
            run_slice_workers(n_threads, runs.size(), [&](std::size_t s) {
                ++runs[s];
                if (s == 5 || s == 9 || s == 13) throw std::runtime_error("row " + std::to_string(s));
            });
        });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        const std::size_t W = slice_worker_count(n_threads, runs.size());
        std::size_t best_worker = W, row = 0;
        for (const std::size_t s : {5u, 9u, 13u}) {
            if (s % W < best_worker || (s % W == best_worker && s > row)) {
                best_worker = s % W;
                row = s;
            }
        }
        EXPECT_EQ(got, "row " + std::to_string(row)) << n_threads;
    }
}

TEST(SliceScheme, T1RowsGetARecordOnlyWhenTheirRangeIsNotEmpty) {
    const std::vector<SliceRow> rows = {{0, 3}, {5, 5}, {-2, 0}, {8, 30}, {2, 4}};
    std::vector<std::vector<std::int32_t>> records(rows.size());
    run_t1_slices(rows, 10, 3, records, [](RowRange r, std::vector<std::int32_t>& rec) {
        for (std::int32_t t = r.begin; t < r.end; ++t) rec.push_back(t);
    });
    const std::vector<std::vector<std::int32_t>> expect = {{0, 1, 2}, {}, {}, {8, 9}, {2, 3}};
    EXPECT_EQ(records, expect);
}

// ------------------------------------------------- fractional conversions

TEST(CellGeometry, WrapFractionalCases) {
    EXPECT_EQ(wrap_fractional(3.25), 0.25);
    EXPECT_EQ(wrap_fractional(-0.25), 0.75);
    EXPECT_EQ(wrap_fractional(1.0), 0.0);
    EXPECT_EQ(wrap_fractional(-0.0), 0.0);
    EXPECT_FALSE(std::signbit(wrap_fractional(-0.0)));
    EXPECT_EQ(wrap_fractional(-1e-17), 0.9999999999999999);
    EXPECT_EQ(wrap_fractional(9007199254740992.0), 0.0);
    EXPECT_TRUE(std::isnan(wrap_fractional(std::nan(""))));
    EXPECT_TRUE(std::isnan(wrap_fractional(std::numeric_limits<double>::infinity())));
}

TEST(CellGeometry, FractionalRoundTripAndRebaseIdentity) {
    const std::vector<double> H = {4.0, 0.0, 0.0, 1.0, 5.0, 0.0, -0.5, 0.7, 6.0};
    double Hinv[9];
    ASSERT_TRUE(invert3x3(H.data(), Hinv));
    const double s[3] = {0.25, -0.5, 1.75};
    double r[3];
    for (int q = 0; q < 3; ++q) r[q] = (s[0] * H[q] + s[1] * H[3 + q]) + s[2] * H[6 + q];
    double back[3];
    to_fractional(r, Hinv, back);
    for (int q = 0; q < 3; ++q) EXPECT_NEAR(back[q], s[q], 1e-15);
    double M[9], moved[3];
    rebase_matrix(H.data(), Hinv, M);
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) EXPECT_NEAR(M[3 * p + q], p == q ? 1.0 : 0.0, 1e-15);
    rebase_fractional(M, s, moved);
    for (int q = 0; q < 3; ++q) EXPECT_NEAR(moved[q], s[q], 1e-15);
}

TEST(CellGeometry, InverseThresholdIsAbsolute) {
    double out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_TRUE(invert3x3(diag_cell(2e-6, 1e-6, 1e-6).data(), out));
    double untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(invert3x3(diag_cell(1e-7, 1e-6, 1e-6).data(), untouched));
    EXPECT_FALSE(invert3x3(diag_cell(1e-6, 1e-6, 1e-6).data(), untouched));
    for (const double v : untouched) EXPECT_EQ(v, 7.0);
    EXPECT_TRUE(invert3x3(diag_cell(std::nan(""), 1, 1).data(), out));
}

TEST(SliceGeometryRules, DecodeAndMetricTexts) {
    for (const int bad : {0, 8, -1})
        EXPECT_EQ(message_of([&] { decode_mode_int(bad, kSliceGeometry); }), "mode_int must be in [1..7]");
    EXPECT_THROW(decode_mode_int(0, kSliceGeometry), std::invalid_argument);
    const PeriodicSubspace bc = decode_mode_int(4, kSliceGeometry);
    EXPECT_EQ(bc.dim, 2);
    EXPECT_EQ(bc.axis[0], 1);
    EXPECT_EQ(bc.axis[1], 2);
    EXPECT_EQ(bc.axis[2], -1);
    const PeriodicSubspace b = decode_mode_int(6, kSliceGeometry);
    EXPECT_EQ(b.axis[1], -1);

    const std::vector<double> cube = diag_cell(2, 2, 2);
    const Metric3 m = metric3(cube.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(m.G[p][p], 4.0);
        EXPECT_EQ(m.Ginv[p][p], 0.25);
        EXPECT_EQ(m.recip_len[p], 0.5);
    }
    const std::vector<double> flat = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(message_of([&] { metric3(flat.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry); }),
              "metric3: non-positive determinant");
    EXPECT_NO_THROW(metric2(flat.data(), 0, 1, kSliceGeometry));
    EXPECT_EQ(message_of([&] { metric2(flat.data(), 0, 0, kSliceGeometry); }), "metric2: non-positive determinant");
    EXPECT_EQ(message_of([&] { metric1(flat.data(), 2, kSliceGeometry); }), "metric1: non-positive length");
    EXPECT_THROW(metric1(flat.data(), 2, kSliceGeometry), std::runtime_error);
    // A determinant that is not a number passes; the reciprocal lengths are 0.
    const std::vector<double> nan_cell = {std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1};
    const Metric3 mn = metric3(nan_cell.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(mn.recip_len[p], 0.0);
    EXPECT_NO_THROW(metric2(nan_cell.data(), 0, 1, kSliceGeometry));
    EXPECT_THROW(metric3(nan_cell.data(), decode_mode_int(1)), std::runtime_error);
}

TEST(SliceGeometryRules, ImageCountsAndBinMeasures) {
    EXPECT_EQ(slice_image_count(0.0, 3.0), 0);
    EXPECT_EQ(slice_image_count(-1.0, 3.0), 0);
    EXPECT_EQ(slice_image_count(0.1, 5.0), 1);
    const std::vector<double> m = shell_measure(3, 3, 0.1, OuterRadius::inner_plus_width);
    for (int b = 0; b < 3; ++b) {
        const double lo = b * 0.1, hi = lo + 0.1;
        EXPECT_EQ(m[b], ((hi * hi) * hi - (lo * lo) * lo) * 4.1887902047863905);
    }
    EXPECT_EQ(shell_measure(1, 2, 0.25, OuterRadius::inner_plus_width)[1], 0.5);
}

// ------------------------------------------------------------ capped grids

Metric3 cubic_metric(double edge) {
    const std::vector<double> H = diag_cell(edge, edge, edge);
    return metric3(H.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry);
}

Metric3 metric_from_ginv_diagonal(double g0, double g1, double g2) {
    Metric3 m;
    m.Ginv[0][0] = g0 * g0;
    m.Ginv[1][1] = g1 * g1;
    m.Ginv[2][2] = g2 * g2;
    return m;
}

TEST(TotalCapGrid, SizingTable) {
    struct Case {
        const char* name;
        Metric3 metric;
        double r_max;
        std::int32_t n[3];
        std::int32_t reach[3];
    };
    const Case cases[] = {
        {"edge 8, r 1", cubic_metric(8), 1.0, {8, 8, 8}, {2, 2, 2}},
        {"edge 1024, r 1", cubic_metric(1024), 1.0, {64, 128, 128}, {2, 2, 2}},
        {"equal 200s", metric_from_ginv_diagonal(1.0 / 200, 1.0 / 200, 1.0 / 200), 1.0, {100, 100, 100}, {2, 2, 2}},
        {"one tiny axis", metric_from_ginv_diagonal(1e-17, 0.5, 0.5), 1.0, {262144, 2, 2}, {2, 1, 1}},
        {"all tiny", metric_from_ginv_diagonal(1e-17, 1e-17, 1e-17), 1.0, {64, 128, 128}, {2, 2, 2}},
        {"r_max spans the axis", cubic_metric(2), 2.5, {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        CellGrid3 grid;
        build_total_cap_grid3(grid, nullptr, nullptr, nullptr, 0, c.metric, c.r_max);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(grid.n[i], c.n[i]) << c.name << " axis " << i;
            EXPECT_EQ(grid.reach[i], c.reach[i]) << c.name << " axis " << i;
        }
        EXPECT_EQ(grid.head.size(), static_cast<std::size_t>(c.n[0]) * c.n[1] * c.n[2]);
        EXPECT_TRUE(grid.next.empty());
        EXPECT_TRUE(std::all_of(grid.head.begin(), grid.head.end(), [](std::int32_t h) { return h == kEmptyChain; }));
    }
    Metric2 m2;
    m2.Ginv[0][0] = m2.Ginv[1][1] = 1.0 / (1024.0 * 1024.0);
    CellGrid2 g2;
    build_total_cap_grid2(g2, nullptr, nullptr, 0, m2, 1.0);
    EXPECT_EQ(g2.n[0], 1024);
    EXPECT_EQ(g2.n[1], 1024);
}

TEST(TotalCapGrid, CellCoordinatesAndChainOrder) {
    EXPECT_EQ(grid_cell_coord(0.9999999999999999, 8), 7);
    EXPECT_EQ(grid_cell_coord(std::nan(""), 8), 0);
    CellGrid3 grid;
    const double x[3] = {0.1, 0.1, 0.9}, y[3] = {0.1, 0.1, 0.9}, z[3] = {0.1, 0.1, 0.9};
    build_total_cap_grid3(grid, x, y, z, 3, cubic_metric(8), 1.0);
    const std::size_t home = 0, far = static_cast<std::size_t>((7 * 8 + 7) * 8 + 7);
    EXPECT_EQ(grid.head[home], 1);
    EXPECT_EQ(grid.next[1], 0);
    EXPECT_EQ(grid.next[0], kEmptyChain);
    EXPECT_EQ(grid.head[far], 2);
}

// Minimum-image squared distance by brute force over a wide shift box.
double brute_d2(const Metric3& m, const double* a, const double* b) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j)
            for (int k = -2; k <= 2; ++k) {
                const double d[3] = {b[0] - a[0] + i, b[1] - a[1] + j, b[2] - a[2] + k};
                best = std::min(best, quad_form(m, d[0], d[1], d[2]));
            }
    return best;
}

TEST(TotalCapGrid, VisitMeetsEveryNeighbourOnceInSkewedCells) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::vector<std::vector<double>> cells = {
        diag_cell(10, 10, 10), {10, 0, 0, 4, 9, 0, -3, 2, 8}, {12, 0, 0, 0, 5, 0, 0, 0, 20}};
    for (const auto& H : cells) {
        const Metric3 m = metric3(H.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry);
        const double r_max = 0.9 * rho_WS(m);
        const int N = 300;
        std::vector<double> s[3];
        for (auto& v : s) {
            v.resize(N);
            for (double& x : v) x = u(gen);
        }
        CellGrid3 grid;
        build_total_cap_grid3(grid, s[0].data(), s[1].data(), s[2].data(), N, m, r_max);
        for (int q = 0; q < 40; ++q) {
            const double w[3] = {u(gen), u(gen), u(gen)};
            std::vector<int> met(N, 0);
            visit_neighbor_cells(grid, w, [&](std::int32_t j) { ++met[static_cast<std::size_t>(j)]; });
            for (int j = 0; j < N; ++j) {
                ASSERT_LE(met[j], 1);
                const double b[3] = {s[0][j], s[1][j], s[2][j]};
                if (brute_d2(m, w, b) < r_max * r_max) {
                    ASSERT_EQ(met[j], 1) << "atom " << j;
                }
            }
        }
    }
}

}  // namespace
