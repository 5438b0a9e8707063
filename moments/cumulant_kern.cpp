// cumulant_kern: the fourth-order cumulant tensor of the single-atom
// displacement per lag, with its mean and covariance,
//   mean = <d>,  m_ab = <e_a e_b>,  M_abcd = <e_a e_b e_c e_d>,  e = d - mean,
//   kappa_abcd = M_abcd - (m_ab m_cd + m_ac m_bd + m_ad m_bc),
//   d = (r_i(t0 + l) - r_i(t0)) - (c(t0 + l) - c(t0)),  l = lags[q],
// averaged over every time origin and selected atom.  The mean comes from the
// summed positions on the calling thread; the moments of the centred
// displacement are summed over t1-blocks on worker threads without the
// interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/unaligned.hpp"
#include "support/vector_paths.hpp"
#include "support/sum_pos.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// Second moments in the order xx, yy, zz, xy, xz, yz.
constexpr std::size_t kSecond = 6;
// Fourth moments in the order xxxx, xxxy, xxxz, xxyy, xxyz, xxzz, xyyy, xyyz,
// xyzz, xzzz, yyyy, yyyz, yyzz, yzzz, zzzz.
constexpr std::size_t kFourth = 15;

// Read-only inputs shared by the workers; all checked, and `mean_disp`
// complete, before they start.
template <class Elem>
struct Kappa4Inputs {
    UnalignedArray<Elem> pos;
    std::int64_t n_atoms = 0;  // N, the frame stride is 3N elements
    const AtomSelection* selection = nullptr;
    const Vec3Series* drift = nullptr;
    const int* lags = nullptr;
    const double* mean_disp = nullptr;  // (L, 3)
};

// The 21 moment sums of one frame pair (V = double) or of several pairs side
// by side (V = DoubleLanes<P>, lane p for pair p: every operation acts on
// each lane exactly as the scalar operation would, so packing pairs changes
// no result bit), kept in locals over the atom loop.  Each sum adds the
// atoms one by one in selection order.
template <class V>
struct Moments21 {
    V s[kSecond] = {};
    V f[kFourth] = {};

    void add(const V& x, const V& y, const V& z) {
        const V xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z;
        s[0] += xx, s[1] += yy, s[2] += zz, s[3] += xy, s[4] += xz, s[5] += yz;
        f[0] += xx * xx;   // x^4
        f[1] += xx * xy;   // x^3 y
        f[2] += xx * xz;   // x^3 z
        f[3] += xx * yy;   // x^2 y^2
        f[4] += xx * yz;   // x^2 y z
        f[5] += xx * zz;   // x^2 z^2
        f[6] += xy * yy;   // x y^3
        f[7] += xz * yy;   // x y^2 z
        f[8] += xy * zz;   // x y z^2
        f[9] += xz * zz;   // x z^3
        f[10] += yy * yy;  // y^4
        f[11] += yy * yz;  // y^3 z
        f[12] += yy * zz;  // y^2 z^2
        f[13] += yz * zz;  // y z^3
        f[14] += zz * zz;  // z^4
    }
};

// The pairs (t1 - lags[q + p], t1), p < P, in one pass over the atoms, one
// pair per lane: P times the arithmetic per instruction and r(t1) read once,
// each lane with the operations of a lone pair:
// d = ((r(t1) - r(t0)) - drift) - mean, then the 21 products.
template <int P, class Elem>
void kappa4_pairs(const Kappa4Inputs<Elem>& in, std::int64_t t1, std::size_t q, ThreadPartials& second,
                  ThreadPartials& fourth, std::size_t k) {
    using V = DoubleLanes<P>;
    auto set = [](V& v, int p, double value) {
        if constexpr (P == 1)
            v = value;
        else
            v[p] = value;
    };
    auto get = [](const V& v, int p) {
        if constexpr (P == 1)
            return v;
        else
            return v[p];
    };
    const UnalignedArray<Elem> f1 = in.pos + 3 * in.n_atoms * t1;
    UnalignedArray<Elem> f0[P];
    V drift_x{}, drift_y{}, drift_z{}, mean_x{}, mean_y{}, mean_z{};
    for (int p = 0; p < P; ++p) {
        const std::int64_t t0 = t1 - in.lags[q + p];
        f0[p] = in.pos + 3 * in.n_atoms * t0;
        const Vec3d d = drift_displacement(*in.drift, t1, t0);
        const double* mean = in.mean_disp + 3 * (q + p);
        set(drift_x, p, d.x), set(drift_y, p, d.y), set(drift_z, p, d.z);
        set(mean_x, p, mean[0]), set(mean_y, p, mean[1]), set(mean_z, p, mean[2]);
    }
    Moments21<V> acc;
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const std::int64_t o = 3 * i;
        V x0, y0, z0;
        for (int p = 0; p < P; ++p) set(x0, p, f0[p].wide(o)), set(y0, p, f0[p].wide(o + 1)), set(z0, p, f0[p].wide(o + 2));
        acc.add(((f1.wide(o) - x0) - drift_x) - mean_x, ((f1.wide(o + 1) - y0) - drift_y) - mean_y,
                ((f1.wide(o + 2) - z0) - drift_z) - mean_z);
    });
    for (int p = 0; p < P; ++p) {
        double* s_row = second.row(k, q + p);
        double* f_row = fourth.row(k, q + p);
        for (std::size_t c = 0; c < kSecond; ++c) s_row[c] += get(acc.s[c], p);
        for (std::size_t c = 0; c < kFourth; ++c) f_row[c] += get(acc.f[c], p);
    }
}

// Worker k: the moments of the centred displacement of every pair whose
// later frame lies in block k, t1 ascending and, per t1, lags ascending (P
// at a time in the atom pass, P the path's lane count); summed over the
// atoms in selection order in locals and added into the worker's rows once
// per pair.  Inputs are checked, and the mean complete, before workers run.
template <int P, class Elem>
void kappa4_worker(std::size_t k, const std::vector<IndexRange>& blocks, const Kappa4Inputs<Elem>& in,
                   std::size_t n_lags, ThreadPartials& second, ThreadPartials& fourth) {
    t1_block_walk(blocks[k], in.lags, n_lags, [&](std::int64_t t1, std::size_t q_begin, std::size_t q_end) {
        std::size_t q = q_begin;
        for (; q + P <= q_end; q += P) kappa4_pairs<P>(in, t1, q, second, fourth, k);
        if constexpr (P > 2) {
            if (q + 2 <= q_end) {
                kappa4_pairs<2>(in, t1, q, second, fourth, k);
                q += 2;
            }
        }
        for (; q < q_end; ++q) kappa4_pairs<1>(in, t1, q, second, fourth, k);
    });
}

// Pairs per atom pass: one register of pairs, so the 21 sums of P pairs
// fill the vector registers.
template <VectorPath P>
constexpr int kKappa4Lanes = kRegisterDoubles<P>;

// Mean drift-corrected displacement of every lag from the summed positions S:
// the differences S[t + l] - S[t] summed over the T - l origins in ascending
// order, scaled by 1/(N_sel (T - l)), less the drift centre's likewise summed
// differences scaled by 1/(T - l).  Rows of a lag 0 stay as they are (zero).
// Runs on the calling thread; independent of the worker count.
void mean_displacement(const SummedPositions& sums, const Vec3Series& drift, const std::vector<int>& lags,
                       std::int64_t T, std::int64_t n_selected, double* mean_disp) {
    for (std::size_t q = 0; q < lags.size(); ++q) {
        const std::int64_t lag = lags[q];
        if (lag == 0) continue;
        const std::int64_t n = T - lag;
        double* mean = mean_disp + 3 * q;
        for (int a = 0; a < 3; ++a) {
            double sum_s = 0.0;
            for (std::int64_t t = 0; t < n; ++t) sum_s += sums.row(t + lag)[a] - sums.row(t)[a];
            mean[a] = sum_s * (1.0 / (static_cast<double>(n_selected) * static_cast<double>(n)));
            if (drift) {
                double sum_d = 0.0;
                for (std::int64_t t = 0; t < n; ++t) sum_d += drift.row(t + lag)[a] - drift.row(t)[a];
                mean[a] = mean[a] - sum_d * (1.0 / static_cast<double>(n));
            }
        }
    }
}

// Index of the fourth-moment component of the multiset {a, b, c, d} of axes
// (0 = x, 1 = y, 2 = z) in the order of kFourth.
constexpr std::size_t fourth_component(int a, int b, int c, int d) {
    int nx = 0, ny = 0;
    for (const int i : {a, b, c, d}) nx += (i == 0), ny += (i == 1);
    // Components run by descending x count, then descending y count; the
    // group of x count n holds 5 - n components.
    std::size_t before = 0;
    for (int m = 4; m > nx; --m) before += static_cast<std::size_t>(4 - m + 1);
    return before + static_cast<std::size_t>(4 - nx - ny);
}
static_assert(fourth_component(0, 0, 0, 0) == 0 && fourth_component(1, 0, 2, 0) == 4 &&
                  fourth_component(1, 1, 1, 0) == 6 && fourth_component(2, 2, 0, 1) == 8 &&
                  fourth_component(1, 1, 1, 1) == 10 && fourth_component(2, 2, 2, 2) == 14,
              "component order of the fourth moments");

// The covariance row and the 81 cumulant entries of one lag from the
// normalised moments m (order of kSecond) and M (order of kFourth).  Each
// cumulant is M_abcd - (m_ab m_cd + m_ac m_bd + m_ad m_bc) evaluated in the
// fixed grouping below, which merges equal pairings into 2m (formed as m + m,
// exact) and 3m; the grouping is part of the result's last bits.
void store_cumulants(const double* m, const double* M, double* covariance, double* kappa) {
    const double xx = m[0], yy = m[1], zz = m[2], xy = m[3], xz = m[4], yz = m[5];
    const double cov[9] = {xx, xy, xz, xy, yy, yz, xz, yz, zz};
    for (int i = 0; i < 9; ++i) covariance[i] = cov[i];
    const double k[kFourth] = {
        M[0] - (3.0 * xx) * xx,                  // xxxx
        M[1] - (3.0 * xx) * xy,                  // xxxy
        M[2] - (3.0 * xx) * xz,                  // xxxz
        (M[3] - xx * yy) - (xy + xy) * xy,       // xxyy
        (M[4] - xx * yz) - (xy + xy) * xz,       // xxyz
        (M[5] - xx * zz) - (xz + xz) * xz,       // xxzz
        M[6] - (3.0 * yy) * xy,                  // xyyy
        (M[7] - xz * yy) - (xy + xy) * yz,       // xyyz
        (M[8] - xy * zz) - (xz + xz) * yz,       // xyzz
        M[9] - xz * (3.0 * zz),                  // xzzz
        M[10] - (3.0 * yy) * yy,                 // yyyy
        M[11] - (3.0 * yy) * yz,                 // yyyz
        (M[12] - yy * zz) - (yz + yz) * yz,      // yyzz
        M[13] - yz * (3.0 * zz),                 // yzzz
        M[14] - zz * (3.0 * zz),                 // zzzz
    };
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int d = 0; d < 3; ++d) *kappa++ = k[fourth_component(a, b, c, d)];
}

template <class Elem>
py::tuple kappa4_impl(py::array pos, long n_threads, py::object drift_center, std::optional<LagsArray> lags,
                      py::object sum_pos, long atom_start, long atom_count, py::object atom_indices) {
    const py::buffer_info pos_view = pos.request();
    const T1Intake in = t1_intake<Elem>(pos_view, lags, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t T = in.extent.T;
    const std::size_t L = in.lags.size();
    const py::ssize_t rows = static_cast<py::ssize_t>(L);
    Result kappa = zero_array({rows, 3, 3, 3, 3});
    Result covariance = zero_array({rows, 3, 3});
    // A single frame has no pair: `sum_pos` and `n_threads` are not looked at.
    if (T == 1) return py::make_tuple(kappa, zero_array({rows, 3}), covariance);

    // Holds the buffer view of a given exporter until this frame ends, after the joins.
    const SummedPositions sums = get_sum_pos(pos, sum_pos, T, atom_start, atom_count, atom_indices);
    Result mean_disp = zero_array({rows, 3});
    mean_displacement(sums, in.drift, in.lags, T, in.selection.count, mean_disp.mutable_data());

    // At most T - 1 workers: every block then holds a later frame t1 >= 1.
    const std::size_t K = t1_worker_count(n_threads, T - 1);
    const std::vector<IndexRange> blocks = make_t1_blocks(T, K);
    ThreadPartials second(K, L, kSecond);
    ThreadPartials fourth(K, L, kFourth);
    const VectorPath path = chosen_vector_path();
    const Kappa4Inputs<Elem> inputs{UnalignedArray<Elem>(pos_view.ptr), in.extent.N, &in.selection, &in.drift,
                                    in.lags.data(), mean_disp.data()};
    {
        // Workers read only raw buffers held by this frame (pos_view, the
        // drift view, the finished mean, private copies of lags and selection)
        // and write only their own partial slices.
        py::gil_scoped_release unlocked;
        run_worker_team(K, [&](std::size_t k) {
            on_vector_path(path, [&](auto tag) {
                kappa4_worker<kKappa4Lanes<decltype(tag)::path>>(k, blocks, inputs, L, second, fourth);
            });
        });
    }

    double* kappa_out = kappa.mutable_data();
    double* cov_out = covariance.mutable_data();
    for (std::size_t q = 0; q < L; ++q) {
        const int lag = in.lags[q];
        if (lag == 0) continue;
        const double s = 1.0 / (static_cast<double>(in.selection.count) * static_cast<double>(T - lag));
        double m[kSecond], M[kFourth];
        for (std::size_t c = 0; c < kSecond; ++c) m[c] = second.combined(q, c) * s;
        for (std::size_t c = 0; c < kFourth; ++c) M[c] = fourth.combined(q, c) * s;
        store_cumulants(m, M, cov_out + 9 * q, kappa_out + 81 * q);
    }
    return py::make_tuple(kappa, mean_disp, covariance);
}

py::tuple kappa4(py::array pos, long n_threads, py::object drift_center, py::object lags, py::object sum_pos,
                 long atom_start, long atom_count, py::object atom_indices) {
    return dispatch_t1_kernel(pos, lags, [&](auto elem, std::optional<LagsArray> converted) {
        return kappa4_impl<decltype(elem)>(pos, n_threads, drift_center, std::move(converted), sum_pos, atom_start,
                                           atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(cumulant_kern, m) {
    m.doc() = "Fourth-order cumulant tensor kernel for Pelgra";
    m.def("kappa4", &kappa4, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("sum_pos") = py::none(), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Compute the fourth-order cumulant analysis for selected lags.");
}
