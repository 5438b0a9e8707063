// Test-only preload library: counts the calls of the maths library's sin,
// cos and sincos made by any code of the process and forwards each to the real
// function.  Lets a test observe which evaluation the sine/cosine switch
// selected, which the results alone cannot show (the two agree but for the
// last bits, often exactly).  Deliberately includes no maths header: it
// defines the very functions those headers declare.
#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<long> n_sin{0}, n_cos{0}, n_sincos{0};

template <class Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) double sin(double x) {
    static const auto real = next_symbol<double (*)(double)>("sin");
    n_sin.fetch_add(1, std::memory_order_relaxed);
    return real(x);
}

__attribute__((visibility("default"))) double cos(double x) {
    static const auto real = next_symbol<double (*)(double)>("cos");
    n_cos.fetch_add(1, std::memory_order_relaxed);
    return real(x);
}

__attribute__((visibility("default"))) void sincos(double x, double* s, double* c) {
    static const auto real = next_symbol<void (*)(double, double*, double*)>("sincos");
    n_sincos.fetch_add(1, std::memory_order_relaxed);
    real(x, s, c);
}

__attribute__((visibility("default"))) long sincos_counter_sin() { return n_sin.load(); }
__attribute__((visibility("default"))) long sincos_counter_cos() { return n_cos.load(); }
__attribute__((visibility("default"))) long sincos_counter_sincos() { return n_sincos.load(); }
}
