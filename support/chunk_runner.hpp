// The two interpreter-lock patterns in which the static structure kernels run
// their frame chunks (support/frames.hpp).  Both are called with the lock
// held and return with it held; an error of a chunk is rethrown only after
// every started thread has been joined and the lock has been taken back.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

#include "support/frames.hpp"
#include "support/worker_team.hpp"

namespace pelgra {

namespace py = pybind11;

// Chunks that never touch Python: the lock is released once for all of them
// (also for a lone chunk, which runs on the calling thread).  chunk(j) must
// read only raw buffers kept alive by the caller and write only its own slot.
template <class Chunk>
void run_frame_chunks_unlocked(std::size_t n_chunks, Chunk&& chunk) {
    // Leaving this scope, by return or by exception, takes the lock back.
    py::gil_scoped_release unlocked;
    run_frame_chunks(n_chunks, chunk);
}

// Chunks that hold the lock for their checks, set-up and result objects and
// release it themselves around their frame loops.  chunk(j) is always entered
// with the lock held: a lone chunk directly on the calling thread; with
// several, the caller releases the lock only while the threads are started
// and joined, and each thread takes it for the whole of its chunk, so the
// chunks' Python work is serialised while their frame loops run in parallel.
// Python objects a chunk creates must be dropped or handed over before chunk(j)
// returns or throws (its thread state ends with it).
template <class Chunk>
void run_frame_chunks_locked(std::size_t n_chunks, Chunk&& chunk) {
    if (n_chunks == 1) {
        chunk(std::size_t{0});
        return;
    }
    py::gil_scoped_release unlocked;
    run_worker_team(n_chunks, [&chunk](std::size_t j) {
        py::gil_scoped_acquire locked;
        chunk(j);
    });
}

}  // namespace pelgra
