// Frame ranges and frame chunks of the static structure kernels: the clipped,
// strided range [start', stop') of a call, its contiguous chunks of strided
// frames (FrameSlice), the walk over one chunk's frames and the run of the
// chunks (a lone chunk on the calling thread, otherwise one thread per chunk).
// Plain C++, no Python types; the interpreter-lock patterns built on top are
// in support/chunk_runner.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/work_split.hpp"
#include "support/worker_team.hpp"

namespace pelgra {

// The clipped frame range of a call and its number of strided frames.
struct FrameRange {
    std::int64_t start = 0;     // start' = max(start, 0)
    std::int64_t stop = 0;      // stop' = min(stop, T), exclusive
    std::int64_t n_frames = 0;  // ceil((stop' - start') / frame_stride) >= 1
};

// Clips [start, stop) to the T frames of the deciding array (negative values
// are not counted from the end) and counts its strided frames.  In this order:
// an empty clipped range throws std::runtime_error `empty_range_message` (the
// text is the module's); frame_stride < 1 throws std::runtime_error
// "frame_stride must be >= 1.".  The count is formed as
// (stop' - start' - 1) / frame_stride + 1, so a stride near 2^63 gives one
// frame without overflow.
inline FrameRange clip_frame_range(std::int64_t start, std::int64_t stop, std::int64_t T, std::int64_t frame_stride,
                                   const char* empty_range_message) {
    FrameRange range;
    range.start = std::max<std::int64_t>(start, 0);
    range.stop = std::min(stop, T);
    if (range.start >= range.stop) throw std::runtime_error(empty_range_message);
    if (frame_stride < 1) throw std::runtime_error("frame_stride must be >= 1.");
    range.n_frames = (range.stop - range.start - 1) / frame_stride + 1;
    return range;
}

// The worker-count test of the chunked kernels; std::invalid_argument
// "n_threads must be >= 1" (no final period).  Each module places it at its
// own point of its check order.
inline void check_n_threads(std::int64_t n_threads) {
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
}

// One chunk's frames: first, first + stride, ... below last.  The stride is
// passed beside it.
struct FrameSlice {
    std::int64_t first = 0;
    std::int64_t last = 0;  // exclusive
};

// The number of strided frames of a slice, 0 when it is empty; frame_stride >= 1.
inline std::int64_t frame_count(const FrameSlice& slice, std::int64_t frame_stride) {
    if (slice.first >= slice.last) return 0;
    return (slice.last - slice.first - 1) / frame_stride + 1;
}

// Calls visit(t) for t = first + m * frame_stride, m = 0 .. frame_count - 1,
// ascending.  Walking by count rather than by adding the stride until t
// passes `last` means no frame index at or beyond `last` is ever formed, so a
// stride near 2^63 neither overflows nor reads outside the arrays:
// m * frame_stride <= last - first - 1 for every m walked.
template <class Visit>
void for_each_frame(const FrameSlice& slice, std::int64_t frame_stride, Visit&& visit) {
    const std::int64_t count = frame_count(slice, frame_stride);
    for (std::int64_t m = 0; m < count; ++m) visit(slice.first + m * frame_stride);
}

// Number of chunks for a checked range: 1 for a single strided frame, else
// min(n_threads, n_frames).  n_threads >= 1 (check_n_threads).  Not capped by
// the processor count.
inline std::size_t frame_chunk_count(const FrameRange& range, std::int64_t n_threads) {
    if (range.n_frames <= 1) return 1;
    return static_cast<std::size_t>(std::min(n_threads, range.n_frames));
}

// Deals the strided frames of a checked range to frame_chunk_count chunks:
// split_even_chunks gives contiguous position ranges [a, b), the first
// n_frames mod k one longer, and [a, b) becomes the slice
// [start' + a * stride, min(stop', start' + b * stride)).  Together the slices
// visit every strided frame once, in order; none is empty.  The end of the
// last chunk is stop' itself, since start' + n_frames * stride may overflow.
inline std::vector<FrameSlice> make_frame_slices(const FrameRange& range, std::int64_t frame_stride,
                                                 std::int64_t n_threads) {
    const std::vector<IndexRange> parts = split_even_chunks(range.n_frames, frame_chunk_count(range, n_threads));
    std::vector<FrameSlice> slices;
    slices.reserve(parts.size());
    for (const IndexRange& p : parts) {
        // For b < n_frames, start' + b * stride <= start' + (n_frames - 1) * stride < stop'.
        const std::int64_t last = p.end >= range.n_frames ? range.stop : range.start + p.end * frame_stride;
        slices.push_back(FrameSlice{range.start + p.begin * frame_stride, last});
    }
    return slices;
}

// Runs chunk(j) for every j < n_chunks and returns when all have finished.  A
// lone chunk runs on the calling thread and its exception propagates directly;
// several run on one thread each through run_worker_team, so an exception is
// caught into its chunk's slot and, after all joins, the first in chunk order
// is rethrown (a start failure joins the threads already started and is
// rethrown instead).  Lock handling is the caller's (support/chunk_runner.hpp).
template <class Chunk>
void run_frame_chunks(std::size_t n_chunks, Chunk&& chunk) {
    if (n_chunks == 1) {
        chunk(std::size_t{0});
        return;
    }
    run_worker_team(n_chunks, chunk);
}

}  // namespace pelgra
