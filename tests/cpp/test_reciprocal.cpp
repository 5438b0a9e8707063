// Unit tests of the reciprocal-space pieces and the cell inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/cell_inverse.hpp"
#include "support/reciprocal.hpp"

namespace {

// Quiet NaN fed into windows, reciprocal matrices and cells to show which calls reject it and
// which let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MakeQVectors, TwoPiTimesTheIndexColumns) {
    const std::int32_t row[3] = {1, -2, 0};
    const pelgra::QVectorSet q = pelgra::make_q_vectors(row, 1);
    ASSERT_EQ(q.qx.size(), 1u);
    // Exact equality: each component is the index times the same 2*pi constant with no other
    // scaling, so 1 gives 6.283185307179586 and -2 gives -12.566370614359172.
    EXPECT_EQ(q.qx[0], 6.283185307179586);
    EXPECT_EQ(q.qy[0], -12.566370614359172);
    EXPECT_EQ(q.qz[0], 0.0);
    // The int32 extremes are widened to double before the multiply, so INT32_MAX and INT32_MIN
    // give exactly their double value times 2*pi with no integer overflow.
    const std::int32_t extreme[6] = {2147483647, -2147483647 - 1, 3, 0, 0, 0};
    const pelgra::QVectorSet e = pelgra::make_q_vectors(extreme, 2);
    EXPECT_EQ(e.qx[0], 2147483647.0 * 6.283185307179586);
    EXPECT_EQ(e.qy[0], -2147483648.0 * 6.283185307179586);
    // A null pointer with zero rows gives an empty set rather than an error.
    EXPECT_TRUE(pelgra::make_q_vectors(nullptr, 0).qx.empty());
}

TEST(ShellHistogram, CountsRowsAndRefusesTheFirstBadId) {
    const std::int32_t ids[3] = {0, 2, 2};
    // Counts are indexed by shell id: ids {0, 2, 2} with 3 bins give one count in bin 0, none in
    // bin 1 and two in bin 2.
    EXPECT_EQ(pelgra::shell_histogram(ids, 3, 3), (std::vector<std::uint64_t>{1, 0, 2}));
    // Zero rows still give nbins zero counts.
    EXPECT_EQ(pelgra::shell_histogram(ids, 0, 2), (std::vector<std::uint64_t>{0, 0}));
    // Both 3 (equal to nbins) and -1 lie outside [0, nbins), so the call must throw the default
    // std::runtime_error with the default text.
    const std::int32_t bad[3] = {0, 3, -1};
    try {
        pelgra::shell_histogram(bad, 3, 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "shell_id contains out-of-range sid; expect [0, nbins).");
    }
    // The exception type is a template argument and the text can be replaced; only the type is
    // checked here.
    EXPECT_THROW(pelgra::shell_histogram<std::invalid_argument>(bad, 3, 3, "other text"), std::invalid_argument);
}

// B = pi * I: the reciprocal matrix of a cubic cell of edge 2.
const double kPiI[9] = {M_PI, 0, 0, 0, M_PI, 0, 0, 0, M_PI};

int shell_of(const std::int32_t (&n)[3], const pelgra::QWindow& w, const double* B = kPiI) {
    int shell = -7;
    return pelgra::bin_q_vector(B, n, w, &shell) ? shell : -1;
}

TEST(BinQVector, WindowAndShells) {
    const pelgra::QWindow w = pelgra::make_q_window(0.0, 4.0, 1.0, 4);
    // pi times an inverse width of 1 is 3.14, truncated to shell 3.
    EXPECT_EQ(shell_of({1, 0, 0}, w), 3);   // |k| = pi
    // |k| = 2*pi is about 6.28, above the upper bound 4.
    EXPECT_EQ(shell_of({2, 0, 0}, w), -1);  // beyond the upper bound
    EXPECT_EQ(shell_of({0, 0, 0}, w), -1);  // lo2 = (1e-12)^2 > 0
    EXPECT_EQ(shell_of({1, 0, 0}, pelgra::make_q_window(0.0, 4.0, 1.0, 3)), -1);  // shell 3 >= nbins
    EXPECT_EQ(shell_of({1, 0, 0}, pelgra::make_q_window(2.0, 4.0, 1.0, 4)), 3);   // no offset by the lower bound

    // k2 exactly at the squared bounds: the upper one is kept, the lower one is not.
    const double k2 = M_PI * M_PI;
    pelgra::QWindow edge{k2, k2, 1.0, 4};
    EXPECT_EQ(shell_of({1, 0, 0}, edge), -1);
    edge.lo2 = 0.0;
    EXPECT_EQ(shell_of({1, 0, 0}, edge), 3);

    // NaN in any one of the three window parameters rejects the vector instead of giving a shell.
    for (const pelgra::QWindow& nan_window :
         {pelgra::make_q_window(kNaN, 4.0, 1.0, 4), pelgra::make_q_window(0.0, kNaN, 1.0, 4),
          pelgra::make_q_window(0.0, 4.0, kNaN, 4)})
        EXPECT_EQ(shell_of({1, 0, 0}, nan_window), -1);
    // An all-NaN reciprocal matrix gives a NaN k2, which every bound comparison rejects.
    const double nan_B[9] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    EXPECT_EQ(shell_of({1, 0, 0}, w, nan_B), -1);

    // A shell index beyond int32 is not kept (no undefined conversion).
    pelgra::QWindow huge{0.0, 1e300, 1e300, 2147483647};
    // |k| * 1e300 is far beyond INT32_MAX, so the vector is rejected even though nbins is
    // INT32_MAX.
    EXPECT_EQ(shell_of({1, 0, 0}, huge), -1);
    huge.inv_width = std::numeric_limits<double>::infinity();
    // An infinite inverse width gives an infinite index, which is rejected the same way.
    EXPECT_EQ(shell_of({1, 0, 0}, huge), -1);
}

TEST(Invert3x3, InverseAndSingularThreshold) {
    // Lower-triangular test matrix with determinant 2 * 3 * 4 = 24.
    const double h[9] = {2.0, 0.0, 0.0, 0.5, 3.0, 0.0, -1.0, 0.25, 4.0};
    double inv[9];
    ASSERT_TRUE(pelgra::invert3x3(h, inv));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double p = 0.0;
            for (int k = 0; k < 3; ++k) p += h[3 * i + k] * inv[3 * k + j];
            // Each entry of h times inv must match the identity to within 1e-15.
            EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-15);
        }
    double untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    const double tiny[9] = {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1e-7};  // det 1e-21
    // The determinant 1e-21 is below the singular cut, so the call returns false and leaves the
    // output as it was; reciprocal_matrix_2pi applies the same cut.
    EXPECT_FALSE(pelgra::invert3x3(tiny, untouched));
    EXPECT_FALSE(pelgra::reciprocal_matrix_2pi(tiny, untouched));
    for (double v : untouched) EXPECT_EQ(v, 7.0);
    const double nan_cell[9] = {kNaN, 0, 0, 0, 1, 0, 0, 0, 1};
    // A NaN entry is not refused as singular: the inversion reports success and the NaN reaches
    // the result.
    EXPECT_TRUE(pelgra::invert3x3(nan_cell, inv));
    EXPECT_TRUE(std::isnan(inv[0]));
}

TEST(ReciprocalMatrix, ColumnsAreTheReciprocalVectors) {
    const double h[9] = {3.1, 0.0, 0.0, 0.4, 2.9, 0.0, -0.2, 0.3, 3.2};
    double B[9];
    ASSERT_TRUE(pelgra::reciprocal_matrix_2pi(h, B));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double dot = 0.0;
            for (int k = 0; k < 3; ++k) dot += h[3 * i + k] * B[3 * k + j];
            // Row i of h dotted with column j of B gives 2*pi when i == j and 0 otherwise, so the
            // columns of B are the reciprocal vectors.
            EXPECT_NEAR(dot, i == j ? 2.0 * M_PI : 0.0, 1e-14);
        }
    const double cubic2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    ASSERT_TRUE(pelgra::reciprocal_matrix_2pi(cubic2, B));
    // For a cubic cell of edge 2 the diagonal is 2*pi / 2 = pi exactly, and the off-diagonal
    // entries are exactly 0.
    EXPECT_EQ(B[0], M_PI);
    EXPECT_EQ(B[1], 0.0);
}

}  // namespace
