// Unit tests of the work-splitting pieces that Python cannot reach directly.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "support/work_split.hpp"
#include "support/worker_team.hpp"

using pelgra::IndexRange;

namespace {

// Ranges are turned into pairs so that whole vectors compare with EXPECT_EQ and print on failure.
std::vector<std::pair<std::int64_t, std::int64_t>> as_pairs(const std::vector<IndexRange>& r) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const IndexRange& x : r) out.emplace_back(x.begin, x.end);
    return out;
}

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(MakeT1Blocks, ReproducesTheReferenceTable) {
    // make_t1_blocks(T, n) splits [0, T) into contiguous blocks that shrink toward later frames.
    // For example (10, 3) gives [0, 6), [6, 8) and [8, 10), holding 15, 13 and 17 pairs.
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(10, 3)), (Pairs{{0, 6}, {6, 8}, {8, 10}}));
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(100, 4)), (Pairs{{0, 50}, {50, 70}, {70, 86}, {86, 100}}));
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(1000, 7)),
              (Pairs{{0, 378}, {378, 534}, {534, 654}, {654, 756}, {756, 845}, {845, 925}, {925, 1000}}));
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(7, 3)), (Pairs{{0, 4}, {4, 5}, {5, 7}}));
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(3, 2)), (Pairs{{0, 2}, {2, 3}}));
    Pairs ones;
    for (int i = 0; i < 10; ++i) ones.emplace_back(i, i + 1);
    // Asking for as many blocks as frames gives one frame per block; asking for more, as in (10,
    // 25), gives the same.
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(10, 10)), ones);
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(10, 1)), (Pairs{{0, 10}}));
    // A single frame gives one block even when four are requested.
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(1, 4)), (Pairs{{0, 1}}));
    EXPECT_EQ(as_pairs(pelgra::make_t1_blocks(10, 25)), ones);  // more blocks than frames: one frame each
}

TEST(MakeT1Blocks, PairsPerBlockOfTheReferenceTable) {
    // Pairs whose later frame lies in [b, e): sum of t1 over the block.
    auto pairs = [](const IndexRange& r) {
        std::int64_t s = 0;
        for (std::int64_t t = r.begin; t < r.end; ++t) s += t;
        return s;
    };
    const auto b = pelgra::make_t1_blocks(1000, 7);
    // All 999 * 1000 / 2 = 499500 pairs split over 7 blocks give about 71357 pairs each, and every
    // block must be within 1.2% of that.
    const double share = 999.0 * 1000.0 / 2.0 / 7.0;
    for (const IndexRange& r : b) EXPECT_NEAR(static_cast<double>(pairs(r)), share, 0.012 * share);
    const auto c = pelgra::make_t1_blocks(100, 4);
    // The four blocks hold 0..49, 50..69, 70..85 and 86..99, whose sums are 1225, 1190, 1240 and
    // 1295.
    EXPECT_EQ(pairs(c[0]), 1225);
    EXPECT_EQ(pairs(c[1]), 1190);
    EXPECT_EQ(pairs(c[2]), 1240);
    EXPECT_EQ(pairs(c[3]), 1295);
}

TEST(MakeT1Blocks, ExactlyNContiguousNonEmptyBlocksForEverySmallCase) {
    for (std::int64_t T = 1; T <= 300; ++T) {
        for (std::int64_t n = 1; n <= T; ++n) {
            const auto blocks = pelgra::make_t1_blocks(T, static_cast<std::uint64_t>(n));
            // For every T up to 300 and every n up to T, the blocks must be exactly n, non-empty,
            // contiguous and together cover [0, T).
            ASSERT_EQ(static_cast<std::int64_t>(blocks.size()), T == 1 ? 1 : n) << "T=" << T << " n=" << n;
            std::int64_t expect_begin = 0;
            for (const IndexRange& r : blocks) {
                ASSERT_EQ(r.begin, expect_begin) << "T=" << T << " n=" << n;
                ASSERT_LT(r.begin, r.end) << "T=" << T << " n=" << n;
                expect_begin = r.end;
            }
            ASSERT_EQ(expect_begin, T) << "T=" << T << " n=" << n;
        }
    }
}

TEST(SplitEvenChunks, Table) {
    struct Case {
        std::int64_t n;
        std::uint64_t k;
        Pairs expect;
    };
    const std::vector<Case> cases = {
        {10, 3, {{0, 4}, {4, 7}, {7, 10}}},
        {2, 5, {{0, 1}, {1, 2}}},
        {5, 0, {{0, 5}}},
        {5, 1, {{0, 5}}},
        {5, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
        {0, 4, {}},
        {-3, 2, {}},
        {7, 2, {{0, 4}, {4, 7}}},
    };
    // split_even_chunks(n, k) gives near-equal chunks with the larger ones first, so 10 over 3
    // gives 4, 3, 3. A k of 0 acts as 1, a k above n gives n chunks of one, and an n of 0 or below
    // gives no chunks.
    for (const Case& c : cases) EXPECT_EQ(as_pairs(pelgra::split_even_chunks(c.n, c.k)), c.expect) << c.n << "," << c.k;
}

TEST(T1BlockWalk, VisitsEveryPairOnceWithLagPointerForward) {
    const std::vector<int> lags = {0, 3, 7};
    const std::int64_t T = 8;
    std::vector<std::vector<int>> origins(lags.size());
    for (const IndexRange& blk : pelgra::make_t1_blocks(T, 3)) {
        std::vector<IndexRange> one = {blk};
        // Each block goes alone to t1_block_worker as worker 0; the callback receives the later
        // frame, the origin and the lag index.
        pelgra::t1_block_worker(0, one, lags.data(), lags.size(),
                                [&](std::int64_t t1, std::int64_t t0, std::size_t q) {
                                    EXPECT_EQ(t1 - t0, lags[q]);
                                    origins[q].push_back(static_cast<int>(t0));
                                });
    }
    EXPECT_TRUE(origins[0].empty());                             // lag 0 never accumulated
    // With T = 8 and lag 3, the later frames 3..7 give the origins 0..4; lag 7 fits only at t1 =
    // 7.
    EXPECT_EQ(origins[1], (std::vector<int>{0, 1, 2, 3, 4}));    // five origins for lag 3
    EXPECT_EQ(origins[2], (std::vector<int>{0}));                // one origin for lag 7
}

TEST(WorkerTeam, RunsEveryWorkerAndRethrowsTheFirstErrorInIndexOrder) {
    std::vector<int> seen(5, 0);
    // Each index 0..4 runs exactly once.
    pelgra::run_worker_team(5, [&](std::size_t k) { seen[k] = static_cast<int>(k) + 1; });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));

    std::atomic<int> ran{0};
    try {
        // Workers 1 and 3 both throw. The exception of the lower index, worker 1, is the one
        // rethrown, with its std::invalid_argument type kept.
        pelgra::run_worker_team(4, [&](std::size_t k) {
            ++ran;
            if (k == 3) throw std::runtime_error("three");
            if (k == 1) throw std::invalid_argument("one");
        });
        FAIL() << "expected an exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "one");
    }
    EXPECT_EQ(ran.load(), 4);  // every worker ran although some failed
}

}  // namespace
