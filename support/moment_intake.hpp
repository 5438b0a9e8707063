// Argument intake of the displacement-moment kernels: positions, lags, the
// (T,3) series (drift centre, summed positions) and the atom selection.
//
// Every check runs with the interpreter lock held, before any worker starts,
// and throws at its first failure.  The failing exception type is a template
// parameter (std::invalid_argument by default) and the texts that name an
// argument come from small message tables, so modules with other names,
// messages or exception types reuse the same functions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelgra {

namespace py = pybind11;

// The int32 lags as the kernels receive them from NumPy's conversion.
using LagsArray = py::array_t<int, py::array::c_style>;

// Copies n values of type T from `data`, which need not be aligned for T:
// NumPy hands out unaligned views (a byte buffer at an odd offset), and
// reading those through a T pointer is undefined behaviour.
template <class T>
std::vector<T> copy_unaligned(const void* data, std::size_t n) {
    std::vector<T> out(n);
    if (n != 0) std::memcpy(out.data(), data, n * sizeof(T));
    return out;
}

// Buffer view of any object with the buffer protocol, read-only, with format
// and strides.  Python errors of the buffer protocol pass through unchanged.
inline py::buffer_info request_buffer(const py::handle& obj) {
    return py::reinterpret_borrow<py::buffer>(obj).request();
}

// ---------------------------------------------------------------- positions

struct PosMessages {
    const char* not_3d = "pos must be a 3D array (T,N,3)";
    const char* last_axis = "pos.shape[2] must be 3";
    const char* empty = "pos has empty dimensions";
    const char* layout = "pos must be C-contiguous with shape (T,N,3)";
};

struct PosExtent {
    std::int64_t T = 0;  // frames
    std::int64_t N = 0;  // atoms
};

// The (T, N, 3) test of a positions view with element size `elem_size` bytes:
// rank, last axis, non-empty axes, then strides compared exactly with
// (3*N*s, 3*s, s) on every axis, length-1 axes included.
template <class Error = std::invalid_argument>
PosExtent check_pos_buffer(const py::buffer_info& view, py::ssize_t elem_size, const PosMessages& msg = {}) {
    if (view.ndim != 3) throw Error(msg.not_3d);
    if (view.shape[2] != 3) throw Error(msg.last_axis);
    if (view.shape[0] < 1 || view.shape[1] < 1) throw Error(msg.empty);
    const py::ssize_t N = view.shape[1];
    if (view.strides[0] != 3 * N * elem_size || view.strides[1] != 3 * elem_size || view.strides[2] != elem_size)
        throw Error(msg.layout);
    return PosExtent{static_cast<std::int64_t>(view.shape[0]), static_cast<std::int64_t>(N)};
}

enum class PosDtype { float32, float64 };

// The kernel instance chosen by the buffer format of `pos` ("f" or "d";
// other types and non-native byte orders are refused).
template <class Error = std::invalid_argument>
PosDtype pos_dtype_of(const py::buffer_info& view, const char* message = "pos dtype must be float32 or float64") {
    if (view.format == "f") return PosDtype::float32;
    if (view.format == "d") return PosDtype::float64;
    throw Error(message);
}

// -------------------------------------------------------------------- lags

// First half of the lags intake, at the start of a call: a given `lags` is
// converted by NumPy to a C-contiguous int32 ndarray without forced casting
// (the caller's array itself when it already is one); NumPy's errors pass
// through.  None gives no array; resolve_lags supplies the default.
inline std::optional<LagsArray> convert_lags(const py::object& lags) {
    if (lags.is_none()) return std::nullopt;
    return LagsArray(lags);
}

// Second half, once T is known: None becomes 0 .. T-1; the array must be 1-D.
// Returns a private copy of the values, so that workers, which run without
// the interpreter lock, never read an array another Python thread may write.
template <class Error = std::invalid_argument>
std::vector<int> resolve_lags(const std::optional<LagsArray>& converted, std::int64_t T,
                              const char* not_1d = "lags must be a 1D int32 array") {
    if (!converted) {
        std::vector<int> all(static_cast<std::size_t>(T));
        for (std::int64_t t = 0; t < T; ++t) all[static_cast<std::size_t>(t)] = static_cast<int>(t);
        return all;
    }
    if (converted->ndim() != 1) throw Error(not_1d);
    return copy_unaligned<int>(converted->data(), static_cast<std::size_t>(converted->shape(0)));
}

// The rule on lag values: non-empty, each in [0, T), strictly increasing.
// For one lag the range test comes before the order test.
template <class Error = std::invalid_argument>
void validate_lags(const int* lags, std::int64_t n_lags, std::int64_t T) {
    if (n_lags < 1) throw Error("lags must be non-empty");
    std::int64_t prev = -1;
    for (std::int64_t q = 0; q < n_lags; ++q) {
        const std::int64_t lag = lags[q];
        if (lag < 0 || lag >= T) throw Error("lags must satisfy 0 <= lag < T");
        if (lag <= prev) throw Error("lags must be strictly increasing");
        prev = lag;
    }
}

// ------------------------------------------------------------ (T,3) series

// The (T, 3) test of a float64 series view; every message starts with `name`.
// The format has been tested by the caller.
template <class Error = std::invalid_argument>
void check_vec3_series(const py::buffer_info& view, const std::string& name) {
    if (view.ndim != 2) throw Error(name + " must be a 2D array (T,3)");
    if (view.shape[1] != 3) throw Error(name + ".shape[1] must be 3");
    if (view.shape[0] < 1) throw Error(name + " has empty dimensions");
    if (view.strides[0] != 24 || view.strides[1] != 8) throw Error(name + " must be C-contiguous with shape (T,3)");
}

// A checked (T, 3) float64 series read in place.  It holds the buffer view,
// so the exporter's memory stays valid until the series is destroyed; destroy
// it with the interpreter lock held (after the workers have been joined).
struct Vec3Series {
    py::buffer_info view;
    const double* data = nullptr;  // null: no series given

    explicit operator bool() const { return data != nullptr; }
    const double* row(std::int64_t t) const { return data + 3 * t; }
};

// Format "d", the (T,3) test under `name`, then the leading dimension against T.
template <class Error = std::invalid_argument>
Vec3Series check_series_argument(const py::handle& obj, std::int64_t T, const std::string& name) {
    Vec3Series series;
    series.view = request_buffer(obj);
    if (series.view.format != "d") throw Error(name + " dtype must be float64");
    check_vec3_series<Error>(series.view, name);
    if (series.view.shape[0] != T) throw Error(name + " must have the same leading dimension as pos");
    series.data = static_cast<const double*>(series.view.ptr);
    return series;
}

// The drift-centre intake: None gives no series (a drift displacement of
// exactly zero); otherwise any buffer exporter of float64 (T, 3), C order.
template <class Error = std::invalid_argument>
Vec3Series resolve_drift_center(const py::object& drift_center, std::int64_t T) {
    if (drift_center.is_none()) return Vec3Series{};
    return check_series_argument<Error>(drift_center, T, "drift_center");
}

// NumPy type numbers of the descriptors the intake accepts.
constexpr int kNpyInt = 5;      // int32
constexpr int kNpyLong = 7;     // int64
constexpr int kNpyFloat = 11;   // float32
constexpr int kNpyDouble = 12;  // float64

// True when the array's dtype is NumPy's own descriptor for `type_num`.
// Identity, not equivalence: byte-swapped arrays and np.longlong (a distinct
// type number of the same width) are refused.
inline bool has_numpy_descr(const py::array& arr, int type_num) {
    return arr.dtype().ptr() == py::dtype(type_num).ptr();
}

// ----------------------------------------------------------- atom selection

// The resolved atom selection.  Selected atoms, in order: first .. first+count-1
// for a range, indices[0], indices[1], ... for a list (repeats kept).
struct AtomSelection {
    std::int64_t first = 0;
    std::int64_t count = 0;  // N_sel; an atom listed twice counts twice
    bool use_indices = false;
    std::vector<std::int64_t> indices;
};

// Calls f(atom) for each selected atom in selection order.  The choice between
// range and list is made once per call, so the atom loops carry no branch on it.
template <class F>
inline void for_each_selected(const AtomSelection& sel, F&& f) {
    if (sel.use_indices) {
        for (const std::int64_t a : sel.indices) f(a);
    } else {
        const std::int64_t end = sel.first + sel.count;
        for (std::int64_t a = sel.first; a < end; ++a) f(a);
    }
}

namespace detail {
template <class Int>
void copy_indices(const py::buffer_info& view, std::int64_t N, std::vector<std::int64_t>& out, const char* bad) {
    const std::vector<Int> values = copy_unaligned<Int>(view.ptr, static_cast<std::size_t>(view.shape[0]));
    out.reserve(values.size());
    for (const Int value : values) {
        const std::int64_t v = value;
        if (v < 0 || v >= N) throw std::out_of_range(bad);
        out.push_back(v);
    }
}
}  // namespace detail

// How an atom_indices object that is not an ndarray is refused: at once with
// TypeError (the moment kernels), or, by the slice kernels, only after its
// buffer view has passed the rank and length tests, with the module's error
// type (a Python list then fails in the buffer protocol itself).
enum class IndexListIntake { ndarray_first, buffer_first };

// Builds the selection for an array of N atoms from `atom_indices` (None or a
// 1-D int32/int64 ndarray, dtype judged by identity with NumPy's own
// descriptors) or the range atom_start, atom_count (negative count: to the
// last atom).  With a list, the range arguments are ignored.  The range test
// is made before any arithmetic on the range and in subtracted form, so no
// extreme start or count can overflow.
template <class Error = std::invalid_argument, IndexListIntake intake = IndexListIntake::ndarray_first>
AtomSelection resolve_atom_selection(const py::object& atom_indices, std::int64_t atom_start, std::int64_t atom_count,
                                     std::int64_t N) {
    if (N < 1) throw Error("pos has empty atom dimension");
    AtomSelection sel;
    if (atom_indices.is_none()) {
        bool ok;
        if (atom_count < 0)
            ok = atom_start >= 0 && atom_start < N;
        else
            ok = atom_count >= 1 && atom_start >= 0 && atom_start <= N && N - atom_start >= atom_count;
        if (!ok) throw Error("atom_start/atom_count out of range");
        sel.first = atom_start;
        sel.count = atom_count < 0 ? N - atom_start : atom_count;
        return sel;
    }
    const bool is_ndarray = py::isinstance<py::array>(atom_indices);
    if (intake == IndexListIntake::ndarray_first && !is_ndarray)
        throw py::type_error("atom_indices must be a NumPy array (int32 or int64), not " +
                             std::string(py::str(py::type::of(atom_indices).attr("__name__"))));
    const py::buffer_info view = request_buffer(atom_indices);
    if (view.ndim != 1) throw Error("atom_indices must be a 1D integer array");
    if (view.shape[0] < 1) throw Error("atom_indices must be non-empty");
    if (!is_ndarray) throw Error("atom_indices must be a NumPy ndarray (int32 or int64)");
    const py::array arr = py::reinterpret_borrow<py::array>(atom_indices);
    const bool is_int64 = has_numpy_descr(arr, kNpyLong);
    const bool is_int32 = has_numpy_descr(arr, kNpyInt);
    if (!is_int64 && !is_int32) throw Error("atom_indices must have dtype int64 or int32");
    if (view.strides[0] != (is_int64 ? 8 : 4)) throw Error("atom_indices must be C-contiguous");
    static const char* const out_of_range = "atom_indices out of range";
    try {
        if (is_int64)
            detail::copy_indices<std::int64_t>(view, N, sel.indices, out_of_range);
        else
            detail::copy_indices<std::int32_t>(view, N, sel.indices, out_of_range);
    } catch (const std::out_of_range&) {
        throw Error(out_of_range);
    }
    sel.count = static_cast<std::int64_t>(sel.indices.size());
    sel.use_indices = true;
    return sel;
}

// The selection of the slice kernels (van Hove, scattering, four-point) over
// the N_all atoms of their positions.
inline AtomSelection resolve_slice_selection(const py::object& atom_indices, std::int64_t atom_start,
                                             std::int64_t atom_count, std::int64_t N_all) {
    return resolve_atom_selection<std::invalid_argument, IndexListIntake::buffer_first>(atom_indices, atom_start,
                                                                                        atom_count, N_all);
}

// ------------------------------------------------ t1-block kernels' intake

// The bound entry of a t1-block kernel: buffer view of `pos`, conversion of a
// given `lags`, then the kernel instance by the format of `pos`; calls
// call(Elem{}, converted_lags) with Elem = float or double.
template <class Call>
auto dispatch_t1_kernel(const py::array& pos, const py::object& lags, Call&& call) {
    const py::buffer_info view = pos.request();
    std::optional<LagsArray> converted = convert_lags(lags);
    if (pos_dtype_of(view) == PosDtype::float32) return call(float{}, std::move(converted));
    return call(double{}, std::move(converted));
}

// What the intake of a t1-block kernel resolves (msd_tensor, alpha2,
// cmsd_tensor, kappa4).  `lags` is a private copy of the validated values.
struct T1Intake {
    PosExtent extent;
    std::vector<int> lags;
    AtomSelection selection;
    Vec3Series drift;
};

// Steps after the dtype choice, in their order: positions, default lags and
// the 1-D test, selection, lag values, drift centre.  So a selection error is
// reported before an error in the lag values, while a 2-D lags array is
// reported before any selection error.
template <class Elem>
T1Intake t1_intake(const py::buffer_info& pos_view, const std::optional<LagsArray>& lags, const py::object& drift_center,
                   std::int64_t atom_start, std::int64_t atom_count, const py::object& atom_indices) {
    T1Intake in;
    in.extent = check_pos_buffer(pos_view, sizeof(Elem));
    in.lags = resolve_lags(lags, in.extent.T);
    in.selection = resolve_atom_selection(atom_indices, atom_start, atom_count, in.extent.N);
    validate_lags(in.lags.data(), static_cast<std::int64_t>(in.lags.size()), in.extent.T);
    in.drift = resolve_drift_center(drift_center, in.extent.T);
    return in;
}

// The worker count of a t1-block kernel: min(n_threads, cap), after
// refusing n_threads < 1.
inline std::size_t t1_worker_count(long n_threads, std::int64_t cap) {
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    return static_cast<std::size_t>(std::min<std::int64_t>(n_threads, cap));
}

// A new zero-filled array of element type V and the given shape, row-major.
template <class V>
py::array_t<V> zero_filled(const std::vector<py::ssize_t>& shape) {
    py::array_t<V> out(shape);
    std::fill_n(out.mutable_data(), out.size(), V{0});
    return out;
}

// A new zero-filled float64 array of the given shape, row-major.
inline py::array_t<double, py::array::forcecast> zero_array(const std::vector<py::ssize_t>& shape) {
    py::array_t<double, py::array::forcecast> out(shape);
    std::memset(out.mutable_data(), 0, static_cast<std::size_t>(out.nbytes()));
    return out;
}

}  // namespace pelgra
