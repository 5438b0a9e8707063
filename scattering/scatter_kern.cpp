// scatter_kern: self and distinct intermediate scattering functions per lag
// and wave-vector shell.  For a later frame t1 named by a row of t1_slices and
// a lag with lag <= t1 (origin t0 = t1 - lag), with the wave vector
// q = 2*pi*H^-1 n of an integer index row n:
//   isf_self:     sum over the selected atoms of cos(q . dr_i), dr_i the
//                 unwrapped displacement from t0 to t1, taken in fractional
//                 form (q . dr = 2*pi n . ds, ds = dr H^-1);
//   isf_distinct: Re[rho_B(q, t1) conj rho_A(q, t0)], rho_X = sum exp(i q.r_j)
//                 over set X (fractional coordinates, q.r = 2*pi n.s), minus
//                 the self term sum cos(q . dr_i) with `same`.
// Each shell's sum is divided by N times its (origin, wave vector) samples.
// A static cell uses cell[0] and the caller's shells; per-frame cells bin the
// rows by |q| in the cell of each t1 (support/slice_shells.hpp).
//
// Rows of t1_slices are dealt to workers in strides; each row fills its own
// record and the records are added in row order, so no result depends on the
// number of workers.  The lock is released for the workers and the sum of
// the records and taken back for the normalisation.
//
// Wave vectors go in blocks of eight lanes, each lane one sequential sum over
// the atoms: the eight phases of an atom are formed together (vectorisable,
// contiguous loads of the lane coefficients) and each then costs one libm
// call, so blocking changes no bit of any sum.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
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
#include "support/reciprocal.hpp"
#include "support/slice_shells.hpp"
#include "support/slice_work.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

constexpr int kLanes = 8;

// Memory one row of static isf_distinct may spend on its origin densities.
constexpr std::size_t kOriginCacheBytes = std::size_t{16} << 20;

// ------------------------------------------------------------ lane sums

// The coefficients of up to kLanes wave vectors; unused lanes hold zeros, so
// the phase loop always runs over all lanes and only the libm calls are cut
// to the m lanes in use.
struct Lanes {
    double cx[kLanes], cy[kLanes], cz[kLanes];
    int m = 0;
};

// Phases of one point (x, y, z) in every lane: the fractional form
// (x*cx + y*cy) + z*cz with cx = 2*pi*n_x (static table), or, Scaled,
// ((cx*x + cy*y) + cz*z) * 2*pi with cx = n_x (per-frame rows).
template <bool Scaled>
inline void lane_phases(const Lanes& L, double x, double y, double z, double* ph) {
    for (int j = 0; j < kLanes; ++j) {
        if (Scaled)
            ph[j] = ((L.cx[j] * x + L.cy[j] * y) + L.cz[j] * z) * kTwoPi;
        else
            ph[j] = (x * L.cx[j] + y * L.cy[j]) + z * L.cz[j];
    }
}

// C[j] += cos(phase) over the n points (x[i], y[i], z[i]), i ascending.
template <bool Scaled>
void lane_cos_sums(const Lanes& L, const double* x, const double* y, const double* z, std::int32_t n, double* C) {
    const int m = L.m;
    for (std::int32_t i = 0; i < n; ++i) {
        double ph[kLanes];
        lane_phases<Scaled>(L, x[i], y[i], z[i], ph);
        for (int j = 0; j < m; ++j) C[j] += std::cos(ph[j]);
    }
}

// C[j] += cos(phase), S[j] += sin(phase) over the n points, i ascending: one
// sincos per phase, or, Separate, sin and then cos.
template <bool Scaled, bool Separate>
void lane_sincos_sums(const Lanes& L, const double* x, const double* y, const double* z, std::int32_t n, double* C,
                      double* S) {
    const int m = L.m;
    for (std::int32_t i = 0; i < n; ++i) {
        double ph[kLanes];
        lane_phases<Scaled>(L, x[i], y[i], z[i], ph);
        for (int j = 0; j < m; ++j) {
            double s, c;
            if (Separate)
                sin_cos_separate(ph[j], &s, &c);
            else
                sin_cos_combined(ph[j], &s, &c);
            C[j] += c;
            S[j] += s;
        }
    }
}

// The static roads never act on the switch, but their first phase fixes it
// for the module like any other: ask it (a cached read after the first).
template <bool Scaled>
void lane_sincos_sums_static(const Lanes& L, const double* x, const double* y, const double* z, std::int32_t n,
                             double* C, double* S) {
    (void)sincos_backend_scalar();
    lane_sincos_sums<Scaled, false>(L, x, y, z, n, C, S);
}

// As the switch selects, read once per block, right before its first phase.
template <bool Scaled>
void lane_sincos_sums_switched(const Lanes& L, const double* x, const double* y, const double* z, std::int32_t n,
                               double* C, double* S) {
    if (sincos_backend_scalar())
        lane_sincos_sums<Scaled, true>(L, x, y, z, n, C, S);
    else
        lane_sincos_sums<Scaled, false>(L, x, y, z, n, C, S);
}

// Lanes of the static table rows [q0, q0 + m).
Lanes static_lanes(const QVectorSet& q, std::size_t q0, int m) {
    Lanes L{};
    L.m = m;
    for (int j = 0; j < m; ++j) {
        L.cx[j] = q.qx[q0 + j];
        L.cy[j] = q.qy[q0 + j];
        L.cz[j] = q.qz[q0 + j];
    }
    return L;
}

// Lanes of the kept rows [r0, r0 + m) of a frame, integers as doubles.
Lanes kept_lanes(const FrameShells& f, const std::int32_t* q_rows, std::size_t r0, int m) {
    Lanes L{};
    L.m = m;
    for (int j = 0; j < m; ++j) {
        const std::int32_t* n = q_rows + 3 * static_cast<std::size_t>(f.rows[r0 + j]);
        L.cx[j] = static_cast<double>(n[0]);
        L.cy[j] = static_cast<double>(n[1]);
        L.cz[j] = static_cast<double>(n[2]);
    }
    return L;
}

int block_length(std::size_t start, std::size_t total) {
    return static_cast<int>(std::min<std::size_t>(kLanes, total - start));
}

// ----------------------------------------------------------- coordinates

// Three coordinate arrays (structure of arrays) of one point set.
struct Coords {
    std::vector<double> x, y, z;
    explicit Coords(std::size_t n) : x(n, 0.0), y(n, 0.0), z(n, 0.0) {}
};

// Frame t of a (T, N, 3) array, widened to double.
template <class T>
void copy_frame(const T* pos, std::int32_t N, std::int32_t t, Coords& out) {
    const T* f = pos + 3 * static_cast<std::size_t>(N) * static_cast<std::size_t>(t);
    widen_frame(f, static_cast<std::size_t>(N), out.x.data(), out.y.data(), out.z.data());
}

// The fractional displacements ds = (r(t1) - r(t0)) h^-1 of the selected
// atoms of an unwrapped (T, N_all, 3) array, in selection order.
template <class T>
void fractional_displacements(const T* pos, std::int32_t N_all, const AtomSelection& sel, std::int32_t t0,
                              std::int32_t t1, const double* hinv, Coords& out) {
    const T* f0 = pos + 3 * static_cast<std::size_t>(N_all) * static_cast<std::size_t>(t0);
    const T* f1 = pos + 3 * static_cast<std::size_t>(N_all) * static_cast<std::size_t>(t1);
    std::size_t i = 0;
    for_each_selected(sel, [&](std::int64_t a) {
        const std::size_t e = 3 * static_cast<std::size_t>(a);
        const double dr[3] = {static_cast<double>(f1[e]) - static_cast<double>(f0[e]),
                              static_cast<double>(f1[e + 1]) - static_cast<double>(f0[e + 1]),
                              static_cast<double>(f1[e + 2]) - static_cast<double>(f0[e + 2])};
        double ds[3];
        to_fractional(dr, hinv, ds);
        out.x[i] = ds[0];
        out.y[i] = ds[1];
        out.z[i] = ds[2];
        ++i;
    });
}

void load_cell(const double* cell, std::int32_t t, double* h) {
    std::memcpy(h, cell + 9 * static_cast<std::size_t>(t), 9 * sizeof(double));
}

// ---------------------------------------------------------------- records

// The private sums of one t1_slices row; sized by the worker that runs it,
// left empty for a row without frames.  Index k*nbins + b: lag k, shell b.
struct SliceAccumulator {
    std::vector<double> isf_sum;
    std::vector<std::int64_t> sample_count;  // per-frame cells only
    std::vector<std::int64_t> n_origins;
};

void size_record(SliceAccumulator& rec, std::int32_t K, std::int32_t nbins, bool per_frame) {
    const std::size_t width = static_cast<std::size_t>(K) * static_cast<std::size_t>(nbins);
    rec.isf_sum.assign(width, 0.0);
    if (per_frame) rec.sample_count.assign(width, 0);
    rec.n_origins.assign(static_cast<std::size_t>(K), 0);
}

// The results of a call: created zero-filled with the lock held; the raw
// pointers are written without it only by the calling thread after the joins.
struct IsfResults {
    py::array_t<double> isf;
    py::array_t<std::int64_t> sample_count;
    py::array_t<std::int64_t> n_origins;
    double* isf_data;
    std::int64_t* count_data;
    std::int64_t* origin_data;
    std::size_t K, nbins;

    IsfResults(std::int32_t K_, std::int32_t nbins_)
        : isf(zero_filled<double>({K_, nbins_})),
          sample_count(zero_filled<std::int64_t>({K_, nbins_})),
          n_origins(zero_filled<std::int64_t>({K_})),
          isf_data(isf.mutable_data()),
          count_data(sample_count.mutable_data()),
          origin_data(n_origins.mutable_data()),
          K(static_cast<std::size_t>(K_)),
          nbins(static_cast<std::size_t>(nbins_)) {}

    // Records in row order, skipping those never sized; then, for a static
    // cell (rows_per_shell given), samples = origins * rows of the shell.
    void reduce(const std::vector<SliceAccumulator>& records, const std::vector<std::uint64_t>* rows_per_shell) {
        for (const SliceAccumulator& rec : records) {
            if (rec.n_origins.empty()) continue;
            for (std::size_t k = 0; k < K; ++k) origin_data[k] += rec.n_origins[k];
            if (!rec.sample_count.empty())
                for (std::size_t e = 0; e < K * nbins; ++e) count_data[e] += rec.sample_count[e];
            for (std::size_t e = 0; e < K * nbins; ++e) isf_data[e] += rec.isf_sum[e];
        }
        if (rows_per_shell != nullptr)
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t b = 0; b < nbins; ++b)
                    count_data[k * nbins + b] = origin_data[k] * static_cast<std::int64_t>((*rows_per_shell)[b]);
    }

    // sum / (N * samples), both factors as doubles multiplied first; NaN for
    // a shell without samples.
    void normalise(std::int64_t N) {
        const double n = static_cast<double>(N);
        for (std::size_t e = 0; e < K * nbins; ++e) {
            const std::int64_t c = count_data[e];
            isf_data[e] = c > 0 ? isf_data[e] / (n * static_cast<double>(c)) : std::numeric_limits<double>::quiet_NaN();
        }
    }

    py::tuple tuple() const { return py::make_tuple(isf, sample_count, n_origins); }
};

// The parallel section shared by both functions: workers over the rows with
// the lock released, the records summed in row order still without it; the
// lock is back for the release of the records and the normalisation.
template <class Body>
py::tuple run_isf(const std::vector<SliceRow>& rows, std::int32_t T, std::int32_t K, std::int32_t nbins,
                  std::int32_t n_threads, const std::vector<std::uint64_t>* rows_per_shell, std::int64_t N,
                  Body&& body) {
    IsfResults results(K, nbins);
    std::vector<SliceAccumulator> records(rows.size());
    {
        py::gil_scoped_release release;
        run_t1_slices(rows, T, n_threads, records, body);
        results.reduce(records, rows_per_shell);
    }
    records.clear();
    records.shrink_to_fit();
    results.normalise(N);
    return results.tuple();
}

// -------------------------------------------------------- what rows read

// The read-only inputs of the slice bodies, prepared before the lock is
// released.  Index tables are private copies (aligned, and immune to writes
// from other Python threads while the workers run).
struct CallTables {
    std::int32_t T = 0, K = 0, nbins = 0, NQ = 0;
    std::vector<std::int32_t> lags;
    std::vector<std::int32_t> q_rows;  // NQ x 3
    const double* cell = nullptr;      // per-frame cells
    QWindow window;                    // per-frame cells
    double hinv0[9] = {};              // static cell
    StaticShells shells;               // static cell
};

// The wave-vector tables of a call, in the order both functions check them:
// the private copy of q_int, then for a static cell the shell ids, the inverse
// of cell[0] (singular: std::runtime_error `singular_message`) and the shell
// counts with the 2*pi*n table; for per-frame cells the window of (q_min, q_max].
void prepare_wave_vectors(CallTables& c, const CheckedArray<std::int32_t>& q_int, const py::object& shell_id,
                          const CheckedArray<double>& cell, bool cell_static, double q_min, double q_max,
                          double dq_shell, std::int32_t nbins, const char* singular_message) {
    c.nbins = nbins;
    c.q_rows = copy_unaligned<std::int32_t>(q_int.data(), 3 * static_cast<std::size_t>(c.NQ));
    if (cell_static) {
        std::vector<std::int32_t> ids = read_static_shell_ids(shell_id, c.NQ);
        double h0[9];
        load_cell(cell.data(), 0, h0);
        if (!invert3x3(h0, c.hinv0)) throw std::runtime_error(singular_message);
        c.shells = make_static_shells(std::move(ids), c.q_rows.data(), c.NQ, nbins);
    } else {
        c.cell = cell.data();
        c.window = make_q_window(q_min, q_max, dq_shell, nbins);
    }
}

// ----------------------------------------------------------- isf_self

template <class T>
void isf_self_slice_static(const CallTables& c, const T* pos, std::int32_t N_all, const AtomSelection& sel,
                           RowRange r, SliceAccumulator& rec) {
    size_record(rec, c.K, c.nbins, false);
    const std::int32_t N = static_cast<std::int32_t>(sel.count);
    Coords ds(static_cast<std::size_t>(N));
    const std::size_t NQ = static_cast<std::size_t>(c.NQ);
    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        const std::int32_t n_use = usable_lag_count(c.lags, t1);
        for (std::int32_t k = 0; k < n_use; ++k) {
            const std::int32_t t0 = t1 - c.lags[k];
            rec.n_origins[k] += 1;
            fractional_displacements(pos, N_all, sel, t0, t1, c.hinv0, ds);
            double* row = rec.isf_sum.data() + static_cast<std::size_t>(k) * c.nbins;
            for (std::size_t q0 = 0; q0 < NQ; q0 += kLanes) {
                const Lanes L = static_lanes(c.shells.q, q0, block_length(q0, NQ));
                double C[kLanes] = {};
                (void)sincos_backend_scalar();
                lane_cos_sums<false>(L, ds.x.data(), ds.y.data(), ds.z.data(), N, C);
                for (int j = 0; j < L.m; ++j) row[c.shells.shell_id[q0 + j]] += C[j];
            }
        }
    }
}

template <class T>
void isf_self_slice_varcell(const CallTables& c, const T* pos, std::int32_t N_all, const AtomSelection& sel,
                            RowRange r, SliceAccumulator& rec) {
    size_record(rec, c.K, c.nbins, true);
    const std::int32_t N = static_cast<std::int32_t>(sel.count);
    Coords ds(static_cast<std::size_t>(N));
    FrameShells fs;
    reserve_frame_shells(fs, c.NQ, c.nbins);
    const std::size_t nbins = static_cast<std::size_t>(c.nbins);
    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        if (!bin_frame_shells(c.cell + 9 * static_cast<std::size_t>(t1), c.q_rows.data(), c.NQ, c.window, fs))
            continue;  // singular cell: the frame counts nothing
        const std::int32_t n_use = usable_lag_count(c.lags, t1);
        const std::size_t kept = fs.rows.size();
        for (std::int32_t k = 0; k < n_use; ++k) {
            const std::int32_t t0 = t1 - c.lags[k];
            rec.n_origins[k] += 1;
            std::int64_t* samples = rec.sample_count.data() + static_cast<std::size_t>(k) * nbins;
            for (std::size_t b = 0; b < nbins; ++b) samples[b] += fs.count[b];
            if (kept == 0) continue;
            fractional_displacements(pos, N_all, sel, t0, t1, fs.hinv, ds);
            double* row = rec.isf_sum.data() + static_cast<std::size_t>(k) * nbins;
            for (std::size_t r0 = 0; r0 < kept; r0 += kLanes) {
                const Lanes L = kept_lanes(fs, c.q_rows.data(), r0, block_length(r0, kept));
                double C[kLanes] = {};
                lane_cos_sums<true>(L, ds.x.data(), ds.y.data(), ds.z.data(), N, C);
                for (int j = 0; j < L.m; ++j) row[fs.shell[r0 + j]] += C[j];
            }
        }
    }
}

template <class T>
py::tuple isf_self_impl(const CheckedArray<T>& posA_unwrap, const CheckedArray<double>& cell,
                        const CheckedArray<std::int32_t>& q_int, const py::object& shell_id, double q_min,
                        double q_max, double dq_shell, int nbins, const CheckedArray<std::int32_t>& lags,
                        int n_threads, const CheckedArray<std::int32_t>& t1_slices, bool cell_static, long atom_start,
                        long atom_count, const py::object& atom_indices) {
    require_argument(!(nbins < 1 || dq_shell <= 0 || q_max <= 0), "nbins, dq_shell and q_max must be positive");
    require_argument(posA_unwrap.ndim() == 3 && posA_unwrap.shape(2) == 3, "posA_unwrap must be (T, N_all, 3)");
    require_argument(cell.ndim() == 3 && cell.shape(1) == 3 && cell.shape(2) == 3, "cell must be (T, 3, 3)");
    require_argument(q_int.ndim() == 2 && q_int.shape(1) == 3, "q_int must be (NQ, 3)");
    require_argument(lags.ndim() == 1, "lags must be (K,)");
    require_argument(t1_slices.ndim() == 2 && t1_slices.shape(1) == 2, "t1_slices must be (S, 2)");

    CallTables c;
    c.T = int_extent(posA_unwrap.shape(0));
    const std::int32_t N_all = int_extent(posA_unwrap.shape(1));
    const AtomSelection sel = resolve_slice_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int32_t N_sel = check_int_range(static_cast<std::uint64_t>(sel.count));
    const std::int32_t n_cells = int_extent(cell.shape(0));
    c.NQ = int_extent(q_int.shape(0));
    c.K = int_extent(lags.shape(0));
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, "t1_slices must be (S, 2)");
    require_argument(!(c.T == 0 || N_sel == 0 || c.NQ == 0 || c.K == 0), "empty input");
    if (cell_static)
        require_argument(n_cells == 1 || n_cells == c.T, "cell_static requires cell.shape(0) == 1 or T");
    else
        require_argument(n_cells == c.T, "cell length mismatch");
    c.lags = copy_unaligned<std::int32_t>(lags.data(), static_cast<std::size_t>(c.K));
    validate_lags(c.lags.data(), c.K, c.T);
    prepare_wave_vectors(c, q_int, shell_id, cell, cell_static, q_min, q_max, dq_shell, nbins,
                         "Singular cell encountered in static self ISF.");

    const T* pos = posA_unwrap.data();
    return run_isf(rows, c.T, c.K, nbins, n_threads, cell_static ? &c.shells.count : nullptr, N_sel,
                   [&](RowRange r, SliceAccumulator& rec) {
                       if (cell_static)
                           isf_self_slice_static(c, pos, N_all, sel, r, rec);
                       else
                           isf_self_slice_varcell(c, pos, N_all, sel, r, rec);
                   });
}

py::tuple isf_self(const py::object& posA_unwrap, const py::object& cell, const py::object& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell, int nbins,
                   const py::object& lags, int n_threads, const py::object& t1_slices, bool cell_static,
                   long atom_start, long atom_count, const py::object& atom_indices) {
    const DecidedArray decided = decide_element_type(posA_unwrap, "posA_unwrap");
    const auto slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
    const auto lag_array = as_checked_array<std::int32_t>(lags, "lags");
    const auto q_array = as_checked_array<std::int32_t>(q_int, "q_int");
    const auto cell_array = as_checked_array<double>(cell, "cell");
    if (decided.dtype == PosDtype::float32)
        return isf_self_impl<float>(as_checked_array<float>(posA_unwrap, "posA_unwrap"), cell_array, q_array,
                                    shell_id, q_min, q_max, dq_shell, nbins, lag_array, n_threads, slices, cell_static,
                                    atom_start, atom_count, atom_indices);
    return isf_self_impl<double>(as_checked_array<double>(posA_unwrap, "posA_unwrap"), cell_array, q_array, shell_id,
                                 q_min, q_max, dq_shell, nbins, lag_array, n_threads, slices, cell_static, atom_start,
                                 atom_count, atom_indices);
}

// ------------------------------------------------------- isf_distinct

// What the distinct bodies read besides the tables: both position sets, and
// with `same` the unwrapped positions and the selection.
template <class T>
struct DistinctInputs {
    const T* posA;
    const T* posB;
    std::int32_t NA, NB;
    bool same;
    const T* unwrap;  // with `same`
    std::int32_t N_all;
    const AtomSelection* sel;
};

// The densities Re/Im rho_A(q, t0) of the origins of one row, kept in a
// direct-mapped table of slots (slot t0 mod n_slots): an origin serves every
// (t1, lag) pair that meets it, and recomputing after an eviction repeats the
// very same operations, so the bits never depend on the table.
struct OriginDensities {
    std::int32_t n_slots = 0;
    std::size_t NQ = 0;
    std::vector<std::int32_t> tag;
    std::vector<double> re, im;

    OriginDensities(std::int32_t distinct_origins, std::size_t NQ_) : NQ(NQ_) {
        const std::size_t cap = std::max<std::size_t>(1, kOriginCacheBytes / (2 * sizeof(double) * NQ));
        n_slots = static_cast<std::int32_t>(std::min<std::size_t>(cap, static_cast<std::size_t>(distinct_origins)));
        n_slots = std::max<std::int32_t>(1, n_slots);
        tag.assign(static_cast<std::size_t>(n_slots), -1);
        re.resize(static_cast<std::size_t>(n_slots) * NQ);
        im.resize(static_cast<std::size_t>(n_slots) * NQ);
    }
};

template <class T>
void isf_distinct_slice_static(const CallTables& c, const DistinctInputs<T>& in, RowRange r, SliceAccumulator& rec) {
    size_record(rec, c.K, c.nbins, false);
    const std::size_t NQ = static_cast<std::size_t>(c.NQ);
    Coords b(static_cast<std::size_t>(in.NB)), a(static_cast<std::size_t>(in.NA));
    Coords ds(in.same ? static_cast<std::size_t>(in.NA) : 0);
    std::vector<double> re_b(NQ), im_b(NQ);
    // Origins of the row: t0 in [max(0, begin - last lag), end - first lag).
    const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t{r.begin} - c.lags.back());
    const std::int64_t span = std::int64_t{r.end} - c.lags.front() - lo;
    const std::int64_t pairs = (std::int64_t{r.end} - r.begin) * c.K;
    OriginDensities origins(static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min(span, pairs))), NQ);

    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        copy_frame(in.posB, in.NB, t1, b);
        for (std::size_t q0 = 0; q0 < NQ; q0 += kLanes) {
            const Lanes L = static_lanes(c.shells.q, q0, block_length(q0, NQ));
            double C[kLanes] = {}, S[kLanes] = {};
            lane_sincos_sums_static<false>(L, b.x.data(), b.y.data(), b.z.data(), in.NB, C, S);
            for (int j = 0; j < L.m; ++j) {
                re_b[q0 + j] = C[j];
                im_b[q0 + j] = S[j];
            }
        }
        const std::int32_t n_use = usable_lag_count(c.lags, t1);
        for (std::int32_t k = 0; k < n_use; ++k) {
            const std::int32_t t0 = t1 - c.lags[k];
            const std::size_t slot = static_cast<std::size_t>(t0 % origins.n_slots);
            double* re_a = origins.re.data() + slot * NQ;
            double* im_a = origins.im.data() + slot * NQ;
            if (origins.tag[slot] != t0) {
                copy_frame(in.posA, in.NA, t0, a);
                for (std::size_t q0 = 0; q0 < NQ; q0 += kLanes) {
                    const Lanes L = static_lanes(c.shells.q, q0, block_length(q0, NQ));
                    double C[kLanes] = {}, S[kLanes] = {};
                    lane_sincos_sums_static<false>(L, a.x.data(), a.y.data(), a.z.data(), in.NA, C, S);
                    for (int j = 0; j < L.m; ++j) {
                        re_a[q0 + j] = C[j];
                        im_a[q0 + j] = S[j];
                    }
                }
                origins.tag[slot] = t0;
            }
            if (in.same) fractional_displacements(in.unwrap, in.N_all, *in.sel, t0, t1, c.hinv0, ds);
            rec.n_origins[k] += 1;
            double* row = rec.isf_sum.data() + static_cast<std::size_t>(k) * c.nbins;
            for (std::size_t q0 = 0; q0 < NQ; q0 += kLanes) {
                const Lanes L = static_lanes(c.shells.q, q0, block_length(q0, NQ));
                double Z[kLanes] = {};
                if (in.same) lane_cos_sums<false>(L, ds.x.data(), ds.y.data(), ds.z.data(), in.NA, Z);
                for (int j = 0; j < L.m; ++j) {
                    const std::size_t q = q0 + j;
                    double amount = re_a[q] * re_b[q] + im_a[q] * im_b[q];
                    if (in.same) amount -= Z[j];
                    row[c.shells.shell_id[q]] += amount;
                }
            }
        }
    }
}

template <class T>
void isf_distinct_slice_varcell(const CallTables& c, const DistinctInputs<T>& in, RowRange r,
                                SliceAccumulator& rec) {
    size_record(rec, c.K, c.nbins, true);
    const std::size_t nbins = static_cast<std::size_t>(c.nbins);
    Coords b(static_cast<std::size_t>(in.NB)), a(static_cast<std::size_t>(in.NA));
    Coords ds(in.same ? static_cast<std::size_t>(in.NA) : 0);
    FrameShells fs;
    reserve_frame_shells(fs, c.NQ, c.nbins);
    std::vector<double> re_b, im_b;
    re_b.reserve(static_cast<std::size_t>(c.NQ));
    im_b.reserve(static_cast<std::size_t>(c.NQ));

    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        if (!bin_frame_shells(c.cell + 9 * static_cast<std::size_t>(t1), c.q_rows.data(), c.NQ, c.window, fs))
            continue;  // singular cell: the frame counts nothing
        const std::size_t kept = fs.rows.size();
        re_b.assign(kept, 0.0);
        im_b.assign(kept, 0.0);
        if (kept > 0) copy_frame(in.posB, in.NB, t1, b);
        for (std::size_t r0 = 0; r0 < kept; r0 += kLanes) {
            const Lanes L = kept_lanes(fs, c.q_rows.data(), r0, block_length(r0, kept));
            double C[kLanes] = {}, S[kLanes] = {};
            lane_sincos_sums_switched<true>(L, b.x.data(), b.y.data(), b.z.data(), in.NB, C, S);
            for (int j = 0; j < L.m; ++j) {
                re_b[r0 + j] = C[j];
                im_b[r0 + j] = S[j];
            }
        }
        const std::int32_t n_use = usable_lag_count(c.lags, t1);
        for (std::int32_t k = 0; k < n_use; ++k) {
            const std::int32_t t0 = t1 - c.lags[k];
            rec.n_origins[k] += 1;
            std::int64_t* samples = rec.sample_count.data() + static_cast<std::size_t>(k) * nbins;
            for (std::size_t s = 0; s < nbins; ++s) samples[s] += fs.count[s];
            if (kept == 0) continue;
            double h0[9], M[9];
            load_cell(c.cell, t0, h0);
            rebase_matrix(h0, fs.hinv, M);
            rebase_frame(in.posA + 3 * static_cast<std::size_t>(in.NA) * static_cast<std::size_t>(t0),
                         static_cast<std::size_t>(in.NA), M, a.x.data(), a.y.data(), a.z.data());
            if (in.same) fractional_displacements(in.unwrap, in.N_all, *in.sel, t0, t1, fs.hinv, ds);
            double* row = rec.isf_sum.data() + static_cast<std::size_t>(k) * nbins;
            for (std::size_t r0 = 0; r0 < kept; r0 += kLanes) {
                const Lanes L = kept_lanes(fs, c.q_rows.data(), r0, block_length(r0, kept));
                double C[kLanes] = {}, S[kLanes] = {}, Z[kLanes] = {};
                lane_sincos_sums_switched<true>(L, a.x.data(), a.y.data(), a.z.data(), in.NA, C, S);
                if (in.same) lane_cos_sums<true>(L, ds.x.data(), ds.y.data(), ds.z.data(), in.NA, Z);
                for (int j = 0; j < L.m; ++j) {
                    const std::size_t q = r0 + j;
                    double amount = C[j] * re_b[q] + S[j] * im_b[q];
                    if (in.same) amount -= Z[j];
                    row[fs.shell[q]] += amount;
                }
            }
        }
    }
}

template <class T>
py::tuple isf_distinct_impl(const CheckedArray<T>& posA, const CheckedArray<T>& posB, const py::object& posA_unwrap,
                            const CheckedArray<double>& cell, const CheckedArray<std::int32_t>& q_int,
                            const py::object& shell_id, double q_min, double q_max, double dq_shell, int nbins,
                            bool same, const CheckedArray<std::int32_t>& lags, int n_threads,
                            const CheckedArray<std::int32_t>& t1_slices, bool cell_static, long atom_start,
                            long atom_count, const py::object& atom_indices) {
    require_argument(!(nbins < 1 || dq_shell <= 0 || q_max <= 0), "nbins, dq_shell and q_max must be positive");
    require_argument(posA.ndim() == 3 && posA.shape(2) == 3, "posA must be (T, NA, 3)");
    require_argument(posB.ndim() == 3 && posB.shape(2) == 3, "posB must be (T, NB, 3)");
    require_argument(cell.ndim() == 3 && cell.shape(1) == 3 && cell.shape(2) == 3, "cell must be (T, 3, 3)");
    require_argument(q_int.ndim() == 2 && q_int.shape(1) == 3, "q_int must be (NQ, 3)");
    require_argument(lags.ndim() == 1, "lags must be (K,)");
    require_argument(t1_slices.ndim() == 2 && t1_slices.shape(1) == 2, "t1_slices must be (S, 2)");
    require_argument(posA.shape(0) == posB.shape(0), "frame length mismatch");

    CallTables c;
    c.T = int_extent(posA.shape(0));
    const std::int32_t NA = int_extent(posA.shape(1));
    const std::int32_t NB = int_extent(posB.shape(1));
    const std::int32_t n_cells = int_extent(cell.shape(0));
    c.NQ = int_extent(q_int.shape(0));
    c.K = int_extent(lags.shape(0));
    const std::vector<SliceRow> rows = read_slice_rows(t1_slices, "t1_slices must be (S, 2)");
    require_argument(!(c.T < 1 || NA < 1 || NB < 1 || c.NQ < 1 || c.K < 1), "empty input");
    require_argument(!(same && NA != NB), "same=True requires posA and posB to have the same atom count");
    require_argument(cell_static || n_cells == c.T, "frame length mismatch");
    require_argument(!cell_static || n_cells == 1 || n_cells == c.T, "cell_static requires cell.shape(0) == 1 or T");
    c.lags = copy_unaligned<std::int32_t>(lags.data(), static_cast<std::size_t>(c.K));
    validate_lags(c.lags.data(), c.K, c.T);

    DistinctInputs<T> in{posA.data(), posB.data(), NA, NB, same, nullptr, 0, nullptr};
    AtomSelection sel;
    CheckedArray<T> unwrap;
    if (same) {
        require_argument(!posA_unwrap.is_none(), "same=True requires posA_unwrap");
        unwrap = py::reinterpret_borrow<CheckedArray<T>>(posA_unwrap);
        require_argument(unwrap.ndim() == 3 && unwrap.shape(2) == 3, "posA_unwrap must be (T, N_all, 3)");
        require_argument(unwrap.shape(0) == c.T, "posA and posA_unwrap frame lengths must match");
        in.N_all = int_extent(unwrap.shape(1));
        sel = resolve_slice_selection(atom_indices, atom_start, atom_count, in.N_all);
        require_argument(sel.count == std::int64_t{NA}, "posA atom count must match selected posA_unwrap atom count");
        in.unwrap = unwrap.data();
        in.sel = &sel;
    }
    prepare_wave_vectors(c, q_int, shell_id, cell, cell_static, q_min, q_max, dq_shell, nbins,
                         "Singular cell encountered in static distinct ISF.");

    return run_isf(rows, c.T, c.K, nbins, n_threads, cell_static ? &c.shells.count : nullptr, NA,
                   [&](RowRange r, SliceAccumulator& rec) {
                       if (cell_static)
                           isf_distinct_slice_static(c, in, r, rec);
                       else
                           isf_distinct_slice_varcell(c, in, r, rec);
                   });
}

py::tuple isf_distinct(const py::object& posA, const py::object& posB, const py::object& posA_unwrap,
                       const py::object& cell, const py::object& q_int, const py::object& shell_id, double q_min,
                       double q_max, double dq_shell, int nbins, bool same, const py::object& lags, int n_threads,
                       const py::object& t1_slices, bool cell_static, long atom_start, long atom_count,
                       const py::object& atom_indices) {
    require_ndarray(posA, "posA");
    const py::array b = require_ndarray(posB, "posB");
    const DecidedArray decided = decide_element_type(posA, "posA");
    auto run = [&](auto elem) {
        using T = decltype(elem);
        {
            const py::buffer_info view = request_buffer(b);
            check_dtype_format<T>(view, "posB");
            check_c_contiguous(view, "posB");
        }
        const py::object unwrap =
            posA_unwrap.is_none() ? py::object(py::none()) : py::object(as_checked_array<T>(posA_unwrap, "posA_unwrap"));
        const auto slices = as_checked_array<std::int32_t>(t1_slices, "t1_slices");
        const auto lag_array = as_checked_array<std::int32_t>(lags, "lags");
        const auto q_array = as_checked_array<std::int32_t>(q_int, "q_int");
        const auto cell_array = as_checked_array<double>(cell, "cell");
        const auto b_array = as_checked_array<T>(posB, "posB");
        const auto a_array = as_checked_array<T>(posA, "posA");
        return isf_distinct_impl<T>(a_array, b_array, unwrap, cell_array, q_array, shell_id, q_min, q_max, dq_shell,
                                    nbins, same, lag_array, n_threads, slices, cell_static, atom_start, atom_count,
                                    atom_indices);
    };
    if (decided.dtype == PosDtype::float32) return run(float{});
    return run(double{});
}

}  // namespace

PYBIND11_MODULE(scatter_kern, m) {
    m.doc() = "Intermediate scattering function kernels for Pelgra";
    m.def("isf_self", &isf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none());
    // posA_unwrap has a default although later arguments have none: it
    // applies only when every later required argument comes by keyword.
    m.def("isf_distinct", &isf_distinct, py::arg("posA"), py::arg("posB"), py::arg("posA_unwrap") = py::none(),
          py::arg("cell"), py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("same"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
}
