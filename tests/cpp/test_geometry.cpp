// Unit tests of the periodic-subspace geometry, the cell grids and the pair
// search, on the worked cases of their contracts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/cell_grid.hpp"
#include "support/neighbors.hpp"
#include "support/periodic.hpp"
#include "tests/cpp/test_helpers.hpp"

using namespace pelgra;
using pelgra_test::diag_cell;
using pelgra_test::message_of;

namespace {

// Each code from 1 to 7 is decoded and checked against a table of dimensions and axis lists. Every
// value outside that range must throw.
TEST(PeriodicSubspace, DecodesTheSevenCodes) {
    // Code 1 is the full 3-D space. Codes 2 to 4 are the planes of axes (0,1), (0,2) and (1,2).
    // Codes 5 to 7 are the single axes 0, 1 and 2.
    const int dims[7] = {3, 2, 2, 2, 1, 1, 1};
    // Slots beyond the subspace's dimension are expected to hold 0, so code 2 lists {0, 1, 0}.
    const int axes[7][3] = {{0, 1, 2}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    for (int code = 1; code <= 7; ++code) {
        const PeriodicSubspace s = decode_mode_int(code);
        EXPECT_EQ(s.dim, dims[code - 1]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(s.axis[k], axes[code - 1][k]) << code;
    }
    // The bad codes are both neighbours of the range and the most negative int. Each must raise
    // the same exact message.
    for (int bad : {0, -1, 8, std::numeric_limits<int>::min()})
        EXPECT_EQ(message_of([&] { decode_mode_int(bad); }), "mode_int must be in {1..7}.");
}

TEST(Metrics, OrthorhombicCell) {
    // The expected Gram entries show diag_cell(2, 4, 5) as rows of lengths 2, 4 and 5 along the
    // axes. So G is diagonal with 4, 16 and 25, and recip_len holds the inverse lengths.
    const std::vector<double> H = diag_cell(2.0, 4.0, 5.0);
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    EXPECT_EQ(m.G[0][0], 4.0);
    EXPECT_EQ(m.G[1][1], 16.0);
    EXPECT_EQ(m.G[2][2], 25.0);
    EXPECT_EQ(m.G[0][1], 0.0);
    EXPECT_DOUBLE_EQ(m.Ginv[1][1], 1.0 / 16.0);
    EXPECT_DOUBLE_EQ(m.recip_len[0], 0.5);
    EXPECT_DOUBLE_EQ(m.recip_len[2], 0.2);
    // The measure follows the subspace: volume 2*4*5 = 40 for code 1, area 2*4 = 8 of plane (0,1)
    // for code 2, and length 5 of axis 2 for code 7.
    EXPECT_EQ(cell_measure(H.data(), decode_mode_int(1)), 40.0);
    EXPECT_EQ(cell_measure(H.data(), decode_mode_int(2)), 8.0);
    EXPECT_EQ(cell_measure(H.data(), decode_mode_int(7)), 5.0);
    const Metric1 m1 = metric1(H.data(), 1);
    EXPECT_EQ(m1.len2, 16.0);
    EXPECT_EQ(m1.inv_len, 0.25);
}

TEST(Metrics, DependentRowsAreRefusedOnlyWhereSelected) {
    // Rows a and b are both (1, 2, 3), so any metric using both has a zero determinant. The plane
    // of rows a and c stays independent.
    const std::vector<double> equal_ab = {1, 2, 3, 1, 2, 3, 0, 0, 7};
    EXPECT_EQ(message_of([&] { metric3(equal_ab.data(), decode_mode_int(1)); }), "Bad cell metric det<=0.");
    EXPECT_EQ(message_of([&] { metric2(equal_ab.data(), 0, 1); }), "Bad 2D metric det<=0.");
    EXPECT_NO_THROW(metric2(equal_ab.data(), 0, 2));
    // With a zero third row, only metrics that use axis 2 are refused.
    const std::vector<double> zero_c = {3, 0, 0, 0, 3, 0, 0, 0, 0};
    EXPECT_EQ(message_of([&] { metric1(zero_c.data(), 2); }), "Bad 1D metric <=0.");
    EXPECT_NO_THROW(metric2(zero_c.data(), 0, 1));
}

TEST(Metrics, TriclinicVolumeIgnoresRowOrder) {
    // The rows form a lower-triangular matrix with determinant 10*9*8 = 720. Swapping two rows
    // flips its sign, but the measure stays 720.
    const std::vector<double> H = {10, 0, 0, 3, 9, 0, 2, -2.5, 8};
    const std::vector<double> swapped = {3, 9, 0, 10, 0, 0, 2, -2.5, 8};
    EXPECT_DOUBLE_EQ(cell_measure(H.data(), decode_mode_int(1)), 720.0);
    EXPECT_DOUBLE_EQ(cell_measure(swapped.data(), decode_mode_int(1)), 720.0);
}

TEST(Metrics, ShellMeasures) {
    // The values match shells of width 1 between radii k and k+1. In 3-D that is (k+1)^3 - k^3 =
    // 1, 7, 19 times 4 pi / 3. In 2-D it is 3^2 - 2^2 = 5 times pi. In 1-D it is two segments of
    // 0.5 each.
    const std::vector<double> s3 = shell_measure(3, 3, 1.0);
    EXPECT_EQ(s3[0], 4.1887902047863905);
    EXPECT_EQ(s3[1], 7 * 4.1887902047863905);
    EXPECT_EQ(s3[2], 19 * 4.1887902047863905);
    const std::vector<double> s2 = shell_measure(2, 3, 1.0);
    EXPECT_EQ(s2[2], 5 * 3.141592653589793);
    EXPECT_EQ(shell_measure(1, 4, 0.5), std::vector<double>(4, 1.0));
}

TEST(ImageMode, CubicCell) {
    // For a cube of side 10, both radii are 5. A cutoff below rho_in gets nearest, one from rho_in
    // up to rho_WS gets search, and one beyond rho_WS is refused.
    const std::vector<double> H = diag_cell(10, 10, 10);
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    EXPECT_EQ(rho_WS(m), 5.0);
    EXPECT_EQ(rho_in(m), 5.0);
    EXPECT_EQ(choose_image_mode(m, 4.0, "RDF"), ImageMode::nearest);
    EXPECT_EQ(choose_image_mode(m, 5.0, "RDF"), ImageMode::search);
    // The bound has a small tolerance: 5 + 4e-12 passes while 5 + 6e-12 is refused. The message
    // prints 12 significant digits.
    EXPECT_EQ(choose_image_mode(m, 5.000000000004, "RDF"), ImageMode::search);
    EXPECT_EQ(message_of([&] { choose_image_mode(m, 5.000000000006, "RDF"); }),
              "RDF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5.00000000001.");
    EXPECT_EQ(message_of([&] { choose_image_mode(m, 6.0, "RDF"); }),
              "RDF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=6.");
    // Zero, negative, NaN and infinite cutoffs all get the same message.
    for (double r : {0.0, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(message_of([&] { choose_image_mode(m, r, "RDF"); }), "r_max must be a finite positive float");
}

TEST(ImageMode, HexagonalPlane) {
    // Rows a and b both have length 10 and meet at 60 degrees. Half the layer spacing, 10 sin 60,
    // gives rho_in 4.330...; half the shortest vector gives rho_WS 5.
    const std::vector<double> H = {10, 0, 0, 5, 8.660254037844386, 0, 0, 0, 7};
    const Metric2 m = metric2(H.data(), 0, 1);
    EXPECT_DOUBLE_EQ(rho_in(m), 4.330127018922193);
    EXPECT_DOUBLE_EQ(rho_WS(m), 5.0);
    // 4.33 lies just under rho_in; 4.5 lies between the radii; 5.0 equals rho_WS and is still
    // accepted.
    EXPECT_EQ(choose_image_mode(m, 4.33, "RDF"), ImageMode::nearest);
    EXPECT_EQ(choose_image_mode(m, 4.5, "RDF"), ImageMode::search);
    EXPECT_EQ(choose_image_mode(m, 5.0, "RDF"), ImageMode::search);
    EXPECT_EQ(message_of([&] { choose_image_mode(m, 5.1, "RDF"); }),
              "RDF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5.1.");
}

TEST(ImageMode, SkewedCellFindsTheShortVectorAcrossTheRows) {
    // b - a = (-1, 1, 0) has length sqrt 2, shorter than every row, so rho_WS is sqrt(2)/2. The
    // layers parallel to a and c lie 1 apart in y, so rho_in is 0.5.
    const std::vector<double> H = {10, 0, 0, 9, 1, 0, 0, 0, 10};
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    EXPECT_EQ(rho_in(m), 0.5);
    EXPECT_DOUBLE_EQ(rho_WS(m), std::sqrt(2.0) * 0.5);
    EXPECT_EQ(choose_image_mode(m, 0.4, "RDF"), ImageMode::nearest);
    EXPECT_EQ(message_of([&] { choose_image_mode(m, 3.0, "RDF"); }),
              "RDF requires r_max <= rho_WS=0.707106781187 for the selected periodic subspace; got r_max=3.");
}

TEST(ImageMode, DegenerateGeometryIsJudgedBeforeTheCutoff) {
    // The degenerate-subspace message wins over the NaN cutoff, which would otherwise be refused
    // as well.
    Metric1 inf_row;
    inf_row.len2 = INFINITY;
    inf_row.inv_len = 0.0;
    EXPECT_EQ(message_of([&] { choose_image_mode(inf_row, NAN, "RDF"); }), "Degenerate periodic subspace");
    // A nearly singular metric: its shortest vector b - 1000 a (length
    // 0.001) lies far outside any small box of coefficients, and the
    // eigenvalue estimate would suggest rho_WS = 0.5.
    const std::vector<double> H = {1, 0, 0, 1000, 0.001, 0, 0, 0, 1};
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    EXPECT_NEAR(rho_WS(m), std::sqrt(m.G[1][1] - 1e6) * 0.5, 1e-15);  // G11 - 1000^2 = 0.001^2 as stored
    // The same NaN cutoff on valid geometry gets the cutoff message instead.
    EXPECT_EQ(message_of([&] { choose_image_mode(m, NAN, "RDF"); }), "r_max must be a finite positive float");
    // Here b - 30 a = (0, 0.1, 0), so rho_WS is 0.05 although every row is at least 1 long.
    const std::vector<double> mild = {1, 0, 0, 30, 0.1, 0, 0, 0, 1};
    EXPECT_NEAR(rho_WS(metric3(mild.data(), decode_mode_int(1))), 0.05, 1e-12);
    const Metric1 line = metric1(H.data(), 0);
    EXPECT_EQ(message_of([&] { choose_image_mode(line, -1.0, "RDF"); }), "r_max must be a finite positive float");
}

// ------------------------------------------------- shortest lattice vector

// The box search of the definition: the smallest value of the form's
// expression over |n_k| <= sqrt(h Ginv_kk) + 1, a box that holds every
// vector no longer than the shortest basis vector.
double box_search_t(const Metric3& m) {
    const double(&G)[3][3] = m.G;
    // h is the squared length of the shortest basis vector, so the minimum lies at or below it.
    const double h = std::fmin(std::fmin(G[0][0], G[1][1]), G[2][2]);
    std::int64_t b[3];
    // floor(sqrt(h Ginv_kk)) bounds coefficient k of any vector no longer than sqrt(h). The + 1
    // keeps vectors on the edge inside despite rounding.
    for (int k = 0; k < 3; ++k) b[k] = static_cast<std::int64_t>(std::floor(std::sqrt(h * m.Ginv[k][k]))) + 1;
    double t = INFINITY;
    for (std::int64_t i = -b[0]; i <= b[0]; ++i)
        for (std::int64_t j = -b[1]; j <= b[1]; ++j)
            for (std::int64_t k = -b[2]; k <= b[2]; ++k) {
                // The zero vector would give t = 0, so it is skipped.
                if (i == 0 && j == 0 && k == 0) continue;
                const double di = static_cast<double>(i), dj = static_cast<double>(j), dk = static_cast<double>(k);
                // This is the quadratic form n^T G n with the cross terms doubled.
                // EqualsTheBoxSearchBitForBit compares rho_WS with this minimum by exact equality.
                const double v = di * di * G[0][0] + dj * dj * G[1][1] + dk * dk * G[2][2] + 2.0 * di * dj * G[0][1] +
                                 2.0 * di * dk * G[0][2] + 2.0 * dj * dk * G[1][2];
                if (v < t) t = v;
            }
    // t is the squared length of the shortest nonzero lattice vector. Callers take sqrt(t) / 2 as
    // the expected rho_WS.
    return t;
}

double box_search_t(const Metric2& m) {
    const double(&G)[2][2] = m.G;
    const double h = std::fmin(G[0][0], G[1][1]);
    std::int64_t b[2];
    for (int k = 0; k < 2; ++k) b[k] = static_cast<std::int64_t>(std::floor(std::sqrt(h * m.Ginv[k][k]))) + 1;
    double t = INFINITY;
    for (std::int64_t i = -b[0]; i <= b[0]; ++i)
        for (std::int64_t j = -b[1]; j <= b[1]; ++j) {
            if (i == 0 && j == 0) continue;
            const double di = static_cast<double>(i), dj = static_cast<double>(j);
            const double v = di * di * G[0][0] + 2.0 * di * dj * G[0][1] + dj * dj * G[1][1];
            if (v < t) t = v;
        }
    return t;
}

// Random cells: well-conditioned ones and skewed ones (rows of very
// different lengths, rows leaning far over each other).
std::vector<double> random_cell(std::mt19937_64& gen, bool skewed) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> H(9);
    if (!skewed) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H[3 * r + c] = (r == c ? 8.0 : 0.0) + 3.0 * u(gen);
        return H;
    }
    std::uniform_real_distribution<double> ex(-1.5, 1.5);
    // Row r is leaned over row r - 1 after that row got its own lean, so the multiples compound
    // down the rows.
    for (int r = 0; r < 3; ++r) {
        // len ranges over 10^-1.5 .. 10^1.5, about 0.03 to 32.
        const double len = std::pow(10.0, ex(gen));
        for (int c = 0; c < 3; ++c) H[3 * r + c] = len * ((r == c ? 1.0 : 0.0) + 0.2 * u(gen));
        if (r > 0)  // lean row r over row r - 1 by a random multiple
            for (int c = 0; c < 3; ++c) H[3 * r + c] += std::round(6.0 * u(gen)) * H[3 * (r - 1) + c];
    }
    return H;
}

// Counts the vectors box_search_t would visit: the product of 2 b_k + 1 over the axes. The stride
// steps along the diagonal of a row-major array (4 for 3x3, 3 for 2x2). If h Ginv_kk is 4 on each
// of three axes, each b_k is 3 and the count is 7^3 = 343.
double box_work(const double* ginv_diag, int stride, int dim, double h) {
    double w = 1.0;
    for (int k = 0; k < dim; ++k) w *= 2.0 * (std::floor(std::sqrt(h * ginv_diag[k * stride])) + 1.0) + 1.0;
    return w;
}

TEST(ShortestVector, EqualsTheBoxSearchBitForBit) {
    // With a fixed seed the 600 cells are the same on every run. Odd trials are skewed.
    std::mt19937_64 gen(2024);
    int checked3 = 0, checked2 = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const bool skewed = trial % 2 == 1;
        const std::vector<double> H = random_cell(gen, skewed);
        Metric3 m3;
        try {
            // Cells whose rows metric3 refuses are caught as std::runtime_error and skipped.
            m3 = metric3(H.data(), decode_mode_int(1));
        } catch (const std::runtime_error&) {
            continue;
        }
        const double h3 = std::fmin(std::fmin(m3.G[0][0], m3.G[1][1]), m3.G[2][2]);
        // Cells whose box exceeds 2e6 vectors are skipped to bound the run time.
        if (box_work(&m3.Ginv[0][0], 4, 3, h3) <= 2e6) {
            EXPECT_EQ(rho_WS(m3), std::sqrt(box_search_t(m3)) * 0.5) << "trial " << trial;
            ++checked3;
        }
        for (int code = 2; code <= 4; ++code) {
            const PeriodicSubspace sub = decode_mode_int(code);
            const Metric2 m2 = metric2(H.data(), sub.axis[0], sub.axis[1]);
            const double h2 = std::fmin(m2.G[0][0], m2.G[1][1]);
            if (box_work(&m2.Ginv[0][0], 3, 2, h2) > 2e6) continue;
            EXPECT_EQ(rho_WS(m2), std::sqrt(box_search_t(m2)) * 0.5) << "trial " << trial << " code " << code;
            ++checked2;
        }
    }
    // These bounds ensure the skips leave most cases checked: over 400 of 600 cells and over 1200
    // of 1800 planes.
    EXPECT_GT(checked3, 400);
    EXPECT_GT(checked2, 1200);
}

// Metric2 from a Gram matrix as metric2 would fill it; false where metric2
// would refuse the rows.
bool metric2_of_gram(double g00, double g01, double g11, Metric2& m) {
    m.G[0][0] = g00;
    m.G[0][1] = m.G[1][0] = g01;
    m.G[1][1] = g11;
    const double det = g11 * g00 - g01 * g01;
    if (!(det > 0.0)) return false;
    const double inv = 1.0 / det;
    m.Ginv[0][0] = g11 * inv;
    m.Ginv[1][1] = g00 * inv;
    m.Ginv[0][1] = m.Ginv[1][0] = inv * (-g01);
    return true;
}

// The coefficient bound m = ceil(sqrt(h / lambda)) of the two-axis rule.
double coefficient_bound(const Metric2& m) {
    const double(&G)[2][2] = m.G;
    // rad is the squared difference of the two eigenvalues. Clamping it at zero keeps the square
    // root real.
    const double rad = 4.0 * G[0][1] * G[0][1] + (G[0][0] - G[1][1]) * (G[0][0] - G[1][1]);
    // lambda is the smaller eigenvalue. For the identity, rad is 0, lambda is 1 and the bound is
    // 1.
    const double lambda = (G[1][1] + G[0][0] - (rad > 0.0 ? std::sqrt(rad) : 0.0)) * 0.5;
    // If rounding leaves lambda zero or negative, the bound becomes infinite or NaN. Callers test
    // !(bound <= 2^31 - 1), so both count as over the limit.
    return std::ceil(std::sqrt(std::fmin(G[0][0], G[1][1]) / lambda));
}

// Squared shortest length of the integer Gram matrix [[a, b], [b, c]] by
// Lagrange's reduction in exact 128-bit arithmetic.
__int128 exact_lagrange_min(__int128 a, __int128 b, __int128 c) {
    // Each pass keeps a as the smaller diagonal and subtracts the nearest multiple q of the first
    // vector from the second. It stops when q is 0 or the reduced vector is no shorter than a. The
    // form must be positive definite so a stays positive.
    for (;;) {
        if (c < a) {
            std::swap(a, c);
        }
        // q = nearest integer to b / a
        __int128 q = (2 * b + a) / (2 * a);
        // Division truncates toward zero, so an inexact negative numerator is stepped down to
        // floor((2b + a) / (2a)). With a = 2, b = -2: -2 / 4 truncates to 0 and becomes q = -1,
        // the nearest integer to b / a.
        if (2 * b + a < 0 && (2 * b + a) % (2 * a) != 0) --q;
        if (q == 0) return a;
        // c uses the old b, so it must be updated before b.
        c = c - 2 * q * b + q * q * a;
        b = b - q * a;
        // If the reduced vector is shorter than a, the next pass swaps them and reduces again.
        if (c >= a) return a;
    }
}

// Nearly singular planes, G = [[1, x], [x, y]] with x = X 2^(s-52),
// y = Y 2^(2s-52) and y - x^2 down to 2^(2s-104): the coefficient bound m
// reaches 1e6 .. 1e8 (no plane of doubles is accepted much beyond: the
// estimate of lambda is rounded to a multiple of about 2^-53 of the
// trace), and the result must match an exact reduction of
// G 2^(52-s).  Planes whose m passes 2^31 - 1 are refused.
TEST(ShortestVector, NearlySingularPlanesAgainstExactReduction) {
    std::mt19937_64 gen(77);
    std::uniform_int_distribution<std::int64_t> kdist(1, std::int64_t{13} << 47);  // x^2 < 2: y keeps the step 2^(2s-52)
    std::uniform_int_distribution<std::int64_t> rdist(0, 3);
    std::uniform_int_distribution<int> sdist(0, 12);
    const __int128 two52 = static_cast<__int128>(1) << 52;
    int found = 0, refused = 0;
    double largest_m = 0.0;
    for (int trial = 0; trial < 20000; ++trial) {
        const int sc = sdist(gen);
        // X / 2^52 lies in (1, 1 + 13/32], so x lies just above 2^s.
        const __int128 X = two52 + kdist(gen);
        // Y is X^2 / 2^52 rounded up plus 0..3, so y - x^2 lies in [0, 4) steps of 2^(2s-52).
        const __int128 Y = (X * X + two52 - 1) / two52 + rdist(gen);  // y >= x^2
        const double x = std::ldexp(static_cast<double>(X), sc - 52), y = std::ldexp(static_cast<double>(Y), 2 * sc - 52);
        Metric2 m;
        // A zero determinant (y exactly x^2) is rejected here.
        if (!metric2_of_gram(1.0, x, y, m)) continue;
        const double mb = coefficient_bound(m);
        // A bound past 2^31 - 1, infinite or NaN, means rho_WS must refuse the plane.
        if (!(mb <= 2147483647.0)) {
            EXPECT_EQ(message_of([&] { rho_WS(m); }), "Degenerate periodic subspace") << "trial " << trial;
            ++refused;
            continue;
        }
        // Only bounds of at least 1e6 are compared.
        if (mb < 1e6) continue;
        ++found;
        largest_m = std::fmax(largest_m, mb);
        // The Gram matrix times 2^(52-s) has integer entries 2^(52-s), X and Y 2^s. So the
        // reduction gives t 2^(52-s) with no rounding.
        const __int128 tmin = exact_lagrange_min(two52 >> sc, X, Y << sc);  // t 2^(52-s)
        // Scales back by 2^(s-52) in long double before the root. rho_WS must agree within a
        // relative 1e-9.
        const double expect = std::sqrt(static_cast<double>(std::ldexp(static_cast<long double>(tmin), sc - 52))) * 0.5;
        ASSERT_NEAR(rho_WS(m), expect, 1e-9 * expect) << "trial " << trial << " m " << mb;
        // The same plane inside a 3-D cell, the unit third axis at each place.
        for (int place = 0; place < 3; ++place) {
            // p and q are the two axes other than place, in increasing order: place 0 gives (1,
            // 2), place 1 gives (0, 2), place 2 gives (0, 1).
            const int p = place == 0 ? 1 : 0, q = place == 2 ? 1 : 2;
            Metric3 m3;
            m3.G[place][place] = 1.0;
            m3.G[p][p] = 1.0;
            m3.G[q][q] = y;
            m3.G[p][q] = m3.G[q][p] = x;
            m3.Ginv[place][place] = 1.0;
            for (int i : {p, q})
                for (int j : {p, q}) m3.Ginv[i][j] = m.Ginv[i == p ? 0 : 1][j == p ? 0 : 1];
            double rho3 = 0.0;
            try {
                rho3 = rho_WS(m3);
            } catch (const std::invalid_argument&) {
                continue;  // the 3-D eigenvalue estimate may put m beyond 2^31 - 1
            }
            EXPECT_NEAR(rho3, expect, 1e-9 * expect) << "trial " << trial << " place " << place;
        }
    }
    EXPECT_GT(found, 300);
    EXPECT_GT(refused, 10);
    EXPECT_GT(largest_m, 5e7);  // the rounding of lambda keeps m below about 2^27
}

// Rows b and c leaning over a by integers N1, N2: b - N1 a, c - N2 a and a
// are orthogonal, of squared lengths G11 - N1^2, G22 - N2^2 and 1 (exact
// differences of the stored metric), so t is the least of the three.
TEST(ShortestVector, LeaningRowsClosedForm) {
    struct Case {
        double n1, e1, n2, e2;
    };
    // For {1e6, 0.1, 0, 1}, b - 1e6 a = (0, 0.1, 0), so t is about 0.01 and rho_WS about 0.05.
    const Case cases[] = {
        {1e6, 0.1, 0, 1},  {3e7, 2.0, 0, 1},        {1e4, 1e-3, 2e3, 5e-3},
        {1, 1e-7, 0, 1},   {12345, 1e-2, 543, 2e-2}, {-4e5, 0.2, 7, 0.3},
    };
    for (const Case& c : cases) {
        const std::vector<double> H = {1, 0, 0, c.n1, c.e1, 0, c.n2, 0, c.e2};
        SCOPED_TRACE(std::to_string(c.n1) + " " + std::to_string(c.n2));
        const Metric3 m = metric3(H.data(), decode_mode_int(1));
        // d1 and d2 come from the stored metric, not from e1^2 and e2^2, so rho_WS is judged
        // against the metric it was given.
        const double d1 = m.G[1][1] - c.n1 * c.n1, d2 = m.G[2][2] - c.n2 * c.n2;
        const double t = std::fmin(std::fmin(1.0, d1), d2);
        EXPECT_NEAR(rho_WS(m), std::sqrt(t) * 0.5, 1e-12 * std::sqrt(t)) << c.n1 << " " << c.e1;
        // The plane of a and b alone: accepted only while the rounded
        // eigenvalue estimate keeps m within 2^31 - 1.
        const Metric2 m2 = metric2(H.data(), 0, 1);
        const double t2 = std::fmin(1.0, d1);
        if (!(coefficient_bound(m2) <= 2147483647.0)) {
            EXPECT_EQ(message_of([&] { rho_WS(m2); }), "Degenerate periodic subspace");
            continue;
        }
        EXPECT_NEAR(rho_WS(m2), std::sqrt(t2) * 0.5, 1e-12 * std::sqrt(t2)) << c.n1 << " " << c.e1;
    }
}

// Prints the cost of rho_WS on the worst accepted cells found (largest m);
// a figure for the reader, not a check.
TEST(ShortestVector, PrintsTheCostOfTheWorstAcceptedCells) {
    std::mt19937_64 gen(5);
    std::uniform_int_distribution<std::int64_t> kdist(1, std::int64_t{13} << 47);
    std::uniform_int_distribution<int> sdist(0, 12);
    const __int128 two52 = static_cast<__int128>(1) << 52;
    Metric2 worst;
    double worst_m = 0.0;
    for (int trial = 0; trial < 20000; ++trial) {
        const int sc = sdist(gen);
        const __int128 X = two52 + kdist(gen);
        // r is 0 here: Y is the least grid value with y >= x^2, which gives the thinnest planes.
        const __int128 Y = (X * X + two52 - 1) / two52;
        Metric2 m;
        if (!metric2_of_gram(1.0, std::ldexp(static_cast<double>(X), sc - 52),
                             std::ldexp(static_cast<double>(Y), 2 * sc - 52), m))
            continue;
        const double mb = coefficient_bound(m);
        // Keeps the accepted plane with the largest coefficient bound.
        if (mb <= 2147483647.0 && mb > worst_m) worst_m = mb, worst = m;
    }
    Metric3 worst3;
    worst3.G[0][0] = 1.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) worst3.G[i + 1][j + 1] = worst.G[i][j];
    const std::vector<double> lean = {1, 0, 0, 3e7, 2.0, 0, 0, 0, 1};
    const Metric3 lean3 = metric3(lean.data(), decode_mode_int(1));
    const int reps = 20000;
    double sink = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) sink += rho_WS(worst);
    const auto t1 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) sink += rho_WS(worst3);
    const auto t2 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) sink += rho_WS(lean3);
    const auto t3 = std::chrono::steady_clock::now();
    // Gives the mean time per call, in microseconds, over the reps calls between two time points.
    const auto us = [&](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count() / reps; };
    std::printf("rho_WS worst plane (m=%.0f, G01=%.17g, G11=%.17g): %.2f us; in 3-D: %.2f us; "
                "rows a, (3e7, 2, 0), c: %.2f us\n",
                worst_m, worst.G[0][1], worst.G[1][1], us(t0, t1), us(t1, t2), us(t2, t3));
    // sink collects every result, and each is positive.
    EXPECT_GT(sink, 0.0);
}

TEST(ShortestVector, NonFiniteOffDiagonalIsRefused) {
    Metric3 inf_off;
    for (int k = 0; k < 3; ++k) inf_off.G[k][k] = 1.0;
    // The diagonal is valid, but the infinite off-diagonal pair must be refused as degenerate.
    inf_off.G[0][1] = inf_off.G[1][0] = INFINITY;
    EXPECT_EQ(message_of([&] { rho_WS(inf_off); }), "Degenerate periodic subspace");
}

TEST(ImageMode, CountsAndDistances) {
    // The count rises from 1 to 2 as R reaches 1 / recip_len = 10.
    EXPECT_EQ(image_count(0.1, 10.0), 2);
    EXPECT_EQ(image_count(0.1, 9.99), 1);
    const std::vector<double> H = diag_cell(2, 3, 4);
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    const std::int32_t counts[3] = {1, 1, 1};
    const unsigned char periodic[3] = {1, 1, 1};
    const double half[3] = {0.5, 1.5, -0.5};
    // Each component ends at magnitude 0.5 whichever way a tie rounds, so the squared distance is
    // 4*0.25 + 9*0.25 + 16*0.25 = 7.25.
    EXPECT_EQ(min_image_dist2(half, ImageMode::nearest, m, counts, periodic), 4 * 0.25 + 9 * 0.25 + 16 * 0.25);
    // search with counts 1 equals nearest for |ds| <= 1.5 on an orthorhombic cell
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int n = 0; n < 200; ++n) {
        const double ds[3] = {u(gen), u(gen), u(gen)};
        EXPECT_EQ(min_image_dist2(ds, ImageMode::search, m, counts, periodic),
                  min_image_dist2(ds, ImageMode::nearest, m, counts, periodic));
    }
    EXPECT_EQ(round_half_even(2.5), 2.0);
    EXPECT_EQ(round_half_even(-3.5), -4.0);
    // 2^52 + 1 is odd and too large for x + 0.5 to be exact, yet it must come back unchanged.
    EXPECT_EQ(round_half_even(4503599627370497.0), 4503599627370497.0);
}

// The same array s serves all three axes, so the NB points lie on the cube's diagonal.
CellGrid3 cubic_grid(double R, std::int64_t max_cells, std::int32_t NB = 0, const double* s = nullptr) {
    const std::vector<double> H = diag_cell(10, 10, 10);
    const Metric3 m = metric3(H.data(), decode_mode_int(1));
    CellGrid3 grid;
    build_cell_grid3(grid, NB, s, s, s, m, R, max_cells);
    return grid;
}

TEST(CellGrid, CellsAndReachFromTheCutoff) {
    struct Case {
        double R;
        int n, reach;
    };
    // R = 2.4 gives 4 cells of 2.5 and reach 1; R = 6 leaves one cell and reach 0; R = 0.01 stops
    // at 512 cells per axis.
    for (const Case c : {Case{2.4, 4, 1}, Case{5.0, 2, 1}, Case{6.0, 1, 0}, Case{0.01, 512, 1}}) {
        const CellGrid3 g = cubic_grid(c.R, std::int64_t{1} << 40);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(g.n[k], c.n) << c.R;
            EXPECT_EQ(g.reach[k], c.reach) << c.R;
        }
    }
    const std::vector<double> H = diag_cell(10, 10, 10);
    CellGrid2 g2;
    // In 2-D the same cutoff gives 1000 cells per axis, 10 / 0.01.
    build_cell_grid2(g2, 0, nullptr, nullptr, metric2(H.data(), 0, 1), 0.01, std::int64_t{1} << 40);
    EXPECT_EQ(g2.n[0], 1000);
    EXPECT_EQ(g2.reach[1], 1);
}

TEST(CellGrid, TotalSizeIsBoundedForATinyCutoff) {
    // Per-axis caps alone would give 512^3 heads (512 MiB) here.
    const double s[3] = {0.1, 0.5, 0.9};
    // Under the default limit the grid has 16 cells per axis, 4096 in all. Each cell of 0.625
    // still covers R, so reach stays 1.
    const CellGrid3 g = cubic_grid(0.01, default_grid_cell_limit(3), 3, s);
    EXPECT_LE(g.head.size(), static_cast<std::size_t>(default_grid_cell_limit(3)));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g.n[k], 16);
        EXPECT_EQ(g.reach[k], 1);
    }
}

TEST(CellGrid, CoordinatesCellsAndChains) {
    // Periodic axes: coordinates outside [0, 1) are filed by their image.
    EXPECT_EQ(grid_cell_coord(-0.2, 4), 3);
    EXPECT_EQ(grid_cell_coord(0.0, 4), 0);
    EXPECT_EQ(grid_cell_coord(0.999, 4), 3);
    EXPECT_EQ(grid_cell_coord(1.0, 4), 0);
    // 2.3 wraps to 0.3, and 0.3 * 4 = 1.2 falls in cell 1.
    EXPECT_EQ(grid_cell_coord(2.3, 4), 1);
    EXPECT_EQ(grid_cell_coord(-1e-300, 4), 3);  // wraps to 1.0 after rounding: the last cell
    EXPECT_EQ(grid_cell_coord(std::nan(""), 4), 0);
    // s0, s1 and s2 hold the axis 0, 1 and 2 coordinates, so all three points sit at (0.3, 0.6,
    // 0.9).
    const double s0[3] = {0.3, 0.3, 0.3}, s1[3] = {0.6, 0.6, 0.6}, s2[3] = {0.9, 0.9, 0.9};
    const std::vector<double> H = diag_cell(10, 10, 10);
    CellGrid3 g;
    build_cell_grid3(g, 3, s0, s1, s2, metric3(H.data(), decode_mode_int(1)), 2.4, 1 << 20);
    ASSERT_EQ(g.n[0], 4);
    // Cells (1, 2, 3) with 4 per axis give index 1 + 4*2 + 16*3 = 57, with axis 0 varying fastest.
    // The last point filed heads the chain.
    EXPECT_EQ(g.head[57], 2);
    EXPECT_EQ(g.next, (std::vector<std::int32_t>{-1, 0, 1}));
    EXPECT_EQ(std::count(g.head.begin(), g.head.end(), -1), 63);
    CellGrid2 g2;
    build_cell_grid2(g2, 1, s0, s1, metric2(H.data(), 0, 1), 2.4, 1 << 20);
    // The 2-D point (0.3, 0.6) lands in cells (1, 2), index 1 + 4*2 = 9.
    EXPECT_EQ(g2.head[9], 0);
    const CellGrid3 empty = cubic_grid(2.4, 1 << 20);
    EXPECT_TRUE(empty.next.empty());
    EXPECT_EQ(std::count(empty.head.begin(), empty.head.end(), -1), 64);
}

TEST(CellGrid, AxisNeighbourCells) {
    std::vector<std::int32_t> out;
    // Returns a copy of out, whose contents each call replaces.
    auto cells = [&](int c, int reach, int n, bool periodic) {
        axis_neighbor_cells(c, reach, n, periodic, out);
        return out;
    };
    using V = std::vector<std::int32_t>;
    // On a periodic axis, the cells run from c - reach to c + reach, wrapped.
    EXPECT_EQ(cells(0, 1, 4, true), (V{3, 0, 1}));
    EXPECT_EQ(cells(3, 1, 4, true), (V{2, 3, 0}));
    // Wrapped repeats are dropped: with n = 2, c + 1 equals c - 1. With reach 2 and n = 3, the
    // order is 1, 2, 0.
    EXPECT_EQ(cells(0, 1, 2, true), (V{1, 0}));
    EXPECT_EQ(cells(0, 1, 1, true), (V{0}));
    EXPECT_EQ(cells(0, 2, 3, true), (V{1, 2, 0}));
    // On a non-periodic axis, cells are clipped to [0, n) rather than wrapped.
    EXPECT_EQ(cells(0, 1, 4, false), (V{0, 1}));
    EXPECT_EQ(cells(3, 1, 4, false), (V{2, 3}));
}

// ---------------------------------------------------------- neighbour lists

struct Frame {
    std::vector<double> sA[3], sB[3];
};

// One set per CSR row, so neighbour order within a row is ignored. The i + 1 < size test also
// handles empty offsets.
std::vector<std::set<std::int32_t>> rows_of(const NeighborListCSR& list) {
    std::vector<std::set<std::int32_t>> rows;
    for (std::size_t i = 0; i + 1 < list.offsets.size(); ++i)
        rows.emplace_back(list.indices.begin() + list.offsets[i], list.indices.begin() + list.offsets[i + 1]);
    return rows;
}

NeighborWorkspace loaded(const Frame& f, int dim, bool shared) {
    // With shared, only the B coordinates are loaded. SameAndDistinctSets shows such a workspace
    // pairing B with itself.
    NeighborWorkspace ws = make_neighbor_workspace(static_cast<std::int32_t>(f.sA[0].size()),
                                                   static_cast<std::int32_t>(f.sB[0].size()), dim, shared);
    for (int k = 0; k < dim; ++k) {
        if (!shared) ws.sA[k] = f.sA[k];
        ws.sB[k] = f.sB[k];
    }
    return ws;
}

PairGeometry cubic_geometry(double R) {
    const std::vector<double> H = diag_cell(10, 10, 10);
    PairGeometry geo;
    geo.m3 = metric3(H.data(), decode_mode_int(1));
    geo.mode = choose_image_mode(geo.m3, R, "RDF");
    for (int k = 0; k < 3; ++k) geo.counts[k] = image_count(geo.m3.recip_len[k], R);
    return geo;
}

TEST(NeighborList, SameAndDistinctSets) {
    Frame f;
    // Neighbouring points are 0.5 * sqrt(3) ≈ 0.87 apart and the ends 1.73, all within R = 4.
    for (int k = 0; k < 3; ++k) f.sA[k] = f.sB[k] = {0.1, 0.15, 0.2};
    const PairGeometry geo = cubic_geometry(4.0);
    for (bool shared : {true, false}) {
        NeighborWorkspace ws = loaded(f, 3, shared);
        // true lists each pair once (j > i), so the rows are {1, 2}, {2} and {}.
        build_neighbor_list(ws, geo, 4.0, 16.0, true);
        EXPECT_EQ(ws.list.offsets, (std::vector<std::int64_t>{0, 2, 3, 3}));
        EXPECT_EQ(rows_of(ws.list), (std::vector<std::set<std::int32_t>>{{1, 2}, {2}, {}}));
    }
    NeighborWorkspace ws = loaded(f, 3, false);
    // false lists every j, including i itself at distance 0.
    build_neighbor_list(ws, geo, 4.0, 16.0, false);
    EXPECT_EQ(ws.list.offsets, (std::vector<std::int64_t>{0, 3, 6, 9}));
    EXPECT_EQ(rows_of(ws.list)[1], (std::set<std::int32_t>{0, 1, 2}));
}

TEST(NeighborList, PairAtExactlyTheCutoffIsNotListed) {
    Frame f;
    // B0 lies 0.25 * 10 = 2.5 from A, exactly R, and is excluded by the strict comparison. B1 lies
    // 2.4 away and is listed.
    f.sA[0] = {0.25};
    f.sA[1] = f.sA[2] = {0.5};
    f.sB[0] = {0.5, 0.49};
    f.sB[1] = f.sB[2] = {0.5, 0.5};
    NeighborWorkspace ws = loaded(f, 3, false);
    build_neighbor_list(ws, cubic_geometry(2.5), 2.5, 6.25, false);
    EXPECT_EQ(ws.list.indices, (std::vector<std::int32_t>{1}));
}

TEST(NeighborList, EmptySets) {
    Frame f;
    for (int k = 0; k < 3; ++k) f.sB[k] = {0.5, 0.6};
    NeighborWorkspace ws = loaded(f, 3, false);
    build_neighbor_list(ws, cubic_geometry(2.4), 2.4, 2.4 * 2.4, false);
    // Empty A: offsets holds only the leading 0.
    EXPECT_EQ(ws.list.offsets, (std::vector<std::int64_t>{0}));
    Frame g;
    for (int k = 0; k < 3; ++k) g.sA[k] = {0.5, 0.6};
    NeighborWorkspace ws2 = loaded(g, 3, false);
    build_neighbor_list(ws2, cubic_geometry(2.4), 2.4, 2.4 * 2.4, false);
    // Empty B with two A points gives two empty rows.
    EXPECT_EQ(ws2.list.offsets, (std::vector<std::int64_t>{0, 0, 0}));
}

// The grid search against every pair, for random frames in several cells,
// subspaces and cut-offs (nearest and search modes, shared and separate sets).
TEST(NeighborList, GridSearchEqualsAllPairs) {
    const std::vector<std::vector<double>> cells = {
        diag_cell(10, 12, 9), {10, 0, 0, 9, 1, 0, 0, 0, 10}, {10, 0, 0, 5, 8.660254037844386, 0, 0, 0, 11}};
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const std::vector<double>& H : cells) {
        for (int code = 1; code <= 7; ++code) {
            const PeriodicSubspace sub = decode_mode_int(code);
            PairGeometry geo;
            double ws_radius;
            if (sub.dim == 3) {
                geo.m3 = metric3(H.data(), sub);
                ws_radius = rho_WS(geo.m3);
            } else if (sub.dim == 2) {
                geo.m2 = metric2(H.data(), sub.axis[0], sub.axis[1]);
                ws_radius = rho_WS(geo.m2);
            } else {
                geo.m1 = metric1(H.data(), sub.axis[0]);
                ws_radius = rho_WS(geo.m1);
            }
            for (double frac : {0.2, 0.99}) {
                // In the skewed cell (rho_in 0.5, rho_WS 0.707), 0.2 gives nearest and 0.99 gives
                // search.
                const double R = frac * ws_radius;
                if (sub.dim == 3) {
                    geo.mode = choose_image_mode(geo.m3, R, "RDF");
                    for (int k = 0; k < 3; ++k) geo.counts[k] = image_count(geo.m3.recip_len[k], R);
                } else if (sub.dim == 2) {
                    geo.mode = choose_image_mode(geo.m2, R, "RDF");
                    for (int k = 0; k < 2; ++k) geo.counts[k] = image_count(geo.m2.recip_len[k], R);
                } else {
                    geo.mode = choose_image_mode(geo.m1, R, "RDF");
                    geo.counts[0] = image_count(geo.m1.inv_len, R);
                }
                Frame f;
                for (int k = 0; k < sub.dim; ++k) {
                    for (int i = 0; i < 60; ++i) f.sA[k].push_back(u(gen));
                    f.sB[k] = f.sA[k];
                }
                for (bool shared : {true, false}) {
                    for (bool same : {true, false}) {
                        // A shared workspace is used only when same is true.
                        if (shared && !same) continue;
                        NeighborWorkspace ws = loaded(f, sub.dim, shared);
                        build_neighbor_list(ws, geo, R, R * R, same);
                        std::vector<std::set<std::int32_t>> expect(60);
                        for (int i = 0; i < 60; ++i)
                            for (int j = same ? i + 1 : 0; j < 60; ++j) {
                                double ds[3] = {0, 0, 0};
                                for (int k = 0; k < sub.dim; ++k) ds[k] = f.sB[k][j] - f.sA[k][i];
                                double d2;
                                if (sub.dim == 3)
                                    d2 = min_image_dist2(ds, geo.mode, geo.m3, geo.counts, geo.periodic);
                                else if (sub.dim == 2)
                                    d2 = min_image_dist2(ds, geo.mode, geo.m2, geo.counts, geo.periodic);
                                else
                                    d2 = min_image_dist2(ds, geo.mode, geo.m1, geo.counts, geo.periodic);
                                if (d2 < R * R) expect[i].insert(j);
                            }
                        EXPECT_EQ(rows_of(ws.list), expect) << "code " << code << " frac " << frac;
                    }
                }
            }
        }
    }
}

}  // namespace
