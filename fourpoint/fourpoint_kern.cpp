// fourpoint_kern: mobility-based four-point correlation functions.  An atom
// is mobile between a time origin t0 and a later frame t1 when its unwrapped
// displacement reaches the length a (fourpoint/mobility.hpp).
//   chi4: per lag the mean mobile fraction Q and N_sel times its variance
//         over the origins;
//   g4:   per lag and radial bin the pair sums of (w_i - Q)(w_j - Q) over
//         the pairs within r_max at t0, with an ideal-gas reference;
//   s4:   per lag and wave-vector shell the mean of |A - Q B|^2 per atom and
//         sample, A = sum w_i e^{i q.r_i(t0)}, B = sum e^{i q.r_i(t0)}.
// Work is divided by caller-given rows of later frames t1 (t1_slices); each
// row fills a private record, and the records are added in row order after
// the joins, so the results do not depend on the number of workers.  The
// interpreter lock stays released through the combination and the
// normalisation and is taken back to build the returned tuple.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "fourpoint/mobility.hpp"
#include "support/array_intake.hpp"
#include "support/cell_geometry.hpp"
#include "support/cell_inverse.hpp"
#include "support/moment_intake.hpp"
#include "support/neighbors.hpp"
#include "support/periodic.hpp"
#include "support/reciprocal.hpp"
#include "support/slice_shells.hpp"
#include "support/slice_work.hpp"

namespace py = pybind11;
using namespace pelgra;
using namespace pelgra::fourpoint;

namespace {

constexpr const char* kSlicesShape = "t1_slices must be (S,2)";
constexpr const char* kLagsShape = "lags must be (K,)";
constexpr const char* kEmptyInput = "empty input";
constexpr const char* kFrameMismatch = "frame length mismatch";
constexpr const char* kAtomCountMismatch = "pos atom count must match selected pos_unwrap atom count";
constexpr const char* kStaticCellRows = "cell_static requires cell.shape(0) == 1";
constexpr const char* kG4SingularCell = "Encountered singular/degenerate cell in G4 kernel.";
constexpr const char* kS4StaticSingular = "Singular cell encountered in static S4 kernel.";
constexpr const char* kS4FrameSingular = "Encountered singular/degenerate cell in variable-cell S4 kernel.";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_n3(const py::array& a) { return a.ndim() == 3 && a.shape(2) == 3; }

// The element type of the deciding positions array picks the instance:
// call(float{}) or call(double{}).
template <class Call>
py::tuple by_element_type(const DecidedArray& decided, Call&& call) {
    if (decided.dtype == PosDtype::float32) return call(float{});
    return call(double{});
}

// ===================================================================== chi4

struct Chi4Record {
    std::vector<double> sum_q;
    std::vector<double> sum_q2;
    std::vector<std::int64_t> n_origins;  // empty: the row never ran
};

template <class Elem>
py::tuple chi4_impl(const CheckedArray<Elem>& pos_unwrap, double a, const CheckedArray<std::int32_t>& lags_array,
                    int n_threads, const CheckedArray<std::int32_t>& t1_slices, std::int64_t atom_start,
                    std::int64_t atom_count, const py::object& atom_indices) {
    check_mobility_threshold(a);
    require_argument(is_n3(pos_unwrap), "pos_unwrap must be (T,N,3)");
    require_argument(lags_array.ndim() == 1, kLagsShape);
    require_argument(t1_slices.ndim() == 2 && t1_slices.shape(1) == 2, kSlicesShape);
    const std::int32_t T = int_extent(pos_unwrap.shape(0));
    const std::int32_t N_all = int_extent(pos_unwrap.shape(1));
    const AtomSelection sel = resolve_slice_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int32_t N_sel = check_int_range(static_cast<std::uint64_t>(sel.count));
    const std::int32_t K = int_extent(lags_array.shape(0));
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, kSlicesShape);
    require_argument(T != 0 && K != 0, kEmptyInput);
    const std::vector<std::int32_t> lags = read_lags(lags_array, T);

    py::array_t<double> chi4_values = zero_filled<double>({K});
    py::array_t<double> q_mean = zero_filled<double>({K});
    py::array_t<std::int64_t> n_origins = zero_filled<std::int64_t>({K});
    double* chi = chi4_values.mutable_data();
    double* qm = q_mean.mutable_data();
    std::int64_t* origins = n_origins.mutable_data();
    std::vector<Chi4Record> records(rows.size());
    const double a2 = a * a;
    const Elem* pu = pos_unwrap.data();
    const std::size_t nk = static_cast<std::size_t>(K);
    {
        py::gil_scoped_release unlocked;
        run_t1_slices(rows, T, n_threads, records, [&](RowRange range, Chi4Record& rec) {
            rec.sum_q.assign(nk, 0.0);
            rec.sum_q2.assign(nk, 0.0);
            rec.n_origins.assign(nk, 0);
            for (std::int32_t t1 = range.begin; t1 < range.end; ++t1) {
                const std::int32_t usable = usable_lag_count(lags, t1);
                for (std::int32_t k = 0; k < usable; ++k) {
                    const std::int32_t t0 = t1 - lags[static_cast<std::size_t>(k)];
                    const std::int64_t m = mobility_flags<false>(pu, N_all, sel, t0, t1, a2, nullptr);
                    const double q = static_cast<double>(m) / static_cast<double>(N_sel);
                    rec.sum_q[static_cast<std::size_t>(k)] += q;
                    rec.sum_q2[static_cast<std::size_t>(k)] += q * q;
                    rec.n_origins[static_cast<std::size_t>(k)] += 1;
                }
            }
        });
        std::vector<double> sum_q(nk, 0.0), sum_q2(nk, 0.0);
        for (const Chi4Record& rec : records) {
            if (rec.n_origins.empty()) continue;
            for (std::size_t k = 0; k < nk; ++k) {
                sum_q[k] += rec.sum_q[k];
                sum_q2[k] += rec.sum_q2[k];
                origins[k] += rec.n_origins[k];
            }
        }
        for (std::size_t k = 0; k < nk; ++k) {
            if (origins[k] > 0) {
                const double n = static_cast<double>(origins[k]);
                qm[k] = sum_q[k] / n;
                chi[k] = (sum_q2[k] / n - qm[k] * qm[k]) * static_cast<double>(N_sel);
            } else {
                qm[k] = kNaN;
                chi[k] = kNaN;
            }
        }
    }
    return py::make_tuple(chi4_values, q_mean, n_origins);
}

py::tuple chi4(const py::object& pos_unwrap, double a, const py::object& lags, int n_threads,
               const py::object& t1_slices, std::int64_t atom_start, std::int64_t atom_count,
               const py::object& atom_indices) {
    const DecidedArray decided = decide_element_type(pos_unwrap, "pos_unwrap");
    const CheckedArray<std::int32_t> slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
    const CheckedArray<std::int32_t> lag_array = as_checked_array<std::int32_t>(lags, "lags");
    return by_element_type(decided, [&](auto elem) {
        using Elem = decltype(elem);
        return chi4_impl<Elem>(as_checked_array<Elem>(pos_unwrap, "pos_unwrap"), a, lag_array, n_threads, slices,
                            atom_start, atom_count, atom_indices);
    });
}

// ======================================================================= g4

// The geometry of one cell as g4 uses it: metric, image mode with its shift
// ranges, and the ideal-gas pair density.
struct G4CellGeometry {
    Metric3 metric;
    ImageMode image_mode = ImageMode::search;
    double ideal_pair_density = 0.0;
    std::int32_t image_counts[3] = {0, 0, 0};
};

// The geometry of cell H for N atoms and the cut-off r_max, in this order:
// the metric of rows a, b, c (runtime_error "metric3: non-positive
// determinant"), the image mode (invalid_argument messages of
// choose_image_mode, label "G4"), the volume |det H|, which must be finite and
// positive (runtime_error kG4SingularCell), then the pair density
// max(N-1, 0) N / (2V) and the shift range per axis.
G4CellGeometry g4_cell_geometry(const double* H, double r_max, std::int32_t N) {
    static const PeriodicSubspace full = decode_mode_int(1, kSliceGeometry);
    G4CellGeometry g;
    g.metric = metric3(H, full, kSliceGeometry);
    g.image_mode = choose_image_mode(g.metric, r_max, "G4");
    const double V = cell_measure(H, full);
    if (!(V > 0.0 && V <= DBL_MAX)) throw std::runtime_error(kG4SingularCell);
    g.ideal_pair_density =
        static_cast<double>(std::max<std::int32_t>(N - 1, 0)) * static_cast<double>(N) / (V + V);
    for (int i = 0; i < 3; ++i) g.image_counts[i] = slice_image_count(g.metric.recip_len[i], r_max);
    return g;
}

struct G4Record {
    std::vector<double> ww_sum;     // K*nbins: sum of w_i w_j over binned pairs
    std::vector<double> w_sum;      // K*nbins: sum of w_i + w_j
    std::vector<double> ideal_sum;  // K*nbins, per-frame cells only
    std::vector<std::int64_t> pair_count;
    std::vector<std::int64_t> n_origins;  // K; empty: the row never ran
    std::vector<std::int64_t> mobile_count;
};

// What every row of a g4 call reads; nobody writes it while the workers run.
template <class Elem>
struct G4Context {
    std::int32_t K, nbins, N;
    bool cell_static;
    const std::vector<std::int32_t>* lags;
    std::int64_t N_all;
    const AtomSelection* sel;
    const Elem* pos_unwrap;
    const Elem* pos;
    const double* cell;
    double a2, r_max, r_max2, inv_dr;
    const G4CellGeometry* static_geometry;
    const std::vector<double>* shell_volume;
};

// The state of one earlier frame t0 within a row: wrapped fractional
// coordinates, the cell's geometry and the neighbour grid.
struct FrameGeometry {
    G4CellGeometry cell;
    NeighborWorkspace ws;  // the wrapped coordinates (ws.sB) and the candidate search
    PairGeometry search;   // the frame's image rule for the candidate search
    double filter_r2 = 0.0;
};

// The candidate search measures distances with its own order of operations,
// which can differ from g4_dist2 in the last bits of every term.  Its cut-off
// is widened by a bound on that difference, so that every pair g4_dist2
// places below r_max2 is among the candidates; g4_dist2 then decides.
inline double candidate_cutoff2(const G4CellGeometry& g, double r_max2) {
    double terms = 0.0;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) terms += std::fabs(g.metric.G[p][q]);
    std::int32_t shift = 1;
    if (g.image_mode == ImageMode::search)
        shift += std::max(g.image_counts[0], std::max(g.image_counts[1], g.image_counts[2]));
    const double reach = static_cast<double>(shift) * static_cast<double>(shift);
    return r_max2 + 64.0 * DBL_EPSILON * terms * reach;
}

// Squared minimum-image distance of the fractional difference (dx, dy, dz)
// of two wrapped coordinates in the cell of `g`.
inline double g4_dist2(const G4CellGeometry& g, double dx, double dy, double dz) {
    const double(&G)[3][3] = g.metric.G;
    if (g.image_mode == ImageMode::nearest) {
        dx -= round_half_even(dx);
        dy -= round_half_even(dy);
        dz -= round_half_even(dz);
        const double dx2 = dx + dx, dy2 = dy + dy;
        return (((((dx * dx) * G[0][0] + (dy * dy) * G[1][1]) + (dz * dz) * G[2][2]) + (dx2 * dy) * G[0][1]) +
                (dx2 * dz) * G[0][2]) +
               (dz * dy2) * G[1][2];
    }
    const std::int32_t M0 = g.image_counts[0], M1 = g.image_counts[1], M2 = g.image_counts[2];
    double best = std::numeric_limits<double>::infinity();
    for (std::int32_t ma = -M0; ma <= M0; ++ma) {
        const double ex = dx + ma;
        for (std::int32_t mb = -M1; mb <= M1; ++mb) {
            const double ey = dy + mb;
            for (std::int32_t mc = -M2; mc <= M2; ++mc) {
                const double ez = dz + mc;
                const double r0 = (G[0][0] * ex + G[0][1] * ey) + G[0][2] * ez;
                const double r1 = (G[1][0] * ex + G[1][1] * ey) + G[1][2] * ez;
                const double r2 = (G[2][0] * ex + G[2][1] * ey) + G[2][2] * ez;
                const double q = ez * r2 + (ey * r1 + ex * r0);
                if (q < best) best = q;  // a NaN never lowers the minimum
            }
        }
    }
    return best;
}

template <class Elem>
G4CellGeometry frame_cell_geometry(const G4Context<Elem>& c, std::int32_t t0) {
    return g4_cell_geometry(c.cell + 9 * static_cast<std::int64_t>(t0), c.r_max, c.N);
}

// Fills `fg` for frame t0: the cell geometry (static: the call's; per-frame:
// that of cell[t0]) and the wrapped coordinates of pos[t0].  The record's
// storage is reused from frame to frame.
template <class Elem>
void build_frame_geometry(const G4Context<Elem>& c, std::int32_t t0, FrameGeometry& fg) {
    fg.cell = c.cell_static ? *c.static_geometry : frame_cell_geometry(c, t0);
    if (fg.ws.NB != c.N) fg.ws = make_neighbor_workspace(c.N, c.N, 3, true);
    const std::size_t n = static_cast<std::size_t>(c.N);
    double* x = fg.ws.sB[0].data();
    double* y = fg.ws.sB[1].data();
    double* z = fg.ws.sB[2].data();
    const Elem* p = c.pos + static_cast<std::int64_t>(t0) * c.N * 3;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = wrap_fractional(static_cast<double>(p[3 * i]));
        y[i] = wrap_fractional(static_cast<double>(p[3 * i + 1]));
        z[i] = wrap_fractional(static_cast<double>(p[3 * i + 2]));
    }
    fg.search.mode = fg.cell.image_mode;
    fg.search.search_start = std::numeric_limits<double>::infinity();
    fg.search.m3 = fg.cell.metric;
    for (int k = 0; k < 3; ++k) {
        fg.search.counts[k] = fg.cell.image_counts[k];
        fg.search.periodic[k] = 1;
    }
    fg.filter_r2 = candidate_cutoff2(fg.cell, c.r_max2);
}

// With per-frame cells, the cell geometry of every earlier frame of the row
// in the order in which the row's origins (t1 ascending, then lag) first meet
// it, so that a row with several bad cells reports the one met first in that
// order.  An origin (t1, k) meets t0 = t1 - lags[k] first when no smaller lag
// reaches t0 from a t1 of the row: k == 0 or t0 + lags[k-1] < range.begin.
template <class Elem>
void check_frame_cells(const G4Context<Elem>& c, RowRange range) {
    const std::vector<std::int32_t>& lags = *c.lags;
    for (std::int32_t t1 = range.begin; t1 < range.end; ++t1) {
        const std::int32_t usable = usable_lag_count(lags, t1);
        for (std::int32_t k = 0; k < usable; ++k) {
            const std::int32_t t0 = t1 - lags[static_cast<std::size_t>(k)];
            if (k == 0 || t0 + lags[static_cast<std::size_t>(k) - 1] < range.begin) frame_cell_geometry(c, t0);
        }
    }
}

// Lags that one pair search serves at most: the mobility flags of a frame's
// lags take kLagGroup bytes per atom, however many lags the call has.
constexpr std::int32_t kLagGroup = 32;

// One row of g4, taken by earlier frame: the origins of the row are the
// (t0, t0 + lags[k]) with t0 + lags[k] in the row, and every t0 is visited
// once, ascending, with all of its lags together.  So a frame's geometry and
// grid are built once, its pairs are searched once for up to kLagGroup of its
// origins, and the row holds one frame record whatever its length.  The sums
// come out as in the order of later frames: the pair sums are exact integer
// counts in double, and for one lag ascending t0 is ascending t1, so the
// per-frame ideal terms are added in the same order.
template <class Elem>
void g4_row(const G4Context<Elem>& c, RowRange range, G4Record& rec) {
    const std::size_t nk = static_cast<std::size_t>(c.K);
    const std::size_t width = static_cast<std::size_t>(c.nbins);
    const std::size_t n = static_cast<std::size_t>(c.N);
    rec.ww_sum.assign(nk * width, 0.0);
    rec.w_sum.assign(nk * width, 0.0);
    if (!c.cell_static) rec.ideal_sum.assign(nk * width, 0.0);
    rec.pair_count.assign(nk * width, 0);
    rec.n_origins.assign(nk, 0);
    rec.mobile_count.assign(nk, 0);
    if (!c.cell_static) check_frame_cells(c, range);

    const std::vector<std::int32_t>& lags = *c.lags;
    const std::vector<double>& shell_volume = *c.shell_volume;
    FrameGeometry fg;
    // Atom-major: the flags of atom i for the lags of a group are adjacent.
    const std::size_t group = static_cast<std::size_t>(std::min(c.K, kLagGroup));
    std::vector<unsigned char> flags(n * group);
    const double nbins_d = static_cast<double>(c.nbins);

    for_each_origin_frame(lags, range, [&](std::int32_t t0, std::int32_t k_lo, std::int32_t k_hi) {
        build_frame_geometry(c, t0, fg);
        const double* x = fg.ws.sB[0].data();
        const double* y = fg.ws.sB[1].data();
        const double* z = fg.ws.sB[2].data();
        for (std::int32_t g_lo = k_lo; g_lo < k_hi; g_lo += kLagGroup) {
            const std::int32_t g_hi = std::min(k_hi, g_lo + kLagGroup);
            const std::size_t m = static_cast<std::size_t>(g_hi - g_lo);
            for (std::size_t l = 0; l < m; ++l) {
                const std::size_t kk = static_cast<std::size_t>(g_lo) + l;
                const std::int64_t mobile = mobility_flags<true>(c.pos_unwrap, c.N_all, *c.sel, t0, t0 + lags[kk],
                                                                 c.a2, flags.data() + l, group);
                rec.n_origins[kk] += 1;
                rec.mobile_count[kk] += mobile;
                if (!c.cell_static)
                    for (std::size_t b = 0; b < width; ++b)
                        rec.ideal_sum[kk * width + b] += shell_volume[b] * fg.cell.ideal_pair_density;
            }
            double* ww = rec.ww_sum.data() + static_cast<std::size_t>(g_lo) * width;
            double* wsum = rec.w_sum.data() + static_cast<std::size_t>(g_lo) * width;
            std::int64_t* count = rec.pair_count.data() + static_cast<std::size_t>(g_lo) * width;
            // Each unordered pair once, as (i, j) with i < j; the search only
            // narrows the candidates, g4_dist2 decides.
            for_each_near_pair(fg.ws, fg.search, std::sqrt(fg.filter_r2), fg.filter_r2, true,
                               [&](std::int32_t i, std::int32_t j, double) {
                                   const double d2 = g4_dist2(fg.cell, x[j] - x[i], y[j] - y[i], z[j] - z[i]);
                                   if (!(d2 < c.r_max2)) return;
                                   const double h = std::sqrt(d2) * c.inv_dr;
                                   if (!(h < nbins_d)) return;  // NaN and any value beyond the bins, before the conversion
                                   const std::size_t bin = static_cast<std::size_t>(h);
                                   const unsigned char* wi = flags.data() + static_cast<std::size_t>(i) * group;
                                   const unsigned char* wj = flags.data() + static_cast<std::size_t>(j) * group;
                                   for (std::size_t l = 0; l < m; ++l) {
                                       const double a = wi[l], b = wj[l];
                                       const std::size_t e = l * width + bin;
                                       ww[e] += a * b;
                                       wsum[e] += b + a;
                                       count[e] += 1;
                                   }
                               });
        }
    });
}

template <class Elem>
py::tuple g4_impl(const CheckedArray<Elem>& pos, const CheckedArray<Elem>& pos_unwrap, const CheckedArray<double>& cell,
                  double a, double r_max, double dr, int nbins, const CheckedArray<std::int32_t>& lags_array,
                  int n_threads, const CheckedArray<std::int32_t>& t1_slices, bool cell_static,
                  std::int64_t atom_start, std::int64_t atom_count, const py::object& atom_indices) {
    check_mobility_threshold(a);
    require_argument(!(nbins < 1 || dr <= 0.0 || r_max <= 0.0), "nbins, dr and r_max must be positive");
    require_argument(is_n3(pos), "pos must be (T,N,3)");
    require_argument(is_n3(pos_unwrap), "pos_unwrap must be (T,N_all,3)");
    require_argument(cell.ndim() == 3 && cell.shape(1) == 3 && cell.shape(2) == 3, "cell must be (*,3,3)");
    require_argument(lags_array.ndim() == 1, kLagsShape);
    require_argument(t1_slices.ndim() == 2 && t1_slices.shape(1) == 2, kSlicesShape);
    require_argument(pos.shape(0) == pos_unwrap.shape(0), kFrameMismatch);
    const std::int32_t T = int_extent(pos.shape(0));
    const std::int32_t N = int_extent(pos.shape(1));
    const std::int32_t N_all = int_extent(pos_unwrap.shape(1));
    const std::int32_t K = int_extent(lags_array.shape(0));
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, kSlicesShape);
    require_argument(T != 0 && N != 0 && K != 0, kEmptyInput);
    const AtomSelection sel = resolve_slice_selection(atom_indices, atom_start, atom_count, N_all);
    require_argument(sel.count == N, kAtomCountMismatch);
    if (cell_static)
        require_argument(cell.shape(0) == 1, kStaticCellRows);
    else
        require_argument(cell.shape(0) == T, kFrameMismatch);
    const std::vector<std::int32_t> lags = read_lags(lags_array, T);

    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t width = static_cast<std::size_t>(nbins);
    py::array_t<double> g4_sum = zero_filled<double>({K, nbins});
    py::array_t<double> ideal_sum = zero_filled<double>({K, nbins});
    py::array_t<std::int64_t> pair_count = zero_filled<std::int64_t>({K, nbins});
    py::array_t<std::int64_t> n_origins = zero_filled<std::int64_t>({K});
    py::array_t<double> q_mean = zero_filled<double>({K});
    py::array_t<double> q_var = zero_filled<double>({K});

    const std::vector<double> shell_volume = shell_measure(3, nbins, dr, OuterRadius::inner_plus_width);
    G4CellGeometry static_geometry;
    if (cell_static) static_geometry = g4_cell_geometry(cell.data(), r_max, N);

    std::vector<G4Record> records(rows.size());
    const G4Context<Elem> context{K,
                               nbins,
                               N,
                               cell_static,
                               &lags,
                               N_all,
                               &sel,
                               pos_unwrap.data(),
                               pos.data(),
                               cell.data(),
                               a * a,
                               r_max,
                               r_max * r_max,
                               1.0 / dr,
                               &static_geometry,
                               &shell_volume};
    double* g4 = g4_sum.mutable_data();
    double* ideal = ideal_sum.mutable_data();
    std::int64_t* pairs = pair_count.mutable_data();
    std::int64_t* origins = n_origins.mutable_data();
    double* qm = q_mean.mutable_data();
    double* qv = q_var.mutable_data();
    {
        py::gil_scoped_release unlocked;
        run_t1_slices(rows, T, n_threads, records,
                      [&context](RowRange range, G4Record& rec) { g4_row(context, range, rec); });

        // w is 0 or 1, so ww_sum, w_sum and the counts are exact integers;
        // only ideal_sum depends on the (fixed) row order.
        std::vector<double> b_total(nk * width, 0.0);
        std::vector<std::int64_t> f_total(nk, 0);
        for (const G4Record& rec : records) {
            if (rec.n_origins.empty()) continue;
            for (std::size_t k = 0; k < nk; ++k) {
                origins[k] += rec.n_origins[k];
                f_total[k] += rec.mobile_count[k];
            }
            for (std::size_t e = 0; e < nk * width; ++e) {
                g4[e] += rec.ww_sum[e];
                b_total[e] += rec.w_sum[e];
                pairs[e] += rec.pair_count[e];
                if (!cell_static) ideal[e] += rec.ideal_sum[e];
            }
        }
        for (std::size_t k = 0; k < nk; ++k) {
            const std::int64_t E = origins[k];
            if (E < 1) {
                qm[k] = kNaN;
                qv[k] = kNaN;
                continue;
            }
            const double Q = static_cast<double>(f_total[k]) / (static_cast<double>(N) * static_cast<double>(E));
            qm[k] = Q;
            qv[k] = (1.0 - Q) * Q;
            for (std::size_t b = 0; b < width; ++b) {
                const std::size_t e = k * width + b;
                if (cell_static)
                    ideal[e] = (static_geometry.ideal_pair_density * static_cast<double>(E)) * shell_volume[b];
                g4[e] = (g4[e] - b_total[e] * Q) + static_cast<double>(pairs[e]) * (Q * Q);
            }
        }
    }
    return py::make_tuple(g4_sum, ideal_sum, pair_count, n_origins, q_mean, q_var);
}

// The shared intake of g4 and s4, in its order: both positions arrays must
// be ndarrays; the format of pos decides the instance; pos_unwrap must have
// the same element type and be row-major.  Returns the decision.
DecidedArray decide_pos_pair(const py::object& pos, const py::object& pos_unwrap) {
    require_ndarray(pos, "pos");
    const py::array unwrap = require_ndarray(pos_unwrap, "pos_unwrap");
    const DecidedArray decided = decide_element_type(pos, "pos");
    const py::buffer_info view = request_buffer(unwrap);
    if (decided.dtype == PosDtype::float32)
        check_dtype_format<float>(view, "pos_unwrap");
    else
        check_dtype_format<double>(view, "pos_unwrap");
    check_c_contiguous(view, "pos_unwrap");
    return decided;
}

py::tuple g4(const py::object& pos, const py::object& pos_unwrap, const py::object& cell, double a, double r_max,
             double dr, int nbins, const py::object& lags, int n_threads, const py::object& t1_slices,
             bool cell_static, std::int64_t atom_start, std::int64_t atom_count, const py::object& atom_indices) {
    const DecidedArray decided = decide_pos_pair(pos, pos_unwrap);
    const CheckedArray<std::int32_t> slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
    const CheckedArray<std::int32_t> lag_array = as_checked_array<std::int32_t>(lags, "lags");
    const CheckedArray<double> cells = as_checked_array<double>(cell, "cell");
    return by_element_type(decided, [&](auto elem) {
        using Elem = decltype(elem);
        const CheckedArray<Elem> unwrap = as_checked_array<Elem>(pos_unwrap, "pos_unwrap");
        const CheckedArray<Elem> frac = as_checked_array<Elem>(pos, "pos");
        return g4_impl<Elem>(frac, unwrap, cells, a, r_max, dr, nbins, lag_array, n_threads, slices, cell_static,
                          atom_start, atom_count, atom_indices);
    });
}

// ======================================================================= s4

// Wave vectors per pass over the atoms: each atom's coordinates and flags are
// read once per batch, and the eight independent sums let consecutive sine
// and cosine evaluations overlap.
constexpr int kBatch = 8;

struct S4Record {
    std::vector<double> aa_sum;  // K*nbins: sum of |A|^2
    std::vector<double> ab_sum;  // K*nbins: sum of Re(A conj(B))
    std::vector<double> bb_sum;  // K*nbins: sum of |B|^2
    std::vector<std::int64_t> sample_count;  // K*nbins, per-frame cells only
    std::vector<std::int64_t> n_origins;     // K; empty: the row never ran
    std::vector<std::int64_t> mobile_count;  // K
};

template <class Elem>
struct S4Context {
    std::int32_t K, nbins, N, NQ;
    bool cell_static;
    const double* cell;
    const std::int32_t* q_int;  // per-frame cells
    QWindow window;             // per-frame cells
    const std::vector<std::int32_t>* lags;
    std::int64_t N_all;
    const AtomSelection* sel;
    const Elem* pos_unwrap;
    const Elem* pos;
    double a2;
    const StaticShells* shells;  // static cell
};

// The working storage of a row, sized once for the row: the mobility of the
// lags that share one set of coordinates, one bit per atom and lag (lag l's
// bits at mobile[l*words ...]), those coordinates, and the mode sums A of one
// batch of wave vectors per lag.
struct S4Scratch {
    std::size_t words;                  // 64-bit words of one lag's bits
    std::vector<unsigned char> flags;   // one lag's flags as mobility_flags stores them
    std::vector<std::uint64_t> mobile;  // words per lag slot
    std::vector<double> x, y, z;
    std::vector<double> a_re, a_im;  // kBatch per lag slot

    // Room for `lags` lags that share one set of coordinates.
    S4Scratch(std::size_t n_atoms, std::size_t lags)
        : words((n_atoms + 63) / 64), flags(n_atoms), mobile(lags * words), x(n_atoms), y(n_atoms), z(n_atoms),
          a_re(lags * kBatch), a_im(lags * kBatch) {}

    // Flags of the atoms between t0 and t1 as the bits of lag slot l; returns
    // the mobile count.
    template <class Elem>
    std::int64_t mark(const S4Context<Elem>& c, std::int32_t t0, std::int32_t t1, std::size_t l) {
        const std::int64_t count = mobility_flags<true>(c.pos_unwrap, c.N_all, *c.sel, t0, t1, c.a2, flags.data());
        std::uint64_t* bits = mobile.data() + l * words;
        std::fill(bits, bits + words, std::uint64_t{0});
        for (std::size_t i = 0; i < flags.size(); ++i) bits[i >> 6] |= std::uint64_t{flags[i]} << (i & 63);
        return count;
    }

    // The flag of atom i in lag slot l as the double 0.0 or 1.0.
    double weight(std::size_t l, std::size_t i) const {
        return static_cast<double>(static_cast<int>((mobile[l * words + (i >> 6)] >> (i & 63)) & 1u));
    }
};

// Wave vectors in fractional form (2*pi*n) with their shells.
struct WaveVectors {
    std::int32_t count;
    const double* qx;
    const double* qy;
    const double* qz;
    const std::int32_t* shell;
};

// ar[v] += w*c[v] and ai[v] += w*s[v] for v < m.  The arrays never overlap,
// which lets the compiler take several lanes at once.
template <class Width>
inline void add_weighted(Width m, double w, const double* __restrict c, const double* __restrict s,
                         double* __restrict ar, double* __restrict ai) {
    for (int v = 0; v < m; ++v) {
        ar[v] += w * c[v];
        ai[v] += w * s[v];
    }
}

// Adds |A|^2, Re(A conj(B)) and |B|^2 of the wave vectors v0 .. v0+m-1 into
// the entries of n_lags lags; see add_mode_sums.  `m` is an int for the last,
// partial batch, and the constant kBatch for full ones so that the loops over
// the batch are unrolled and vectorised.  Each lane does the scalar
// arithmetic of its own wave vector, so the two forms give the same bits.
template <class Width>
void add_batch_sums(Width m, std::int32_t N, S4Scratch& f, std::size_t n_lags, const WaveVectors& q,
                    std::int32_t v0, std::size_t width, double* aa, double* ab, double* bb) {
    const double* x = f.x.data();
    const double* y = f.y.data();
    const double* z = f.z.data();
    const double* qx = q.qx + v0;
    const double* qy = q.qy + v0;
    const double* qz = q.qz + v0;
    double* a_re = f.a_re.data();
    double* a_im = f.a_im.data();
    std::fill(a_re, a_re + n_lags * kBatch, 0.0);
    std::fill(a_im, a_im + n_lags * kBatch, 0.0);
    double b_re[kBatch] = {}, b_im[kBatch] = {};
    for (std::int32_t i = 0; i < N; ++i) {
        const double xi = x[i], yi = y[i], zi = z[i];
        double phase[kBatch], c[kBatch], s[kBatch];
        for (int v = 0; v < m; ++v) phase[v] = (qx[v] * xi + qy[v] * yi) + qz[v] * zi;
        // The calls alone in their loop: nothing has to survive them in registers.
        for (int v = 0; v < m; ++v) sin_cos_combined(phase[v], &s[v], &c[v]);
        for (int v = 0; v < m; ++v) {
            b_re[v] += c[v];
            b_im[v] += s[v];
        }
        for (std::size_t l = 0; l < n_lags; ++l)
            add_weighted(m, f.weight(l, static_cast<std::size_t>(i)), c, s, a_re + l * kBatch, a_im + l * kBatch);
    }
    for (std::size_t l = 0; l < n_lags; ++l) {
        const double* ar = a_re + l * kBatch;
        const double* ai = a_im + l * kBatch;
        for (int v = 0; v < m; ++v) {
            const std::size_t e = l * width + static_cast<std::size_t>(q.shell[v0 + v]);
            aa[e] += ai[v] * ai[v] + ar[v] * ar[v];
            ab[e] += ai[v] * b_im[v] + ar[v] * b_re[v];
            bb[e] += b_im[v] * b_im[v] + b_re[v] * b_re[v];
        }
    }
}

// Adds |A|^2, Re(A conj(B)) and |B|^2 of every wave vector into the entries
// of n_lags lags that share the coordinates f.x, f.y, f.z (their flags in
// f.flags); aa, ab, bb point at the first lag's entries and the lags follow
// `width` apart.  Atoms in order, wave vectors in batches of kBatch, every
// phase from one sincos that serves B and the A of every lag: each (lag, wave
// vector) sum runs over the atoms in order with the same operations whether
// it shares its phases or not, so sharing leaves the bits unchanged.
void add_mode_sums(std::int32_t N, S4Scratch& f, std::size_t n_lags, const WaveVectors& q, std::size_t width,
                   double* aa, double* ab, double* bb) {
    std::int32_t v0 = 0;
    for (; v0 + kBatch <= q.count; v0 += kBatch)
        add_batch_sums(std::integral_constant<int, kBatch>{}, N, f, n_lags, q, v0, width, aa, ab, bb);
    if (v0 < q.count) add_batch_sums(static_cast<int>(q.count - v0), N, f, n_lags, q, v0, width, aa, ab, bb);
}

// A static-cell row, taken by origin frame: a phase depends only on t0 and
// the wave vector, so each t0 of the row has its phases evaluated once for
// all the lags that take it into the row.  Every lag's entries receive their
// terms in ascending t0, i.e. ascending t1, as a walk by later frame adds them.
// Holds three doubles, one byte and min(K, row length) bits per atom.
template <class Elem>
void s4_static_row(const S4Context<Elem>& c, RowRange range, S4Record& rec) {
    const std::vector<std::int32_t>& lags = *c.lags;
    const std::size_t n = static_cast<std::size_t>(c.N);
    const std::size_t width = static_cast<std::size_t>(c.nbins);
    S4Scratch f(n, std::min<std::size_t>(lags.size(), static_cast<std::size_t>(range.end - range.begin)));
    const QVectorSet& q = c.shells->q;
    const WaveVectors all{c.NQ, q.qx.data(), q.qy.data(), q.qz.data(), c.shells->shell_id.data()};
    for_each_origin_frame(lags, range, [&](std::int32_t t0, std::int32_t k_lo, std::int32_t k_hi) {
        const std::size_t n_lags = static_cast<std::size_t>(k_hi - k_lo);
        for (std::size_t l = 0; l < n_lags; ++l) {
            const std::size_t k = static_cast<std::size_t>(k_lo) + l;
            rec.n_origins[k] += 1;
            rec.mobile_count[k] += f.mark(c, t0, t0 + lags[k], l);
        }
        const Elem* p0 = c.pos + static_cast<std::int64_t>(t0) * c.N * 3;
        widen_frame(p0, n, f.x.data(), f.y.data(), f.z.data());
        const std::size_t first = static_cast<std::size_t>(k_lo) * width;
        add_mode_sums(c.N, f, n_lags, all, width, rec.aa_sum.data() + first, rec.ab_sum.data() + first,
                      rec.bb_sum.data() + first);
    });
}

// A per-frame-cell row, taken by later frame.  Per t1: the inverse of
// cell[t1] (a singular cell ends the row with an error, also when t1 has no
// usable lag) and the wave vectors accepted in that cell with their shells.
// Per origin: the mobility flags, the coordinates of t0 rebased into the cell
// of t1 (not wrapped) and the mode sums; the rebased phases depend on t1, so
// nothing is shared between the lags of one t0.
template <class Elem>
void s4_frame_row(const S4Context<Elem>& c, RowRange range, S4Record& rec) {
    const std::size_t width = static_cast<std::size_t>(c.nbins);
    const std::size_t n = static_cast<std::size_t>(c.N);
    const std::vector<std::int32_t>& lags = *c.lags;
    S4Scratch f(n, 1);
    FrameShells frame;  // the rows kept at t1, their shells and the inverse cell
    std::vector<double> fx, fy, fz;
    reserve_frame_shells(frame, c.NQ, c.nbins);
    const std::size_t nq = static_cast<std::size_t>(c.NQ);
    fx.reserve(nq);
    fy.reserve(nq);
    fz.reserve(nq);
    for (std::int32_t t1 = range.begin; t1 < range.end; ++t1) {
        // A singular cell is an error here, not a skipped frame.
        if (!bin_frame_shells(c.cell + 9 * static_cast<std::int64_t>(t1), c.q_int, c.NQ, c.window, frame))
            throw std::runtime_error(kS4FrameSingular);
        fx.clear();
        fy.clear();
        fz.clear();
        for (const std::int32_t row : frame.rows) {
            const std::int32_t* nrow = c.q_int + 3 * static_cast<std::int64_t>(row);
            fx.push_back(static_cast<double>(nrow[0]) * kTwoPi);
            fy.push_back(static_cast<double>(nrow[1]) * kTwoPi);
            fz.push_back(static_cast<double>(nrow[2]) * kTwoPi);
        }
        const std::int32_t usable = usable_lag_count(lags, t1);
        for (std::int32_t j = 0; j < usable; ++j) {
            const std::int32_t t0 = t1 - lags[static_cast<std::size_t>(j)];
            const std::int64_t mobile = f.mark(c, t0, t1, 0);
            const Elem* p0 = c.pos + static_cast<std::int64_t>(t0) * c.N * 3;
            double M[9];
            rebase_matrix(c.cell + 9 * static_cast<std::int64_t>(t0), frame.hinv, M);
            rebase_frame(p0, n, M, f.x.data(), f.y.data(), f.z.data());
            rec.n_origins[static_cast<std::size_t>(j)] += 1;
            rec.mobile_count[static_cast<std::size_t>(j)] += mobile;
            const std::size_t row = static_cast<std::size_t>(j) * width;
            for (std::size_t b = 0; b < width; ++b) rec.sample_count[row + b] += frame.count[b];
            const WaveVectors kept{static_cast<std::int32_t>(frame.rows.size()), fx.data(), fy.data(), fz.data(),
                                   frame.shell.data()};
            add_mode_sums(c.N, f, 1, kept, width, rec.aa_sum.data() + row, rec.ab_sum.data() + row,
                          rec.bb_sum.data() + row);
        }
    }
}

// One row of s4: sizes and zero-fills the record, then walks the row.
template <class Elem>
void s4_row(const S4Context<Elem>& c, RowRange range, S4Record& rec) {
    const std::size_t nk = static_cast<std::size_t>(c.K);
    const std::size_t width = static_cast<std::size_t>(c.nbins);
    rec.aa_sum.assign(nk * width, 0.0);
    rec.ab_sum.assign(nk * width, 0.0);
    rec.bb_sum.assign(nk * width, 0.0);
    if (!c.cell_static) rec.sample_count.assign(nk * width, 0);
    rec.n_origins.assign(nk, 0);
    rec.mobile_count.assign(nk, 0);
    if (c.cell_static)
        s4_static_row(c, range, rec);
    else
        s4_frame_row(c, range, rec);
}

template <class Elem>
py::tuple s4_impl(const CheckedArray<Elem>& pos, const CheckedArray<Elem>& pos_unwrap, const CheckedArray<double>& cell,
                  const CheckedArray<std::int32_t>& q_int, const py::object& shell_id, double q_min, double q_max,
                  double dq_shell, int nbins, double a, const CheckedArray<std::int32_t>& lags_array, int n_threads,
                  const CheckedArray<std::int32_t>& t1_slices, bool cell_static, std::int64_t atom_start,
                  std::int64_t atom_count, const py::object& atom_indices) {
    check_mobility_threshold(a);
    require_argument(!(nbins < 1 || dq_shell <= 0.0 || q_max <= 0.0), "nbins, dq_shell and q_max must be positive");
    require_argument(is_n3(pos), "pos must be (T,N,3)");
    require_argument(is_n3(pos_unwrap), "pos_unwrap must be (T,N_all,3)");
    require_argument(cell.ndim() == 3 && cell.shape(1) == 3 && cell.shape(2) == 3, "cell must be (*,3,3)");
    require_argument(q_int.ndim() == 2 && q_int.shape(1) == 3, "q_int must be (NQ,3)");
    require_argument(lags_array.ndim() == 1, kLagsShape);
    require_argument(t1_slices.ndim() == 2 && t1_slices.shape(1) == 2, kSlicesShape);
    require_argument(pos.shape(0) == pos_unwrap.shape(0), kFrameMismatch);
    const std::int32_t T = int_extent(pos.shape(0));
    const std::int32_t N = int_extent(pos.shape(1));
    const std::int32_t N_all = int_extent(pos_unwrap.shape(1));
    const std::int32_t NQ = int_extent(q_int.shape(0));
    const std::int32_t K = int_extent(lags_array.shape(0));
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, kSlicesShape);
    require_argument(T != 0 && N != 0 && NQ != 0 && K != 0, kEmptyInput);
    const AtomSelection sel = resolve_slice_selection(atom_indices, atom_start, atom_count, N_all);
    require_argument(sel.count == N, kAtomCountMismatch);
    if (cell_static)
        require_argument(cell.shape(0) == 1, kStaticCellRows);
    else
        require_argument(cell.shape(0) == T, kFrameMismatch);
    const std::vector<std::int32_t> lags = read_lags(lags_array, T);

    // The wave-vector rows index nothing, but the workers read them without
    // the lock: a private copy, aligned whatever the caller's buffer is.
    const std::vector<std::int32_t> q_rows =
        copy_unaligned<std::int32_t>(q_int.data(), static_cast<std::size_t>(NQ) * 3);
    StaticShells shells;
    if (cell_static) {
        std::vector<std::int32_t> ids = read_static_shell_ids(shell_id, NQ);
        // The cell is judged before the shell ids' values; no inverse is kept,
        // since the static phases are taken in fractional space.
        double scratch[9];
        if (!invert3x3(cell.data(), scratch)) throw std::runtime_error(kS4StaticSingular);
        shells = make_static_shells(std::move(ids), q_rows.data(), NQ, nbins);
    }

    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t width = static_cast<std::size_t>(nbins);
    py::array_t<double> s4_values = zero_filled<double>({K, nbins});
    py::array_t<std::int64_t> sample_count = zero_filled<std::int64_t>({K, nbins});
    py::array_t<std::int64_t> n_origins = zero_filled<std::int64_t>({K});
    py::array_t<double> q_mean = zero_filled<double>({K});
    std::vector<S4Record> records(rows.size());
    const S4Context<Elem> context{K,
                               nbins,
                               N,
                               NQ,
                               cell_static,
                               cell.data(),
                               q_rows.data(),
                               make_q_window(q_min, q_max, dq_shell, nbins),
                               &lags,
                               N_all,
                               &sel,
                               pos_unwrap.data(),
                               pos.data(),
                               a * a,
                               &shells};
    double* s4v = s4_values.mutable_data();
    std::int64_t* samples = sample_count.mutable_data();
    std::int64_t* origins = n_origins.mutable_data();
    double* qm = q_mean.mutable_data();
    {
        py::gil_scoped_release unlocked;
        run_t1_slices(rows, T, n_threads, records,
                      [&context](RowRange range, S4Record& rec) { s4_row(context, range, rec); });

        std::vector<double> ab_total(nk * width, 0.0), bb_total(nk * width, 0.0);
        std::vector<std::int64_t> mobile_total(nk, 0);
        for (const S4Record& rec : records) {
            if (rec.n_origins.empty()) continue;
            for (std::size_t k = 0; k < nk; ++k) {
                origins[k] += rec.n_origins[k];
                mobile_total[k] += rec.mobile_count[k];
            }
            for (std::size_t e = 0; e < nk * width; ++e) {
                s4v[e] += rec.aa_sum[e];
                ab_total[e] += rec.ab_sum[e];
                bb_total[e] += rec.bb_sum[e];
                if (!cell_static) samples[e] += rec.sample_count[e];
            }
        }
        for (std::size_t k = 0; k < nk; ++k) {
            const std::int64_t n = origins[k];
            if (cell_static)
                for (std::size_t b = 0; b < width; ++b)
                    samples[k * width + b] = static_cast<std::int64_t>(shells.count[b]) * n;
            if (n > 0) {
                const double Q = static_cast<double>(mobile_total[k]) / (static_cast<double>(n) * static_cast<double>(N));
                qm[k] = Q;
                for (std::size_t b = 0; b < width; ++b) {
                    const std::size_t e = k * width + b;
                    s4v[e] = (s4v[e] - (Q + Q) * ab_total[e]) + (Q * Q) * bb_total[e];
                }
            } else {
                qm[k] = kNaN;
            }
            for (std::size_t b = 0; b < width; ++b) {
                const std::size_t e = k * width + b;
                s4v[e] = samples[e] > 0 ? s4v[e] / (static_cast<double>(N) * static_cast<double>(samples[e])) : kNaN;
            }
        }
    }
    return py::make_tuple(s4_values, sample_count, n_origins, q_mean);
}

py::tuple s4(const py::object& pos, const py::object& pos_unwrap, const py::object& cell, const py::object& q_int,
             const py::object& shell_id, double q_min, double q_max, double dq_shell, int nbins, double a,
             const py::object& lags, int n_threads, const py::object& t1_slices, bool cell_static,
             std::int64_t atom_start, std::int64_t atom_count, const py::object& atom_indices) {
    const DecidedArray decided = decide_pos_pair(pos, pos_unwrap);
    const CheckedArray<std::int32_t> slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
    const CheckedArray<std::int32_t> lag_array = as_checked_array<std::int32_t>(lags, "lags");
    const CheckedArray<std::int32_t> rows = as_checked_array<std::int32_t>(q_int, "q_int");
    const CheckedArray<double> cells = as_checked_array<double>(cell, "cell");
    return by_element_type(decided, [&](auto elem) {
        using Elem = decltype(elem);
        const CheckedArray<Elem> unwrap = as_checked_array<Elem>(pos_unwrap, "pos_unwrap");
        const CheckedArray<Elem> frac = as_checked_array<Elem>(pos, "pos");
        return s4_impl<Elem>(frac, unwrap, cells, rows, shell_id, q_min, q_max, dq_shell, nbins, a, lag_array,
                          n_threads, slices, cell_static, atom_start, atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(fourpoint_kern, m) {
    m.doc() = "Mobility-based four-point correlation kernels for Pelgra";
    m.def("chi4", &chi4, py::arg("pos_unwrap"), py::arg("a"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    m.def("g4", &g4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"), py::arg("a"), py::arg("r_max"),
          py::arg("dr"), py::arg("nbins"), py::arg("lags"), py::arg("n_threads"), py::arg("t1_slices"),
          py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    m.def("s4", &s4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"), py::arg("a"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none());
}
