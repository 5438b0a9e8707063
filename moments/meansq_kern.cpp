// meansq_kern: the mean-square-displacement tensor per lag,
//   M[q]_ab = 1/(N_sel (T - l)) * sum_{t0} sum_i d_i,a d_i,b,
//   d_i = (r_i(t0 + l) - r_i(t0)) - (c(t0 + l) - c(t0)),  l = lags[q],
// averaged over every time origin and selected atom, with the later frames
// split into t1-blocks summed on worker threads without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "support/moment_intake.hpp"
#include "support/pair_drift.hpp"
#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

using Result = py::array_t<double, py::array::forcecast>;

// Component order of the partial sums: xx, yy, zz, xy, xz, yz.
constexpr std::size_t kComponents = 6;

// Read-only inputs shared by the workers; all checked by the intake.
template <class Elem>
struct MsdInputs {
    const Elem* pos = nullptr;
    std::int64_t n_atoms = 0;  // N, the frame stride is 3N elements
    const AtomSelection* selection = nullptr;
    const Vec3Series* drift = nullptr;
    const int* lags = nullptr;
};

struct Sums6 {
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

    void add(double dx, double dy, double dz) {
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    void add_to(double* row) const {
        row[0] += xx;
        row[1] += yy;
        row[2] += zz;
        row[3] += xy;
        row[4] += xz;
        row[5] += yz;
    }
};

// Sums of the frame pairs (t1 - lags[q], t1) and (t1 - lags[q+1], t1) in one
// pass over the atoms: the two sets of sums are independent chains (twice
// the instruction-level parallelism) and r(t1) is read once; each sum still
// adds the atoms one by one in selection order.
template <class Elem>
void msd_two_pairs(const MsdInputs<Elem>& in, std::int64_t t1, std::size_t q, double* row_a, double* row_b) {
    const std::int64_t ta = t1 - in.lags[q];
    const std::int64_t tb = t1 - in.lags[q + 1];
    const Vec3d da = drift_displacement(*in.drift, t1, ta);
    const Vec3d db = drift_displacement(*in.drift, t1, tb);
    const Elem* f1 = in.pos + 3 * in.n_atoms * t1;
    const Elem* fa = in.pos + 3 * in.n_atoms * ta;
    const Elem* fb = in.pos + 3 * in.n_atoms * tb;
    Sums6 sa, sb;
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const Elem* r1 = f1 + 3 * i;
        const Elem* ra = fa + 3 * i;
        const Elem* rb = fb + 3 * i;
        const double x1 = static_cast<double>(r1[0]), y1 = static_cast<double>(r1[1]), z1 = static_cast<double>(r1[2]);
        sa.add((x1 - static_cast<double>(ra[0])) - da.x, (y1 - static_cast<double>(ra[1])) - da.y,
               (z1 - static_cast<double>(ra[2])) - da.z);
        sb.add((x1 - static_cast<double>(rb[0])) - db.x, (y1 - static_cast<double>(rb[1])) - db.y,
               (z1 - static_cast<double>(rb[2])) - db.z);
    });
    sa.add_to(row_a);
    sb.add_to(row_b);
}

template <class Elem>
void msd_one_pair(const MsdInputs<Elem>& in, std::int64_t t1, std::size_t q, double* row) {
    const std::int64_t t0 = t1 - in.lags[q];
    const Vec3d d = drift_displacement(*in.drift, t1, t0);
    const Elem* f1 = in.pos + 3 * in.n_atoms * t1;
    const Elem* f0 = in.pos + 3 * in.n_atoms * t0;
    Sums6 s;
    for_each_selected(*in.selection, [&](std::int64_t i) {
        const Elem* r1 = f1 + 3 * i;
        const Elem* r0 = f0 + 3 * i;
        s.add((static_cast<double>(r1[0]) - static_cast<double>(r0[0])) - d.x,
              (static_cast<double>(r1[1]) - static_cast<double>(r0[1])) - d.y,
              (static_cast<double>(r1[2]) - static_cast<double>(r0[2])) - d.z);
    });
    s.add_to(row);
}

// Worker k: every pair whose later frame lies in block k, t1 ascending and,
// per t1, lags ascending; one addition into the worker's partial row per pair
// and component.  Inputs are checked and not written while workers run.
template <class Elem>
void msd_worker(std::size_t k, const std::vector<IndexRange>& blocks, const MsdInputs<Elem>& in, std::size_t n_lags,
                ThreadPartials& partials) {
    t1_block_walk(blocks[k], in.lags, n_lags, [&](std::int64_t t1, std::size_t q_begin, std::size_t q_end) {
        std::size_t q = q_begin;
        for (; q + 1 < q_end; q += 2) msd_two_pairs(in, t1, q, partials.row(k, q), partials.row(k, q + 1));
        if (q < q_end) msd_one_pair(in, t1, q, partials.row(k, q));
    });
}

template <class Elem>
Result msd_tensor_impl(py::array pos, long n_threads, py::object drift_center, std::optional<LagsArray> lags, long atom_start,
                       long atom_count, py::object atom_indices) {
    const py::buffer_info pos_view = pos.request();
    const T1Intake in = t1_intake<Elem>(pos_view, lags, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t T = in.extent.T;
    const std::size_t L = in.lags.size();
    Result result = zero_array({static_cast<py::ssize_t>(L), 3, 3});
    if (T == 1) return result;

    const std::size_t K = t1_worker_count(n_threads, T);
    const std::vector<IndexRange> blocks = make_t1_blocks(T, K);
    ThreadPartials partials(K, L, kComponents);
    const MsdInputs<Elem> inputs{static_cast<const Elem*>(pos_view.ptr), in.extent.N, &in.selection, &in.drift,
                                 in.lags.data()};
    {
        // Workers read only raw buffers held by this frame (pos_view, the
        // drift view, private copies of lags and selection) and write only
        // their own partial slices.
        py::gil_scoped_release unlocked;
        run_worker_team(K, [&](std::size_t k) { msd_worker(k, blocks, inputs, L, partials); });
    }

    double* out = result.mutable_data();
    for (std::size_t q = 0; q < L; ++q) {
        const int lag = in.lags[q];
        if (lag == 0) continue;
        double s[kComponents];
        for (std::size_t c = 0; c < kComponents; ++c) s[c] = partials.combined(q, c);
        const double inv = 1.0 / (static_cast<double>(in.selection.count) * static_cast<double>(T - lag));
        double* m = out + 9 * q;
        m[0] = s[0] * inv, m[1] = s[3] * inv, m[2] = s[4] * inv;
        m[3] = s[3] * inv, m[4] = s[1] * inv, m[5] = s[5] * inv;
        m[6] = s[4] * inv, m[7] = s[5] * inv, m[8] = s[2] * inv;
    }
    return result;
}

Result msd_tensor(py::array pos, long n_threads, py::object drift_center, py::object lags, long atom_start,
                  long atom_count, py::object atom_indices) {
    return dispatch_t1_kernel(pos, lags, [&](auto elem, std::optional<LagsArray> converted) {
        return msd_tensor_impl<decltype(elem)>(pos, n_threads, drift_center, std::move(converted), atom_start,
                                               atom_count, atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(meansq_kern, m) {
    m.doc() = "MSD tensor kernels";
    m.def("msd_tensor", &msd_tensor, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none(),
          "Compute the MSD tensor curve for selected lags using t1-block parallel direct differences.");
}
