// Division of work among workers: later-time blocks of the t1-block kernels,
// the even split of work items, and the per-worker partial-sum buffers.
// Plain C++, no Python types, so the pieces can be unit-tested directly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pelgra {

// Half-open index range [begin, end).
struct IndexRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

// Splits the later frames [0, T) into min(n, max(T, 1)) contiguous, non-empty
// blocks holding about equal numbers of frame pairs (t0 < t1), so that worker
// k's share of the full triangle of pairs is about W / n with W = T(T-1)/2.
// Block edge b_i is where the pair count b(b-1)/2 reaches i/n of W, computed
// in 80-bit extended precision (the edges are part of the summation grouping,
// hence of the last bits of the results) and clamped so that every block keeps
// at least one frame.  n must be >= 1.
inline std::vector<IndexRange> make_t1_blocks(std::int64_t T, std::uint64_t n) {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max<std::int64_t>(T, 1));
    const std::int64_t n_blocks = static_cast<std::int64_t>(std::min(n, cap));
    if (n_blocks <= 1 || T <= 1) return {IndexRange{0, T}};

    std::vector<IndexRange> blocks;
    blocks.reserve(static_cast<std::size_t>(n_blocks));
    const long double W = (static_cast<long double>(T - 1) * static_cast<long double>(T)) * 0.5L;
    std::int64_t prev = 0;
    for (std::int64_t i = 1; i < n_blocks; ++i) {
        const long double c = ((static_cast<long double>(i) * W) / static_cast<long double>(n_blocks)) * 8.0L + 1.0L;
        const long double d = std::sqrt(c);
        const std::int64_t f = static_cast<std::int64_t>(std::floor((d + 1.0L) * 0.5L));
        const std::int64_t b = std::min(std::max(f, prev + 1), T - n_blocks + i);
        blocks.push_back(IndexRange{prev, b});
        prev = b;
    }
    blocks.push_back(IndexRange{prev, T});
    return blocks;
}

// Splits n items 0 .. n-1 into at most k contiguous ranges in ascending order,
// the first n mod k' of them one item longer (k' = min(k, max(n, 1)), a k of 0
// counting as 1).  n <= 0 gives no range; otherwise exactly k' non-empty ranges.
inline std::vector<IndexRange> split_even_chunks(std::int64_t n, std::uint64_t k) {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1));
    std::int64_t parts = static_cast<std::int64_t>(std::min(k, cap));
    if (parts == 0) parts = 1;
    const std::int64_t q = n / parts;
    const std::int64_t r = n % parts;
    std::vector<IndexRange> ranges;
    ranges.reserve(static_cast<std::size_t>(parts));
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < parts; ++i) {
        const std::int64_t end = begin + q + (i < r ? 1 : 0);
        if (end > begin) ranges.push_back(IndexRange{begin, end});
        begin = end;
    }
    return ranges;
}

// Per-worker partial sums: K x L x m doubles, zero-filled, value (k, q, c) at
// (k*L + q)*m + c.  Worker k writes only its slice k; the slices are combined
// in worker order after the joins, so the sums are repeatable without atomics.
struct ThreadPartials {
    std::size_t n_workers = 0;
    std::size_t n_lags = 0;
    std::size_t n_components = 0;
    std::vector<double> values;

    ThreadPartials(std::size_t K, std::size_t L, std::size_t m)
        : n_workers(K), n_lags(L), n_components(m), values(K * L * m, 0.0) {}

    double* row(std::size_t k, std::size_t q) { return values.data() + (k * n_lags + q) * n_components; }
    const double* row(std::size_t k, std::size_t q) const {
        return values.data() + (k * n_lags + q) * n_components;
    }

    // Sum of component c of lag q over the workers, added in worker order from 0.0.
    double combined(std::size_t q, std::size_t c) const {
        double s = 0.0;
        for (std::size_t k = 0; k < n_workers; ++k) s += row(k, q)[c];
        return s;
    }
};

// The tensor kernels' combination: for each lag q != 0, the six partial
// components (xx, yy, zz, xy, xz, yz) are added in worker order and scaled by
// 1 / (n_sel (T - lag)) (the reciprocal of the product, then multiplied), and
// written as the symmetric 3x3 row q of `out`.  Rows of lag 0 are untouched.
inline void combine_tensor_partials(const ThreadPartials& partials, const std::vector<int>& lags, std::int64_t n_sel,
                                    std::int64_t T, double* out) {
    for (std::size_t q = 0; q < lags.size(); ++q) {
        const int lag = lags[q];
        if (lag == 0) continue;
        double s[6];
        for (std::size_t c = 0; c < 6; ++c) s[c] = partials.combined(q, c);
        const double inv = 1.0 / (static_cast<double>(n_sel) * static_cast<double>(T - lag));
        double* m = out + 9 * q;
        m[0] = s[0] * inv, m[1] = s[3] * inv, m[2] = s[4] * inv;
        m[3] = s[3] * inv, m[4] = s[1] * inv, m[5] = s[5] * inv;
        m[6] = s[4] * inv, m[7] = s[5] * inv, m[8] = s[2] * inv;
    }
}

// Walks the later frames t1 of one block in ascending order and calls
// visit(t1, q_begin, q_end) with the lag indices whose pairs end at t1:
// q_begin skips a leading lag 0 (never accumulated), q_end is one past the
// last lag <= t1.  `lags` must be strictly increasing in [0, T).
//
// Invariant: q_end only moves forward, so the lag bookkeeping costs
// O(L + block length); each pair (t1 - lags[q], t1) with lags[q] >= 1 is
// visited exactly once, by the block that holds t1.
template <class Visit>
void t1_block_walk(IndexRange block, const int* lags, std::size_t n_lags, Visit&& visit) {
    const std::size_t q_begin = (n_lags > 0 && lags[0] == 0) ? 1 : 0;
    std::size_t q_end = q_begin;
    for (std::int64_t t1 = block.begin; t1 < block.end; ++t1) {
        if (t1 == 0) continue;  // no pair ends at frame 0
        while (q_end < n_lags && lags[q_end] <= t1) ++q_end;
        if (q_end > q_begin) visit(t1, q_begin, q_end);
    }
}

// Like t1_block_walk, but cache-blocked: the block's later frames are taken in
// tiles of `tile_frames`, and within a tile the lags are walked in the outer
// loop, calling visit(q, t1_begin, t1_end) with the tile's frames that have a
// pair for lag q (t1 >= max(1, lags[q])).  With consecutive lags the origin
// frames t1 - lags[q] of one tile overlap those of the next lag, so they are
// read from cache instead of memory.
//
// Each (t1, q) pair is visited once, and for a fixed q the frames t1 still come
// in ascending order, so per-lag sums added in visiting order are the same,
// bit for bit, as with t1_block_walk.
template <class Visit>
void t1_block_walk_tiled(IndexRange block, const int* lags, std::size_t n_lags, std::int64_t tile_frames,
                         Visit&& visit) {
    const std::size_t q_begin = (n_lags > 0 && lags[0] == 0) ? 1 : 0;
    if (tile_frames < 1) tile_frames = 1;
    std::size_t q_end = q_begin;
    std::int64_t tile_end = 0;
    for (std::int64_t tile_begin = std::max<std::int64_t>(block.begin, 1); tile_begin < block.end;
         tile_begin = tile_end) {
        tile_end = tile_begin + std::min(tile_frames, block.end - tile_begin);
        while (q_end < n_lags && lags[q_end] <= tile_end - 1) ++q_end;
        for (std::size_t q = q_begin; q < q_end; ++q) {
            const std::int64_t first = std::max<std::int64_t>(tile_begin, lags[q]);
            visit(q, first, tile_end);
        }
    }
}

// Later frames per tile for t1_block_walk_tiled: about 1 MiB of frame data
// (the tile's frames plus as many origin frames), between 1 and 64 frames.
inline std::int64_t t1_tile_frames(std::int64_t bytes_per_frame) {
    const std::int64_t budget = std::int64_t{1024} * 1024;
    return std::min<std::int64_t>(64, std::max<std::int64_t>(1, budget / std::max<std::int64_t>(1, 2 * bytes_per_frame)));
}

// The body of worker k of a t1-block kernel: calls pair(t1, t0, q) for every
// frame pair whose later frame lies in block k, t1 ascending and, per t1, q
// ascending.  The per-pair body forms its sums over the atoms in locals and
// adds them into the worker's own partial row once per pair.
template <class PairBody>
void t1_block_worker(std::size_t k, const std::vector<IndexRange>& blocks, const int* lags,
                     std::size_t n_lags, PairBody&& pair) {
    t1_block_walk(blocks[k], lags, n_lags, [&](std::int64_t t1, std::size_t q_begin, std::size_t q_end) {
        for (std::size_t q = q_begin; q < q_end; ++q) pair(t1, t1 - lags[q], q);
    });
}

}  // namespace pelgra
