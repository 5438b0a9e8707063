// Unit tests of the frame range, the frame chunks and the chunk run.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.hpp"

using pelgra::FrameRange;
using pelgra::FrameSlice;

namespace {

// The largest int64, used as stride, stop and T so that the frame arithmetic is driven to its
// overflow edge.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Empty-range message handed to clip_frame_range; the tests compare the thrown text with it
// verbatim.
constexpr const char* kEmpty = "Invalid frame range.";

// Collects, in visiting order, the frames for_each_frame visits in one slice at the given stride.
std::vector<std::int64_t> frames_of(const FrameSlice& s, std::int64_t stride) {
    std::vector<std::int64_t> out;
    pelgra::for_each_frame(s, stride, [&](std::int64_t t) { out.push_back(t); });
    return out;
}

// Clips the range, splits it into n_threads slices and lists each slice's frames, so one nested
// literal can check the whole dealing; n_threads is not validated here.
std::vector<std::vector<std::int64_t>> chunk_frames(std::int64_t start, std::int64_t stop, std::int64_t T,
                                                    std::int64_t stride, std::int64_t n_threads) {
    const FrameRange r = pelgra::clip_frame_range(start, stop, T, stride, kEmpty);
    std::vector<std::vector<std::int64_t>> out;
    for (const FrameSlice& s : pelgra::make_frame_slices(r, stride, n_threads)) out.push_back(frames_of(s, stride));
    return out;
}

// Returns the runtime_error text clip_frame_range throws, or an empty string when it returns; any
// other exception type escapes and fails the test.
std::string error_of(std::int64_t start, std::int64_t stop, std::int64_t T, std::int64_t stride) {
    try {
        pelgra::clip_frame_range(start, stop, T, stride, kEmpty);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ClipFrameRange, ClipsWithoutWrappingAndCountsStridedFrames) {
    // A negative start clips to 0 and a stop far beyond T clips to T without wrapping.
    const FrameRange r = pelgra::clip_frame_range(-5, 1000000000, 100, 1, kEmpty);
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.stop, 100);
    EXPECT_EQ(r.n_frames, 100);
    // The count is the number of strided frames: 0,3,6,9 give 4; 1,4,7 give 3.
    EXPECT_EQ(pelgra::clip_frame_range(0, 10, 10, 3, kEmpty).n_frames, 4);
    EXPECT_EQ(pelgra::clip_frame_range(1, 10, 10, 3, kEmpty).n_frames, 3);
    // A stride beyond the range still counts the start frame once; the last case checks the count
    // at kMax without overflow.
    EXPECT_EQ(pelgra::clip_frame_range(1, 10, 10, kMax, kEmpty).n_frames, 1);
    EXPECT_EQ(pelgra::clip_frame_range(kMax - 1, kMax, kMax, kMax, kEmpty).n_frames, 1);
}

TEST(ClipFrameRange, ErrorsInTheirOrderWithTheModulesText) {
    EXPECT_EQ(error_of(10, 20, 10, 1), kEmpty);  // start = T
    EXPECT_EQ(error_of(3, 3, 10, 1), kEmpty);
    EXPECT_EQ(error_of(0, -1, 10, 1), kEmpty);  // -1 is not the last frame
    EXPECT_EQ(error_of(0, 10, 0, 1), kEmpty);
    // A stride below 1 has its own message, but an empty range is reported before it.
    EXPECT_EQ(error_of(0, 10, 10, 0), "frame_stride must be >= 1.");
    EXPECT_EQ(error_of(0, 10, 10, -4), "frame_stride must be >= 1.");
    EXPECT_EQ(error_of(5, 5, 10, 0), kEmpty);  // the range is reported first
    // The caller's message is used verbatim, so each caller words its own empty-range error.
    try {
        pelgra::clip_frame_range(4, 2, 10, 1, "Empty [start,stop).");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty [start,stop).");
    }
    // Zero threads is rejected with invalid_argument, not with the runtime_error of the range
    // checks.
    EXPECT_THROW(pelgra::check_n_threads(0), std::invalid_argument);
    EXPECT_NO_THROW(pelgra::check_n_threads(1));
}

using Chunks = std::vector<std::vector<std::int64_t>>;

TEST(FrameSlices, DealStridedFramesInOrder) {
    // Frames 0,3,6,9 over three chunks give sizes 2,1,1: the extra frame goes to the first chunk.
    EXPECT_EQ(chunk_frames(0, 10, 10, 3, 3), (Chunks{{0, 3}, {6}, {9}}));
    EXPECT_EQ(chunk_frames(0, 10, 10, 3, 1), (Chunks{{0, 3, 6, 9}}));
    EXPECT_EQ(chunk_frames(0, 10, 10, 3, 8), (Chunks{{0}, {3}, {6}, {9}}));  // one chunk per frame at most
    EXPECT_EQ(chunk_frames(2, 9, 10, 2, 2), (Chunks{{2, 4}, {6, 8}}));
    EXPECT_EQ(chunk_frames(0, 10, 10, 1, 3), (Chunks{{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    EXPECT_EQ(chunk_frames(0, 7, 7, 20, 8), (Chunks{{0}}));  // a single frame: one chunk
    // Slices are half-open [first, last) in frame indices: the first, [0, 6), yields 0 and 3 at
    // stride 3, and the last ends at stop 10.
    const FrameRange r = pelgra::clip_frame_range(0, 10, 10, 3, kEmpty);
    const auto slices = pelgra::make_frame_slices(r, 3, 3);
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0].first, 0);
    EXPECT_EQ(slices[0].last, 6);
    EXPECT_EQ(slices[1].first, 6);
    EXPECT_EQ(slices[1].last, 9);
    EXPECT_EQ(slices[2].first, 9);
    EXPECT_EQ(slices[2].last, 10);
}

// Over all small inputs, the chunks concatenate to exactly the strided frames of the clipped
// range, none is empty, there are min(n, frame count) of them and their sizes differ by at most
// one.
TEST(FrameSlices, EveryStridedFrameOnceForSmallCases) {
    for (std::int64_t T = 1; T <= 12; ++T)
        for (std::int64_t start = -2; start < T; ++start)
            for (std::int64_t stop = start + 1; stop <= T + 2; ++stop)
                for (std::int64_t stride = 1; stride <= 5; ++stride)
                    for (std::int64_t n = 1; n <= 6; ++n) {
                        // Argument sets with an empty clipped range throw, so they are skipped
                        // here.
                        if (std::max<std::int64_t>(start, 0) >= std::min(stop, T)) continue;
                        std::vector<std::int64_t> expect;
                        for (std::int64_t t = std::max<std::int64_t>(start, 0); t < std::min(stop, T); t += stride)
                            expect.push_back(t);
                        std::vector<std::int64_t> got;
                        const Chunks chunks = chunk_frames(start, stop, T, stride, n);
                        ASSERT_EQ(chunks.size(), std::min<std::size_t>(static_cast<std::size_t>(n), expect.size()));
                        std::size_t longest = 0, shortest = expect.size();
                        for (const auto& c : chunks) {
                            ASSERT_FALSE(c.empty());
                            longest = std::max(longest, c.size());
                            shortest = std::min(shortest, c.size());
                            got.insert(got.end(), c.begin(), c.end());
                        }
                        ASSERT_EQ(got, expect) << T << " " << start << " " << stop << " " << stride << " " << n;
                        ASSERT_LE(longest - shortest, 1u);
                    }
}

// A stride near 2^63 must neither overflow (UBSan) nor form an index past
// the range: exactly frame start' is visited.
TEST(FrameSlices, HugeStrideVisitsOnlyTheFirstFrame) {
    // With a stride past the range length only the start frame remains, and stepping by the stride
    // must not overflow.
    for (const std::int64_t stride : {kMax, kMax - 1, kMax / 2 + 1})
        EXPECT_EQ(chunk_frames(1, 100, 100, stride, 4), (Chunks{{1}}));
    for (const std::int64_t stride : {kMax, kMax - 1, kMax - 5})
        EXPECT_EQ(chunk_frames(5, kMax, kMax, stride, 4), (Chunks{{5}}));
    // Two frames with a stride just below the length of the range.
    EXPECT_EQ(chunk_frames(1, kMax, kMax, kMax / 2, 2), (Chunks{{1}, {1 + kMax / 2}}));
    EXPECT_EQ(chunk_frames(1, kMax, kMax, kMax / 2, 1), (Chunks{{1, 1 + kMax / 2}}));
    // Stride 2 from kMax-3 visits kMax-3 and kMax-1 and stops there, although the next step would
    // exceed kMax; a slice with first equal to last visits nothing.
    EXPECT_EQ(frames_of(FrameSlice{kMax - 3, kMax}, 2), (std::vector<std::int64_t>{kMax - 3, kMax - 1}));
    EXPECT_EQ(frames_of(FrameSlice{4, 4}, 1), (std::vector<std::int64_t>{}));
}

// One chunk runs on the calling thread, several run on other threads, and an error is rethrown
// only after every chunk has run.
TEST(RunFrameChunks, LoneChunkOnTheCallingThreadAndErrorsInChunkOrder) {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id seen;
    pelgra::run_frame_chunks(1, [&](std::size_t j) {
        EXPECT_EQ(j, 0u);
        seen = std::this_thread::get_id();
    });
    EXPECT_EQ(seen, caller);
    EXPECT_THROW(pelgra::run_frame_chunks(1, [](std::size_t) { throw std::domain_error("lone"); }), std::domain_error);

    std::vector<std::thread::id> ids(3);
    pelgra::run_frame_chunks(3, [&](std::size_t j) { ids[j] = std::this_thread::get_id(); });
    for (const auto& id : ids) EXPECT_NE(id, caller);

    std::vector<int> finished(4, 0);
    try {
        // Chunks 1 and 2 both throw; the one from chunk 1, the lower index, is rethrown with its
        // own type, and all four chunks still finish.
        pelgra::run_frame_chunks(4, [&](std::size_t j) {
            finished[j] = 1;
            if (j == 2) throw std::runtime_error("chunk 2");
            if (j == 1) throw std::invalid_argument("chunk 1");
        });
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk 1");
    }
    EXPECT_EQ(finished, (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
