"""Frame ranges, frame chunks and the two lock patterns of the chunk runner,
through the test-only support_probe module."""

import pytest

support_probe = pytest.importorskip("support_probe")

BIG = 2**63 - 1


def reference_chunks(start, stop, T, stride, n_threads):
    """Strided frames of the clipped range dealt into contiguous chunks, the first ones one longer."""
    frames = list(range(max(start, 0), min(stop, T), stride))
    k = 1 if len(frames) == 1 else min(n_threads, len(frames))
    q, r = divmod(len(frames), k)
    out, a = [], 0
    for i in range(k):
        b = a + q + (1 if i < r else 0)
        out.append(frames[a:b])
        a = b
    return out


@pytest.mark.parametrize(
    "start, stop, T, stride, n_threads",
    [(0, 10, 10, 3, 3), (-5, 10**9, 100, 1, 1), (-5, 10**9, 100, 7, 4), (3, 50, 60, 5, 8), (0, 10, 10, 1, 7),
     (4, 5, 10, 1, 8), (0, 10, 10, 20, 8)],
    ids=["T10-stride3-3chunks", "clipped-100", "clipped-strided", "more-threads-than-frames", "uneven-7",
         "one-frame", "stride-beyond-range"],
)
def test_chunks_match_reference(start, stop, T, stride, n_threads):
    assert support_probe.chunk_frames(start, stop, T, stride, n_threads, "Invalid frame range.") == \
        reference_chunks(start, stop, T, stride, n_threads)


def test_huge_stride_visits_only_the_first_frame():
    assert support_probe.chunk_frames(1, 100, 100, BIG, 4, "x") == [[1]]
    assert support_probe.chunk_frames(7, BIG, BIG, BIG - 1, 4, "x") == [[7]]


# (start, stop, T, stride, n_threads, exception, message) in check order
RANGE_ERRORS = [
    (10, 20, 10, 1, 1, RuntimeError, "Empty [start,stop)."),
    (0, -1, 10, 1, 1, RuntimeError, "Empty [start,stop)."),
    (5, 5, 10, 0, 0, RuntimeError, "Empty [start,stop)."),
    (0, 10, 10, 0, 0, RuntimeError, "frame_stride must be >= 1."),
    (0, 10, 10, 1, 0, ValueError, "n_threads must be >= 1"),
]


@pytest.mark.parametrize("start, stop, T, stride, n_threads, exc, message", RANGE_ERRORS,
                         ids=["start-at-T", "negative-stop", "range-before-stride", "stride", "n_threads"])
def test_range_errors_in_order(start, stop, T, stride, n_threads, exc, message):
    with pytest.raises(exc) as e:
        support_probe.chunk_frames(start, stop, T, stride, n_threads, "Empty [start,stop).")
    assert str(e.value) == message


@pytest.mark.parametrize("locked", [False, True], ids=["unlocked", "locked"])
def test_lone_chunk_runs_on_the_calling_thread(locked):
    [(held, on_caller, result)] = support_probe.run_chunks(1, locked, set())
    assert on_caller
    assert held == locked
    assert result == ((0, "chunk") if locked else None)


@pytest.mark.parametrize("locked", [False, True], ids=["unlocked", "locked"])
def test_several_chunks_on_their_own_threads(locked):
    rows = support_probe.run_chunks(5, locked, set())
    assert [on_caller for _, on_caller, _ in rows] == [False] * 5
    assert [held for held, _, _ in rows] == [locked] * 5
    if locked:
        assert [r for _, _, r in rows] == [(j, "chunk") for j in range(5)]


@pytest.mark.parametrize("locked", [False, True], ids=["unlocked", "locked"])
@pytest.mark.parametrize("n, failing, expect", [(4, {2}, "chunk 2"), (4, {1, 2}, "chunk 1"), (3, {2, 0}, "chunk 0"),
                                                (1, {0}, "chunk 0")],
                         ids=["one-fails", "first-of-two", "chunk-0", "lone"])
def test_first_failing_chunk_in_chunk_order(locked, n, failing, expect):
    with pytest.raises(RuntimeError) as e:
        support_probe.run_chunks(n, locked, failing)
    assert str(e.value) == expect
