"""structfac_kern: ssf_shell_static and ssf_shell_varcell against NumPy references,
closed forms (lattice Bragg peaks, ideal gas), bit-identities, the sine/cosine
switch and the error messages in their check order."""

import os
import textwrap

import numpy as np
import pytest

from conftest import bound_at_pi, cubic, float32_exact, run_counted_script
from ref_structure import index_rows, q_shells, ssf_static_ref, ssf_varcell_ref, triclinic_cells

sk = pytest.importorskip("structfac_kern")

T, NA, NB = 9, 7, 5
NBINS = 4
# Varcell window: |k| of the index rows below (cells of edge ~3) spans about 0 .. 7.
K_MIN, K_MAX, DK = 0.3, 6.1, 1.37
SWITCH_SET = os.environ.get("PELGRA_SINCOS_BACKEND") in ("scalar", "SCALAR")


@pytest.fixture
def system(rng):
    """Fractional positions (some outside [0, 1): never wrapped), rows with integer shells, cells."""
    posA = rng.uniform(-0.2, 1.2, size=(T, NA, 3))
    posB = rng.uniform(0.0, 1.0, size=(T, NB, 3))
    k_int = index_rows(2)
    shell_id = np.floor(np.linalg.norm(k_int, axis=1)).astype(np.int32)
    cell = triclinic_cells(rng, T)
    return posA, posB, k_int, shell_id, cell


RANGES = [(0, T, 1), (-3, 100, 2), (2, 8, 3), (5, 6, 1), (1, T, 100)]
RANGE_IDS = ["all", "clipped-stride2", "stride3", "one-frame", "stride-beyond"]


@pytest.mark.parametrize("n_threads", [1, 2, 3, 7])
@pytest.mark.parametrize("start, stop, stride", RANGES, ids=RANGE_IDS)
@pytest.mark.parametrize("same", [True, False], ids=["same", "cross"])
def test_static_matches_reference(system, same, start, stop, stride, n_threads):
    posA, posB, k_int, shell_id, _ = system
    ssf, count = sk.ssf_shell_static(posA, posB, k_int, shell_id, same, start, stop, NBINS, n_threads, stride)
    ref_ssf, ref_count = ssf_static_ref(posA, posB, k_int, shell_id, same, start, stop, NBINS, stride)
    assert ssf.dtype == np.float64 and count.dtype == np.int64 and ssf.shape == count.shape == (NBINS,)
    np.testing.assert_array_equal(count, ref_count)
    np.testing.assert_allclose(ssf, ref_ssf, rtol=1e-11, atol=1e-10)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 7])
@pytest.mark.parametrize("start, stop, stride", RANGES, ids=RANGE_IDS)
@pytest.mark.parametrize("same", [True, False], ids=["same", "cross"])
def test_varcell_matches_reference(system, same, start, stop, stride, n_threads):
    posA, posB, k_int, _, cell = system
    ssf, count = sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, same, start, stop, NBINS,
                                      n_threads, stride)
    ref_ssf, ref_count = ssf_varcell_ref(posA, posB, cell, k_int, K_MIN, K_MAX, DK, same, start, stop, NBINS,
                                         stride)
    assert ssf.dtype == np.float64 and count.dtype == np.int64 and ssf.shape == count.shape == (NBINS,)
    assert count.sum() > 0
    np.testing.assert_array_equal(count, ref_count)
    np.testing.assert_allclose(ssf, ref_ssf, rtol=1e-11, atol=1e-10)


def test_results_repeatable_and_counts_independent_of_threads(system):
    posA, posB, k_int, shell_id, cell = system
    for call in (lambda n: sk.ssf_shell_static(posA, posB, k_int, shell_id, False, 0, T, NBINS, n),
                 lambda n: sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 0, T, NBINS, n)):
        s1, c1 = call(1)
        for n in (2, 3, 7, 64):
            s, c = call(n)
            np.testing.assert_array_equal(c, c1)
            np.testing.assert_allclose(s, s1, rtol=1e-13, atol=1e-12)
            s_again, _ = call(n)
            np.testing.assert_array_equal(s_again, s)  # chunk order fixes the sums


def simple_cubic(n_side, T=2):
    """A perfect simple cubic lattice of n_side^3 atoms in fractional coordinates, repeated over T frames."""
    g = np.arange(n_side) / n_side
    s = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return np.ascontiguousarray(np.broadcast_to(s, (T,) + s.shape))


BRAGG = np.array([[4, 0, 0], [0, 4, 0], [0, 0, -4], [4, 4, 0], [4, -4, 8], [8, 0, 0], [0, 0, 0]], np.int32)
OFF_PEAK = np.array([[1, 0, 0], [0, 2, 0], [3, 1, 0], [2, 2, 2], [5, 0, 0], [1, -3, 2], [6, 0, 1]], np.int32)


@pytest.mark.parametrize("rows, peak", [(BRAGG, True), (OFF_PEAK, False)], ids=["bragg", "off-peak"])
@pytest.mark.parametrize("same", [True, False], ids=["same", "cross"])
def test_simple_cubic_lattice_bragg_peaks(rows, peak, same):
    """S(k) = N at reciprocal-lattice vectors (n a multiple of the lattice period), 0 elsewhere."""
    pos = simple_cubic(4)
    N = pos.shape[1]
    shell_id = np.arange(len(rows), dtype=np.int32)
    ssf, count = sk.ssf_shell_static(pos, pos, rows, shell_id, same, 0, 2, len(rows), 2)
    np.testing.assert_array_equal(count, 2)
    expect = np.full(len(rows), float(N) if peak else 0.0)
    np.testing.assert_allclose(ssf / count, expect, rtol=1e-12, atol=1e-10)

    # The same lattice in a sheared cell: fractional lattice sites, so the same peaks.
    cell = np.broadcast_to(np.array([[2.0, 0.0, 0.0], [0.5, 2.2, 0.0], [-0.3, 0.4, 1.9]]), (2, 3, 3)).copy()
    ssf, count = sk.ssf_shell_varcell(pos, pos, cell, rows, 0.0, 1e3, 1.0, same, 0, 2, 1000, 2)
    kept = 2 * (len(rows) - (1 if peak else 0))  # the zero row is never kept
    assert count.sum() == kept
    np.testing.assert_allclose(ssf.sum(), kept * (N if peak else 0.0), rtol=1e-12, atol=1e-9)


def test_zero_row_adds_atom_count():
    pos = np.random.default_rng(1).uniform(size=(3, 6, 3))
    posB = pos[:, :4].copy()
    zero = np.zeros((1, 3), np.int32)
    ssf, count = sk.ssf_shell_static(pos, posB, zero, np.zeros(1, np.int32), True, 0, 3, 2)
    np.testing.assert_array_equal(count, [3, 0])
    np.testing.assert_allclose(ssf, [18.0, 0.0], rtol=1e-15)
    ssf, _ = sk.ssf_shell_static(pos, posB, zero, np.zeros(1, np.int32), False, 0, 3, 2)
    np.testing.assert_allclose(ssf, [3 * np.sqrt(24.0), 0.0], rtol=1e-14)


@pytest.mark.parametrize("same", [True, False], ids=["same", "independent-sets"])
def test_ideal_gas(rng, same):
    """Uncorrelated uniform atoms: S(k) ~ 1 for the auto term, ~ 0 for two independent sets."""
    frames, n = 12, 200
    posA = rng.uniform(size=(frames, n, 3))
    posB = rng.uniform(size=(frames, n, 3))
    rows = index_rows(3, zero=False)
    shell_id = np.floor(np.linalg.norm(rows, axis=1)).astype(np.int32) - 1
    cell = triclinic_cells(rng, frames, edge=1.0, tilt=0.1)
    expect = 1.0 if same else 0.0
    static = sk.ssf_shell_static(posA, posB, rows, shell_id, same, 0, frames, 5, 4)
    varcell = sk.ssf_shell_varcell(posA, posB, cell, rows, 0.0, 25.0, 5.0, same, 0, frames, 5, 4)
    for ssf, count in (static, varcell):
        assert count.sum() > 2500
        assert abs(ssf.sum() / count.sum() - expect) < 0.08
        for s, c in zip(ssf, count):
            if c > 500:
                assert abs(s / c - expect) < 0.25


def test_varcell_with_constant_cell_is_bit_identical_to_static(system):
    if SWITCH_SET:
        pytest.skip("the separate sine/cosine evaluation is selected for this process")
    posA, posB, k_int, _, _ = system
    rows = k_int[np.any(k_int != 0, axis=1)]
    H = np.array([[3.1, 0.0, 0.0], [0.4, 2.9, 0.0], [-0.2, 0.3, 3.2]])
    cell = np.ascontiguousarray(np.broadcast_to(H, (T, 3, 3)))
    shells = q_shells(H, rows, 0.0, 100.0, 0.77, 20)
    assert np.all(shells >= 0)
    a32, b32 = float32_exact(posA)[0], float32_exact(posB)[0]
    for same in (True, False):
        for n_threads in (1, 3):
            for pos_a, pos_b in ((posA, posB), (a32, b32)):
                static = sk.ssf_shell_static(pos_a, pos_b, rows, shells.astype(np.int32), same, 1, T, 20, n_threads, 2)
                varcell = sk.ssf_shell_varcell(pos_a, pos_b, cell, rows, 0.0, 100.0, 0.77, same, 1, T, 20, n_threads, 2)
                np.testing.assert_array_equal(varcell[1], static[1])
                assert varcell[0].tobytes() == static[0].tobytes()


@pytest.mark.parametrize("n_threads", [1, 3])
def test_float32_and_its_float64_copy_bit_identical(system, n_threads):
    posA, posB, k_int, shell_id, cell = system
    a32, a64 = float32_exact(posA)
    b32, b64 = float32_exact(posB)
    for same in (True, False):
        s32 = sk.ssf_shell_static(a32, b32, k_int, shell_id, same, 0, T, NBINS, n_threads)
        s64 = sk.ssf_shell_static(a64, b64, k_int, shell_id, same, 0, T, NBINS, n_threads)
        v32 = sk.ssf_shell_varcell(a32, b32, cell, k_int, K_MIN, K_MAX, DK, same, 0, T, NBINS, n_threads)
        v64 = sk.ssf_shell_varcell(a64, b64, cell, k_int, K_MIN, K_MAX, DK, same, 0, T, NBINS, n_threads)
        for x, y in ((s32, s64), (v32, v64)):
            assert x[0].tobytes() == y[0].tobytes()
            np.testing.assert_array_equal(x[1], y[1])


def test_inputs_read_in_place_and_never_written(system):
    posA, posB, k_int, shell_id, cell = system
    arrays = [posA, posB, k_int, shell_id, cell]
    copies = [a.copy() for a in arrays]
    for a in arrays:
        a.flags.writeable = False  # read-only arrays are accepted
    sk.ssf_shell_static(posA, posB, k_int, shell_id, False, 0, T, NBINS, 3)
    sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 0, T, NBINS, 3)
    for a, c in zip(arrays, copies):
        np.testing.assert_array_equal(a, c)


def test_same_ignores_posB_values_and_atom_count(system):
    posA, posB, k_int, shell_id, cell = system
    other = np.full((T, 2, 3), np.nan)
    for call in (lambda b: sk.ssf_shell_static(posA, b, k_int, shell_id, True, 0, T, NBINS, 2),
                 lambda b: sk.ssf_shell_varcell(posA, b, cell, k_int, K_MIN, K_MAX, DK, True, 0, T, NBINS, 2)):
        x, y = call(posB), call(other)
        assert x[0].tobytes() == y[0].tobytes()


def test_swapping_sets_keeps_the_cross_term(system):
    posA, posB, k_int, _, cell = system
    ab = sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 0, T, NBINS)
    ba = sk.ssf_shell_varcell(posB, posA, cell, k_int, K_MIN, K_MAX, DK, False, 0, T, NBINS)
    np.testing.assert_array_equal(ab[1], ba[1])
    assert ab[0].tobytes() == ba[0].tobytes()


# ---------------------------------------------------------------- window and shells

@pytest.mark.parametrize(
    "rows, k_min, k_max, dk, nbins, expect",
    [
        ([[1, 0, 0]], 0.0, 4.0, 1.0, 4, [0, 0, 0, 1]),           # |k| = pi in shell 3
        ([[2, 0, 0]], 0.0, 4.0, 1.0, 8, [0] * 8),                # |k| = 2 pi beyond k_max
        ([[0, 0, 0]], 0.0, 4.0, 1.0, 4, [0, 0, 0, 0]),           # zero row never kept
        ([[1, 0, 0]], 0.0, 4.0, 1.0, 3, [0, 0, 0]),              # shell index >= nbins dropped
        ([[1, 0, 0], [0, 1, 0], [0, 0, -1]], 2.0, 4.0, 1.0, 4, [0, 0, 0, 3]),  # no offset by k_min
        ([[1, 0, 0]], "at-pi", 4.0, 1.0, 4, [0, 0, 0, 0]),       # k2 equal to lo2 is not kept
        ([[1, 0, 0]], 0.0, "at-pi", 1.0, 4, [0, 0, 0, 1]),       # k2 equal to hi2 is kept
        ([[1, 0, 0]], 0.0, np.nan, 1.0, 4, [0, 0, 0, 0]),
        ([[1, 0, 0]], np.nan, 4.0, 1.0, 4, [0, 0, 0, 0]),
        ([[1, 0, 0]], 0.0, 4.0, np.nan, 4, [0, 0, 0, 0]),
        (np.zeros((0, 3)), 0.0, 4.0, 1.0, 2, [0, 0]),
    ],
    ids=["shell3", "beyond-kmax", "zero-row", "past-nbins", "no-offset", "at-lower-bound", "at-upper-bound",
         "nan-kmax",
         "nan-kmin", "nan-width", "no-rows"],
)
def test_varcell_window_and_shells(rows, k_min, k_max, dk, nbins, expect):
    # In a cubic cell of edge 2 the row (1, 0, 0) has |k| = pi exactly (B = pi I).
    k_min, k_max = (bound_at_pi() if b == "at-pi" else b for b in (k_min, k_max))
    pos = np.zeros((1, 2, 3))
    ssf, count = sk.ssf_shell_varcell(pos, pos, cubic(2.0), np.array(rows, np.int32).reshape(-1, 3), k_min, k_max,
                                      dk, True, 0, 1, nbins)
    np.testing.assert_array_equal(count, expect)
    np.testing.assert_array_equal(ssf, 2.0 * np.array(expect))  # both atoms at the origin: term 2


def test_varcell_phases_of_two_atoms():
    pos = np.array([[[0.0, 0.0, 0.0], [0.5, 0.0, 0.0]]])
    ssf, count = sk.ssf_shell_varcell(pos, pos, cubic(2.0), np.array([[1, 0, 0]], np.int32), 0.0, 4.0, 1.0, True,
                                      0, 1, 4)
    assert count[3] == 1 and abs(ssf[3]) < 1e-15


@pytest.mark.parametrize(
    "cell_frames, stride, n_threads, raises",
    [
        ({3: 0.0}, 1, 1, True),
        ({3: 0.0}, 1, 4, True),
        ({3: 0.0}, 2, 4, False),     # frame 3 skipped by the stride: never inverted
        ({7: 0.0}, 1, 1, False),     # outside [start, stop)
        ({2: 1e-7}, 1, 3, True),     # determinant 1e-21 is singular
        ({2: np.nan}, 1, 3, False),  # a NaN cell passes and adds nothing
    ],
    ids=["zero-cell", "zero-cell-threads", "stride-skips", "outside-range", "tiny-cell", "nan-cell"],
)
def test_varcell_singular_cells(cell_frames, stride, n_threads, raises):
    pos = np.random.default_rng(3).uniform(size=(8, 3, 3))
    cell = cubic(1.0, 8)
    for t, edge in cell_frames.items():
        cell[t] = edge * np.eye(3)
    rows = index_rows(1, zero=False)
    call = lambda: sk.ssf_shell_varcell(pos, pos, cell, rows, 0.0, 20.0, 1.0, True, 0, 6, 20, n_threads, stride)
    if raises:
        with pytest.raises(RuntimeError, match=r"^Singular cell encountered in variable-cell SSF\.$"):
            call()
        return
    ssf, count = call()
    frames = [t for t in range(0, 6, stride) if not np.isnan(cell[t]).any()]
    assert count.sum() == len(frames) * len(rows)


def test_huge_frame_stride_uses_one_frame(system):
    posA, posB, k_int, shell_id, cell = system
    big = 2**63 - 1
    s, c = sk.ssf_shell_static(posA, posB, k_int, shell_id, False, 4, T, NBINS, 8, big)
    ref = ssf_static_ref(posA, posB, k_int, shell_id, False, 4, 5, NBINS)
    np.testing.assert_array_equal(c, ref[1])
    np.testing.assert_allclose(s, ref[0], rtol=1e-12, atol=1e-12)
    s, c = sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 3, 10**18, NBINS, 8, big)
    ref = ssf_varcell_ref(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 3, 4, NBINS)
    np.testing.assert_array_equal(c, ref[1])


# ------------------------------------------------------------------------ errors

def static_args(**change):
    a = dict(posA=np.zeros((4, 3, 3)), posB=np.zeros((4, 2, 3)), k_int=np.ones((5, 3), np.int32),
             shell_id=np.zeros(5, np.int32), same=False, start=0, stop=4, nbins=2, n_threads=1, frame_stride=1)
    a.update(change)
    return a


def varcell_args(**change):
    a = dict(posA=np.zeros((4, 3, 3)), posB=np.zeros((4, 2, 3)), cell=cubic(1.0, 4), k_int=np.ones((5, 3), np.int32),
             k_min=0.0, k_max=10.0, dk_shell=1.0, same=False, start=0, stop=4, nbins=2, n_threads=1,
             frame_stride=1)
    a.update(change)
    return a


R, V = RuntimeError, ValueError
F32 = np.zeros((4, 3, 3), np.float32)

STATIC_ERRORS = [
    ("posA-2d", dict(posA=np.zeros((4, 3))), R, "posA must have shape (T, NA, 3)."),
    ("posA-last-axis", dict(posA=np.zeros((4, 3, 2), np.int64)), R, "posA must have shape (T, NA, 3)."),
    ("posB-shape", dict(posB=np.zeros((4, 2, 4))), R, "posB must have shape (T, NB, 3)."),
    ("k_int-shape", dict(k_int=np.ones((5, 2), np.int32)), R, "k_int must have shape (NK, 3)."),
    ("shell_id-length", dict(shell_id=np.zeros(4, np.int32)), R, "shell_id must have shape (NK,) and match k_int."),
    ("shell_id-2d", dict(shell_id=np.zeros((5, 1), np.int32)), R, "shell_id must have shape (NK,) and match k_int."),
    ("frames", dict(posB=np.zeros((3, 2, 3))), R, "posA and posB must have same number of frames."),
    ("frames-before-dtype", dict(posA=np.zeros((3, 3, 3), np.int32)), R,
     "posA and posB must have same number of frames."),
    ("posA-int", dict(posA=np.zeros((4, 3, 3), np.int64), posB=F32), R, "posA dtype must be float32 or float64."),
    ("posA-f16", dict(posA=np.zeros((4, 3, 3), np.float16)), R, "posA dtype must be float32 or float64."),
    ("posA-big-endian", dict(posA=np.zeros((4, 3, 3), ">f8"), posB=np.zeros((4, 2, 3), ">f8")), R,
     "posA dtype must be float32 or float64."),
    ("posB-mismatch", dict(posA=F32), R, "posB dtype must match posA dtype."),
    ("posB-big-endian", dict(posB=np.zeros((4, 2, 3), ">f8")), R, "posB dtype must match posA dtype."),
    ("k_int-int64", dict(k_int=np.ones((5, 3), np.int64)), R, "k_int dtype must be int32."),
    ("k_int-uint32", dict(k_int=np.ones((5, 3), np.uint32)), R, "k_int dtype must be int32."),
    ("k_int-big-endian", dict(k_int=np.ones((5, 3), ">i4")), R, "k_int dtype must be int32."),
    ("shell_id-int64", dict(shell_id=np.zeros(5, np.int64)), R, "shell_id dtype must be int32."),
    ("shell_id-big-endian", dict(shell_id=np.zeros(5, ">i4")), R, "shell_id dtype must be int32."),
    ("posA-layout", dict(posA=np.zeros((4, 6, 3))[:, :3]), R, "posA must be C-contiguous (stride mismatch)."),
    ("posB-layout", dict(posB=np.zeros((8, 2, 3))[::2]), R, "posB must be C-contiguous (stride mismatch)."),
    ("k_int-layout", dict(k_int=np.ones((3, 5), np.int32).T), R, "k_int must be C-contiguous (last stride mismatch)."),
    ("shell_id-layout", dict(shell_id=np.zeros(10, np.int32)[::2]), R,
     "shell_id must be C-contiguous (last stride mismatch)."),
    ("start-at-T", dict(start=4, n_threads=0, frame_stride=0), R, "Invalid frame range."),
    ("negative-stop", dict(stop=-1), R, "Invalid frame range."),
    ("stride", dict(frame_stride=0, n_threads=0), R, "frame_stride must be >= 1."),
    ("NA", dict(posA=np.zeros((4, 0, 3)), nbins=0), R, "NA/NB must be positive."),
    ("NB-with-same", dict(posB=np.zeros((4, 0, 3)), same=True), R, "NA/NB must be positive."),
    ("nbins", dict(nbins=0, n_threads=0), R, "nbins must be >= 1."),
    ("sid-too-large", dict(shell_id=np.array([0, 1, 2, 0, 0], np.int32), n_threads=0), R,
     "shell_id contains out-of-range sid; expect [0, nbins)."),
    ("sid-negative", dict(shell_id=np.array([0, -1, 0, 0, 0], np.int32)), R,
     "shell_id contains out-of-range sid; expect [0, nbins)."),
    ("n_threads", dict(n_threads=0), V, "n_threads must be >= 1"),
]


@pytest.mark.parametrize("change, exc, message", [c[1:] for c in STATIC_ERRORS], ids=[c[0] for c in STATIC_ERRORS])
def test_static_errors_in_check_order(change, exc, message):
    with pytest.raises(exc) as e:
        sk.ssf_shell_static(**static_args(**change))
    assert type(e.value) is exc and str(e.value) == message


VARCELL_ERRORS = [
    ("posA-shape", dict(posA=np.zeros((4, 3, 2))), R, "posA must have shape (T, NA, 3)."),
    ("posB-shape", dict(posB=np.zeros((4, 2))), R, "posB must have shape (T, NB, 3)."),
    ("cell-shape", dict(cell=np.zeros((4, 3, 4))), R, "cell must have shape (T, 3, 3)."),
    ("cell-2d", dict(cell=np.eye(3)), R, "cell must have shape (T, 3, 3)."),
    ("k_int-shape", dict(k_int=np.ones(5, np.int32)), R, "k_int must have shape (NK, 3)."),
    ("cell-frames", dict(cell=cubic(1.0, 3)), R, "posA/posB/cell must have same number of frames."),
    ("posB-frames", dict(posB=np.zeros((5, 2, 3))), R, "posA/posB/cell must have same number of frames."),
    ("posA-f16", dict(posA=np.zeros((4, 3, 3), np.float16), posB=F32), R, "posA dtype must be float32 or float64."),
    ("posA-big-endian", dict(posA=np.zeros((4, 3, 3), ">f4")), R, "posA dtype must be float32 or float64."),
    ("posB-mismatch", dict(posA=F32), R, "posB dtype must match posA dtype."),
    ("cell-f32", dict(cell=cubic(1.0, 4).astype(np.float32)), R, "cell dtype must be float64."),
    ("cell-big-endian", dict(cell=cubic(1.0, 4).astype(">f8")), R, "cell dtype must be float64."),
    ("k_int-int64", dict(k_int=np.ones((5, 3), np.int64)), R, "k_int dtype must be int32."),
    ("posA-layout", dict(posA=np.zeros((4, 3, 6))[:, :, ::2]), R, "posA must be C-contiguous (last stride mismatch)."),
    ("cell-layout", dict(cell=np.ascontiguousarray(cubic(1.0, 4).transpose(0, 2, 1)).transpose(0, 2, 1)), R,
     "cell must be C-contiguous (last stride mismatch)."),
    ("k_int-layout", dict(k_int=np.ones((10, 3), np.int32)[::2]), R, "k_int must be C-contiguous (stride mismatch)."),
    ("empty-range", dict(start=2, stop=2, n_threads=0), R, "Invalid frame range."),
    ("stride", dict(frame_stride=-1), R, "frame_stride must be >= 1."),
    ("NB", dict(posB=np.zeros((4, 0, 3)), nbins=0), R, "NA/NB must be positive."),
    ("nbins", dict(nbins=0, dk_shell=0.0), R, "nbins must be >= 1."),
    ("dk_shell-zero", dict(dk_shell=0.0, k_max=-1.0), R, "dk_shell must be > 0."),
    ("dk_shell-negative", dict(dk_shell=-1.0), R, "dk_shell must be > 0."),
    ("k_max-zero", dict(k_max=0.0, k_min=0.0, n_threads=0), R, "Invalid k_min/k_max."),
    ("k_min-negative", dict(k_min=-0.1), R, "Invalid k_min/k_max."),
    ("k_min-at-k_max", dict(k_min=10.0), R, "Invalid k_min/k_max."),
    ("n_threads", dict(n_threads=0, k_min=np.nan), V, "n_threads must be >= 1"),
    ("singular", dict(cell=cubic(0.0, 4), n_threads=2), R, "Singular cell encountered in variable-cell SSF."),
]


@pytest.mark.parametrize("change, exc, message", [c[1:] for c in VARCELL_ERRORS], ids=[c[0] for c in VARCELL_ERRORS])
def test_varcell_errors_in_check_order(change, exc, message):
    with pytest.raises(exc) as e:
        sk.ssf_shell_varcell(**varcell_args(**change))
    assert type(e.value) is exc and str(e.value) == message


@pytest.mark.parametrize("fn, args", [(sk.ssf_shell_static, static_args), (sk.ssf_shell_varcell, varcell_args)],
                         ids=["static", "varcell"])
def test_non_arrays_and_floats_refused_by_the_binding(fn, args):
    with pytest.raises(TypeError):
        fn(**args(posA=np.zeros((4, 3, 3)).tolist()))
    with pytest.raises(TypeError):
        fn(**args(n_threads=1.0))


def test_registration():
    assert sk.__doc__ == ("Pelgra structfac_kern: shell-accumulated partial SSF. "
                          "Provides static-cell and variable-cell kernels.")
    for fn in (sk.ssf_shell_static, sk.ssf_shell_varcell):
        doc = fn.__doc__.strip()
        assert doc.startswith(fn.__name__ + "(posA: numpy.ndarray") and "\n" not in doc  # signature line only
        assert "n_threads" in doc and doc.index("n_threads") < doc.index("frame_stride")
    pos = np.zeros((2, 1, 3))
    r = sk.ssf_shell_varcell(posA=pos, posB=pos, cell=cubic(1.0, 2), k_int=np.ones((1, 3), np.int32), k_min=0.0,
                             k_max=20.0, dk_shell=1.0, same=np.bool_(True), start=0, stop=2, nbins=11)
    assert isinstance(r, tuple) and r[1][10] == 2


# ------------------------------------------------------------- sine/cosine switch

SWITCH_SCRIPT = textwrap.dedent("""
    import ctypes, json, os, sys
    import numpy as np
    counter = ctypes.CDLL(sys.argv[1])
    import structfac_kern as sk

    def counts():
        return [counter.sincos_counter_sin(), counter.sincos_counter_cos(), counter.sincos_counter_sincos()]

    rng = np.random.default_rng(5)
    posA, posB = rng.uniform(size=(6, 5, 3)), rng.uniform(size=(6, 4, 3))
    rows = np.array([[1, 0, 0], [0, 1, 1], [2, -1, 0], [1, 1, 1], [0, 0, 3]], np.int32)
    cell = np.ascontiguousarray(np.broadcast_to(np.diag([1.1, 0.9, 1.3]), (6, 3, 3)))
    out = []
    for step in json.loads(sys.argv[2]):
        if step[0] == "env":
            if step[1] is None:
                os.environ.pop("PELGRA_SINCOS_BACKEND", None)
            else:
                os.environ["PELGRA_SINCOS_BACKEND"] = step[1]
            continue
        before = counts()
        if step[0] == "static":
            sid = np.zeros(step[1], np.int32)
            r = sk.ssf_shell_static(posA, posB, rows[:step[1]], sid, False, 0, 6, 1, 3)
        else:
            r = sk.ssf_shell_varcell(posA, posB, cell, rows, step[1], 40.0, 1.0, False, 0, 6, 40, 3)
        after = counts()
        out.append({"calls": [a - b for a, b in zip(after, before)], "phases": int(r[1].sum()) * 9,
                    "sum": r[0].tolist(), "count": r[1].tolist()})
    print(json.dumps(out))
""")


def run_switch_script(env_value, steps):
    return run_counted_script(sk, SWITCH_SCRIPT, env_value, steps)


def evaluation(step):
    """'separate' or 'combined' from the libm calls of one step; every phase evaluated exactly once."""
    sin_calls, cos_calls, sincos_calls = step["calls"]
    assert step["phases"] > 0
    if sincos_calls == 0:
        assert sin_calls == cos_calls == step["phases"]
        return "separate"
    assert sin_calls == cos_calls == 0 and sincos_calls == step["phases"]
    return "combined"


@pytest.mark.parametrize(
    "value, expect",
    [(None, "combined"), ("", "combined"), ("scalar", "separate"), ("SCALAR", "separate"), ("Scalar", "combined"),
     (" scalar", "combined"), ("scalar ", "combined")],
    ids=["unset", "empty", "scalar", "SCALAR", "Scalar", "leading-blank", "trailing-blank"],
)
def test_switch_selects_the_evaluation_and_is_read_once(value, expect):
    # The static kernel evaluates first (on workers) and fixes the flag; a
    # later change of the environment changes nothing in the process.
    flipped = None if expect == "separate" else "scalar"
    static, varcell, varcell_again = run_switch_script(
        value, [["static", 5], ["env", flipped], ["varcell", 0.0], ["varcell", 0.0]])
    static["phases"] = 6 * 5 * 9
    assert evaluation(static) == "combined"
    assert evaluation(varcell) == expect
    assert evaluation(varcell_again) == expect
    assert varcell_again["sum"] == varcell["sum"]


def test_switch_not_read_before_the_first_phase():
    # No phase evaluated (no rows, no kept vector): the environment set
    # afterwards is the one that counts.
    steps = [["static", 0], ["varcell", 39.0], ["env", "scalar"], ["varcell", 0.0], ["env", None], ["varcell", 0.0]]
    no_rows, none_kept, first, second = run_switch_script(None, steps)
    assert no_rows["calls"] == none_kept["calls"] == [0, 0, 0]
    assert evaluation(first) == evaluation(second) == "separate"


def test_switch_changes_at_most_the_last_bits():
    steps = [["static", 5], ["varcell", 0.0]]
    scalar = run_switch_script("scalar", steps)
    combined = run_switch_script(None, steps)
    assert scalar[0]["sum"] == combined[0]["sum"]  # the static kernel never acts on it
    assert scalar[1]["count"] == combined[1]["count"]
    np.testing.assert_allclose(scalar[1]["sum"], combined[1]["sum"], rtol=1e-14, atol=1e-14)


FEW_FRAMES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "ssf_few_frames.npz")


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("same", [True, False], ids=["same", "cross"])
@pytest.mark.parametrize("road", ["static", "varcell"])
def test_short_calls_keep_the_recorded_bits(road, same, dtype):
    """One to three frames on 1 to 8 threads (terms then spread over every thread) give
    exactly the results recorded from the frame-per-chunk kernels (data/make_ssf_fixtures.py)."""
    rec = np.load(FEW_FRAMES)
    a, b = rec["posA"].astype(dtype), rec["posB"].astype(dtype)
    k_int, shell_id, cell, nbins = rec["k_int"], rec["shell_id"], rec["cell"], int(rec["nbins"])
    k_min, k_max, dk = rec["k_window"]
    for ri, (start, stop, stride) in enumerate(rec["ranges"]):
        for n in rec["threads"]:
            key = f"{np.dtype(dtype).name}_{'same' if same else 'cross'}_{ri}_{n}"
            if road == "static":
                got = sk.ssf_shell_static(a, b, k_int, shell_id, same, int(start), int(stop), nbins, int(n), int(stride))
            else:
                got = sk.ssf_shell_varcell(a, b, cell, k_int, k_min, k_max, dk, same, int(start), int(stop), 12,
                                           int(n), int(stride))
            assert got[0].tobytes() == rec[f"{road}_sum_{key}"].tobytes(), key
            assert np.array_equal(got[1], rec[f"{road}_count_{key}"]), key


def test_short_varcell_call_refuses_a_singular_cell(system):
    posA, posB, k_int, _, cell = system
    cell = cell.copy()
    cell[4] = 0.0
    for n_threads in (1, 2, 8):
        with pytest.raises(RuntimeError, match=r"^Singular cell encountered in variable-cell SSF\.$"):
            sk.ssf_shell_varcell(posA, posB, cell, k_int, K_MIN, K_MAX, DK, False, 3, 6, NBINS, n_threads)
