// Instruction-set paths of the lane kernels.  A kernel body is compiled once
// for the baseline x86-64 target (the portable path) and, through wrappers
// carrying a target attribute, for AVX2 and AVX-512; the widest path the
// processor runs is decided once per process.  Every path must evaluate each
// lane's own scalar sequence (no contraction: -ffp-contract=off holds in the
// wrappers too; no reassociation), so all paths give the same bits and the
// choice is only a matter of speed.
#pragma once

#include <atomic>

namespace pelgra {

enum class VectorPath : int { portable = 0, avx2 = 1, avx512 = 2 };

// The widest path of this processor (the OS saving the wide registers
// included, which __builtin_cpu_supports checks), decided at the first call.
inline VectorPath cpu_vector_path() {
    static const VectorPath path = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return VectorPath::avx512;
        if (__builtin_cpu_supports("avx2")) return VectorPath::avx2;
        return VectorPath::portable;
    }();
    return path;
}

namespace detail {
// The widest path a kernel may take; lowered only by the tests.
inline std::atomic<int>& vector_path_cap() {
    static std::atomic<int> cap{static_cast<int>(VectorPath::avx512)};
    return cap;
}
}  // namespace detail

#ifdef PELGRA_TEST_HOOKS
// Test hook: caps the paths of this module, so that the tests can compare
// every path with the portable one on their own processor.  Compiled only
// into the test builds; no Python function reaches it: the test-only probe
// module finds it by name in a loaded module (dlsym) and calls it.
extern "C" __attribute__((visibility("default"), used)) inline void pelgra_cap_vector_path(int path) {
    detail::vector_path_cap().store(path, std::memory_order_relaxed);
}
#endif

// The path a call takes: the processor's, lowered to the cap.  Read once per
// call, before its workers start.
inline VectorPath chosen_vector_path() {
    const int cap = detail::vector_path_cap().load(std::memory_order_relaxed);
    const int cpu = static_cast<int>(cpu_vector_path());
    return static_cast<VectorPath>(cpu < cap ? cpu : cap);
}

// Doubles in one vector register of the path: 2 (SSE2), 4 (AVX2), 8 (AVX-512).
template <VectorPath P>
constexpr int kRegisterDoubles = P == VectorPath::avx512 ? 8 : (P == VectorPath::avx2 ? 4 : 2);

template <VectorPath P>
struct PathTag {
    static constexpr VectorPath path = P;
};

namespace detail {
// `flatten` inlines the whole body into the wrapper, so the body's loops are
// compiled for the wrapper's target.
template <class Body>
void run_portable(Body& body) {
    body(PathTag<VectorPath::portable>{});
}
template <class Body>
__attribute__((target("avx2"), flatten)) void run_avx2(Body& body) {
    body(PathTag<VectorPath::avx2>{});
}
template <class Body>
__attribute__((target("avx512f"), flatten)) void run_avx512(Body& body) {
    body(PathTag<VectorPath::avx512>{});
}
}  // namespace detail

// Calls body(PathTag<path>{}) compiled for that path's target; the body
// reads the path as decltype(tag)::path to pick its lane counts.
template <class Body>
void on_vector_path(VectorPath path, Body&& body) {
    switch (path) {
        case VectorPath::avx512:
            detail::run_avx512(body);
            break;
        case VectorPath::avx2:
            detail::run_avx2(body);
            break;
        default:
            detail::run_portable(body);
    }
}

// Lanes of doubles and of floats (GCC/Clang vector extension): each
// operation acts on every lane as the scalar operation would.
template <int W>
struct LaneTypes;
template <>
struct LaneTypes<1> {
    typedef double wide;
    typedef float narrow;
};
template <>
struct LaneTypes<2> {
    typedef double wide __attribute__((vector_size(16)));
    typedef float narrow __attribute__((vector_size(8)));
};
template <>
struct LaneTypes<4> {
    typedef double wide __attribute__((vector_size(32)));
    typedef float narrow __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<8> {
    typedef double wide __attribute__((vector_size(64)));
    typedef float narrow __attribute__((vector_size(32)));
};
template <int W>
using DoubleLanes = typename LaneTypes<W>::wide;

// W consecutive elements from p (any alignment), widened to doubles exactly,
// into v.  (Output by reference: a vector return value would be a
// target-dependent ABI outside the wrappers.)
template <int W>
inline void load_lanes(DoubleLanes<W>& v, const double* p) {
    __builtin_memcpy(&v, p, sizeof v);
}
template <int W>
inline void load_lanes(DoubleLanes<W>& v, const float* p) {
    typename LaneTypes<W>::narrow n;
    __builtin_memcpy(&n, p, sizeof n);
    if constexpr (W == 1)
        v = static_cast<double>(n);
    else
        v = __builtin_convertvector(n, DoubleLanes<W>);
}

}  // namespace pelgra
