// vanhove_kern: the self and distinct van Hove functions.
//
//   vhf_self:     per lag and radial bin, the (origin, selected atom) samples
//                 whose unwrapped displacement over the lag falls in the bin,
//                 per origin, per atom and per unit bin measure;
//   vhf_distinct: per lag and radial bin, the (origin, A atom at t0, B atom at
//                 t1 = t0 + lag) triples whose minimum-image separation falls
//                 in the bin, normalised by the density of B (or per A atom).
//
// Distances are measured in the periodic subspace chosen by mode_int (all
// three cell rows, two of them or one).  The work comes in caller-given rows
// (lag indices for vhf_self, later frames for vhf_distinct) that workers take
// in strides; every row has its own result memory, so the results do not
// depend on the number of workers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/array_intake.hpp"
#include "support/cell_geometry.hpp"
#include "support/cell_inverse.hpp"
#include "support/moment_intake.hpp"
#include "support/neighbors.hpp"
#include "support/periodic.hpp"
#include "support/slice_work.hpp"
#include "support/unaligned.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

constexpr const char* kLabel = "Distinct VHF";
using FloatArray = py::array_t<double, py::array::forcecast>;

// The radial binning shared by both functions: a sample counts when
// r2 < r_max2 (NaN never does) and its bin trunc(sqrt(r2) / dr) lies below
// nbins, judged on the double before any narrowing.
struct RadialBins {
    double r_max2 = 0.0;
    double inv_dr = 0.0;
    std::int32_t nbins = 0;

    // The bin of a squared distance, or -1.
    std::int32_t bin_of(double r2) const {
        if (!(r2 < r_max2)) return -1;
        const double x = std::sqrt(r2) * inv_dr;
        return x < static_cast<double>(nbins) ? static_cast<std::int32_t>(x) : -1;
    }
};

// The checks common to both functions' scalar arguments, in their order.
PeriodicSubspace check_mode_and_bins(std::int32_t mode_int, std::int32_t nbins, double dr, double r_max) {
    const PeriodicSubspace sub = decode_mode_int(mode_int, kSliceGeometry);
    if (nbins < 1 || dr <= 0.0 || r_max <= 0.0) throw std::invalid_argument("nbins, dr, r_max must be positive");
    return sub;
}

// The cell array's frame count against T: with cell_static 1 or T matrices,
// otherwise exactly T.
void check_cell_count(std::int64_t M, std::int64_t T, bool cell_static) {
    if (cell_static) {
        if (M != 1 && M != T) throw std::invalid_argument("cell_static requires cell.shape(0) == 1 or T");
    } else if (M != T) {
        throw std::invalid_argument("cell length mismatch");
    }
}

bool is_cell_array(const CheckedArray<double>& cell) {
    return cell.ndim() == 3 && cell.shape(1) == 3 && cell.shape(2) == 3;
}

// vhf[k][b] /= measure_b * denom[k]; a row with denom <= 0 or NaN is zeroed,
// a bin whose product is not positive too.
void normalise_rows(double* vhf, const std::vector<double>& denom, const std::vector<double>& measure) {
    const std::size_t nbins = measure.size();
    for (std::size_t k = 0; k < denom.size(); ++k) {
        double* row = vhf + k * nbins;
        if (!(denom[k] > 0.0)) {
            std::fill(row, row + nbins, 0.0);
            continue;
        }
        for (std::size_t b = 0; b < nbins; ++b) {
            const double x = measure[b] * denom[k];
            row[b] = x > 0.0 ? row[b] / x : 0.0;
        }
    }
}

// ------------------------------------------------------------------ vhf_self

// The cell geometry of vhf_self in two or one periodic directions, per cell
// matrix used: its inverse (with a flag: singular cells give no origin) and
// the metric entries of its periodic rows.
struct SelfCellGeometry {
    std::vector<double> inverse;         // 9 per matrix
    std::vector<unsigned char> invertible;
    std::vector<double> g00, g01, g11;  // two periodic rows
    std::vector<double> len2;           // one periodic row
};

SelfCellGeometry self_cell_geometry(const std::vector<double>& cells, std::int64_t n_cells,
                                    const PeriodicSubspace& sub) {
    SelfCellGeometry geo;
    const std::size_t n = static_cast<std::size_t>(n_cells);
    geo.inverse.assign(9 * n, 0.0);
    geo.invertible.assign(n, 0);
    if (sub.dim == 2) {
        geo.g00.resize(n);
        geo.g01.resize(n);
        geo.g11.resize(n);
    } else {
        geo.len2.resize(n);
    }
    for (std::size_t t = 0; t < n; ++t) {
        const double* H = cells.data() + 9 * t;
        geo.invertible[t] = invert3x3(H, geo.inverse.data() + 9 * t) ? 1 : 0;
        if (sub.dim == 2) {
            const Metric2 m = metric2(H, sub.axis[0], sub.axis[1], kSliceGeometry);
            geo.g00[t] = m.G[0][0];
            geo.g01[t] = m.G[0][1];
            geo.g11[t] = m.G[1][1];
        } else {
            geo.len2[t] = metric1(H, sub.axis[0], kSliceGeometry).len2;
        }
    }
    return geo;
}

// Coordinate c of atom a at frame t of a (T, N, 3) array, widened to double.
template <class Elem>
inline double coord(UnalignedArray<Elem> pos, std::int64_t N, std::int64_t t, std::int64_t a, int c) {
    return pos.wide((t * N + a) * 3 + c);
}

// Assumes checked arguments.  Adds the samples of lag index k (lag L) into
// hist (nbins entries) and returns the origins used.
template <class Elem>
double self_lag_row(UnalignedArray<Elem> pos, std::int64_t T, std::int64_t N_all, const AtomSelection& sel,
                    std::int32_t L, const PeriodicSubspace& sub, bool cell_static, const SelfCellGeometry& geo,
                    const RadialBins& bins, double* hist) {
    double origins = 0.0;
    const int p = sub.axis[0], q = sub.dim == 2 ? sub.axis[1] : 0;
    for (std::int64_t t0 = 0; t0 + L < T; ++t0) {
        const std::int64_t t1 = t0 + L;
        const std::size_t c = cell_static ? 0 : static_cast<std::size_t>(t1);
        if (sub.dim != 3) {
            if (!geo.invertible[c]) continue;
            origins += 1.0;
        }
        const double* Hinv = sub.dim != 3 ? geo.inverse.data() + 9 * c : nullptr;
        for_each_selected(sel, [&](std::int64_t a) {
            const double d[3] = {coord<Elem>(pos, N_all, t1, a, 0) - coord<Elem>(pos, N_all, t0, a, 0),
                                 coord<Elem>(pos, N_all, t1, a, 1) - coord<Elem>(pos, N_all, t0, a, 1),
                                 coord<Elem>(pos, N_all, t1, a, 2) - coord<Elem>(pos, N_all, t0, a, 2)};
            double r2;
            if (sub.dim == 3) {
                r2 = d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]);
            } else {
                double s[3];
                to_fractional(d, Hinv, s);
                if (sub.dim == 2) {
                    const double G00 = geo.g00[c], G01 = geo.g01[c], G11 = geo.g11[c];
                    r2 = s[p] * (G00 * s[p] + G01 * s[q]) + s[q] * (G01 * s[p] + G11 * s[q]);
                } else {
                    r2 = s[p] * (geo.len2[c] * s[p]);
                }
            }
            const std::int32_t b = bins.bin_of(r2);
            if (b >= 0) hist[b] += 1.0;
        });
    }
    return origins;
}

template <class Elem>
py::tuple vhf_self_impl(const CheckedArray<Elem>& posA_unwrap, const CheckedArray<double>& cell, double r_max,
                        double dr, std::int32_t nbins, std::int32_t mode_int, std::int32_t n_threads,
                        const CheckedArray<std::int32_t>& lags_arr, const CheckedArray<std::int32_t>& lag_idx_slices,
                        bool cell_static, std::int64_t atom_start, std::int64_t atom_count,
                        const py::object& atom_indices) {
    const PeriodicSubspace sub = check_mode_and_bins(mode_int, nbins, dr, r_max);
    if (posA_unwrap.ndim() != 3 || posA_unwrap.shape(2) != 3)
        throw std::invalid_argument("posA_unwrap must be (T,N_all,3)");
    const std::int64_t T64 = posA_unwrap.shape(0), N_all64 = posA_unwrap.shape(1);
    if (!is_cell_array(cell)) throw std::invalid_argument("cell must be (T,3,3)");
    const AtomSelection sel = resolve_slice_selection(atom_indices, atom_start, atom_count, N_all64);
    check_cell_count(cell.shape(0), T64, cell_static);
    if (T64 < 1 || sel.count < 1) throw std::invalid_argument("empty input");
    const std::int32_t T = check_int_range(static_cast<std::uint64_t>(T64));
    const std::int32_t N_sel = check_int_range(static_cast<std::uint64_t>(sel.count));
    check_int_range(static_cast<std::uint64_t>(N_all64));
    const std::vector<std::int32_t> lags = read_lags(lags_arr, T);
    const std::vector<SliceRow> rows = read_slice_rows(lag_idx_slices, "lag_idx_slices must be (S,2)");
    const std::int32_t K = static_cast<std::int32_t>(lags.size());

    FloatArray vhf = zero_array({K, nbins});
    FloatArray n_origins = zero_array({K});
    double* vhf_data = vhf.mutable_data();
    double* origins_data = n_origins.mutable_data();
    if (sub.dim == 3)
        for (std::int32_t k = 0; k < K; ++k) origins_data[k] = static_cast<double>(T - lags[static_cast<std::size_t>(k)]);
    const std::vector<double> measure = shell_measure(sub.dim, nbins, dr, OuterRadius::inner_plus_width);
    const RadialBins bins{r_max * r_max, 1.0 / dr, nbins};
    SelfCellGeometry geo;
    if (sub.dim != 3) {
        const std::int64_t n_cells = cell_static ? 1 : T64;
        geo = self_cell_geometry(copy_unaligned<double>(cell.data(), 9 * static_cast<std::size_t>(n_cells)), n_cells,
                                 sub);
    }
    const std::vector<std::vector<std::int32_t>> owned = owned_lag_indices(rows, K);
    const UnalignedArray<Elem> pos(posA_unwrap.data());

    {
        // Workers read the position buffer (kept alive by posA_unwrap in this
        // frame), private copies and the geometry, and write only the result
        // rows of the lag indices their rows own.
        py::gil_scoped_release unlocked;
        run_slice_workers(n_threads, rows.size(), [&](std::size_t s) {
            for (const std::int32_t k : owned[s]) {
                double* hist = vhf_data + static_cast<std::size_t>(k) * static_cast<std::size_t>(nbins);
                const double origins = self_lag_row<Elem>(pos, T, N_all64, sel, lags[static_cast<std::size_t>(k)],
                                                          sub, cell_static, geo, bins, hist);
                if (sub.dim != 3) origins_data[k] = origins;
            }
        });
        std::vector<double> denom(static_cast<std::size_t>(K));
        for (std::int32_t k = 0; k < K; ++k) denom[static_cast<std::size_t>(k)] = origins_data[k] * static_cast<double>(N_sel);
        normalise_rows(vhf_data, denom, measure);
    }
    return py::make_tuple(vhf, n_origins);
}

py::tuple vhf_self(py::object posA_unwrap, py::object cell, double r_max, double dr, std::int32_t nbins,
                   std::int32_t mode_int, std::int32_t n_threads, py::object lags, py::object lag_idx_slices,
                   bool cell_static, std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const DecidedArray decided = decide_element_type(posA_unwrap, "posA_unwrap");
    const CheckedArray<std::int32_t> slices = as_checked_array<std::int32_t>(lag_idx_slices, "lag_idx_slices");
    const CheckedArray<std::int32_t> lag_arr = as_checked_array<std::int32_t>(lags, "lags");
    const CheckedArray<double> cell_arr = as_checked_array<double>(cell, "cell");
    if (decided.dtype == PosDtype::float32)
        return vhf_self_impl<float>(as_checked_array<float>(posA_unwrap, "posA_unwrap"), cell_arr, r_max, dr, nbins,
                                    mode_int, n_threads, lag_arr, slices, cell_static, atom_start, atom_count,
                                    atom_indices);
    return vhf_self_impl<double>(as_checked_array<double>(posA_unwrap, "posA_unwrap"), cell_arr, r_max, dr, nbins,
                                 mode_int, n_threads, lag_arr, slices, cell_static, atom_start, atom_count,
                                 atom_indices);
}

// -------------------------------------------------------------- vhf_distinct

// The pair geometry of one cell in the call's subspace, with the density of B
// in it when `with_rho`.  Throws the metric errors (std::runtime_error), and
// "Degenerate periodic subspace", "r_max must be a finite positive float" or
// the rho_WS refusal (std::invalid_argument).
PairGeometry distinct_cell_geometry(const double* H, const PeriodicSubspace& sub, double r_max, bool with_rho,
                                    double rho_numerator, double* rho) {
    PairGeometry geo;
    double measure = 0.0;
    if (sub.dim == 3) {
        geo.m3 = metric3(H, sub, kSliceGeometry);
        geo.mode = choose_image_mode(geo.m3, r_max, kLabel);
        for (int k = 0; k < 3; ++k) geo.counts[k] = slice_image_count(geo.m3.recip_len[k], r_max);
        if (with_rho) measure = cell_measure(H, sub);
    } else if (sub.dim == 2) {
        geo.m2 = metric2(H, sub.axis[0], sub.axis[1], kSliceGeometry);
        geo.mode = choose_image_mode(geo.m2, r_max, kLabel);
        for (int k = 0; k < 2; ++k) geo.counts[k] = slice_image_count(geo.m2.recip_len[k], r_max);
        geo.counts[2] = 0;
        if (with_rho) measure = cell_measure(H, sub);
    } else {
        geo.m1 = metric1(H, sub.axis[0], kSliceGeometry);
        if (!is_finite(geo.m1.len2)) throw std::invalid_argument("Degenerate periodic subspace");
        geo.mode = choose_image_mode(r_max, 0.5 / geo.m1.inv_len, 0.5 * std::sqrt(geo.m1.len2), kLabel);
        geo.counts[0] = slice_image_count(geo.m1.inv_len, r_max);
        geo.counts[1] = geo.counts[2] = 0;
        if (with_rho) measure = std::sqrt(geo.m1.len2);
    }
    for (int k = 0; k < 3; ++k) geo.periodic[k] = 1;
    geo.search_start = std::numeric_limits<double>::infinity();  // a pair whose every image is NaN keeps none
    *rho = (with_rho && measure > 0.0 && rho_numerator > 0.0) ? rho_numerator / measure : 0.0;
    return geo;
}

// The private partial results of one row of t1_slices.
struct DistinctRecord {
    std::vector<double> pair_hist;  // K * nbins, lag index major
    std::vector<double> norm_sum;   // K, only with normalize
    std::vector<double> n_origins;  // K
};

// What every row reads; built once, before the workers start.
template <class Elem>
struct DistinctContext {
    UnalignedArray<Elem> posA;
    UnalignedArray<Elem> posB;
    std::int32_t T = 0, NA = 0, NB = 0, K = 0;
    const std::vector<std::int32_t>* lags = nullptr;
    const std::vector<double>* cells = nullptr;  // 9 per frame (one matrix for a static cell)
    bool cell_static = false;
    bool normalize = true;
    bool same = false;
    PeriodicSubspace sub;
    PairGeometry static_geo;
    double static_rho = 0.0;
    double rho_numerator = 0.0;
    double r_max = 0.0;
    RadialBins bins;
};

// The fractional coordinates of atoms 0 .. n-1 of frame t along the
// subspace's periodic rows, widened, optionally mapped by M (s <- s.M), and
// wrapped into [0, 1).
template <class Elem>
void load_wrapped(UnalignedArray<Elem> pos, std::int64_t n, std::int64_t t, const PeriodicSubspace& sub,
                  const double* M, std::vector<double>* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        double s[3] = {coord<Elem>(pos, n, t, i, 0), coord<Elem>(pos, n, t, i, 1), coord<Elem>(pos, n, t, i, 2)};
        if (M) {
            double m[3];
            rebase_fractional(M, s, m);
            s[0] = m[0], s[1] = m[1], s[2] = m[2];
        }
        for (int k = 0; k < sub.dim; ++k) out[k][static_cast<std::size_t>(i)] = wrap_fractional(s[sub.axis[k]]);
    }
}

// One row [range.begin, range.end) of later frames into its record.  For each
// t1 with usable lags: the frame's geometry (static, or from cell[t1], whose
// errors propagate), B wrapped at t1, a singular cell[t1] skipping the frame,
// then per usable lag the origin, the density sum and the pairs (A at
// t0 = t1 - lag, rebased into the cell of t1 when cells vary, against B).
template <class Elem>
void vhf_distinct_slice(const DistinctContext<Elem>& cx, RowRange range, DistinctRecord& rec) {
    const std::size_t K = static_cast<std::size_t>(cx.K);
    const std::size_t nbins = static_cast<std::size_t>(cx.bins.nbins);
    rec.pair_hist.assign(K * nbins, 0.0);
    if (cx.normalize) rec.norm_sum.assign(K, 0.0);
    rec.n_origins.assign(K, 0.0);
    NeighborWorkspace ws = make_neighbor_workspace(cx.NA, cx.NB, cx.sub.dim, false);
    const double na = static_cast<double>(cx.NA);
    const std::vector<std::int32_t>& lags = *cx.lags;
    for (std::int32_t t1 = range.begin; t1 < range.end; ++t1) {
        const std::int32_t n_usable = usable_lag_count(lags, t1);
        if (n_usable == 0) continue;
        PairGeometry frame_geo;
        double rho = 0.0;
        const double* H1 = cx.cell_static ? nullptr : cx.cells->data() + 9 * static_cast<std::size_t>(t1);
        if (cx.cell_static) {
            frame_geo = cx.static_geo;
            rho = cx.normalize ? cx.static_rho : 0.0;
        } else {
            frame_geo = distinct_cell_geometry(H1, cx.sub, cx.r_max, cx.normalize, cx.rho_numerator, &rho);
        }
        load_wrapped<Elem>(cx.posB, cx.NB, t1, cx.sub, nullptr, ws.sB);
        double Hinv1[9];
        if (!cx.cell_static && !invert3x3(H1, Hinv1)) continue;
        sort_b_atoms(ws, frame_geo, cx.r_max);  // once per later frame, for every lag
        for (std::int32_t k = 0; k < n_usable; ++k) {
            const std::int32_t t0 = t1 - lags[static_cast<std::size_t>(k)];
            rec.n_origins[static_cast<std::size_t>(k)] += 1.0;
            if (cx.normalize) rec.norm_sum[static_cast<std::size_t>(k)] += na * rho;
            double M[9];
            if (!cx.cell_static) rebase_matrix(cx.cells->data() + 9 * static_cast<std::size_t>(t0), Hinv1, M);
            load_wrapped<Elem>(cx.posA, cx.NA, t0, cx.sub, cx.cell_static ? nullptr : M, ws.sA);
            double* hist = rec.pair_hist.data() + static_cast<std::size_t>(k) * nbins;
            for_each_ordered_pair_d2(ws, frame_geo, cx.r_max, cx.bins.r_max2, cx.same,
                                     [&](const double* d2, std::int32_t n) {
                                         for (std::int32_t h = 0; h < n; ++h) {
                                             const std::int32_t b = cx.bins.bin_of(d2[h]);
                                             if (b >= 0) hist[b] += 1.0;
                                         }
                                     });
        }
    }
}

template <class Elem>
py::tuple vhf_distinct_impl(const CheckedArray<Elem>& posA, const CheckedArray<Elem>& posB,
                            const CheckedArray<double>& cell, bool cell_static, bool same, double r_max, double dr,
                            std::int32_t nbins, std::int32_t mode_int, std::int32_t n_threads,
                            const CheckedArray<std::int32_t>& lags_arr, const CheckedArray<std::int32_t>& t1_slices,
                            bool normalize) {
    const PeriodicSubspace sub = check_mode_and_bins(mode_int, nbins, dr, r_max);
    if (posA.ndim() != 3 || posA.shape(2) != 3) throw std::invalid_argument("posA must be (T,NA,3)");
    if (posB.ndim() != 3 || posB.shape(2) != 3) throw std::invalid_argument("posB must be (T,NB,3)");
    if (!is_cell_array(cell)) throw std::invalid_argument("cell must be (T,3,3)");
    const std::int64_t T64 = posA.shape(0);
    if (posB.shape(0) != T64) throw std::invalid_argument("posA/posB length mismatch");
    check_cell_count(cell.shape(0), T64, cell_static);
    const std::int32_t T = check_int_range(static_cast<std::uint64_t>(T64));
    const std::int32_t NA = check_int_range(static_cast<std::uint64_t>(posA.shape(1)));
    const std::int32_t NB = check_int_range(static_cast<std::uint64_t>(posB.shape(1)));
    if (NA == 0 || NB == 0 || T == 0) throw std::invalid_argument("empty input");
    if (same && NA != NB)
        throw std::invalid_argument("same=True requires posA and posB to have the same atom count");
    const std::vector<std::int32_t> lags = read_lags(lags_arr, T);
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, "t1_slices must be (S,2)");
    const std::int32_t K = static_cast<std::int32_t>(lags.size());

    DistinctContext<Elem> cx;
    cx.bins = RadialBins{r_max * r_max, 1.0 / dr, nbins};
    const std::vector<double> measure = shell_measure(sub.dim, nbins, dr, OuterRadius::inner_plus_width);
    FloatArray vhf = zero_array({K, nbins});
    FloatArray norm_sum = zero_array({K});
    FloatArray n_origins = zero_array({K});
    std::vector<DistinctRecord> records(rows.size());
    cx.rho_numerator = same ? static_cast<double>(NB - 1) : static_cast<double>(NB);
    const std::vector<double> cells =
        copy_unaligned<double>(cell.data(), 9 * static_cast<std::size_t>(cell_static ? 1 : T64));
    if (cell_static)
        cx.static_geo = distinct_cell_geometry(cells.data(), sub, r_max, normalize, cx.rho_numerator, &cx.static_rho);
    cx.posA = UnalignedArray<Elem>(posA.data());
    cx.posB = UnalignedArray<Elem>(posB.data());
    cx.T = T, cx.NA = NA, cx.NB = NB, cx.K = K;
    cx.lags = &lags;
    cx.cells = &cells;
    cx.cell_static = cell_static;
    cx.normalize = normalize;
    cx.same = same;
    cx.sub = sub;
    cx.r_max = r_max;

    double* vhf_data = vhf.mutable_data();
    double* norm_data = norm_sum.mutable_data();
    double* origins_data = n_origins.mutable_data();
    {
        // Workers read the position buffers (kept alive by posA and posB in
        // this frame) and the context, and write only their rows' records.
        py::gil_scoped_release unlocked;
        run_t1_slices(rows, T, n_threads, records,
                      [&](RowRange range, DistinctRecord& rec) { vhf_distinct_slice<Elem>(cx, range, rec); });
        // Records added in row order: the sums do not depend on the workers.
        const std::size_t cells_per_lag = static_cast<std::size_t>(nbins);
        for (const DistinctRecord& rec : records) {
            if (rec.n_origins.empty()) continue;
            for (std::int32_t k = 0; k < K; ++k) {
                if (normalize) norm_data[k] += rec.norm_sum[static_cast<std::size_t>(k)];
                origins_data[k] += rec.n_origins[static_cast<std::size_t>(k)];
            }
            for (std::size_t e = 0; e < static_cast<std::size_t>(K) * cells_per_lag; ++e) vhf_data[e] += rec.pair_hist[e];
        }
        std::vector<double> denom(static_cast<std::size_t>(K));
        for (std::int32_t k = 0; k < K; ++k)
            denom[static_cast<std::size_t>(k)] = normalize ? norm_data[k] : static_cast<double>(NA) * origins_data[k];
        normalise_rows(vhf_data, denom, measure);
    }
    return py::make_tuple(vhf, norm_sum, n_origins);
}

py::tuple vhf_distinct(py::object posA, py::object posB, py::object cell, bool cell_static, bool same, double r_max,
                       double dr, std::int32_t nbins, std::int32_t mode_int, std::int32_t n_threads, py::object lags,
                       py::object t1_slices, bool normalize) {
    const py::array a = require_ndarray(posA, "posA");
    const py::array b = require_ndarray(posB, "posB");
    const py::buffer_info view_a = request_buffer(a);
    const py::buffer_info view_b = request_buffer(b);
    const PosDtype dtype = pos_dtype_of<std::invalid_argument>(view_a, "posA dtype must be float32 or float64");
    if (dtype == PosDtype::float32)
        check_dtype_format<float>(view_b, "posB");
    else
        check_dtype_format<double>(view_b, "posB");
    check_c_contiguous(view_b, "posB");
    const CheckedArray<std::int32_t> slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
    const CheckedArray<std::int32_t> lag_arr = as_checked_array<std::int32_t>(lags, "lags");
    const CheckedArray<double> cell_arr = as_checked_array<double>(cell, "cell");
    if (dtype == PosDtype::float32) {
        const CheckedArray<float> B = as_checked_array<float>(posB, "posB");
        return vhf_distinct_impl<float>(as_checked_array<float>(posA, "posA"), B, cell_arr, cell_static, same, r_max,
                                        dr, nbins, mode_int, n_threads, lag_arr, slices, normalize);
    }
    const CheckedArray<double> B = as_checked_array<double>(posB, "posB");
    return vhf_distinct_impl<double>(as_checked_array<double>(posA, "posA"), B, cell_arr, cell_static, same, r_max, dr,
                                     nbins, mode_int, n_threads, lag_arr, slices, normalize);
}

}  // namespace

PYBIND11_MODULE(vanhove_kern, m) {
    m.doc() = "Van Hove correlation function kernels for Pelgra (self/distinct split)";
    m.def("vhf_self", &vhf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("r_max"), py::arg("dr"),
          py::arg("nbins"), py::arg("mode_int"), py::arg("n_threads"), py::arg("lags"), py::arg("lag_idx_slices"),
          py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    m.def("vhf_distinct", &vhf_distinct, py::arg("posA"), py::arg("posB"), py::arg("cell"), py::arg("cell_static"),
          py::arg("same"), py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"),
          py::arg("n_threads"), py::arg("lags"), py::arg("t1_slices"), py::arg("normalize") = true);
}
