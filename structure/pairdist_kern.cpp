// pairdist_kern: the radial distribution function of two atom sets A and B in
// a periodic subspace of a triclinic cell (all three lattice directions, a
// plane of two of them, or one of them).  Per radial bin b of width dr it
// returns the A-B pairs counted over the frames and the matching ideal-gas
// expectation,
//   counts_sum[b] = sum_t #{(i, j) : b dr <= |r_ij(t)| < (b+1) dr},
//   denom_sum[b]  = sum_t shell[b] * n_pairs / measure(t),
// so that g(r) = counts_sum / denom_sum.  Distances are minimum-image lengths
// of the lattice vector built from the fractional components along the
// chosen cell rows only (projection distances in a plane or on a line).
//
// Frames are dealt to chunks; each chunk makes its checks, static geometry and
// result arrays under the interpreter lock and runs its frame loop without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/array_intake.hpp"
#include "support/chunk_runner.hpp"
#include "support/frames.hpp"
#include "support/moment_intake.hpp"
#include "support/neighbors.hpp"
#include "support/periodic.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

constexpr const char* kEmptyRange = "Empty [start,stop).";
constexpr const char* kLabel = "RDF";

// scaled[h] = sqrt(d2[h]) / dr for a block of squared distances, with packed
// instructions (a plain loop is not vectorised, since std::sqrt may have to
// set errno); AVX2 where the processor has it, SSE2 otherwise.  Square root
// and division are correctly rounded in every form, so all give the same
// values as the scalar expression.
void scale_distances(const double* d2, std::int32_t n, double dr, double* scaled) {
    const __m128d vdr = _mm_set1_pd(dr);
    std::int32_t h = 0;
    for (; h + 2 <= n; h += 2) _mm_storeu_pd(scaled + h, _mm_div_pd(_mm_sqrt_pd(_mm_loadu_pd(d2 + h)), vdr));
    for (; h < n; ++h) scaled[h] = std::sqrt(d2[h]) / dr;
}
__attribute__((target("avx2"))) void scale_distances_avx2(const double* d2, std::int32_t n, double dr,
                                                           double* scaled) {
    const __m256d vdr = _mm256_set1_pd(dr);
    std::int32_t h = 0;
    for (; h + 4 <= n; h += 4)
        _mm256_storeu_pd(scaled + h, _mm256_div_pd(_mm256_sqrt_pd(_mm256_loadu_pd(d2 + h)), vdr));
    for (; h < n; ++h) scaled[h] = std::sqrt(d2[h]) / dr;
}

// The geometry of one cell for the chunk's subspace: the image rule handed to
// the pair search.  Throws the metric errors (std::runtime_error) and the
// image-mode errors (std::invalid_argument) of that subspace.
inline PairGeometry rdf_cell_geometry(const double* H, const PeriodicSubspace& sub, double R) {
    PairGeometry geo;
    if (sub.dim == 3) {
        geo.m3 = metric3(H, sub);
        geo.mode = choose_image_mode(geo.m3, R, kLabel);
        for (int k = 0; k < 3; ++k) geo.counts[k] = image_count(geo.m3.recip_len[k], R);
    } else if (sub.dim == 2) {
        geo.m2 = metric2(H, sub.axis[0], sub.axis[1]);
        geo.mode = choose_image_mode(geo.m2, R, kLabel);
        for (int k = 0; k < 2; ++k) geo.counts[k] = image_count(geo.m2.recip_len[k], R);
    } else {
        geo.m1 = metric1(H, sub.axis[0]);
        geo.mode = choose_image_mode(geo.m1, R, kLabel);
        geo.counts[0] = image_count(geo.m1.inv_len, R);
    }
    for (int k = 0; k < 3; ++k) geo.periodic[k] = 1;
    return geo;
}

// The static cell's geometry and measure, with the measure tests of a static
// cell between the metric and the image-mode decision.
inline PairGeometry rdf_static_geometry(const double* H, const PeriodicSubspace& sub, double R, double& measure) {
    PairGeometry geo;
    if (sub.dim == 3) {
        geo.m3 = metric3(H, sub);
        measure = cell_measure(H, sub);
        if (!(measure > 0.0)) throw std::runtime_error("vol<=0 in cell_static.");
    } else if (sub.dim == 2) {
        geo.m2 = metric2(H, sub.axis[0], sub.axis[1]);
        measure = cell_measure(H, sub);
        if (!(measure > 0.0)) throw std::runtime_error("area<=0 in cell_static.");
    } else {
        geo.m1 = metric1(H, sub.axis[0]);
        measure = std::sqrt(geo.m1.len2);
        if (!(measure > 0.0)) throw std::runtime_error("len<=0 in cell_static.");
    }
    geo = rdf_cell_geometry(H, sub, R);
    return geo;
}

// One chunk: the frames first, first + frame_stride, ... below last.  Called
// and returning with the interpreter lock held; returns the new float64
// (nbins,) arrays (counts, denom) of its frames.  Makes every argument check
// from the array ranks on, so that each chunk stands on its own.
template <class Elem>
py::tuple rdf_chunk(const CheckedArray<Elem>& posA, const CheckedArray<Elem>& posB, const CheckedArray<double>& cell,
                    bool cell_static, bool same, double r_max, double dr, std::int64_t first, std::int64_t last,
                    std::int64_t frame_stride, std::int32_t nbins, std::int32_t mode_int) {
    const auto viewA = posA.template unchecked<3>();
    const auto viewB = posB.template unchecked<3>();
    const auto viewC = cell.template unchecked<3>();
    const std::int64_t T = viewA.shape(0);
    if (viewB.shape(0) != T) throw std::runtime_error("T dimension mismatch.");
    if (viewA.shape(2) != 3 || viewB.shape(2) != 3 || viewC.shape(1) != 3 || viewC.shape(2) != 3)
        throw std::runtime_error("Bad trailing dimensions.");
    if (cell_static) {
        if (viewC.shape(0) != 1 && viewC.shape(0) != T)
            throw std::runtime_error("cell_static requires cell.shape(0) == 1 or T.");
    } else if (viewC.shape(0) != T) {
        throw std::runtime_error("T dimension mismatch.");
    }
    constexpr py::ssize_t int_max = std::numeric_limits<std::int32_t>::max();
    if (viewA.shape(1) > int_max || viewB.shape(1) > int_max) throw std::runtime_error("size exceeds int range");
    const std::int32_t NA = static_cast<std::int32_t>(viewA.shape(1));
    const std::int32_t NB = static_cast<std::int32_t>(viewB.shape(1));
    if (same && NA != NB) throw std::runtime_error("same=True requires identical A/B selection sizes.");
    const FrameRange range = clip_frame_range(first, last, T, frame_stride, kEmptyRange);
    if (!(r_max > 0.0) || !(dr > 0.0)) throw std::runtime_error("r_max/dr must be positive.");
    if (nbins < 1) throw std::runtime_error("nbins < 1.");
    const PeriodicSubspace sub = decode_mode_int(mode_int);

    // The bins cover [0, R); r_max is only checked.
    const double R = static_cast<double>(nbins) * dr;
    const double R2 = R * R;
    const double n_pairs = same ? static_cast<double>(NA) * 0.5 * static_cast<double>(std::max(NB - 1, 0))
                                : static_cast<double>(NA) * static_cast<double>(NB);
    py::array_t<double, py::array::forcecast> counts = zero_array({nbins});
    py::array_t<double, py::array::forcecast> denom = zero_array({nbins});
    const std::vector<double> shell = shell_measure(sub.dim, nbins, dr);
    // One buffer for both sets when they are the same atoms read from the
    // same memory: each unordered pair is then examined once.
    const bool shared = same && posA.data() == posB.data();
    NeighborWorkspace ws = make_neighbor_workspace(NA, NB, sub.dim, shared);
    std::vector<std::int64_t> hist(static_cast<std::size_t>(nbins), 0);
    std::vector<double> scaled_buffer(static_cast<std::size_t>(std::max(NB, 1)));
    double* const scaled = scaled_buffer.data();
    double* den = denom.mutable_data();

    PairGeometry static_geo;
    if (cell_static) {
        double measure = 0.0;
        static_geo = rdf_static_geometry(cell.data(), sub, R, measure);
        const double n_chunk = static_cast<double>(range.n_frames);
        for (std::int32_t b = 0; b < nbins; ++b) den[b] = (shell[b] * (n_pairs / measure)) * n_chunk;
    }

    const Elem* a_data = posA.data();
    const Elem* b_data = posB.data();
    const double* c_data = cell.data();
    const double nbins_d = static_cast<double>(nbins);
    {
        // The frame loop reads the caller's arrays, which this chunk's handles
        // keep alive, and writes only this chunk's workspace, histogram and
        // new, not yet published denominator array.
        py::gil_scoped_release unlocked;
        const bool use_avx2 = __builtin_cpu_supports("avx2");
        auto bin_pairs = [&](const double* d2, std::int32_t n) {
            if (use_avx2)
                scale_distances_avx2(d2, n, dr, scaled);
            else
                scale_distances(d2, n, dr, scaled);
            for (std::int32_t h = 0; h < n; ++h) {
                // floor(x) < nbins  <=>  x < nbins; NaN fails the test.
                const double x = scaled[h];
                if (x < nbins_d) ++hist[static_cast<std::size_t>(x)];
            }
        };
        for_each_frame(FrameSlice{range.start, range.stop}, frame_stride, [&](std::int64_t t) {
            PairGeometry frame_geo;
            const PairGeometry* geo = &static_geo;
            if (!cell_static) {
                const double* H = c_data + 9 * t;
                const double measure = cell_measure(H, sub);
                if (!(measure > 0.0)) return;  // a collapsed cell carries no frame
                for (std::int32_t b = 0; b < nbins; ++b) den[b] = shell[b] * (n_pairs / measure) + den[b];
                frame_geo = rdf_cell_geometry(H, sub, R);
                geo = &frame_geo;
            }
            const std::int64_t NA64 = NA, NB64 = NB;
            load_frame_coords(ws, sub, a_data + 3 * NA64 * t, b_data + 3 * NB64 * t);
            for_each_near_pair_d2(ws, *geo, R, R2, same, bin_pairs);
        });
    }
    double* out = counts.mutable_data();
    for (std::int32_t b = 0; b < nbins; ++b) out[b] = static_cast<double>(hist[static_cast<std::size_t>(b)]);
    return py::make_tuple(counts, denom);
}

// Checks the frame range and n_threads, then runs the chunks: a lone chunk
// on the calling thread, or one thread per chunk, each taking the lock for its
// own Python work; several chunks' results are added in chunk order.
template <class Elem>
py::tuple rdf_dispatch(const CheckedArray<Elem>& posA, const CheckedArray<Elem>& posB, const CheckedArray<double>& cell,
                       bool cell_static, bool same, std::int64_t start, std::int64_t stop, double r_max, double dr,
                       std::int32_t nbins, std::int32_t mode_int, std::int64_t n_threads, std::int64_t frame_stride) {
    const std::int64_t T = posA.shape(0);
    const FrameRange range = clip_frame_range(start, stop, T, frame_stride, kEmptyRange);
    check_n_threads(n_threads);
    const std::vector<FrameSlice> slices = make_frame_slices(range, frame_stride, n_threads);
    if (slices.size() == 1)
        return rdf_chunk<Elem>(posA, posB, cell, cell_static, same, r_max, dr, range.start, range.stop, frame_stride,
                               nbins, mode_int);

    std::vector<py::tuple> results(slices.size());
    run_frame_chunks_locked(slices.size(), [&](std::size_t j) {
        // This thread's own references to the inputs, for the chunk's lifetime.
        const CheckedArray<Elem> a = posA, b = posB;
        const CheckedArray<double> c = cell;
        results[j] = rdf_chunk<Elem>(a, b, c, cell_static, same, r_max, dr, slices[j].first, slices[j].last,
                                     frame_stride, nbins, mode_int);
    });

    // Chunk order, not finishing order: repeatable sums.
    py::array_t<double, py::array::forcecast> counts = zero_array({nbins});
    py::array_t<double, py::array::forcecast> denom = zero_array({nbins});
    double* cs = counts.mutable_data();
    double* ds = denom.mutable_data();
    for (const py::tuple& part : results) {
        const auto pc = part[0].cast<py::array_t<double>>();
        const auto pd = part[1].cast<py::array_t<double>>();
        const double* c = pc.data();
        const double* d = pd.data();
        for (std::int32_t b = 0; b < nbins; ++b) {
            cs[b] += c[b];
            ds[b] += d[b];
        }
    }
    return py::make_tuple(counts, denom);
}

py::tuple rdf(py::object posA, py::object posB, py::object cell, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
              std::int64_t n_threads, std::int64_t frame_stride) {
    const DecidedArray decided = decide_element_type(posA, "posA");
    const CheckedArray<double> cell_arr = as_checked_array<double>(cell, "cell");
    if (decided.dtype == PosDtype::float32) {
        const CheckedArray<float> b = as_checked_array<float>(posB, "posB");
        const CheckedArray<float> a = as_checked_array<float>(posA, "posA");
        return rdf_dispatch<float>(a, b, cell_arr, cell_static, same, start, stop, r_max, dr, nbins, mode_int,
                                   n_threads, frame_stride);
    }
    const CheckedArray<double> b = as_checked_array<double>(posB, "posB");
    const CheckedArray<double> a = as_checked_array<double>(posA, "posA");
    return rdf_dispatch<double>(a, b, cell_arr, cell_static, same, start, stop, r_max, dr, nbins, mode_int, n_threads,
                                frame_stride);
}

}  // namespace

PYBIND11_MODULE(pairdist_kern, m) {
    m.def("rdf", &rdf, py::arg("posA"), py::arg("posB"), py::arg("cell"), py::arg("cell_static"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"),
          py::arg("n_threads") = 1, py::arg("frame_stride") = 1,
          "RDF kernel: returns (counts_sum, denom_sum). mode_int: abc=1, ab=2, ac=3, bc=4, a=5, b=6, c=7. ab/ac/bc are "
          "2D lattice-subspace projection distances. Uses threaded chunk reduction, per-frame neighbor lists, and MIC "
          "selection for triclinic cells.");
}
