"""segmean_kern: block-averaged MSD and collective MSD tensors over blocks of time origins."""

import sys
import threading

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import segmean_kern as seg
from conftest import float32_exact, random_walk
from ref_segmean import cmsd_block_ref, msd_block_ref, selected_atoms

msd = seg.msd_block_tensor
cmsd = seg.cmsd_block_tensor
FUNCS = [pytest.param(msd, id="msd"), pytest.param(cmsd, id="cmsd")]


def reference(fn, pos, lags, edges, drift_center=None, sum_pos=None, atom_start=0, atom_count=-1, atom_indices=None):
    sel = selected_atoms(pos.shape[1], atom_start, atom_count, atom_indices)
    if fn is msd:
        return msd_block_ref(pos, lags, edges, drift_center, sel)
    return cmsd_block_ref(pos, lags, edges, drift_center, sel, sum_pos)


def i64(*v):
    return np.array(v, dtype=np.int64)


def i32(*v):
    return np.array(v, dtype=np.int32)


# ------------------------------------------------------------ module frame

MSD_DOC = (
    "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
    "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs."
)
CMSD_DOC = (
    "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
    "pos must be (T,N,3) C-contiguous positions for the selected atoms."
)


@pytest.mark.parametrize(
    "fn, params, doc",
    [
        pytest.param(
            msd,
            "pos lags edges n_threads=0 drift_center=None atom_start=0 atom_count=-1 atom_indices=None",
            MSD_DOC,
            id="msd",
        ),
        pytest.param(
            cmsd,
            "pos lags edges n_threads=0 drift_center=None sum_pos=None atom_start=0 atom_count=-1 atom_indices=None",
            CMSD_DOC,
            id="cmsd",
        ),
    ],
)
def test_registration(fn, params, doc):
    assert seg.__doc__ == "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max)."
    signature, _, text = fn.__doc__.partition("\n\n")
    assert text == doc + "\n"  # pybind11 ends the docstring with a newline of its own
    inside = signature[signature.index("(") + 1 : signature.rindex(") -> ")]
    names = [p.split(": ")[0] + ("=" + p.split(" = ")[1] if " = " in p else "") for p in inside.split(", ")]
    assert " ".join(names) == params


# ------------------------------------------------- agreement with the references


@pytest.fixture
def walk(rng):
    T, N = 40, 7
    pos = random_walk(rng, T, N)
    drift = np.cumsum(rng.normal(size=(T, 3)), axis=0)
    return pos, drift


# Each case: lags, edges (origin_count = 40 - max(lags)) and extra arguments.
AGREEMENT = [
    pytest.param(i64(1, 3, 7, 2), i64(0, 5, 12, 20, 33), {}, id="all-atoms"),
    pytest.param(i64(5, 0, 2, 5, 1, 9), i64(0, 1, 17, 31), {}, id="any-order-dups-lag0"),
    pytest.param(i64(4, 11), i64(3, 8, 20), {}, id="origins-outside-blocks"),
    pytest.param(i64(1, 6), i64(0, 34), {"atom_start": 2, "atom_count": 4}, id="range"),
    pytest.param(i64(2, 1), i64(0, 9, 38), {"atom_start": 5}, id="range-to-end"),
    pytest.param(i64(3, 1, 8), i64(0, 10, 32), {"atom_indices": i64(4, 1, 4, 0)}, id="indices-repeats"),
    pytest.param(i64(1, 39), i64(0, 1), {}, id="max-lag-T-1"),
    pytest.param(i64(2, 7, 3), i64(0, 4, 19, 33), {"drift": True}, id="drift"),
    pytest.param(i64(2, 7), i64(1, 4, 30), {"drift": True, "atom_indices": i32(6, 6, 2)}, id="drift-indices"),
]


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("lags, edges, extra", AGREEMENT)
def test_matches_reference_bit_for_bit(fn, walk, lags, edges, extra):
    pos, drift = walk
    kwargs = dict(extra)
    if kwargs.pop("drift", False):
        kwargs["drift_center"] = drift
    got = fn(pos, lags, edges, n_threads=3, **kwargs)
    assert got.shape == (len(lags), len(edges) - 1, 3, 3) and got.dtype == np.float64
    assert_array_equal(got, reference(fn, pos, lags, edges, **kwargs))


@pytest.mark.parametrize("fn", FUNCS)
def test_nan_input_reaches_only_the_cells_that_use_it(fn, walk):
    pos, _ = walk
    pos = pos.copy()
    pos[20, 3, 1] = np.nan
    lags, edges = i64(1, 4), i64(0, 10, 19, 30)
    got = fn(pos, lags, edges)
    assert_array_equal(got, reference(fn, pos, lags, edges))
    # frame 20 is an origin in block 2 and the later frame of origins in blocks 1 (lag 4) and 2 (lag 1)
    assert np.isfinite(got[:, 0]).all() and np.isnan(got[:, 1:]).any()


@pytest.mark.parametrize("fn", FUNCS)
def test_single_frame_gives_zeros(fn):
    pos = np.ones((1, 3, 3))
    got = fn(pos, i64(0, 0), i64(0, 1), n_threads=4)
    assert got.shape == (2, 1, 3, 3)
    assert_array_equal(got, 0.0)


# ------------------------------------------------------------- worked examples


def line(T, N, x_of_atom0):
    pos = np.zeros((T, N, 3))
    pos[:, 0, 0] = x_of_atom0
    return pos


@pytest.mark.parametrize(
    "fn, pos, lags, edges, xx",
    [
        pytest.param(msd, line(5, 1, [0, 1, 3, 6, 10]), [1], [0, 2, 4], [[2.5, 12.5]], id="msd-two-blocks"),
        pytest.param(msd, line(3, 1, [0, 1, 3]), [1, 2], [0, 1], [[1.0], [9.0]], id="msd-origin-count-1"),
        pytest.param(msd, line(5, 1, [0, 1, 3, 6, 10]), [2, 1, 2], [0, 1, 3], [[9, 37], [1, 6.5], [9, 37]],
                     id="msd-order-dups"),
        pytest.param(cmsd, line(4, 2, [0, 1, 3, 6]), [1], [0, 1, 3], [[0.5, 3.25]], id="cmsd-two-blocks"),
        pytest.param(cmsd, line(4, 2, [0, 1, 3, 6]), [1], [0, 1, 1, 3], [[0.5, np.nan, 3.25]],
                     id="cmsd-empty-block-nan"),
    ],
)
def test_worked_examples(fn, pos, lags, edges, xx):
    got = fn(pos, np.array(lags, dtype=np.int64), np.array(edges, dtype=np.int64))
    expect = np.zeros_like(got)
    expect[..., 0, 0] = xx
    empty = np.isnan(expect[..., 0, 0])
    expect[empty] = np.nan  # an empty block is NaN in all nine entries
    assert_array_equal(got, expect)


def test_empty_block_is_an_error_for_msd_and_nan_for_cmsd(walk):
    pos, _ = walk
    edges = i64(0, 2, 2, 5)
    with pytest.raises(ValueError, match="^empty block in edges$"):
        msd(pos, i64(1, 0), edges)
    got = cmsd(pos, i64(1, 0), edges)
    assert np.isnan(got[0, 1]).all() and np.isfinite(got[0, [0, 2]]).all()
    assert_array_equal(got[1], 0.0)  # lag 0 stays zero, empty block included


@pytest.mark.parametrize("fn", FUNCS)
def test_constant_drift_equals_no_drift(fn, walk):
    pos, _ = walk
    lags, edges = i64(3, 1), i64(0, 11, 30)
    drift = np.tile([1.5, -2.25, 1e3], (pos.shape[0], 1))
    assert_array_equal(fn(pos, lags, edges, drift_center=drift), fn(pos, lags, edges))


def test_cmsd_uses_a_given_sum_pos_instead_of_pos(walk, rng):
    pos, _ = walk
    lags, edges = i64(2, 5), i64(0, 12, 35)
    sums = rng.normal(size=(pos.shape[0], 3))
    got = cmsd(pos, lags, edges, sum_pos=sums)
    assert_array_equal(got, cmsd(np.zeros_like(pos), lags, edges, sum_pos=sums))
    assert_array_equal(got, cmsd_block_ref(pos, lags, edges, sum_pos=sums))


# ------------------------------------------------- element types and threads


@pytest.mark.parametrize("fn", FUNCS)
def test_int32_and_int64_lags_and_edges_agree(fn, walk):
    pos, drift = walk
    lags, edges = [4, 1, 4, 0, 9], [2, 8, 8 + 1, 30]
    results = [
        fn(pos, np.array(lags, dtype=lt), np.array(edges, dtype=et), drift_center=drift)
        for lt in (np.int32, np.int64)
        for et in (np.int32, np.int64)
    ]
    for r in results[1:]:
        assert_array_equal(r, results[0])


@pytest.mark.parametrize("fn", FUNCS)
def test_float32_and_its_float64_copy_agree_bit_for_bit(fn, rng):
    p32, p64 = float32_exact(random_walk(rng, 30, 5, step=3.0))
    lags, edges = i64(1, 2, 7), i64(0, 9, 23)
    sel = {"atom_indices": i64(3, 0, 3)}
    assert_array_equal(fn(p32, lags, edges, **sel), fn(p64, lags, edges, **sel))


@pytest.mark.parametrize("fn", FUNCS)
def test_result_does_not_depend_on_n_threads(fn, rng):
    T = 60
    pos = random_walk(rng, T, 9)
    drift = np.cumsum(rng.normal(size=(T, 3)), axis=0)
    lags = i64(7, 1, 3, 3, 0, 12, 2, 5, 9)  # nine lags: uneven splits for 2, 7; one lag each for 100
    edges = i64(0, 5, 6, 20, 31, 48)
    kw = dict(drift_center=drift, atom_indices=i64(8, 2, 2, 5))
    one = fn(pos, lags, edges, n_threads=1, **kw)
    assert_array_equal(one, reference(fn, pos, lags, edges, **kw))
    for n in (0, 2, 3, 7, 100, -5):
        assert_array_equal(fn(pos, lags, edges, n_threads=n, **kw), one, err_msg=f"n_threads={n}")


# ---------------------------------------------------------------- the checks
#
# One table in the order the checks run.  Base arguments: T = 6, N = 4,
# float64 positions, lags [1, 2] (origin_count = 4), edges [0, 2, 4].  Cases
# with two faults show which check comes first; those marked "(t1 differs)"
# are ordered otherwise in the t1-block kernels (msd_tensor and friends).

T0, N0 = 6, 4


def base_args():
    pos = np.arange(T0 * N0 * 3, dtype=np.float64).reshape(T0, N0, 3) ** 1.5
    return {"pos": pos, "lags": i64(1, 2), "edges": i64(0, 2, 4)}


F_POS = np.zeros((T0, N0, 3), dtype=np.float16)
BAD_LAYOUT = np.asfortranarray(np.zeros((T0, N0, 3)))
BAD_DRIFT = np.zeros((T0, 3), dtype=np.float32)
LAG_MSG = "lags must be int32 or int64 and 1D C-contiguous"
EDGE_TYPE = "edges must be int64 or int32 and 1D C-contiguous"
OUT = "edges out of range [0, origin_count]"

CHECKS = [
    # binding layer
    ("pos-not-ndarray", None, {"pos": [[[0.0, 0.0, 0.0]]]}, TypeError, None),
    ("lags-not-ndarray", None, {"lags": [1, 2]}, TypeError, None),
    ("edges-not-ndarray", None, {"edges": [0, 4]}, TypeError, None),
    # bound entry: lags type, then pos type
    ("lags-int16", None, {"lags": np.array([1, 2], np.int16)}, ValueError, LAG_MSG),
    ("lags-2d", None, {"lags": i32(1, 2).reshape(1, 2)}, ValueError, LAG_MSG),
    ("lags-strided", None, {"lags": i32(1, 0, 2, 0)[::2]}, ValueError, LAG_MSG),
    ("lags-big-endian", None, {"lags": np.array([1, 2], ">i4")}, ValueError, LAG_MSG),
    ("lags-longlong", None, {"lags": np.array([1, 2], np.longlong)}, ValueError, LAG_MSG),
    ("lags-2d-before-pos-dtype (t1 differs)", None, {"lags": i32(1, 2).reshape(1, 2), "pos": F_POS}, ValueError,
     LAG_MSG),
    ("pos-float16", None, {"pos": F_POS}, ValueError, "pos must be float32 or float64"),
    ("pos-big-endian", None, {"pos": np.zeros((T0, N0, 3), ">f8")}, ValueError, "pos must be float32 or float64"),
    # positions
    ("pos-2d", None, {"pos": np.zeros((T0, 3))}, ValueError, "pos must be a 3D array (T,N,3)"),
    ("pos-last-axis", None, {"pos": np.zeros((T0, N0, 4))}, ValueError, "pos.shape[2] must be 3"),
    ("pos-no-frames", None, {"pos": np.zeros((0, N0, 3))}, ValueError, "pos has empty dimensions"),
    ("pos-fortran", None, {"pos": BAD_LAYOUT}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ("pos-before-selection", None, {"pos": BAD_LAYOUT, "atom_count": 0}, ValueError,
     "pos must be C-contiguous with shape (T,N,3)"),
    # selection
    ("atom-count-0", None, {"atom_count": 0}, ValueError, "atom_start/atom_count out of range"),
    ("atom-start-N", None, {"atom_start": N0}, ValueError, "atom_start/atom_count out of range"),
    ("indices-out-of-range", None, {"atom_indices": i64(0, N0)}, ValueError, "atom_indices out of range"),
    ("indices-uint32", None, {"atom_indices": np.array([0], np.uint32)}, ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices-list", None, {"atom_indices": [0, 1]}, TypeError, None),
    ("selection-before-empty-lags", None, {"atom_count": 0, "lags": i64()}, ValueError,
     "atom_start/atom_count out of range"),
    # lags present, then drift centre, then lag values
    ("lags-empty", None, {"lags": i64()}, ValueError, "lags must be non-empty"),
    ("empty-lags-before-drift", None, {"lags": i32(), "drift_center": BAD_DRIFT}, ValueError,
     "lags must be non-empty"),
    ("drift-float32", None, {"drift_center": BAD_DRIFT}, ValueError, "drift_center dtype must be float64"),
    ("drift-big-endian", None, {"drift_center": np.zeros((T0, 3), ">f8")}, ValueError,
     "drift_center dtype must be float64"),
    ("drift-2-columns", None, {"drift_center": np.zeros((T0, 2))}, ValueError, "drift_center.shape[1] must be 3"),
    ("drift-rows", None, {"drift_center": np.zeros((T0 + 1, 3))}, ValueError,
     "drift_center must have the same leading dimension as pos"),
    ("drift-before-lag-values (t1 differs)", None, {"drift_center": BAD_DRIFT, "lags": i64(T0)}, ValueError,
     "drift_center dtype must be float64"),
    ("lag-negative", None, {"lags": i64(1, -1)}, ValueError, "lags must be non-negative"),
    ("negative-after-too-large (t1 differs)", None, {"lags": i64(T0 + 3, -1)}, ValueError,
     "lags must be non-negative"),
    ("lag-equals-T", None, {"lags": i64(1, T0)}, ValueError, "max(lags) must be < T"),
    ("lag-values-before-edges", None, {"lags": i64(T0), "edges": i64(0)}, ValueError, "max(lags) must be < T"),
    # edges
    ("edges-2d", None, {"edges": i64(0, 1, 2, 3).reshape(2, 2)}, ValueError, "edges must be 1D"),
    ("edges-short", None, {"edges": i64(0)}, ValueError, "edges must have length >= 2"),
    ("edges-float64", None, {"edges": np.array([0.0, 1.0, 2.0])}, ValueError, EDGE_TYPE),
    ("edges-big-endian", None, {"edges": np.array([0, 2], ">i8")}, ValueError, EDGE_TYPE),
    ("edges-strided", None, {"edges": i64(0, 9, 2, 9)[::2]}, ValueError, EDGE_TYPE),
    ("edges-first-negative", None, {"edges": i64(-1, 3)}, ValueError, OUT),
    ("edges-first-too-large", None, {"edges": i64(5, 5)}, ValueError, OUT),
    ("edges-range-at-1-before-order-at-2", None, {"edges": i32(0, 5, 3)}, ValueError, OUT),
    ("edges-decreasing", None, {"edges": i64(0, 3, 2)}, ValueError, "edges must be non-decreasing"),
    ("edges-order-before-range-same-edge", None, {"edges": i64(0, -1)}, ValueError, "edges must be non-decreasing"),
    # function-specific
    ("msd-empty-block", msd, {"edges": i64(0, 2, 2, 4)}, ValueError, "empty block in edges"),
    ("msd-first-empty-block-in-order", msd, {"edges": i64(0, 0, 4, 4)}, ValueError, "empty block in edges"),
    ("sum-pos-float32", cmsd, {"sum_pos": np.zeros((T0, 3), np.float32)}, ValueError,
     "sum_pos dtype must be float64"),
    ("sum-pos-strided", cmsd, {"sum_pos": np.zeros((T0, 4))[:, :3]}, ValueError,
     "sum_pos must be C-contiguous with shape (T,3)"),
    ("sum-pos-rows", cmsd, {"sum_pos": np.zeros((T0 + 1, 3))}, ValueError,
     "sum_pos must have the same leading dimension as pos"),
    ("edges-before-sum-pos", cmsd, {"sum_pos": np.zeros((T0, 3), np.float32), "edges": i64(0, 5)}, ValueError, OUT),
    ("sum-pos-no-buffer", cmsd, {"sum_pos": object()}, TypeError, None),
]


CHECK_PARAMS = [
    pytest.param(fn, change, exc, message, id=f"{name}-{case}")
    for case, only, change, exc, message in CHECKS
    for fn, name in ((msd, "msd"), (cmsd, "cmsd"))
    if only is None or only is fn
]


@pytest.mark.parametrize("fn, change, exc, message", CHECK_PARAMS)
def test_checks_in_order(fn, change, exc, message):
    args = base_args()
    args.update(change)
    with pytest.raises(exc) as err:
        fn(**args)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("fn", FUNCS)
def test_what_the_checks_accept(fn):
    args = base_args()
    # atom_indices makes the range arguments irrelevant; n_threads is never refused
    fn(**args, atom_start=-7, atom_count=0, atom_indices=i32(3, 3), n_threads=-3)
    # read-only arrays everywhere, edges reaching origin_count, lags up to T - 1
    ro = {k: v.copy() for k, v in args.items()}
    for v in ro.values():
        v.flags.writeable = False
    fn(**ro)
    fn(args["pos"], i64(T0 - 1, 0), i64(0, 1))


# ---------------------------------------------- Python threads during a call


def test_index_arrays_written_during_a_call_do_not_reach_the_workers(rng):
    # While the kernel runs without the interpreter lock, another Python thread
    # rewrites lags and edges with values that would send the workers far
    # outside pos and the sums.  Each call must use the values it validated.
    T = 64
    pos = random_walk(rng, T, 300)
    lags, edges = i64(1, 2, 3, 4), i64(0, 30, 60)
    expected = {fn: fn(pos, lags.copy(), edges.copy()) for fn in (msd, cmsd)}
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            lags[0], edges[-1] = 1 << 40, 1 << 40
            lags[0], edges[-1] = 1, 60

    switch = sys.getswitchinterval()
    sys.setswitchinterval(5e-4)  # hand the lock back soon after each call's worker phase
    writer = threading.Thread(target=scribble)
    writer.start()
    completed = 0
    try:
        for _ in range(40):
            for fn, expect in expected.items():
                try:
                    got = fn(pos, lags, edges, n_threads=4)
                except ValueError:
                    continue  # the checks saw a scribbled value: a sound refusal
                assert_array_equal(got, expect)
                completed += 1
    finally:
        stop.set()
        writer.join()
        sys.setswitchinterval(switch)
    assert completed > 0


@pytest.mark.parametrize(
    "fn, name", [(msd, "drift_center"), (cmsd, "drift_center"), (cmsd, "sum_pos")], ids=lambda v: getattr(v, "__name__", v)
)
def test_buffer_exporter_series_is_held_until_the_workers_join(fn, name, rng):
    # A memoryview over a bytearray: once its buffer is released the bytearray
    # may be shrunk and its memory freed, so the kernel must hold the view for
    # the whole worker phase.  Another thread keeps trying to release it.
    T = 400
    pos = random_walk(rng, T, 40)
    series = np.cumsum(rng.normal(size=(T, 3)), axis=0)
    lags, edges = np.arange(1, 100, dtype=np.int64), i64(0, 150, 301)
    expect = fn(pos, lags, edges, **{name: series})
    store = bytearray(series.tobytes())
    view = memoryview(store).cast("d", (T, 3))
    state = {"in_call": True, "released_in_call": False}
    go = threading.Event()

    def grab():
        go.wait()
        while True:
            try:
                view.release()
            except BufferError:
                continue
            state["released_in_call"] = state["in_call"]
            del store[:]
            return

    thief = threading.Thread(target=grab)
    thief.start()
    go.set()
    got = fn(pos, lags, edges, n_threads=2, **{name: view})
    state["in_call"] = False
    thief.join()
    assert not state["released_in_call"]
    assert_array_equal(got, expect)
