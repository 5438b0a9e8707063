// Unit tests of the slice kernels' support: the work scheme, the fractional
// conversions and the geometry rules of the slice kernels.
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
#include "tests/cpp/test_helpers.hpp"

using namespace pelgra;
using pelgra_test::diag_cell;
using pelgra_test::message_of;

namespace {

// ------------------------------------------------------------- work scheme

TEST(SliceScheme, ClipsRowsAndCountsUsableLags) {
    // clip_row clamps a half-open row to [0, T): {-5, 3} with T = 10 becomes [0, 3).
    const RowRange r = clip_row(SliceRow{-5, 3}, 10);
    EXPECT_EQ(r.begin, 0);
    EXPECT_EQ(r.end, 3);
    // A reversed row and a row lying wholly past T are both empty after clipping.
    EXPECT_TRUE(clip_row(SliceRow{4, 2}, 10).empty());
    EXPECT_TRUE(clip_row(SliceRow{12, 20}, 10).empty());
    const std::vector<std::int32_t> lags = {2, 3, 7};
    // usable_lag_count(lags, t) counts the lags that are at most t: with lags {2, 3, 7}, t = 2
    // gives 1, t = 3..6 give 2, and t = 7 and 8 give 3.
    const std::int32_t expect[9] = {0, 0, 1, 2, 2, 2, 2, 3, 3};
    for (std::int32_t t = 0; t < 9; ++t) EXPECT_EQ(usable_lag_count(lags, t), expect[t]) << t;
    // A thread count of zero or below gives one worker, and the count is capped by the number of
    // rows (8 threads over 5 rows give 5); zero rows still give one worker.
    EXPECT_EQ(slice_worker_count(0, 5), 1u);
    EXPECT_EQ(slice_worker_count(-3, 5), 1u);
    EXPECT_EQ(slice_worker_count(8, 5), 5u);
    EXPECT_EQ(slice_worker_count(8, 0), 1u);
}

TEST(SliceScheme, OriginWalkVisitsEveryOriginOnceByAscendingEarlierFrame) {
    // Against the walk by later frame: the same (t0, lag) origins, t0 ascending,
    // each t0 once with a contiguous run of lags.
    std::mt19937 gen(31);
    for (int trial = 0; trial < 400; ++trial) {
        // Random T in [1, 40] with an ascending random subset of [0, T) as lags, holding at least
        // one lag.
        const std::int32_t T = 1 + static_cast<std::int32_t>(gen() % 40);
        std::vector<std::int32_t> lags;
        for (std::int32_t l = 0; l < T; ++l)
            if (gen() % 4 == 0) lags.push_back(l);
        if (lags.empty()) lags.push_back(static_cast<std::int32_t>(gen() % T));
        // The row begins anywhere in [-3, T + 3) and spans up to 11 frames, so clipping is
        // exercised at both ends.
        const std::int32_t b = static_cast<std::int32_t>(gen() % (T + 6)) - 3;
        const RowRange range = clip_row(SliceRow{b, b + static_cast<std::int32_t>(gen() % 12)}, T);
        // Reference set built by later frame: each t1 in the row and each usable lag index k give
        // the origin t0 = t1 - lags[k].
        std::set<std::pair<std::int32_t, std::int32_t>> expect;
        for (std::int32_t t1 = range.begin; t1 < range.end; ++t1)
            for (std::int32_t k = 0; k < usable_lag_count(lags, t1); ++k)
                expect.insert({t1 - lags[static_cast<std::size_t>(k)], k});
        std::set<std::pair<std::int32_t, std::int32_t>> seen;
        std::int32_t last_t0 = -1;
        // The callback receives an earlier frame and a half-open lag-index range; t0 must strictly
        // increase and the range must be non-empty, so each earlier frame appears once with all
        // its lag indices in one run.
        for_each_origin_frame(lags, range, [&](std::int32_t t0, std::int32_t k_lo, std::int32_t k_hi) {
            EXPECT_GT(t0, last_t0);
            EXPECT_LT(k_lo, k_hi);
            last_t0 = t0;
            for (std::int32_t k = k_lo; k < k_hi; ++k) seen.insert({t0, k});
        });
        EXPECT_EQ(seen, expect) << "trial " << trial;
    }
}

TEST(SliceScheme, EveryCoveredLagIndexGoesToItsFirstRowOnly) {
    struct Case {
        std::vector<SliceRow> rows;
        std::vector<std::vector<std::int32_t>> owned;
    };
    // Each lag index in [0, 6) goes to the first row, in row order, whose clipped range covers it.
    // Row order decides ownership, so {2, 6} listed before {0, 4} takes 2..5 and leaves 0 and 1 to
    // the second row. Rows that are reversed or lie past K own nothing, and an empty row list
    // gives an empty result.
    const Case cases[] = {
        {{{0, 3}, {3, 6}}, {{0, 1, 2}, {3, 4, 5}}},
        {{{0, 4}, {2, 6}}, {{0, 1, 2, 3}, {4, 5}}},
        {{{2, 6}, {0, 4}}, {{2, 3, 4, 5}, {0, 1}}},
        {{{0, 6}, {0, 6}, {1, 2}}, {{0, 1, 2, 3, 4, 5}, {}, {}}},
        {{{-4, 2}, {5, 99}, {4, 1}, {7, 9}}, {{0, 1}, {5}, {}, {}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // K = 6 for every case, so {5, 99} clips to the single index 5.
        const auto owned = owned_lag_indices(c.rows, 6);
        ASSERT_EQ(owned.size(), c.owned.size());
        for (std::size_t s = 0; s < owned.size(); ++s) EXPECT_EQ(owned[s], c.owned[s]) << s;
    }
}

TEST(SliceScheme, ManyOverlappingRowsCostLinearWork) {
    // 100,000 rows that all cover 100,000 lag indices: a row-by-index scan
    // would take 1e10 steps.
    const std::vector<SliceRow> rows(100000, SliceRow{0, 100000});
    // Only the first row ends up owning any index; all the later rows stay empty.
    const auto owned = owned_lag_indices(rows, 100000);
    EXPECT_EQ(owned[0].size(), 100000u);
    for (std::size_t s = 1; s < owned.size(); ++s) ASSERT_TRUE(owned[s].empty());
}

TEST(SliceScheme, EachRowRunsOnceAndTheLowestFailedWorkerReportsItsLastFailure) {
    for (const std::int32_t n_threads : {1, 2, 3, 7, 40}) {
        // One atomic counter per row, since workers update the counters concurrently.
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
        // Every row runs exactly once even though three rows throw, so one failing row does not
        // stop the others.
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        // Rows go to worker s % W. The expected message is from the failing worker with the lowest
        // index, and within that worker from its highest row, that is, its last failure. With one
        // thread all rows share worker 0 and row 13 wins; with 40 threads W is capped at 23, every
        // row has its own worker and row 5 wins.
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
    // Arguments are the rows, T = 10, three threads and one record per row; the callback receives
    // the clipped range and that row's record.
    run_t1_slices(rows, 10, 3, records, [](RowRange r, std::vector<std::int32_t>& rec) {
        for (std::int32_t t = r.begin; t < r.end; ++t) rec.push_back(t);
    });
    // {5, 5} and {-2, 0} clip to empty ranges and their records stay empty, while {8, 30} is cut
    // to frames 8 and 9.
    const std::vector<std::vector<std::int32_t>> expect = {{0, 1, 2}, {}, {}, {8, 9}, {2, 3}};
    EXPECT_EQ(records, expect);
}

// ------------------------------------------------- fractional conversions

TEST(CellGeometry, WrapFractionalCases) {
    // Results lie in [0, 1): 3.25 gives 0.25, -0.25 gives 0.75, and 1.0 gives 0.0.
    EXPECT_EQ(wrap_fractional(3.25), 0.25);
    EXPECT_EQ(wrap_fractional(-0.25), 0.75);
    EXPECT_EQ(wrap_fractional(1.0), 0.0);
    EXPECT_EQ(wrap_fractional(-0.0), 0.0);
    // The sign of -0.0 is cleared, not just compared equal to zero.
    EXPECT_FALSE(std::signbit(wrap_fractional(-0.0)));
    // Computing -1e-17 minus its floor in double rounds to 1.0; the expected value is the largest
    // double below 1, so the result stays inside [0, 1).
    EXPECT_EQ(wrap_fractional(-1e-17), 0.9999999999999999);
    // 2^53 is an exact integer and wraps to 0.
    EXPECT_EQ(wrap_fractional(9007199254740992.0), 0.0);
    // NaN and infinity both come back as NaN.
    EXPECT_TRUE(std::isnan(wrap_fractional(std::nan(""))));
    EXPECT_TRUE(std::isnan(wrap_fractional(std::numeric_limits<double>::infinity())));
}

TEST(CellGeometry, FractionalRoundTripAndRebaseIdentity) {
    const std::vector<double> H = {4.0, 0.0, 0.0, 1.0, 5.0, 0.0, -0.5, 0.7, 6.0};
    double Hinv[9];
    ASSERT_TRUE(invert3x3(H.data(), Hinv));
    const double s[3] = {0.25, -0.5, 1.75};
    double r[3];
    // The Cartesian point is r = s * H, with s as a row vector and the rows of H as cell vectors.
    for (int q = 0; q < 3; ++q) r[q] = (s[0] * H[q] + s[1] * H[3 + q]) + s[2] * H[6 + q];
    double back[3];
    // Fractional coordinates outside [0, 1), such as -0.5 and 1.75, come back unwrapped to within
    // 1e-15.
    to_fractional(r, Hinv, back);
    for (int q = 0; q < 3; ++q) EXPECT_NEAR(back[q], s[q], 1e-15);
    double M[9], moved[3];
    // Rebasing with a cell and its own inverse gives the identity, so rebase_fractional must leave
    // s unchanged.
    rebase_matrix(H.data(), Hinv, M);
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) EXPECT_NEAR(M[3 * p + q], p == q ? 1.0 : 0.0, 1e-15);
    rebase_fractional(M, s, moved);
    for (int q = 0; q < 3; ++q) EXPECT_NEAR(moved[q], s[q], 1e-15);
}

TEST(CellGeometry, InverseThresholdIsAbsolute) {
    double out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // The determinant cut is absolute: 2e-18 passes, while 1e-19 and 1e-18 itself fail, whatever
    // the cell's scale.
    EXPECT_TRUE(invert3x3(diag_cell(2e-6, 1e-6, 1e-6).data(), out));
    double untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(invert3x3(diag_cell(1e-7, 1e-6, 1e-6).data(), untouched));
    EXPECT_FALSE(invert3x3(diag_cell(1e-6, 1e-6, 1e-6).data(), untouched));
    // Rejected inversions leave the output untouched.
    for (const double v : untouched) EXPECT_EQ(v, 7.0);
    // A NaN diagonal entry is not refused as singular.
    EXPECT_TRUE(invert3x3(diag_cell(std::nan(""), 1, 1).data(), out));
}

TEST(SliceGeometryRules, DecodeAndMetricTexts) {
    for (const int bad : {0, 8, -1})
        EXPECT_EQ(message_of([&] { decode_mode_int(bad, kSliceGeometry); }), "mode_int must be in [1..7]");
    EXPECT_THROW(decode_mode_int(0, kSliceGeometry), std::invalid_argument);
    // Mode 4 gives a two-dimensional subspace on rows 1 and 2, with the unused axis slot set to
    // -1.
    const PeriodicSubspace bc = decode_mode_int(4, kSliceGeometry);
    EXPECT_EQ(bc.dim, 2);
    EXPECT_EQ(bc.axis[0], 1);
    EXPECT_EQ(bc.axis[1], 2);
    EXPECT_EQ(bc.axis[2], -1);
    // Mode 6 fills only one axis slot.
    const PeriodicSubspace b = decode_mode_int(6, kSliceGeometry);
    EXPECT_EQ(b.axis[1], -1);

    const std::vector<double> cube = diag_cell(2, 2, 2);
    // For a cube of edge 2 the metric diagonal is 2^2 = 4, its inverse 0.25, and each reciprocal
    // length 1/2.
    const Metric3 m = metric3(cube.data(), decode_mode_int(1, kSliceGeometry), kSliceGeometry);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(m.G[p][p], 4.0);
        EXPECT_EQ(m.Ginv[p][p], 0.25);
        EXPECT_EQ(m.recip_len[p], 0.5);
    }
    // The third row is zero, so the 3D determinant is 0. Rows 0 and 1 still form a valid 2D
    // metric, while row 0 taken twice and the zero row 2 are refused.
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
    // Without the kSliceGeometry argument the same NaN cell is refused with std::runtime_error, so
    // letting the NaN through depends on that argument.
    EXPECT_THROW(metric3(nan_cell.data(), decode_mode_int(1)), std::runtime_error);
}

TEST(SliceGeometryRules, ImageCountsAndBinMeasures) {
    // A reciprocal length of zero or below gives no images; a length of 0.1 with r_max 5 gives
    // one.
    EXPECT_EQ(slice_image_count(0.0, 3.0), 0);
    EXPECT_EQ(slice_image_count(-1.0, 3.0), 0);
    EXPECT_EQ(slice_image_count(0.1, 5.0), 1);
    const std::vector<double> m = shell_measure(3, 3, 0.1, OuterRadius::inner_plus_width);
    for (int b = 0; b < 3; ++b) {
        const double lo = b * 0.1, hi = lo + 0.1;
        // In three dimensions bin b spans [0.1 b, 0.1 b + 0.1] and its measure is (4*pi/3)(hi^3 -
        // lo^3), with the cubes multiplied in the order written so that equality is exact.
        EXPECT_EQ(m[b], ((hi * hi) * hi - (lo * lo) * lo) * 4.1887902047863905);
    }
    EXPECT_EQ(shell_measure(1, 2, 0.25, OuterRadius::inner_plus_width)[1], 0.5);
}

}  // namespace
