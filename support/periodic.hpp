// Geometry of a periodic subspace of a triclinic cell: which cell rows are
// periodic, the metric of those rows, the volume/area/length they span, the
// measure of radial bins, and the minimum-image rule for a cut-off.
//
// Cell: nine doubles, row-major, rows = lattice vectors a, b, c in Cartesian
// components; a fractional row vector s lies at r = s.H.  Subspace axis k of
// every structure here (metric entries, fractional components, image counts)
// means cell row axis[k].  Pure functions, no Python types, no state.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelgra {

// ------------------------------------------------------------ the subspace

struct PeriodicSubspace {
    std::int32_t dim = 3;             // number of periodic directions: 3, 2 or 1
    std::int32_t axis[3] = {0, 1, 2};  // cell row of each periodic direction; entries >= dim are 0
};

// The texts and rules of the geometry pieces that differ between the
// kernels that share them: the mode_int refusal, the unused axis entries, the
// metric refusals (with or without a determinant that is not a number), and
// how recip_len is formed.
struct GeometryRules {
    const char* mode_int_message;
    bool mode_int_is_invalid_argument;  // else std::runtime_error
    std::int32_t unused_axis;           // axis[] entries at and beyond dim
    const char* metric3_message;
    const char* metric2_message;
    const char* metric1_message;
    bool nan_metric_passes;  // refuse only det <= 0 (len2 <= 0), so NaN passes
    bool recip_len_from_ginv_diagonal;  // sqrt(Ginv[p][p]) (0 unless > 0), else |b_p| from the rows
};

// The radial distribution function's rules.
inline constexpr GeometryRules kPairdistGeometry{
    "mode_int must be in {1..7}.", false, 0, "Bad cell metric det<=0.", "Bad 2D metric det<=0.",
    "Bad 1D metric <=0.", false, false};

// The rules of the slice kernels (van Hove, scattering, four-point).
inline constexpr GeometryRules kSliceGeometry{
    "mode_int must be in [1..7]", true, -1, "metric3: non-positive determinant", "metric2: non-positive determinant",
    "metric1: non-positive length", true, true};

// mode_int: abc=1, ab=2, ac=3, bc=4, a=5, b=6, c=7.  Anything else throws the
// rules' refusal (std::runtime_error "mode_int must be in {1..7}." by default).
inline PeriodicSubspace decode_mode_int(std::int32_t mode_int, const GeometryRules& rules = kPairdistGeometry) {
    static const std::int32_t dims[7] = {3, 2, 2, 2, 1, 1, 1};
    static const std::int32_t axes[7][3] = {{0, 1, 2}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::uint32_t code = static_cast<std::uint32_t>(mode_int) - 1u;
    if (code > 6u) {
        if (rules.mode_int_is_invalid_argument) throw std::invalid_argument(rules.mode_int_message);
        throw std::runtime_error(rules.mode_int_message);
    }
    PeriodicSubspace sub;
    sub.dim = dims[code];
    for (int k = 0; k < 3; ++k) sub.axis[k] = k < sub.dim ? axes[code][k] : rules.unused_axis;
    return sub;
}

// ----------------------------------------------------------------- metrics

// Gram matrix G of the selected rows (both triangles), its inverse, and the
// lengths of the reciprocal vectors b_i = sum_j Ginv[i][j] a_j (no 2*pi):
// recip_len[i] is one over the spacing of the lattice planes spanned by the
// other selected rows.
struct Metric3 {
    double G[3][3] = {};
    double Ginv[3][3] = {};
    double recip_len[3] = {};
};

struct Metric2 {
    double G[2][2] = {};
    double Ginv[2][2] = {};
    double recip_len[2] = {};
};

struct Metric1 {
    double len2 = 0.0;     // |a|^2
    double inv_len = 0.0;  // 1 / |a|
};

namespace detail {
inline const double* cell_row(const double* cell, int r) { return cell + 3 * r; }
inline double dot3(const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
inline double norm3(const double* v) { return std::sqrt(dot3(v, v)); }
}  // namespace detail

namespace detail {
inline bool metric_refused(double det, const GeometryRules& rules) {
    return rules.nan_metric_passes ? det <= 0.0 : !(det > 0.0);
}
inline double recip_len_of_diagonal(double ginv_pp) { return ginv_pp > 0.0 ? std::sqrt(ginv_pp) : 0.0; }
}  // namespace detail

// Metric of the three rows axis[0..2].  Throws std::runtime_error with the
// rules' text ("Bad cell metric det<=0." by default) when det G is refused:
// dependent rows, and under the default rules also NaN.
inline Metric3 metric3(const double* cell, const PeriodicSubspace& sub, const GeometryRules& rules = kPairdistGeometry) {
    using detail::dot3;
    const double* a0 = detail::cell_row(cell, sub.axis[0]);
    const double* a1 = detail::cell_row(cell, sub.axis[1]);
    const double* a2 = detail::cell_row(cell, sub.axis[2]);
    Metric3 m;
    double(&G)[3][3] = m.G;
    G[0][0] = dot3(a0, a0);
    G[0][1] = G[1][0] = dot3(a1, a0);
    G[0][2] = G[2][0] = dot3(a2, a0);
    G[1][1] = dot3(a1, a1);
    G[1][2] = G[2][1] = dot3(a2, a1);
    G[2][2] = dot3(a2, a2);
    const double C00 = G[2][2] * G[1][1] - G[1][2] * G[1][2];
    const double C01 = G[1][2] * G[0][2] - G[2][2] * G[0][1];
    const double C02 = G[1][2] * G[0][1] - G[1][1] * G[0][2];
    const double det = G[0][0] * C00 + G[0][1] * C01 + G[0][2] * C02;
    if (detail::metric_refused(det, rules)) throw std::runtime_error(rules.metric3_message);
    const double inv = 1.0 / det;
    double(&Gi)[3][3] = m.Ginv;
    Gi[0][0] = C00 * inv;
    Gi[0][1] = Gi[1][0] = C01 * inv;
    Gi[0][2] = Gi[2][0] = C02 * inv;
    Gi[1][1] = (G[2][2] * G[0][0] - G[0][2] * G[0][2]) * inv;
    Gi[1][2] = Gi[2][1] = (G[0][2] * G[0][1] - G[1][2] * G[0][0]) * inv;
    Gi[2][2] = (G[1][1] * G[0][0] - G[0][1] * G[0][1]) * inv;
    if (rules.recip_len_from_ginv_diagonal) {
        for (int i = 0; i < 3; ++i) m.recip_len[i] = detail::recip_len_of_diagonal(Gi[i][i]);
        return m;
    }
    for (int i = 0; i < 3; ++i) {
        double b[3];
        for (int c = 0; c < 3; ++c) b[c] = Gi[i][0] * a0[c] + Gi[i][1] * a1[c] + Gi[i][2] * a2[c];
        m.recip_len[i] = detail::norm3(b);
    }
    return m;
}

// Metric of rows i and j.  Throws std::runtime_error with the rules' text
// ("Bad 2D metric det<=0." by default).
inline Metric2 metric2(const double* cell, int i, int j, const GeometryRules& rules = kPairdistGeometry) {
    using detail::dot3;
    const double* a0 = detail::cell_row(cell, i);
    const double* a1 = detail::cell_row(cell, j);
    Metric2 m;
    m.G[0][0] = dot3(a0, a0);
    m.G[1][1] = dot3(a1, a1);
    m.G[0][1] = m.G[1][0] = dot3(a1, a0);
    const double det = m.G[1][1] * m.G[0][0] - m.G[0][1] * m.G[0][1];
    if (detail::metric_refused(det, rules)) throw std::runtime_error(rules.metric2_message);
    const double inv = 1.0 / det;
    m.Ginv[0][0] = m.G[1][1] * inv;
    m.Ginv[1][1] = m.G[0][0] * inv;
    m.Ginv[0][1] = m.Ginv[1][0] = inv * (-m.G[0][1]);
    if (rules.recip_len_from_ginv_diagonal) {
        for (int r = 0; r < 2; ++r) m.recip_len[r] = detail::recip_len_of_diagonal(m.Ginv[r][r]);
        return m;
    }
    for (int r = 0; r < 2; ++r) {
        double b[3];
        for (int c = 0; c < 3; ++c) b[c] = m.Ginv[r][0] * a0[c] + m.Ginv[r][1] * a1[c];
        m.recip_len[r] = detail::norm3(b);
    }
    return m;
}

// Metric of row i.  Throws std::runtime_error with the rules' text ("Bad 1D
// metric <=0." by default) when |a|^2 is refused; an infinite length passes
// (the image-mode step refuses it).
inline Metric1 metric1(const double* cell, int i, const GeometryRules& rules = kPairdistGeometry) {
    const double* a = detail::cell_row(cell, i);
    Metric1 m;
    m.len2 = detail::dot3(a, a);
    if (detail::metric_refused(m.len2, rules)) throw std::runtime_error(rules.metric1_message);
    m.inv_len = 1.0 / std::sqrt(m.len2);
    return m;
}

// Volume |det H| (dim 3, of the whole cell as stored), area |a_i x a_j|
// (dim 2) or length |a_i| (dim 1) of the periodic subspace.  The caller judges
// a result that is not > 0.
inline double cell_measure(const double* H, const PeriodicSubspace& sub) {
    if (sub.dim == 3) {
        const double det = H[0] * (H[4] * H[8] - H[5] * H[7]) + H[1] * (H[5] * H[6] - H[3] * H[8]) +
                           H[2] * (H[3] * H[7] - H[4] * H[6]);
        return std::fabs(det);
    }
    const double* u = detail::cell_row(H, sub.axis[0]);
    if (sub.dim == 2) {
        const double* v = detail::cell_row(H, sub.axis[1]);
        const double cx = u[1] * v[2] - u[2] * v[1];
        const double cy = u[2] * v[0] - u[0] * v[2];
        const double cz = u[0] * v[1] - u[1] * v[0];
        return std::sqrt(cx * cx + cy * cy + cz * cz);
    }
    return std::sqrt(detail::dot3(u, u));
}

// How the outer radius of radial bin b is formed: (b + 1) * dr, or the inner
// radius b * dr plus dr (the two can differ in the last bit).
enum class OuterRadius { from_index, inner_plus_width };

// Measure of each radial bin [b dr, (b+1) dr), b = 0 .. nbins-1: a spherical
// shell volume (dim 3), an annulus area (dim 2) or the two segments of a line
// (dim 1).  Preconditions: nbins >= 1, dr > 0.
inline std::vector<double> shell_measure(int dim, std::int32_t nbins, double dr,
                                         OuterRadius outer = OuterRadius::from_index) {
    std::vector<double> shell(static_cast<std::size_t>(nbins));
    for (std::int32_t b = 0; b < nbins; ++b) {
        const double lo = static_cast<double>(b) * dr;
        const double hi = outer == OuterRadius::from_index ? static_cast<double>(b + 1) * dr : lo + dr;
        double v;
        if (dim == 3)
            v = ((hi * hi) * hi - (lo * lo) * lo) * 4.1887902047863905;
        else if (dim == 2)
            v = (hi * hi - lo * lo) * 3.141592653589793;
        else
            v = 2.0 * dr;
        shell[static_cast<std::size_t>(b)] = v;
    }
    return shell;
}

// ------------------------------------------------------- image-mode decision

// nearest: rounding each fractional difference gives the minimum image;
// search: integer shifts within the image counts must be tried.
enum class ImageMode : std::int32_t { nearest = 0, search = 1 };

inline bool is_finite(double x) { return std::fabs(x) <= DBL_MAX; }

// The refusal of a cut-off beyond the inscribed radius of the Wigner-Seitz
// cell, e.g. "RDF requires r_max <= rho_WS=5 for the selected periodic
// subspace; got r_max=6.", numbers as printf's %.12g.  Returned, not thrown.
inline std::invalid_argument make_rho_ws_error(const std::string& label, double r, double rho_ws) {
    std::ostringstream os;
    os.precision(12);
    os << label << " requires r_max <= rho_WS=" << rho_ws << " for the selected periodic subspace; got r_max=" << r
       << ".";
    return std::invalid_argument(os.str());
}

namespace detail {

[[noreturn]] inline void throw_degenerate() { throw std::invalid_argument("Degenerate periodic subspace"); }

// The tests on the smallest diagonal entry h and the smallest eigenvalue
// estimate lambda of G, and on the coefficient bound m = ceil(sqrt(h / lambda)).
inline void check_shortest_vector_range(double h, double lambda) {
    if (!is_finite(h) || !is_finite(lambda) || h <= 0.0 || lambda <= 0.0) throw_degenerate();
    const double m = std::ceil(std::sqrt(h / lambda));
    if (!is_finite(m) || m > 2147483647.0) throw_degenerate();
}

inline double finish_rho_ws(double t) {
    if (!(t > 0.0) || !is_finite(t)) throw_degenerate();
    return std::sqrt(t) * 0.5;
}

// ----- shortest lattice vector of a Gram matrix, by reduction of the basis
//
// A nearly singular metric puts the shortest vector at coefficients up to
// 2^31 in the given basis, far beyond any box search.  The basis is reduced
// first (LLL, delta 0.99), after which the shortest vector lies in a small
// Fincke-Pohst enumeration over the reduced basis.  The reduction is driven
// by forms computed to about twice long-double precision from exact integer
// coefficients, so the huge cancellations of a nearly singular metric cannot
// mislead it.

// Sum of long doubles carrying the rounding error of every addition
// (twice the working precision, Ogita-Rump-Oishi Sum2).
struct CompensatedSum {
    long double s = 0.0L, c = 0.0L;
    void add(long double x) {
        const long double t = s + x;
        const long double z = t - s;
        c += (s - (t - z)) + (x - z);
        s = t;
    }
    long double value() const { return s + c; }
};

// G split into two pieces of at most 27 significant bits each, so that the
// product of a piece and an integer below 2^30 is exact in long double.
template <int D>
struct SplitMetric {
    long double hi[D][D], lo[D][D];
};

template <int D>
SplitMetric<D> split_metric(const double (&G)[D][D]) {
    SplitMetric<D> s;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            int e = 0;
            const double f = std::frexp(G[i][j], &e);
            const double fh = std::ldexp(std::trunc(std::ldexp(f, 26)), -26);
            s.hi[i][j] = std::ldexp(static_cast<long double>(fh), e);
            s.lo[i][j] = std::ldexp(static_cast<long double>(f - fh), e);
        }
    return s;
}

// Largest coefficient the reduction may produce: x_i y_j stays below 2^88,
// three chunks of 30 bits.
constexpr std::int64_t kMaxReducedCoefficient = std::int64_t{1} << 44;

// x^T G y for integer vectors x, y (|entries| <= kMaxReducedCoefficient):
// every product x_i y_j G_ij is formed exactly as a sum of long-double
// pieces and the pieces are added with compensation.
template <int D>
long double exact_form(const SplitMetric<D>& g, const std::int64_t* x, const std::int64_t* y) {
    CompensatedSum sum;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            const __int128 p = static_cast<__int128>(x[i]) * y[j];
            if (p == 0) continue;
            unsigned __int128 a = p < 0 ? static_cast<unsigned __int128>(-p) : static_cast<unsigned __int128>(p);
            const long double sign = p < 0 ? -1.0L : 1.0L;
            long double scale = 1.0L;
            for (int chunk = 0; chunk < 3 && a != 0; ++chunk, a >>= 30, scale *= 1073741824.0L) {
                const long double part = sign * scale * static_cast<long double>(static_cast<std::uint64_t>(a & 0x3fffffffu));
                if (part == 0.0L) continue;
                sum.add(part * g.hi[i][j]);
                sum.add(part * g.lo[i][j]);
            }
        }
    return sum.value();
}

// Gram-Schmidt data of the basis rows B (coefficients in the original basis).
template <int D>
struct ReducedBasis {
    std::int64_t B[D][D];
    long double R[D][D];   // Gram matrix of the rows
    long double mu[D][D];  // Gram-Schmidt coefficients
    long double bs[D];     // squared Gram-Schmidt lengths
};

// Fills R, mu and bs; false when a squared length is not positive and
// finite, i.e. the rounding no longer supports a proof.
template <int D>
bool refresh(ReducedBasis<D>& rb, const SplitMetric<D>& g) {
    for (int i = 0; i < D; ++i)
        for (int j = 0; j <= i; ++j) rb.R[i][j] = rb.R[j][i] = exact_form<D>(g, rb.B[i], rb.B[j]);
    for (int i = 0; i < D; ++i) {
        for (int j = 0; j < i; ++j) {
            long double v = rb.R[i][j];
            for (int k = 0; k < j; ++k) v -= rb.mu[j][k] * rb.mu[i][k] * rb.bs[k];
            rb.mu[i][j] = v / rb.bs[j];
        }
        long double v = rb.R[i][i];
        for (int k = 0; k < i; ++k) v -= rb.mu[i][k] * rb.mu[i][k] * rb.bs[k];
        rb.bs[i] = v;
        if (!(v > 0.0L) || !(v <= LDBL_MAX)) return false;
    }
    return true;
}

// LLL reduction of the identity basis under G.  Throws "Degenerate periodic
// subspace" when the arithmetic cannot carry it through.
template <int D>
ReducedBasis<D> lll_reduce(const SplitMetric<D>& g) {
    ReducedBasis<D> rb;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) rb.B[i][j] = i == j;
    if (!refresh<D>(rb, g)) throw_degenerate();
    // Each swap shrinks the potential by the factor 0.99 or more, and the
    // potential spans at most some thousand binary orders for doubles.
    int steps = 0;
    int k = 1;
    while (k < D) {
        if (++steps > 100000) throw_degenerate();
        for (int j = k - 1; j >= 0; --j) {
            const long double m = rb.mu[k][j];
            if (!(std::fabs(m) > 0.5L)) continue;
            if (!(std::fabs(m) < 1e15L)) throw_degenerate();
            const std::int64_t q = std::llround(m);
            for (int c = 0; c < D; ++c) {
                const __int128 v = static_cast<__int128>(rb.B[k][c]) - static_cast<__int128>(q) * rb.B[j][c];
                if (v > kMaxReducedCoefficient || v < -kMaxReducedCoefficient) throw_degenerate();
                rb.B[k][c] = static_cast<std::int64_t>(v);
            }
            if (!refresh<D>(rb, g)) throw_degenerate();
        }
        const long double m = rb.mu[k][k - 1];
        if (rb.bs[k] < (0.99L - m * m) * rb.bs[k - 1]) {
            for (int c = 0; c < D; ++c) std::swap(rb.B[k][c], rb.B[k - 1][c]);
            if (!refresh<D>(rb, g)) throw_degenerate();
            k = k > 1 ? k - 1 : 1;
        } else {
            ++k;
        }
    }
    return rb;
}

// Inverse of a small symmetric positive definite matrix, by its adjugate.
inline void invert(const long double (&R)[2][2], long double (&Ri)[2][2]) {
    const long double det = R[0][0] * R[1][1] - R[0][1] * R[0][1];
    Ri[0][0] = R[1][1] / det;
    Ri[1][1] = R[0][0] / det;
    Ri[0][1] = Ri[1][0] = -R[0][1] / det;
}
inline void invert(const long double (&R)[3][3], long double (&Ri)[3][3]) {
    const long double c00 = R[1][1] * R[2][2] - R[1][2] * R[1][2];
    const long double c01 = R[1][2] * R[0][2] - R[0][1] * R[2][2];
    const long double c02 = R[0][1] * R[1][2] - R[1][1] * R[0][2];
    const long double det = R[0][0] * c00 + R[0][1] * c01 + R[0][2] * c02;
    Ri[0][0] = c00 / det;
    Ri[0][1] = Ri[1][0] = c01 / det;
    Ri[0][2] = Ri[2][0] = c02 / det;
    Ri[1][1] = (R[0][0] * R[2][2] - R[0][2] * R[0][2]) / det;
    Ri[1][2] = Ri[2][1] = (R[0][2] * R[0][1] - R[0][0] * R[1][2]) / det;
    Ri[2][2] = (R[0][0] * R[1][1] - R[0][1] * R[0][1]) / det;
}

// The expression of the quadratic form that every cell's t is taken from.
inline double form_value(const double (&G)[3][3], double di, double dj, double dk) {
    return di * di * G[0][0] + dj * dj * G[1][1] + dk * dk * G[2][2] + 2.0 * di * dj * G[0][1] +
           2.0 * di * dk * G[0][2] + 2.0 * dj * dk * G[1][2];
}
inline double form_value(const double (&G)[2][2], double di, double dj, double) {
    return di * di * G[0][0] + 2.0 * di * dj * G[0][1] + dj * dj * G[1][1];
}

// t, the squared length of the shortest nonzero lattice vector of G.
//
// Ordinary metrics: the smallest value of form_value over every vector that
// can reach it, i.e. the result of a box search, bit for bit.  Form_value
// errs by at most 16u K Q(n) (u = 2^-53, K = (sum_k sqrt(G_kk Ginv_kk))^2
// bounds the sum of the magnitudes of its terms by K Q(n)); with
// 16u K <= 2^-23, a vector longer than t (1 + 2^-21) evaluates above the
// shortest one, so the enumeration need not go further.
// Nearly singular metrics (larger K): form_value drowns in cancellation, so
// t is the exact form of the shortest vector instead.
template <int D>
double shortest_vector_t(const double (&G)[D][D]) {
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j)
            if (!is_finite(G[i][j])) throw_degenerate();
    const SplitMetric<D> g = split_metric<D>(G);
    const ReducedBasis<D> rb = lll_reduce<D>(g);

    long double bound = rb.R[0][0];
    for (int i = 1; i < D; ++i) bound = std::fmin(bound, rb.R[i][i]);
    bound *= 1.0L + 0x1p-20L;

    // Ginv = B^T R^-1 B, from the well-conditioned reduced Gram matrix:
    // the inverse formed from G itself is lost to rounding exactly where
    // it matters.
    long double Ri[D][D];
    invert(rb.R, Ri);
    long double sk = 0.0L;
    for (int k = 0; k < D; ++k) {
        long double gi = 0.0L;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j)
                gi += static_cast<long double>(rb.B[i][k]) * Ri[i][j] * static_cast<long double>(rb.B[j][k]);
        sk += std::sqrt(static_cast<long double>(G[k][k]) * gi);
    }
    const bool plain = sk * sk <= 0x1p26L;  // 16u K <= 2^-23; false for NaN

    // Fincke-Pohst: every c with c^T R c <= bound, each level's range
    // widened by one against rounding; candidates are then judged by their
    // exact form.
    struct Candidate {
        std::int64_t n[D];
        long double q;
    };
    Candidate cand[64];
    int ncand = 0;
    long double best = INFINITY;
    std::int64_t c[D] = {};
    long double partial[D + 1] = {};
    int visited = 0;
    // Iterative depth-first walk from level D-1 down to 0.
    std::int64_t hi_c[D] = {};
    int level = D - 1;
    bool descend = true;
    while (level < D) {
        if (descend) {
            long double center = 0.0L;
            for (int j = level + 1; j < D; ++j) center -= rb.mu[j][level] * static_cast<long double>(c[j]);
            const long double room = bound - partial[level + 1];
            const long double w = room > 0.0L ? std::sqrt(room / rb.bs[level]) : 0.0L;
            if (!(w < 1e6L) || !(std::fabs(center) < 1e15L)) throw_degenerate();
            c[level] = static_cast<std::int64_t>(std::floor(center - w)) - 1;
            hi_c[level] = static_cast<std::int64_t>(std::ceil(center + w)) + 1;
        } else {
            ++c[level];
        }
        if (c[level] > hi_c[level]) {
            ++level;
            descend = false;
            continue;
        }
        if (++visited > 1000000) throw_degenerate();
        long double center = 0.0L;
        for (int j = level + 1; j < D; ++j) center -= rb.mu[j][level] * static_cast<long double>(c[j]);
        const long double y = static_cast<long double>(c[level]) - center;
        partial[level] = partial[level + 1] + y * y * rb.bs[level];
        if (level > 0) {
            --level;
            descend = true;
            continue;
        }
        descend = false;
        bool zero = true;
        for (int j = 0; j < D; ++j) zero = zero && c[j] == 0;
        if (zero || partial[0] > bound * (1.0L + 0x1p-10L)) continue;
        Candidate x;
        for (int i = 0; i < D; ++i) {
            __int128 v = 0;
            for (int j = 0; j < D; ++j) v += static_cast<__int128>(c[j]) * rb.B[j][i];
            if (v > kMaxReducedCoefficient || v < -kMaxReducedCoefficient) throw_degenerate();
            x.n[i] = static_cast<std::int64_t>(v);
        }
        x.q = exact_form<D>(g, x.n, x.n);
        if (!(x.q <= bound)) continue;
        if (ncand == 64) throw_degenerate();
        cand[ncand++] = x;
        best = std::fmin(best, x.q);
    }
    if (!(best > 0.0L) || !(best <= LDBL_MAX)) throw_degenerate();
    if (!plain) return static_cast<double>(best);
    double t = INFINITY;
    const long double near = best * (1.0L + 0x1p-21L);
    for (int i = 0; i < ncand; ++i) {
        if (cand[i].q > near) continue;
        const double v = form_value(G, static_cast<double>(cand[i].n[0]), static_cast<double>(cand[i].n[1]),
                                    D == 3 ? static_cast<double>(cand[i].n[D - 1]) : 0.0);
        if (v < t) t = v;
    }
    return t;
}

}  // namespace detail

// Half the length of the shortest nonzero lattice vector of the subspace (the
// inscribed radius of its Wigner-Seitz cell).  Throws std::invalid_argument
// "Degenerate periodic subspace" for a singular or non-finite metric, or one
// whose coefficient bound m = ceil(sqrt(h / lambda)) exceeds 2^31 - 1.
inline double rho_WS(const Metric3& metric) {
    const double(&G)[3][3] = metric.G;
    const double h = std::fmin(std::fmin(G[0][0], G[1][1]), G[2][2]);
    const double c = G[0][2] * G[0][2] + G[0][1] * G[0][1] + G[1][2] * G[1][2];
    double lambda;
    if (c == 0.0) {
        lambda = h;
    } else {
        const double q = (G[1][1] + G[0][0] + G[2][2]) / 3.0;
        const double p2 = ((G[0][0] - q) * (G[0][0] - q) + (G[1][1] - q) * (G[1][1] - q) +
                           (G[2][2] - q) * (G[2][2] - q) + 2.0 * c) /
                          6.0;
        lambda = q;
        const double p = p2 > 0.0 ? std::sqrt(p2) : 0.0;
        if (p2 > 0.0 && p > 0.0) {
            const double B00 = G[0][0] / p - q / p, B11 = G[1][1] / p - q / p, B22 = G[2][2] / p - q / p;
            const double B01 = G[0][1] / p, B02 = G[0][2] / p, B12 = G[1][2] / p;
            double x = (B00 * (B22 * B11 - B12 * B12) - B01 * (B22 * B01 - B12 * B02) + B02 * (B01 * B12 - B11 * B02)) / 2.0;
            if (x < 1.0)
                x = std::fmax(x, -1.0);
            else
                x = 1.0;
            const double phi = std::acos(x) / 3.0;
            const double e1 = q + 2.0 * p * std::cos(phi);
            const double e3 = q + 2.0 * p * std::cos(phi + 2.0943951023931953);
            const double e2 = 3.0 * q - e1 - e3;
            lambda = std::fmin(std::fmin(e1, e2), e3);
        }
    }
    // fmin would drop a NaN; keep it visible to the finiteness tests.
    const double h_checked = (std::isnan(G[0][0]) || std::isnan(G[1][1]) || std::isnan(G[2][2])) ? NAN : h;
    detail::check_shortest_vector_range(h_checked, lambda);
    return detail::finish_rho_ws(detail::shortest_vector_t<3>(G));
}

inline double rho_WS(const Metric2& metric) {
    const double(&G)[2][2] = metric.G;
    const double h = (std::isnan(G[0][0]) || std::isnan(G[1][1])) ? NAN : std::fmin(G[0][0], G[1][1]);
    const double rad = 4.0 * G[0][1] * G[0][1] + (G[0][0] - G[1][1]) * (G[0][0] - G[1][1]);
    const double s = rad > 0.0 ? std::sqrt(rad) : 0.0;
    const double lambda = (G[1][1] + G[0][0] - s) * 0.5;
    detail::check_shortest_vector_range(h, lambda);
    return detail::finish_rho_ws(detail::shortest_vector_t<2>(G));
}

// Half the smallest lattice-plane spacing of the subspace: below it every
// fractional component of the minimum image lies in (-0.5, 0.5).
inline double rho_in(const Metric3& metric) {
    return std::fmin(std::fmin(1.0 / metric.recip_len[2], 1.0 / metric.recip_len[1]), 1.0 / metric.recip_len[0]) * 0.5;
}
inline double rho_in(const Metric2& metric) {
    return std::fmin(1.0 / metric.recip_len[1], 1.0 / metric.recip_len[0]) * 0.5;
}
// One direction: both radii are half the row length, formed in two ways.
inline double rho_in(const Metric1& metric) { return 0.5 / metric.inv_len; }
inline double rho_WS(const Metric1& metric) { return std::sqrt(metric.len2) * 0.5; }

// One-direction decision from the two radii; also the last step of the
// others.  Throws std::invalid_argument: "r_max must be a finite positive
// float", "Degenerate periodic subspace", or the rho_WS refusal under `label`.
inline ImageMode choose_image_mode(double r, double rho_inner, double rho_ws, const std::string& label) {
    if (!is_finite(r) || !(r > 0.0)) throw std::invalid_argument("r_max must be a finite positive float");
    if (!is_finite(rho_inner) || !is_finite(rho_ws) || !(rho_inner > 0.0) || !(rho_ws > 0.0))
        detail::throw_degenerate();
    if (r < rho_inner) return ImageMode::nearest;
    const double tol = rho_ws > 1.0 ? 1e-12 * rho_ws : 1e-12;
    if (r <= rho_ws + tol) return ImageMode::search;
    throw make_rho_ws_error(label, r, rho_ws);
}

// Three and two directions.  The geometry is judged before the cut-off, so a
// degenerate metric reports "Degenerate periodic subspace" whatever r is.
template <class Metric>
ImageMode choose_image_mode(const Metric& metric, double r, const std::string& label) {
    const double ws = rho_WS(metric);
    if (!is_finite(r) || !(r > 0.0)) throw std::invalid_argument("r_max must be a finite positive float");
    return choose_image_mode(r, rho_in(metric), ws, label);
}

// One direction: the caller's test of an infinite |a|^2 comes first.
inline ImageMode choose_image_mode(const Metric1& metric, double r, const std::string& label) {
    if (!is_finite(metric.len2)) detail::throw_degenerate();
    return choose_image_mode(r, rho_in(metric), rho_WS(metric), label);
}

// Largest integer shift that the search tries along one axis.
inline std::int32_t image_count(double recip_len_k, double r) {
    return static_cast<std::int32_t>(std::ceil(recip_len_k * r + 1e-12));
}

// The slice kernels' form: no shift along an axis whose reciprocal length is
// not positive.  r has passed the image-mode decision, so the count is small.
inline std::int32_t slice_image_count(double recip_len_k, double r) {
    return recip_len_k > 0.0 ? image_count(recip_len_k, r) : 0;
}

// ------------------------------------------------------- minimum image

// nearbyint under the default rounding mode (halfway cases to even), in a
// form the compiler can vectorise: adding and removing 1.5 * 2^52 leaves the
// nearest integer for |x| < 2^51; larger values take the library call.
inline double round_half_even(double x) {
    constexpr double magic = 6755399441055744.0;  // 1.5 * 2^52
    if (std::fabs(x) < 2251799813685248.0) return (x + magic) - magic;
    return std::nearbyint(x);
}

// Quadratic forms ds^T G ds with a fixed order of terms; every distance of
// the system goes through these, so a pair gets one value wherever it is
// measured.
inline double quad_form(const Metric3& m, double d0, double d1, double d2) {
    const double(&G)[3][3] = m.G;
    return G[0][0] * d0 * d0 + G[1][1] * d1 * d1 + G[2][2] * d2 * d2 + 2.0 * G[0][1] * d0 * d1 +
           2.0 * G[0][2] * d0 * d2 + 2.0 * G[1][2] * d1 * d2;
}
inline double quad_form(const Metric2& m, double d0, double d1) {
    return m.G[0][0] * d0 * d0 + m.G[1][1] * d1 * d1 + 2.0 * m.G[0][1] * d0 * d1;
}
inline double quad_form(const Metric1& m, double d0) { return m.len2 * d0 * d0; }

// Squared minimum-image distance of the fractional difference ds (B - A along
// the subspace axes).  nearest: each periodic component reduced by rounding;
// search: the smallest form over shifts m_k in [-counts_k, counts_k] on
// periodic axes (0 elsewhere), starting from `start` (the radial distribution
// function starts from 1e300, the slice kernels from +infinity, so that a pair
// whose every image is NaN keeps no distance).
inline double min_image_dist2(const double* ds, ImageMode mode, const Metric3& metric, const std::int32_t* counts,
                              const unsigned char* periodic, double start = 1e300) {
    if (mode == ImageMode::nearest) {
        double d[3];
        for (int k = 0; k < 3; ++k) d[k] = periodic[k] ? ds[k] - round_half_even(ds[k]) : ds[k];
        return quad_form(metric, d[0], d[1], d[2]);
    }
    const std::int32_t c0 = periodic[0] ? counts[0] : 0, c1 = periodic[1] ? counts[1] : 0,
                       c2 = periodic[2] ? counts[2] : 0;
    double best = start;
    for (std::int32_t i = -c0; i <= c0; ++i)
        for (std::int32_t j = -c1; j <= c1; ++j)
            for (std::int32_t k = -c2; k <= c2; ++k) {
                const double v = quad_form(metric, ds[0] - i, ds[1] - j, ds[2] - k);
                if (v < best) best = v;
            }
    return best;
}

inline double min_image_dist2(const double* ds, ImageMode mode, const Metric2& metric, const std::int32_t* counts,
                              const unsigned char* periodic, double start = 1e300) {
    if (mode == ImageMode::nearest) {
        double d[2];
        for (int k = 0; k < 2; ++k) d[k] = periodic[k] ? ds[k] - round_half_even(ds[k]) : ds[k];
        return quad_form(metric, d[0], d[1]);
    }
    const std::int32_t c0 = periodic[0] ? counts[0] : 0, c1 = periodic[1] ? counts[1] : 0;
    double best = start;
    for (std::int32_t i = -c0; i <= c0; ++i)
        for (std::int32_t j = -c1; j <= c1; ++j) {
            const double v = quad_form(metric, ds[0] - i, ds[1] - j);
            if (v < best) best = v;
        }
    return best;
}

inline double min_image_dist2(const double* ds, ImageMode mode, const Metric1& metric, const std::int32_t* counts,
                              const unsigned char* periodic, double start = 1e300) {
    if (mode == ImageMode::nearest) return quad_form(metric, periodic[0] ? ds[0] - round_half_even(ds[0]) : ds[0]);
    const std::int32_t c0 = periodic[0] ? counts[0] : 0;
    double best = start;
    for (std::int32_t i = -c0; i <= c0; ++i) {
        const double v = quad_form(metric, ds[0] - i);
        if (v < best) best = v;
    }
    return best;
}

}  // namespace pelgra
