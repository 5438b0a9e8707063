// The work scheme of the slice kernels (van Hove, scattering, four-point):
// caller-given rows of work and the workers that take them in strides.
//
// A row is a half-open range of later frames t1 (`t1_slices`) or of lag
// indices (`lag_idx_slices`), clipped to the valid range when it is used; its
// values are never refused.  Every row is run from start to end by one worker.
// A row of later frames accumulates into a private record that the caller
// adds into the results in row order after all workers have joined, so
// results do not depend on the number of workers and need no atomics.
// Plain C++, no Python types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "support/worker_team.hpp"

namespace pelgra {

// One row as the caller gave it.
struct SliceRow {
    std::int32_t begin = 0;
    std::int32_t end = 0;
};

// A clipped row, [begin, end).
struct RowRange {
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool empty() const { return begin >= end; }
};

// The row clipped to [0, L).
inline RowRange clip_row(SliceRow row, std::int32_t L) {
    return RowRange{std::max<std::int32_t>(0, row.begin), std::min<std::int32_t>(L, row.end)};
}

// The number of lags not above t1 (the lags are strictly increasing); the
// usable lags at t1 are lags[0 .. usable_lag_count - 1].
inline std::int32_t usable_lag_count(const std::vector<std::int32_t>& lags, std::int32_t t1) {
    return static_cast<std::int32_t>(std::upper_bound(lags.begin(), lags.end(), t1) - lags.begin());
}

// Walks the origins of a row of later frames by earlier frame.  The origins
// are the (t0, t0 + lags[k]) with t0 >= 0 and t0 + lags[k] in the row; every
// t0 that has one is visited once, ascending, as fn(t0, k_lo, k_hi): lags
// k_lo .. k_hi-1 (a contiguous run, the lags being strictly increasing) take
// it into the row.  For one lag, ascending t0 is ascending t1, so sums kept
// per lag are added in the order of a walk by later frame.  Frames that no lag
// reaches are stepped over, so a short row costs about K times its length
// whatever the largest lag.  The lags must be non-negative and strictly
// increasing and the range clipped to [0, T) (clip_row), as read_lags and the
// row scheme leave them.
template <class Fn>
void for_each_origin_frame(const std::vector<std::int32_t>& lags, RowRange range, Fn&& fn) {
    if (lags.empty() || range.empty()) return;
    // The lag k reaches the frames [range.begin - lags[k], range.end - lags[k]);
    // these intervals start later as k falls, so taking k downwards visits
    // their union in ascending order.
    std::int32_t next = 0;  // the first frame not visited yet
    for (std::size_t k = lags.size(); k-- > 0;) {
        const std::int32_t lo = std::max(next, range.begin - lags[k]);
        const std::int32_t hi = range.end - lags[k];
        for (std::int32_t t0 = lo; t0 < hi; ++t0) {
            const auto first = std::lower_bound(lags.begin(), lags.end(), range.begin - t0);
            const auto last = std::lower_bound(first, lags.end(), range.end - t0);
            fn(t0, static_cast<std::int32_t>(first - lags.begin()), static_cast<std::int32_t>(last - lags.begin()));
        }
        next = std::max(next, hi);
    }
}

// min(n_threads, S), raised to 1: there is always one worker, also for S = 0.
inline std::size_t slice_worker_count(std::int32_t n_threads, std::size_t S) {
    const std::int64_t n = std::min<std::int64_t>(n_threads, static_cast<std::int64_t>(S));
    return static_cast<std::size_t>(std::max<std::int64_t>(1, n));
}

// Runs body(s) for every row s < S on slice_worker_count(n_threads, S)
// threads, worker w taking s = w, w + n_workers, ... in increasing order.  A
// row that throws does not stop its worker: the worker keeps its latest
// failure and goes on with its next row.  After all joins the failure of the
// lowest-numbered failed worker is rethrown; a thread that cannot be started
// is reported after the started ones have joined (run_worker_team).
// Call without the interpreter lock; body must not touch Python objects.
template <class Body>
void run_slice_workers(std::int32_t n_threads, std::size_t S, Body&& body) {
    const std::size_t n_workers = slice_worker_count(n_threads, S);
    run_worker_team(n_workers, [&](std::size_t w) {
        std::exception_ptr latest;
        for (std::size_t s = w; s < S; s += n_workers) {
            try {
                body(s);
            } catch (...) {
                latest = std::current_exception();
            }
        }
        if (latest) std::rethrow_exception(latest);
    });
}

// The scheme of `t1_slices`: body(range, records[s]) for every row s whose
// range clipped to [0, T) is not empty.  The body sizes and zero-fills its
// record itself, so an empty row leaves its record empty and costs nothing;
// the caller skips empty records when it adds them in row order.
template <class Record, class Body>
void run_t1_slices(const std::vector<SliceRow>& rows, std::int32_t T, std::int32_t n_threads,
                   std::vector<Record>& records, Body&& body) {
    run_slice_workers(n_threads, rows.size(), [&](std::size_t s) {
        const RowRange range = clip_row(rows[s], T);
        if (!range.empty()) body(range, records[s]);
    });
}

// The lag indices each row of `lag_idx_slices` computes, ascending.  A row
// of lag indices writes its result rows directly, so a lag index covered by
// several rows goes to the first of them (lowest s) only: no two workers
// write one result row, and no lag is counted twice.  The rows are taken in
// order and each claims only the indices still free, found through a skip
// list (`next_free`, path-halved), so the cost is about S + K whatever the
// rows' overlaps.
inline std::vector<std::vector<std::int32_t>> owned_lag_indices(const std::vector<SliceRow>& rows, std::int32_t K) {
    std::vector<std::vector<std::int32_t>> owned(rows.size());
    std::vector<std::int32_t> next_free(static_cast<std::size_t>(K) + 1);
    for (std::int32_t k = 0; k <= K; ++k) next_free[static_cast<std::size_t>(k)] = k;
    auto find_free = [&next_free](std::int32_t k) {
        while (next_free[static_cast<std::size_t>(k)] != k) {
            std::int32_t& link = next_free[static_cast<std::size_t>(k)];
            link = next_free[static_cast<std::size_t>(link)];
            k = link;
        }
        return k;
    };
    for (std::size_t s = 0; s < rows.size(); ++s) {
        const RowRange range = clip_row(rows[s], K);
        if (range.empty()) continue;
        for (std::int32_t k = find_free(range.begin); k < range.end; k = find_free(k)) {
            owned[s].push_back(k);
            next_free[static_cast<std::size_t>(k)] = k + 1;
        }
    }
    return owned;
}

}  // namespace pelgra
