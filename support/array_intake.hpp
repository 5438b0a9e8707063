// Array intake of the kernels that take their arrays as generic objects, and
// the row-major contiguity test that every array kernel applies.
//
// An array is admitted only if it already is a NumPy ndarray (or subclass,
// such as a memory map) of the exact element type in row-major contiguous
// layout: nothing is converted, cast or copied.  The handles returned are new
// references to the very objects passed.  Every refusal names the argument at
// the start of its message.  All of it runs on the calling thread with the
// interpreter lock held, before any worker exists.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/moment_intake.hpp"

namespace pelgra {

// A checked array: a strong reference to the caller's ndarray, typed and
// flagged row-major.  It is never made by a converting constructor.
template <class Elem>
using CheckedArray = py::array_t<Elem, py::array::c_style>;

// Throws Error unless the view is row-major contiguous: the last stride equals
// the item size and every outer stride equals the next stride times the next
// length, axes of length 1 included (stricter than NumPy's own flag).  A 0-d
// view passes.  Only the first failing axis, innermost first, is reported:
//   name + " must be C-contiguous (last stride mismatch)."
//   name + " must be C-contiguous (stride mismatch)."
// A product that overflows 64 bits cannot describe a dense buffer and counts
// as a mismatch.
template <class Error = std::invalid_argument>
void check_c_contiguous(const py::buffer_info& view, const std::string& name) {
    const py::ssize_t d = view.ndim;
    if (d <= 0) return;
    if (view.strides[d - 1] != view.itemsize) throw Error(name + " must be C-contiguous (last stride mismatch).");
    for (py::ssize_t i = d - 2; i >= 0; --i) {
        std::int64_t dense = 0;
        const bool overflow = __builtin_mul_overflow(static_cast<std::int64_t>(view.strides[i + 1]),
                                                     static_cast<std::int64_t>(view.shape[i + 1]), &dense);
        if (overflow || static_cast<std::int64_t>(view.strides[i]) != dense)
            throw Error(name + " must be C-contiguous (stride mismatch).");
    }
}

// A new reference to obj when it is a numpy.ndarray or an instance of a
// subclass; otherwise std::invalid_argument
//   name + " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."
// (None, lists, scalars and other buffer exporters are all refused).
inline py::array require_ndarray(const py::handle& obj, const std::string& name) {
    if (!obj || !py::isinstance<py::array>(obj))
        throw std::invalid_argument(name +
                                    " must be a NumPy ndarray/memmap; implicit array conversion is not allowed.");
    return py::reinterpret_borrow<py::array>(obj);
}

namespace detail {
// The element-type test on the buffer format text alone: a byte-swapped type
// carries a byte-order prefix and fails it.
template <class Elem>
struct ElementFormat;
template <>
struct ElementFormat<float> {
    static constexpr const char* word = "float32";
    static bool matches(const py::buffer_info& v) { return v.format == "f"; }
};
template <>
struct ElementFormat<double> {
    static constexpr const char* word = "float64";
    static bool matches(const py::buffer_info& v) { return v.format == "d"; }
};
template <>
struct ElementFormat<std::int32_t> {
    static constexpr const char* word = "int32";
    static bool matches(const py::buffer_info& v) { return v.itemsize == 4 && (v.format == "i" || v.format == "l"); }
};
}  // namespace detail

// The element-type test alone, on a view already taken: a second positions
// array must have the element type decided from the first.  Throws
// std::invalid_argument name + " dtype must be " + word + ".".
template <class Elem>
void check_dtype_format(const py::buffer_info& view, const std::string& name) {
    if (!detail::ElementFormat<Elem>::matches(view))
        throw std::invalid_argument(name + " dtype must be " + detail::ElementFormat<Elem>::word + ".");
}

// A size that the kernels go on to hold in a 32-bit int: returned as int, or
// std::invalid_argument "size exceeds int range" above 2147483647.
inline std::int32_t check_int_range(std::uint64_t size) {
    if (size > 2147483647u) throw std::invalid_argument("size exceeds int range");
    return static_cast<std::int32_t>(size);
}

// The intake of one array argument of element type Elem (float, double or
// std::int32_t), in this order: require_ndarray; element type by buffer
// format, else std::invalid_argument name + " dtype must be " + word + "."
// (word float32, float64 or int32); check_c_contiguous in its
// std::invalid_argument form.  The buffer view is released before returning;
// NumPy's own error passes through if the array refuses to export it.
template <class Elem>
CheckedArray<Elem> as_checked_array(const py::handle& obj, const std::string& name) {
    py::array array = require_ndarray(obj, name);
    {
        const py::buffer_info view = request_buffer(array);
        check_dtype_format<Elem>(view, name);
        check_c_contiguous<std::invalid_argument>(view, name);
    }
    return py::reinterpret_steal<CheckedArray<Elem>>(array.release());
}

// A NumPy extent that the kernels go on to hold in a 32-bit int.
inline std::int32_t int_extent(py::ssize_t extent) { return check_int_range(static_cast<std::uint64_t>(extent)); }

// An argument test of the slice kernels: std::invalid_argument(message) unless ok.
inline void require_argument(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// The deciding positions array of a call and the kernel instance it selects.
struct DecidedArray {
    py::array array;  // new reference to the argument, held until the entry returns
    PosDtype dtype;
};

// The deciding dtype test: require_ndarray, then format "f" (float32) or "d"
// (float64); any other format raises std::invalid_argument `message`
// (name + " dtype must be float32 or float64", no final period).  Layout is
// tested later by as_checked_array.
inline DecidedArray decide_element_type(const py::handle& obj, const std::string& name) {
    DecidedArray decided{require_ndarray(obj, name), PosDtype::float64};
    const py::buffer_info view = request_buffer(decided.array);
    decided.dtype = pos_dtype_of<std::invalid_argument>(view, (name + " dtype must be float32 or float64").c_str());
    return decided;
}

}  // namespace pelgra
