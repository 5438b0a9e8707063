// structfac_kern: shell-accumulated partial static structure factor of two
// atom sets A and B over a strided range of frames.  Per frame t and integer
// wave-vector index n, with the phases phi_i = 2*pi*(n . s_i) of the
// fractional coordinates s_i as stored (r = s.H, so phi_i = k.r_i),
//   term = (C_A*C_B + S_A*S_B) / sqrt(NA*NB),  C_X = sum cos phi, S_X = sum sin phi,
//   term = (C_A^2 + S_A^2) / NA                with `same`,
// is added into the shell of n; the caller divides the per-shell sums by the
// per-shell sample counts.  ssf_shell_static takes caller-given shells (no
// cell enters); ssf_shell_varcell bins k = 2*pi*H_t^-1 n of each frame's cell
// by magnitude.  Frames are dealt to chunks that run without the interpreter
// lock; their partial rows are added in chunk order after the joins.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/array_intake.hpp"
#include "support/cell_inverse.hpp"
#include "support/chunk_runner.hpp"
#include "support/frames.hpp"
#include "support/reciprocal.hpp"
#include "support/unaligned.hpp"
#include "support/work_split.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

constexpr const char* kInvalidRange = "Invalid frame range.";
constexpr const char* kSingularCell = "Singular cell encountered in variable-cell SSF.";

// Wave-vector rows per pass over the atoms of the static kernel.
constexpr int kLanes = 8;

// ------------------------------------------------------------------ intake

// Element types are judged by the dtype's kind and item size.  Arrays of
// non-native byte order fail the test too: the kernels read native values,
// and a byte-swapped array would be read as garbage (indices as huge values).
bool dtype_is(const py::array& a, char kind, py::ssize_t itemsize) {
    const py::dtype dt = a.dtype();
    const char order = dt.byteorder();
    const char native_mark = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const bool native = order == '=' || order == '|' || order == native_mark;
    return dt.kind() == kind && dt.itemsize() == itemsize && native;
}

void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

bool shape_is_n3(const py::buffer_info& v) { return v.ndim == 3 && v.shape[2] == 3; }

// Positions dtype: float32 or float64 (kind "f", item size 4 or 8).
py::ssize_t positions_itemsize(const py::array& posA, const py::array& posB) {
    const py::ssize_t size = posA.dtype().itemsize();
    require((size == 4 || size == 8) && dtype_is(posA, 'f', size), "posA dtype must be float32 or float64.");
    require(dtype_is(posB, 'f', size), "posB dtype must match posA dtype.");
    return size;
}

// ------------------------------------------------------------ phase sums

// How a lane pass evaluates the sine and cosine of a phase.
enum class Evaluation {
    combined,  // always one sincos; the switch is only passed through (static cell)
    switched,  // as the switch selects, asked at every evaluation (varying cell)
};

// Adds cos and sin of the phases (x*qx[j] + y*qy[j]) + z*qz[j] of every atom
// of one frame into C[j], S[j] for the m <= kLanes wave vectors of a block
// (qx = 2*pi*n_0 and so on): atoms in ascending order, float32 widened per
// component, each lane its own sums, so blocking changes no result.  One pass
// over the coordinates serves m wave vectors, and the m independent sums let
// consecutive sine/cosine evaluations overlap.  With Evaluation::combined the
// switch is asked once per atom without acting on it, only to pass through its
// one-time initialisation: whichever road evaluates the module's first phase
// fixes the flag for both.
template <Evaluation How, class T>
void lane_phase_sums(UnalignedArray<T> frame, std::int64_t n_atoms, const double* qx, const double* qy,
                     const double* qz, int m, double* C, double* S) {
    for (std::int64_t i = 0; i < n_atoms; ++i) {
        const double x = frame.wide(3 * i);
        const double y = frame.wide(3 * i + 1);
        const double z = frame.wide(3 * i + 2);
        double phase[kLanes];
        for (int j = 0; j < m; ++j) phase[j] = (x * qx[j] + y * qy[j]) + z * qz[j];
        if (How == Evaluation::combined) (void)sincos_backend_scalar();
        for (int j = 0; j < m; ++j) {
            double s, c;
            if (How == Evaluation::combined)
                sin_cos_combined(phase[j], &s, &c);
            else
                sin_cos_switched(phase[j], &s, &c);
            C[j] += c;
            S[j] += s;
        }
    }
}

// --------------------------------------------------------- static cell

// Read-only data of the static road, checked: positions row-major
// (T, NA, 3) / (T, NB, 3) at any alignment, shell ids in [0, nbins).  posB is
// not read with `same`.
template <class T>
struct StaticInputs {
    UnalignedArray<T> posA, posB;
    std::int64_t NA = 0, NB = 0, NK = 0;
    const double *qx = nullptr, *qy = nullptr, *qz = nullptr;
    const std::int32_t* shell_id = nullptr;
    bool same = false;
};

// The terms of frame t for the m <= kLanes index rows kb .. kb+m-1, into
// term[0 .. m-1].  A row's term depends only on the row and the frame (each
// lane sums its own phases), so any grouping of rows gives the same bits.
template <class T>
void static_terms(const StaticInputs<T>& in, std::int64_t t, std::int64_t kb, int m, double* term) {
    const double invNA = 1.0 / static_cast<double>(in.NA);
    const double invAB = 1.0 / std::sqrt(static_cast<double>(in.NA) * static_cast<double>(in.NB));
    double CA[kLanes] = {}, SA[kLanes] = {}, CB[kLanes] = {}, SB[kLanes] = {};
    lane_phase_sums<Evaluation::combined>(in.posA + 3 * in.NA * t, in.NA, in.qx + kb, in.qy + kb, in.qz + kb, m, CA,
                                          SA);
    if (in.same) {
        for (int j = 0; j < m; ++j) term[j] = (CA[j] * CA[j] + SA[j] * SA[j]) * invNA;
    } else {
        lane_phase_sums<Evaluation::combined>(in.posB + 3 * in.NB * t, in.NB, in.qx + kb, in.qy + kb, in.qz + kb, m,
                                              CB, SB);
        for (int j = 0; j < m; ++j) term[j] = (CA[j] * CB[j] + SA[j] * SB[j]) * invAB;
    }
}

// The frames of one FrameSlice, added into its partial row (nbins doubles).
// Frames ascending, index rows in blocks of kLanes so that a frame's
// coordinates are read once per block; within a frame the terms reach the row
// in ascending index-row order.  Allocates nothing, throws nothing, never
// touches Python.
template <class T>
void ssf_shell_static_chunk(const StaticInputs<T>& in, std::int64_t first, std::int64_t last, std::int64_t frame_stride,
                            double* row) {
    if (first >= last || in.NK <= 0) return;
    for_each_frame(FrameSlice{first, last}, frame_stride, [&](std::int64_t t) {
        for (std::int64_t kb = 0; kb < in.NK; kb += kLanes) {
            const int m = static_cast<int>(std::min<std::int64_t>(kLanes, in.NK - kb));
            double term[kLanes];
            static_terms(in, t, kb, m, term);
            for (int j = 0; j < m; ++j) row[in.shell_id[kb + j]] += term[j];
        }
    });
}

// Checks of the static road after the entry's, in their order, then the
// chunks without the lock and the results after the joins, with it.
template <class T>
py::tuple ssf_shell_static_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                    const py::buffer_info& k_int, const py::buffer_info& shell_id, bool same,
                                    long start, long stop, int nbins, long n_threads, long frame_stride) {
    const FrameRange range = clip_frame_range(start, stop, posA.shape[0], frame_stride, kInvalidRange);
    const std::int64_t NA = posA.shape[1], NB = posB.shape[1], NK = k_int.shape[0];
    require(NA >= 1 && NB >= 1, "NA/NB must be positive.");
    require(nbins >= 1, "nbins must be >= 1.");
    const std::vector<std::int32_t> k_rows = copy_unaligned<std::int32_t>(k_int.ptr, static_cast<std::size_t>(3 * NK));
    const QVectorSet q = make_q_vectors(k_rows.data(), NK);
    // The workers index their partial rows by the shell ids without the lock,
    // so they read a private copy of the checked values, never an array that
    // another thread may write while the call runs.
    const std::vector<std::int32_t> sid = copy_unaligned<std::int32_t>(shell_id.ptr, static_cast<std::size_t>(NK));
    const std::vector<std::uint64_t> rows_per_shell = shell_histogram(sid.data(), NK, nbins);
    check_n_threads(n_threads);

    const std::vector<FrameSlice> slices = make_frame_slices(range, frame_stride, n_threads);
    const std::size_t width = static_cast<std::size_t>(nbins);
    std::vector<double> partial(slices.size() * width, 0.0);
    const StaticInputs<T> inputs{UnalignedArray<T>(posA.ptr), UnalignedArray<T>(posB.ptr), NA, NB, NK,
                                 q.qx.data(), q.qy.data(), q.qz.data(), sid.data(), same};
    if (range.n_frames < n_threads && NK > 0) {
        // Fewer frames than threads: frame after frame, the frame's terms are
        // computed in blocks of index rows dealt to every thread, then added
        // into its chunk's row in ascending index-row order, as the chunk
        // would have added them, so the sums keep their bits.  One frame's
        // terms are held at a time.
        std::vector<double> terms(static_cast<std::size_t>(NK));
        const std::vector<IndexRange> shares =
            split_even_chunks((NK + kLanes - 1) / kLanes, static_cast<std::uint64_t>(n_threads));
        // Threads and additions read only the checked buffers (held by the
        // entry's views) and the call's own tables; each thread writes only
        // the terms of its own blocks.
        py::gil_scoped_release unlocked;
        for (std::size_t j = 0; j < slices.size(); ++j) {
            double* row = partial.data() + j * width;
            for_each_frame(slices[j], frame_stride, [&](std::int64_t t) {
                run_frame_chunks(shares.size(), [&](std::size_t w) {
                    for (std::int64_t b = shares[w].begin; b < shares[w].end; ++b) {
                        const std::int64_t kb = b * kLanes;
                        const int m = static_cast<int>(std::min<std::int64_t>(kLanes, NK - kb));
                        static_terms(inputs, t, kb, m, terms.data() + kb);
                    }
                });
                for (std::int64_t k = 0; k < NK; ++k) row[sid[static_cast<std::size_t>(k)]] += terms[static_cast<std::size_t>(k)];
            });
        }
    } else {
        // The chunks read only the checked buffers (held by the entry's views)
        // and the call's own tables, and write only their own partial row.
        run_frame_chunks_unlocked(slices.size(), [&](std::size_t j) {
            ssf_shell_static_chunk(inputs, slices[j].first, slices[j].last, frame_stride, partial.data() + j * width);
        });
    }

    py::array_t<double> ssf_sum(static_cast<py::ssize_t>(nbins));
    py::array_t<std::int64_t> sample_count(static_cast<py::ssize_t>(nbins));
    double* sum = ssf_sum.mutable_data();
    std::int64_t* count = sample_count.mutable_data();
    for (std::size_t s = 0; s < width; ++s) {
        sum[s] = 0.0;
        count[s] = range.n_frames * static_cast<std::int64_t>(rows_per_shell[s]);
    }
    // Chunk order, not finishing order: repeatable sums without atomics.
    for (std::size_t j = 0; j < slices.size(); ++j)
        for (std::size_t s = 0; s < width; ++s) sum[s] += partial[j * width + s];
    return py::make_tuple(ssf_sum, sample_count);
}

py::tuple ssf_shell_static(const py::array& posA, const py::array& posB, const py::array& k_int,
                           const py::array& shell_id, bool same, long start, long stop, int nbins, long n_threads,
                           long frame_stride) {
    const py::buffer_info va = posA.request();
    const py::buffer_info vb = posB.request();
    const py::buffer_info vk = k_int.request();
    const py::buffer_info vs = shell_id.request();

    require(shape_is_n3(va), "posA must have shape (T, NA, 3).");
    require(shape_is_n3(vb), "posB must have shape (T, NB, 3).");
    require(vk.ndim == 2 && vk.shape[1] == 3, "k_int must have shape (NK, 3).");
    require(vs.ndim == 1 && vs.shape[0] == vk.shape[0], "shell_id must have shape (NK,) and match k_int.");
    require(va.shape[0] == vb.shape[0], "posA and posB must have same number of frames.");

    const py::ssize_t itemsize = positions_itemsize(posA, posB);
    require(dtype_is(k_int, 'i', 4), "k_int dtype must be int32.");
    require(dtype_is(shell_id, 'i', 4), "shell_id dtype must be int32.");

    check_c_contiguous<std::runtime_error>(va, "posA");
    check_c_contiguous<std::runtime_error>(vb, "posB");
    check_c_contiguous<std::runtime_error>(vk, "k_int");
    check_c_contiguous<std::runtime_error>(vs, "shell_id");

    if (itemsize == 4)
        return ssf_shell_static_dispatch<float>(va, vb, vk, vs, same, start, stop, nbins, n_threads, frame_stride);
    return ssf_shell_static_dispatch<double>(va, vb, vk, vs, same, start, stop, nbins, n_threads, frame_stride);
}

// ----------------------------------------------------------- varying cell

// Read-only data of the varying-cell road, checked as for the static road,
// cell (T, 3, 3); arrays at any alignment.
template <class T>
struct VarcellInputs {
    UnalignedArray<T> posA, posB;
    UnalignedArray<double> cell;
    const std::int32_t* k_int = nullptr;
    std::int64_t NA = 0, NB = 0, NK = 0;
    QWindow window;
    bool same = false;
};

// B = 2*pi*H_t^-1 of frame t's cell; false for a singular cell.
template <class T>
bool frame_reciprocal(const VarcellInputs<T>& in, std::int64_t t, double* B) {
    double h[9];
    for (int e = 0; e < 9; ++e) h[e] = in.cell[9 * t + e];
    return reciprocal_matrix_2pi(h, B);
}

// The terms of frame t for m <= kLanes kept rows with phase vectors kx, ky,
// kz, into term[0 .. m-1]; as static_terms, any grouping gives the same bits.
template <class T>
void varcell_terms(const VarcellInputs<T>& in, std::int64_t t, const double* kx, const double* ky, const double* kz,
                   int m, double* term) {
    const double invNA = 1.0 / static_cast<double>(in.NA);
    const double invAB = 1.0 / std::sqrt(static_cast<double>(in.NB) * static_cast<double>(in.NA));
    double CA[kLanes] = {}, SA[kLanes] = {}, CB[kLanes] = {}, SB[kLanes] = {};
    lane_phase_sums<Evaluation::switched>(in.posA + 3 * in.NA * t, in.NA, kx, ky, kz, m, CA, SA);
    if (!in.same) lane_phase_sums<Evaluation::switched>(in.posB + 3 * in.NB * t, in.NB, kx, ky, kz, m, CB, SB);
    for (int j = 0; j < m; ++j)
        term[j] = in.same ? (CA[j] * CA[j] + SA[j] * SA[j]) * invNA : (CB[j] * CA[j] + SB[j] * SA[j]) * invAB;
}

// Calls keep(kx, ky, kz, shell) for the rows of frame t that bin_q_vector
// keeps under B, in index-row order.
template <class T, class Keep>
void for_each_kept_row(const VarcellInputs<T>& in, const double* B, Keep&& keep) {
    for (std::int64_t i = 0; i < in.NK; ++i) {
        const std::int32_t* n = in.k_int + 3 * i;
        int shell = 0;
        if (!bin_q_vector(B, n, in.window, &shell)) continue;
        keep(static_cast<double>(n[0]) * kTwoPi, static_cast<double>(n[1]) * kTwoPi, static_cast<double>(n[2]) * kTwoPi,
             shell);
    }
}

// The frames of one FrameSlice, added into its partial sums and counts
// (nbins each).  Per frame: B = 2*pi*H_t^-1 (a singular cell throws
// std::runtime_error kSingularCell and abandons the slice), then every index
// row in order through bin_q_vector; a kept row adds one term and one count
// to its shell.  Kept rows are gathered in blocks of kLanes for the atom
// passes, and their terms still reach the sums in index-row order.  Allocates
// nothing and never touches Python.
template <class T>
void ssf_shell_varcell_chunk(const VarcellInputs<T>& in, std::int64_t first, std::int64_t last,
                             std::int64_t frame_stride, double* sums, std::int64_t* counts) {
    for_each_frame(FrameSlice{first, last}, frame_stride, [&](std::int64_t t) {
        double B[9];
        if (!frame_reciprocal(in, t, B)) throw std::runtime_error(kSingularCell);
        double kx[kLanes], ky[kLanes], kz[kLanes];
        int shell[kLanes];
        int m = 0;
        auto flush = [&] {
            double term[kLanes];
            varcell_terms(in, t, kx, ky, kz, m, term);
            for (int j = 0; j < m; ++j) {
                sums[shell[j]] += term[j];
                counts[shell[j]] += 1;
            }
            m = 0;
        };
        for_each_kept_row(in, B, [&](double x, double y, double z, int sh) {
            kx[m] = x, ky[m] = y, kz[m] = z, shell[m] = sh;
            if (++m == kLanes) flush();
        });
        if (m > 0) flush();
    });
}

// The kept rows of one frame in index-row order, and their terms.
struct KeptRows {
    std::vector<double> kx, ky, kz, term;
    std::vector<int> shell;
};

template <class T>
py::tuple ssf_shell_varcell_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                     const py::buffer_info& cell, const py::buffer_info& k_int, double k_min,
                                     double k_max, double dk_shell, bool same, long start, long stop, int nbins,
                                     long n_threads, long frame_stride) {
    const std::int64_t NA = posA.shape[1], NB = posB.shape[1], NK = k_int.shape[0];
    const FrameRange range = clip_frame_range(start, stop, posA.shape[0], frame_stride, kInvalidRange);
    require(NA >= 1 && NB >= 1, "NA/NB must be positive.");
    require(nbins >= 1, "nbins must be >= 1.");
    require(!(dk_shell <= 0), "dk_shell must be > 0.");
    require(!(k_max <= 0 || k_min < 0 || k_min >= k_max), "Invalid k_min/k_max.");
    check_n_threads(n_threads);

    const std::vector<FrameSlice> slices = make_frame_slices(range, frame_stride, n_threads);
    const std::size_t width = static_cast<std::size_t>(nbins);
    std::vector<double> partial_sums(slices.size() * width, 0.0);
    std::vector<std::int64_t> partial_counts(slices.size() * width, 0);
    // A private, aligned copy of the index rows (as the static road takes).
    const std::vector<std::int32_t> k_rows = copy_unaligned<std::int32_t>(k_int.ptr, static_cast<std::size_t>(3 * NK));
    const VarcellInputs<T> inputs{UnalignedArray<T>(posA.ptr), UnalignedArray<T>(posB.ptr),
                                  UnalignedArray<double>(cell.ptr), k_rows.data(),
                                  NA, NB, NK, make_q_window(k_min, k_max, dk_shell, nbins), same};
    if (range.n_frames < n_threads) {
        // Fewer frames than threads: frame after frame, the kept rows are
        // listed (a singular cell is refused, as a chunk would refuse it),
        // their terms computed in blocks of kLanes rows dealt to every thread
        // and added into the frame's chunk in row order, as the chunk would
        // have added them, so the sums keep their bits.  One frame's rows are
        // held at a time.
        KeptRows kept;
        // Threads and additions read only the checked buffers and the call's
        // tables; each thread writes only the terms of its own blocks.
        py::gil_scoped_release unlocked;
        for (std::size_t j = 0; j < slices.size(); ++j) {
            double* sums = partial_sums.data() + j * width;
            std::int64_t* counts = partial_counts.data() + j * width;
            for_each_frame(slices[j], frame_stride, [&](std::int64_t t) {
                double B[9];
                if (!frame_reciprocal(inputs, t, B)) throw std::runtime_error(kSingularCell);
                kept.kx.clear(), kept.ky.clear(), kept.kz.clear(), kept.shell.clear();
                for_each_kept_row(inputs, B, [&](double x, double y, double z, int sh) {
                    kept.kx.push_back(x), kept.ky.push_back(y), kept.kz.push_back(z), kept.shell.push_back(sh);
                });
                const std::int64_t n_kept = static_cast<std::int64_t>(kept.shell.size());
                kept.term.resize(kept.shell.size());
                const std::vector<IndexRange> shares =
                    split_even_chunks((n_kept + kLanes - 1) / kLanes, static_cast<std::uint64_t>(n_threads));
                run_frame_chunks(shares.size(), [&](std::size_t w) {
                    for (std::int64_t b = shares[w].begin; b < shares[w].end; ++b) {
                        const std::int64_t r = b * kLanes;
                        const int m = static_cast<int>(std::min<std::int64_t>(kLanes, n_kept - r));
                        varcell_terms(inputs, t, kept.kx.data() + r, kept.ky.data() + r, kept.kz.data() + r, m,
                                      kept.term.data() + r);
                    }
                });
                for (std::int64_t r = 0; r < n_kept; ++r) {
                    sums[kept.shell[static_cast<std::size_t>(r)]] += kept.term[static_cast<std::size_t>(r)];
                    counts[kept.shell[static_cast<std::size_t>(r)]] += 1;
                }
            });
        }
    } else {
        // The chunks read only the checked buffers (held by the entry's views)
        // and write only their own partial sums and counts.
        run_frame_chunks_unlocked(slices.size(), [&](std::size_t j) {
            ssf_shell_varcell_chunk(inputs, slices[j].first, slices[j].last, frame_stride,
                                    partial_sums.data() + j * width, partial_counts.data() + j * width);
        });
    }

    py::array_t<double> ssf_sum(static_cast<py::ssize_t>(nbins));
    py::array_t<std::int64_t> sample_count(static_cast<py::ssize_t>(nbins));
    double* sum = ssf_sum.mutable_data();
    std::int64_t* count = sample_count.mutable_data();
    std::fill(sum, sum + width, 0.0);
    std::fill(count, count + width, std::int64_t{0});
    // Chunk order, not finishing order: repeatable sums without atomics.
    for (std::size_t j = 0; j < slices.size(); ++j)
        for (std::size_t s = 0; s < width; ++s) {
            sum[s] += partial_sums[j * width + s];
            count[s] += partial_counts[j * width + s];
        }
    return py::make_tuple(ssf_sum, sample_count);
}

py::tuple ssf_shell_varcell(const py::array& posA, const py::array& posB, const py::array& cell,
                            const py::array& k_int, double k_min, double k_max, double dk_shell, bool same,
                            long start, long stop, int nbins, long n_threads, long frame_stride) {
    const py::buffer_info va = posA.request();
    const py::buffer_info vb = posB.request();
    const py::buffer_info vc = cell.request();
    const py::buffer_info vk = k_int.request();

    require(shape_is_n3(va), "posA must have shape (T, NA, 3).");
    require(shape_is_n3(vb), "posB must have shape (T, NB, 3).");
    require(vc.ndim == 3 && vc.shape[1] == 3 && vc.shape[2] == 3, "cell must have shape (T, 3, 3).");
    require(vk.ndim == 2 && vk.shape[1] == 3, "k_int must have shape (NK, 3).");
    require(va.shape[0] == vb.shape[0] && va.shape[0] == vc.shape[0],
            "posA/posB/cell must have same number of frames.");

    const py::ssize_t itemsize = positions_itemsize(posA, posB);
    require(dtype_is(cell, 'f', 8), "cell dtype must be float64.");
    require(dtype_is(k_int, 'i', 4), "k_int dtype must be int32.");

    check_c_contiguous<std::runtime_error>(va, "posA");
    check_c_contiguous<std::runtime_error>(vb, "posB");
    check_c_contiguous<std::runtime_error>(vc, "cell");
    check_c_contiguous<std::runtime_error>(vk, "k_int");

    if (itemsize == 4)
        return ssf_shell_varcell_dispatch<float>(va, vb, vc, vk, k_min, k_max, dk_shell, same, start, stop, nbins,
                                                 n_threads, frame_stride);
    return ssf_shell_varcell_dispatch<double>(va, vb, vc, vk, k_min, k_max, dk_shell, same, start, stop, nbins,
                                              n_threads, frame_stride);
}

}  // namespace

PYBIND11_MODULE(structfac_kern, m) {
    m.doc() = "Pelgra structfac_kern: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels.";
    m.def("ssf_shell_static", &ssf_shell_static, py::arg("posA"), py::arg("posB"), py::arg("k_int"),
          py::arg("shell_id"), py::arg("same"), py::arg("start"), py::arg("stop"), py::arg("nbins"),
          py::arg("n_threads") = 1, py::arg("frame_stride") = 1);
    m.def("ssf_shell_varcell", &ssf_shell_varcell, py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("k_int"), py::arg("k_min"), py::arg("k_max"), py::arg("dk_shell"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("nbins"), py::arg("n_threads") = 1,
          py::arg("frame_stride") = 1);
}
