"""msd_tensor: definition, closed forms, argument errors in order, threading."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import meansq_kern
from conftest import SANITIZED, float32_exact, random_walk
from ref_msd import ref_msd_tensor, ref_msd_tensor_in_order, ref_t1_blocks, selection_indices

msd_tensor = meansq_kern.msd_tensor


@pytest.fixture
def walk(rng):
    return random_walk(rng, T=40, N=9)


@pytest.fixture
def drift(rng):
    return np.cumsum(rng.normal(scale=0.3, size=(40, 3)), axis=0)


SELECTIONS = {
    "all": dict(),
    "range": dict(atom_start=2, atom_count=5),
    "tail": dict(atom_start=6, atom_count=-3),
    "indices32": dict(atom_indices=np.array([8, 1, 1, 4], dtype=np.int32)),
    "indices64": dict(atom_indices=np.array([0, 7, 3, 7, 7], dtype=np.int64)),
}


@pytest.mark.parametrize("sel", list(SELECTIONS), ids=list(SELECTIONS))
@pytest.mark.parametrize("lags", [None, [0, 1, 5, 39], [3, 17]], ids=["all", "with0", "sparse"])
@pytest.mark.parametrize("use_drift", [False, True], ids=["nodrift", "drift"])
def test_matches_numpy_reference(walk, drift, sel, lags, use_drift):
    kw = SELECTIONS[sel]
    atoms = selection_indices(walk.shape[1], **kw)
    dc = drift if use_drift else None
    got = msd_tensor(walk, 3, drift_center=dc, lags=lags, **kw)
    expect = ref_msd_tensor(walk, lags=lags, drift_center=dc, atoms=atoms)
    np.testing.assert_allclose(got, expect, rtol=1e-12, atol=1e-12)


# Few lags read the frames where they lie; many lags (16 or more non-zero)
# go through time rows, whose groups of later frames and block edges differ.
ORDER_LAGS = {
    "few": [0, 1, 2, 3, 4, 5, 9, 22],
    "all": list(range(23)),
    "many-sparse": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 16, 17, 19, 21, 22],
}


@pytest.mark.parametrize("lags", list(ORDER_LAGS.values()), ids=list(ORDER_LAGS))
@pytest.mark.parametrize("n_threads", [1, 3, 7, 30])
def test_bit_identical_to_the_documented_summation_order(rng, n_threads, lags):
    T = 23
    pos = random_walk(rng, T=T, N=6)
    drift = rng.normal(size=(T, 3))
    atoms = np.array([5, 0, 0, 3, 2], dtype=np.int64)
    got = msd_tensor(pos, n_threads, drift_center=drift, lags=lags, atom_indices=atoms)
    assert np.array_equal(got, ref_msd_tensor_in_order(pos, n_threads, lags, drift, atoms))


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
def test_long_selections_keep_the_documented_order(rng, dtype):
    """More selection entries than one sweep over the lags takes (1024 float64, 2048
    float32 entries): the running sums carried from sweep to sweep keep each pair's
    sequential sum over the atoms."""
    T = 18
    pos = random_walk(rng, T=T, N=7, dtype=dtype)
    drift = rng.normal(size=(T, 3))
    atoms = rng.integers(0, 7, size=2100).astype(np.int64)
    lags = list(range(T))
    for n_threads in (1, 3):
        got = msd_tensor(pos, n_threads, drift_center=drift, lags=lags, atom_indices=atoms)
        assert np.array_equal(got, ref_msd_tensor_in_order(pos, n_threads, lags, drift, atoms))


def test_reference_blocks_match_the_published_table():
    # The order reference above relies on these block edges.
    assert ref_t1_blocks(10, 3) == [(0, 6), (6, 8), (8, 10)]
    assert ref_t1_blocks(100, 4) == [(0, 50), (50, 70), (70, 86), (86, 100)]
    assert ref_t1_blocks(7, 3) == [(0, 4), (4, 5), (5, 7)]


def test_lag_zero_rows_and_single_frame(walk):
    got = msd_tensor(walk, 2, lags=[0, 5])
    assert np.all(got[0] == 0.0)
    np.testing.assert_allclose(got[1], ref_msd_tensor(walk, lags=[5])[0], rtol=1e-12)
    for n_threads in (0, -5, 4):
        one = msd_tensor(walk[:1], n_threads)
        assert one.shape == (1, 3, 3) and one.dtype == np.float64 and not one.any()


def test_random_walk_closed_form(rng):
    # Independent Gaussian steps of variance s^2 per component: M(l) = l s^2 I.
    s = 0.5
    pos = random_walk(rng, T=200, N=400, step=s)
    lags = np.array([1, 4, 16], dtype=np.int32)
    got = msd_tensor(pos, 4, lags=lags)
    for q, lag in enumerate(lags):
        expect = lag * s * s
        assert np.allclose(np.diag(got[q]), expect, rtol=0.05)
        assert np.all(np.abs(got[q] - np.diag(np.diag(got[q]))) < 0.05 * expect)


def test_ballistic_motion_is_exact():
    # r(t) = r0 + v t: every displacement over lag l is l v, so M = l^2 v v^T.
    T, N = 12, 5
    v = np.array([0.5, -1.0, 2.0])
    pos = np.arange(T)[:, None, None] * v + np.linspace(0, 1, N * 3).reshape(1, N, 3)
    got = msd_tensor(pos, 3, lags=[1, 3, 11])
    for q, lag in enumerate([1, 3, 11]):
        np.testing.assert_allclose(got[q], lag * lag * np.outer(v, v), rtol=1e-12, atol=1e-12)


def test_float32_and_its_float64_copy_are_bit_identical(rng):
    p32, p64 = float32_exact(random_walk(rng, T=30, N=17))
    for kw in (dict(), dict(atom_indices=np.array([3, 0, 3]))):
        assert np.array_equal(msd_tensor(p32, 3, **kw), msd_tensor(p64, 3, **kw))


def test_thread_counts_agree_and_matrices_are_symmetric(walk, drift):
    base = msd_tensor(walk, 1, drift_center=drift)
    for n_threads in (2, 3, 7, 100):
        got = msd_tensor(walk, n_threads, drift_center=drift)
        np.testing.assert_allclose(got, base, rtol=1e-13, atol=1e-14)
        assert np.array_equal(got, np.swapaxes(got, 1, 2))
        assert np.array_equal(got, msd_tensor(walk, n_threads, drift_center=drift))  # repeatable


def test_exact_identities(walk):
    T = walk.shape[0]
    constant_drift = np.tile([1.5, -2.0, 0.25], (T, 1))
    assert np.array_equal(msd_tensor(walk, 3, drift_center=constant_drift), msd_tensor(walk, 3))
    assert np.array_equal(
        msd_tensor(walk, 3, atom_indices=np.array([3, 3])), msd_tensor(walk, 3, atom_indices=np.array([3]))
    )
    # Range arguments are ignored when a list is given.
    assert np.array_equal(
        msd_tensor(walk, 2, atom_indices=np.array([1, 2]), atom_start=-7, atom_count=0),
        msd_tensor(walk, 2, atom_start=1, atom_count=2),
    )


def test_any_buffer_exporter_is_a_drift_center(walk, drift):
    assert np.array_equal(msd_tensor(walk, 2, drift_center=memoryview(drift)), msd_tensor(walk, 2, drift_center=drift))


def test_lags_conversion(walk):
    T = walk.shape[0]
    as_list = msd_tensor(walk, 2, lags=[0, 3])
    assert np.array_equal(as_list, msd_tensor(walk, 2, lags=np.array([0, 3], dtype=np.int32)))
    strided = np.array([1, 99, 4, 99, 9], dtype=np.int32)[::2]
    assert np.array_equal(msd_tensor(walk, 2, lags=strided), msd_tensor(walk, 2, lags=[1, 4, 9]))
    with pytest.raises(TypeError):  # NumPy refuses the unsafe int64 -> int32 cast
        msd_tensor(walk, 2, lags=np.array([1, 2], dtype=np.int64))
    assert msd_tensor(walk, 2).shape == (T, 3, 3)


# NumPy converts `lags` to int32 as it converts any object: a list item by item as
# int() would (floats truncated toward zero), an array only by the safe-casting rule.
LAGS_TAKEN_AS = [
    ("float-list-truncated", [0.0, 1.5], [0, 1]),
    ("negative-float-toward-zero", [-0.5, 3.9], [0, 3]),
    ("float-tuple", (2.0, 7.99), [2, 7]),
    ("int16-array", np.array([2, 5], np.int16), [2, 5]),
    ("bool-array", np.array([False, True]), [0, 1]),
]


@pytest.mark.parametrize("given, taken", [c[1:] for c in LAGS_TAKEN_AS], ids=[c[0] for c in LAGS_TAKEN_AS])
def test_lags_are_converted_as_numpy_converts_to_int32(walk, given, taken):
    assert np.array_equal(msd_tensor(walk, 2, lags=given), msd_tensor(walk, 2, lags=np.array(taken, np.int32)))


LAGS_REFUSED = [
    ("truncated-into-a-repeat", [1.0, 1.5], ValueError, r"^lags must be strictly increasing$"),
    ("float-array", np.array([0.0, 1.0]), TypeError, "Cannot cast"),
    ("uint32-array", np.array([0, 1], np.uint32), TypeError, "Cannot cast"),
    ("int64-buffer", memoryview(np.array([0, 1], np.int64)), TypeError, "Cannot cast"),
    ("beyond-int32", [0, 2**31], OverflowError, "out of bounds for int32"),
    ("nan", [0.0, float("nan")], ValueError, "NaN"),
]


@pytest.mark.parametrize("given, exc, match", [c[1:] for c in LAGS_REFUSED], ids=[c[0] for c in LAGS_REFUSED])
def test_lags_refused_by_the_conversion_or_after_it(walk, given, exc, match):
    with pytest.raises(exc, match=match):
        msd_tensor(walk, 2, lags=given)


def test_nan_coordinate_reaches_only_the_pairs_that_use_it(walk):
    pos = walk.copy()
    pos[5, 2, 0] = np.nan
    got = msd_tensor(pos, 3, lags=[0, 1, 39])
    assert np.isnan(got[1, 0, 0]) and np.isnan(got[1, 0, 1])
    assert not np.isnan(got[1, 1, 1])
    assert not np.isnan(got[2]).any()  # the only pair of lag 39 is (0, 39)


T0, N0 = 6, 5


def _pos(**kw):
    return np.zeros((T0, N0, 3), **kw)


def _fortran():
    return np.asfortranarray(np.zeros((T0, N0, 3)))


ERRORS = [
    # (id, args, kwargs, exception, message) in the order the checks run
    ("pos-not-array", ([[[0.0, 0.0, 0.0]]], 1), {}, TypeError, None),
    ("n_threads-float", (_pos(), 1.5), {}, TypeError, None),
    ("lags-cast-before-dtype", (_pos(dtype=np.int32), 1), dict(lags=np.array([1], dtype=np.int64)), TypeError, None),
    ("dtype", (_pos(dtype=np.float16), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ("dtype-int", (_pos(dtype=np.int32), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ("dtype-byteswapped", (_pos(dtype=">f8"), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ("pos-0d", (np.array(1.0), 1), {}, ValueError, "pos must be a 3D array (T,N,3)"),
    ("pos-2d", (np.zeros((4, 3)), 1), dict(lags=[[0]]), ValueError, "pos must be a 3D array (T,N,3)"),
    ("pos-last-axis", (np.zeros((T0, N0, 2)), 1), {}, ValueError, "pos.shape[2] must be 3"),
    ("pos-no-frames", (np.zeros((0, N0, 3)), 1), {}, ValueError, "pos has empty dimensions"),
    ("pos-no-atoms", (np.zeros((T0, 0, 3)), 1), {}, ValueError, "pos has empty dimensions"),
    ("pos-fortran", (_fortran(), 1), {}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ("pos-slice", (np.zeros((T0, N0, 4))[..., :3], 1), {}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ("lags-2d-before-selection", (_pos(), 1), dict(lags=np.zeros((2, 2), np.int32), atom_count=0), ValueError,
     "lags must be a 1D int32 array"),
    ("count-zero", (_pos(), 1), dict(atom_count=0, lags=[3, 1]), ValueError, "atom_start/atom_count out of range"),
    ("start-at-N", (_pos(), 1), dict(atom_start=N0), ValueError, "atom_start/atom_count out of range"),
    ("start-negative", (_pos(), 1), dict(atom_start=-1), ValueError, "atom_start/atom_count out of range"),
    ("range-too-long", (_pos(), 1), dict(atom_start=3, atom_count=3), ValueError, "atom_start/atom_count out of range"),
    ("indices-list", (_pos(), 1), dict(atom_indices=[0, 1]), TypeError, None),
    ("indices-2d", (_pos(), 1), dict(atom_indices=np.zeros((1, 3), np.int64)), ValueError,
     "atom_indices must be a 1D integer array"),
    ("indices-empty", (_pos(), 1), dict(atom_indices=np.zeros(0, np.int64)), ValueError,
     "atom_indices must be non-empty"),
    ("indices-uint32", (_pos(), 1), dict(atom_indices=np.zeros(2, np.uint32)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices-longlong", (_pos(), 1), dict(atom_indices=np.zeros(2, np.longlong)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices-byteswapped", (_pos(), 1), dict(atom_indices=np.zeros(2, ">i8")), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices-bool", (_pos(), 1), dict(atom_indices=np.zeros(2, bool)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices-strided", (_pos(), 1), dict(atom_indices=np.zeros(4, np.int64)[::2]), ValueError,
     "atom_indices must be C-contiguous"),
    ("indices-high", (_pos(), 1), dict(atom_indices=np.array([0, N0])), ValueError, "atom_indices out of range"),
    ("indices-negative", (_pos(), 1), dict(atom_indices=np.array([-1], np.int32)), ValueError,
     "atom_indices out of range"),
    ("lags-empty", (_pos(), 1), dict(lags=np.zeros(0, np.int32)), ValueError, "lags must be non-empty"),
    ("lags-negative", (_pos(), 1), dict(lags=[-1]), ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags-at-T", (_pos(), 1), dict(lags=[T0]), ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags-range-before-order", (_pos(), 1), dict(lags=[T0 + 1, 3]), ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags-decreasing", (_pos(), 1), dict(lags=[3, 1]), ValueError, "lags must be strictly increasing"),
    ("lags-repeated", (_pos(), 1), dict(lags=[2, 2]), ValueError, "lags must be strictly increasing"),
    ("lags-before-drift", (_pos(), 1), dict(lags=[9], drift_center=np.zeros(3, np.float32)), ValueError,
     "lags must satisfy 0 <= lag < T"),
    ("drift-not-buffer", (_pos(), 1), dict(drift_center="abc"), TypeError, None),
    ("drift-float32", (_pos(), 1), dict(drift_center=np.zeros((T0, 3), np.float32)), ValueError,
     "drift_center dtype must be float64"),
    ("drift-1d", (_pos(), 1), dict(drift_center=np.zeros(3)), ValueError, "drift_center must be a 2D array (T,3)"),
    ("drift-two-columns", (_pos(), 1), dict(drift_center=np.zeros((T0, 2))), ValueError,
     "drift_center.shape[1] must be 3"),
    ("drift-empty", (_pos(), 1), dict(drift_center=np.zeros((0, 3))), ValueError, "drift_center has empty dimensions"),
    ("drift-fortran", (_pos(), 1), dict(drift_center=np.asfortranarray(np.zeros((T0, 3)))), ValueError,
     "drift_center must be C-contiguous with shape (T,3)"),
    ("drift-length", (_pos(), 1), dict(drift_center=np.zeros((T0 + 1, 3))), ValueError,
     "drift_center must have the same leading dimension as pos"),
    ("drift-before-threads", (_pos(), 0), dict(drift_center=np.zeros((T0 + 1, 3))), ValueError,
     "drift_center must have the same leading dimension as pos"),
    ("threads-zero", (_pos(), 0), {}, ValueError, "n_threads must be >= 1"),
    ("threads-negative", (_pos(), -3), {}, ValueError, "n_threads must be >= 1"),
]


@pytest.mark.parametrize("args,kwargs,exc,message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_argument_errors_in_check_order(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        msd_tensor(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_caller_writing_lags_concurrently_cannot_derail_workers(rng):
    # The workers read a private copy of the validated lags: a second thread
    # writing the caller's array gives either a clean result or a clean error.
    pos = random_walk(rng, T=64, N=64)
    lags = np.arange(1, 64, dtype=np.int32)
    good = msd_tensor(pos, 4, lags=lags.copy())
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            lags[:] = 10**9
            lags[:] = np.arange(1, 64, dtype=np.int32)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(200):
            try:
                got = msd_tensor(pos, 4, lags=lags)
            except ValueError as e:
                assert str(e) in ("lags must satisfy 0 <= lag < T", "lags must be strictly increasing")
            else:
                assert np.array_equal(got, good)
    finally:
        stop.set()
        writer.join()


def _signature_parameters(func):
    first = func.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1 : first.rindex(")")]
    params, depth, current = [], 0, ""
    for ch in inside:
        depth += ch in "[(" and 1 or 0
        depth -= ch in "])" and 1 or 0
        if ch == "," and depth == 0:
            params.append(current.strip())
            current = ""
        else:
            current += ch
    params.append(current.strip())
    out = []
    for p in params:
        name = p.split(":")[0].strip()
        default = p.split(" = ")[1] if " = " in p else None
        out.append((name, default))
    return out


def test_docstrings_and_signature():
    assert meansq_kern.__doc__ == "MSD tensor kernels"
    doc = msd_tensor.__doc__
    signature, text = doc.split("\n\n", 1)
    assert signature.startswith("msd_tensor(")
    assert text.rstrip("\n") == "Compute the MSD tensor curve for selected lags using t1-block parallel direct differences."
    assert _signature_parameters(msd_tensor) == [
        ("pos", None),
        ("n_threads", None),
        ("drift_center", "None"),
        ("lags", "None"),
        ("atom_start", "0"),
        ("atom_count", "-1"),
        ("atom_indices", "None"),
    ]


MEMORY_LIMIT_SCRIPT = """
import resource
import numpy as np
import meansq_kern
rng = np.random.default_rng(1)
pos = np.empty((200, 2000, 3))
rng.standard_normal(out=pos)
np.cumsum(pos, axis=0, out=pos)  # no freed temporaries that a later allocation could reuse
lags = np.arange(0, 20, dtype=np.int32)
# Fewer than 16 lags per call: these take the direct path, which copies nothing.
expect = np.concatenate([meansq_kern.msd_tensor(pos, 1, lags=lags[:10]), meansq_kern.msd_tensor(pos, 1, lags=lags[10:])])
# 8 MiB of address space to spare: the copy of the coordinates that a call
# with 20 lags makes (about 15 MiB) cannot be had.
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 8 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
got = meansq_kern.msd_tensor(pos, 1, lags=lags)
print(np.array_equal(got, expect))
"""


@pytest.mark.skipif(SANITIZED, reason="spawns a fresh interpreter, which the sanitizer runtime does not cover")
def test_many_lags_without_memory_for_the_coordinate_copy_give_the_same_bits():
    # One malloc arena, so that the copy cannot fall back on a worker's arena.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    out = subprocess.run([sys.executable, "-c", MEMORY_LIMIT_SCRIPT], capture_output=True, text=True, check=False,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
