// support_probe: a test-only extension module that exposes the array intake
// and the frame-chunk runner to pytest, for the pieces that no shipped module
// reaches on every road (the generic-object intake, both lock patterns).
// Built only with the C++ tests; never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>
#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/array_intake.hpp"
#include "support/chunk_runner.hpp"
#include "support/frames.hpp"
#include "support/vector_paths.hpp"

namespace py = pybind11;
using namespace pelgra;

namespace {

py::object checked(py::handle obj, const std::string& name, const std::string& element) {
    if (element == "float32") return as_checked_array<float>(obj, name);
    if (element == "float64") return as_checked_array<double>(obj, name);
    if (element == "int32") return as_checked_array<std::int32_t>(obj, name);
    throw std::logic_error("unknown element type");
}

std::string decided(py::handle obj, const std::string& name) {
    return decide_element_type(obj, name).dtype == PosDtype::float32 ? "float32" : "float64";
}

void contiguous(const py::array& array, const std::string& name, bool runtime_form) {
    const py::buffer_info view = request_buffer(array);
    if (runtime_form)
        check_c_contiguous<std::runtime_error>(view, name);
    else
        check_c_contiguous<std::invalid_argument>(view, name);
}

// The frames each chunk visits for a call's range arguments.
std::vector<std::vector<std::int64_t>> chunk_frames(std::int64_t start, std::int64_t stop, std::int64_t T,
                                                    std::int64_t frame_stride, std::int64_t n_threads,
                                                    const char* empty_message) {
    const FrameRange range = clip_frame_range(start, stop, T, frame_stride, empty_message);
    check_n_threads(n_threads);
    std::vector<std::vector<std::int64_t>> out;
    for (const FrameSlice& s : make_frame_slices(range, frame_stride, n_threads)) {
        out.emplace_back();
        for_each_frame(s, frame_stride, [&](std::int64_t t) { out.back().push_back(t); });
    }
    return out;
}

// Runs n_chunks chunks in one of the two lock patterns.  Each chunk records
// whether it held the interpreter lock on entry and whether it ran on the
// calling thread; in the locked pattern it also builds a Python tuple, drops
// the lock for a stand-in frame loop and takes it back, as a real chunk does.
// Chunks listed in `failing` throw std::runtime_error "chunk <j>".
py::list run_chunks(std::size_t n_chunks, bool locked, const std::set<std::size_t>& failing) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> held(n_chunks, -1), on_caller(n_chunks, -1);
    std::vector<py::object> results(n_chunks);
    auto chunk = [&](std::size_t j) {
        held[j] = PyGILState_Check();
        on_caller[j] = std::this_thread::get_id() == caller;
        if (locked) {
            py::tuple t = py::make_tuple(static_cast<py::ssize_t>(j), py::str("chunk"));
            {
                py::gil_scoped_release frame_loop;
                if (PyGILState_Check()) throw std::logic_error("lock still held in the frame loop");
            }
            results[j] = std::move(t);
        }
        if (failing.count(j)) throw std::runtime_error("chunk " + std::to_string(j));
    };
    if (locked)
        run_frame_chunks_locked(n_chunks, chunk);
    else
        run_frame_chunks_unlocked(n_chunks, chunk);
    py::list out;
    for (std::size_t j = 0; j < n_chunks; ++j)
        out.append(py::make_tuple(held[j] == 1, on_caller[j] == 1, results[j] ? results[j] : py::none()));
    return out;
}

const char* const kPathNames[] = {"portable", "avx2", "avx512"};

// The vector paths this processor runs, narrowest first.
std::vector<std::string> vector_paths() {
    std::vector<std::string> out;
    for (int p = 0; p <= static_cast<int>(cpu_vector_path()); ++p) out.push_back(kPathNames[p]);
    return out;
}

// Caps the vector paths of the loaded extension module at `module_file`
// (its __file__) through the module's own test hook.
void cap_vector_path(const std::string& module_file, const std::string& name) {
    int path = -1;
    for (int p = 0; p < 3; ++p)
        if (name == kPathNames[p]) path = p;
    if (path < 0) throw std::invalid_argument("unknown vector path " + name);
    void* handle = dlopen(module_file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) throw std::runtime_error(module_file + " is not loaded");
    void* hook = dlsym(handle, "pelgra_cap_vector_path");
    dlclose(handle);  // the module stays loaded: Python holds it
    if (hook == nullptr) throw std::runtime_error(module_file + " has no vector path hook");
    reinterpret_cast<void (*)(int)>(hook)(path);
}

}  // namespace

PYBIND11_MODULE(support_probe, m) {
    m.def("require_ndarray", [](py::handle obj, const std::string& name) { return require_ndarray(obj, name); });
    m.def("as_checked_array", &checked);
    m.def("decide_element_type", &decided);
    m.def("check_c_contiguous", &contiguous);
    m.def("chunk_frames", &chunk_frames);
    m.def("run_chunks", &run_chunks);
    m.def("vector_paths", &vector_paths);
    m.def("cap_vector_path", &cap_vector_path);
}
