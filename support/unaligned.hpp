// Reads of array elements that need not be aligned for their type.  NumPy
// hands out such arrays (a view into a byte buffer at an odd offset, some
// memory maps and record arrays); a load through a misaligned typed pointer
// is undefined behaviour, and a vectorised loop may assume alignment.  A
// memcpy of one element compiles to the same single load as a typed read, so
// aligned arrays lose nothing.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelgra {

// Elements of type T starting at any address; `at(i)` reads element i,
// `+ n` moves by n elements.  Holds no data of its own.
template <class T>
struct UnalignedArray {
    const unsigned char* bytes = nullptr;

    UnalignedArray() = default;
    explicit UnalignedArray(const void* data) : bytes(static_cast<const unsigned char*>(data)) {}

    T operator[](std::int64_t i) const {
        T value;
        std::memcpy(&value, bytes + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
        return value;
    }
    UnalignedArray operator+(std::int64_t n) const {
        UnalignedArray out;
        out.bytes = bytes + n * static_cast<std::int64_t>(sizeof(T));
        return out;
    }
    // Element i widened to double (exact for float and double).
    double wide(std::int64_t i) const { return static_cast<double>((*this)[i]); }
};

}  // namespace pelgra
