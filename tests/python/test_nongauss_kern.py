"""alpha2 of nongauss_kern against a NumPy reference, closed forms and its error table."""

import numpy as np
import pytest

import nongauss_kern
from conftest import float32_exact, random_walk
from moment_cases import N_THREADS_ROW, PoisoningExporter, error_call_kwargs, intake_rows
from ref_moments import ref_alpha2

alpha2 = nongauss_kern.alpha2


def test_module_and_function_texts():
    assert nongauss_kern.__doc__ == "Alpha2 kernel for Pelgra"
    doc = alpha2.__doc__
    assert doc.startswith(
        "alpha2(pos: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex, drift_center: object = None, "
        "lags: object = None, atom_start: typing.SupportsInt | typing.SupportsIndex = 0, "
        "atom_count: typing.SupportsInt | typing.SupportsIndex = -1, atom_indices: object = None) -> tuple"
    )
    assert doc.rstrip().endswith("Compute alpha2(t) for selected lags together with m2 and m4.")


SELECTIONS = [
    pytest.param({}, list(range(7)), id="all-atoms"),
    pytest.param({"atom_start": 2, "atom_count": 3}, [2, 3, 4], id="range"),
    pytest.param({"atom_start": 6}, [6], id="range-to-end-one-atom"),
    pytest.param({"atom_indices": np.array([5, 1, 5, 0], np.int64), "atom_start": -7}, [5, 1, 5, 0],
                 id="indices-int64-repeats"),
    pytest.param({"atom_indices": np.array([3, 3], np.int32)}, [3, 3], id="indices-int32-repeat"),
]
LAGS = [
    pytest.param(None, id="all-lags"),
    pytest.param([0, 3], id="lag-0-and-3"),
    pytest.param(np.array([1, 4, 8, 11], np.int32)[::1], id="sparse"),
    pytest.param(np.arange(12, dtype=np.int32)[1::2], id="strided-int32"),
]


@pytest.mark.parametrize("lags", LAGS)
@pytest.mark.parametrize("selection, atoms", SELECTIONS)
@pytest.mark.parametrize("with_drift", [False, True], ids=["no-drift", "drift"])
def test_matches_reference_bit_for_bit_with_one_worker(rng, selection, atoms, lags, with_drift):
    pos = random_walk(rng, 12, 7)
    drift = rng.normal(size=(12, 3)).cumsum(axis=0) if with_drift else None
    got = alpha2(pos, 1, drift_center=drift, lags=lags, **selection)
    ref_lags = np.arange(12) if lags is None else np.asarray(lags)
    want = ref_alpha2(pos, ref_lags, atoms, drift)
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.shape == (len(ref_lags),)
        np.testing.assert_array_equal(g, w)
    assert np.all(got[1][ref_lags == 0] == 0.0)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 7, 100])
def test_worker_count_changes_only_rounding(rng, n_threads):
    pos = random_walk(rng, 40, 9)
    lags = np.array([0, 1, 2, 3, 5, 8, 13, 21, 34, 39], np.int32)
    drift = rng.normal(size=(40, 3))
    want = ref_alpha2(pos, lags, range(9), drift)
    got = alpha2(pos, n_threads, drift_center=drift, lags=lags)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-13, atol=1e-15)
    again = alpha2(pos, n_threads, drift_center=drift, lags=lags)
    for g, a in zip(got, again):
        np.testing.assert_array_equal(g, a)  # repeatable for equal arguments


def test_a_lag_gives_the_same_bits_whatever_other_lags_are_asked(rng):
    # Lags are summed several at a time in one pass over the atoms; that must
    # not change any lag's sums.
    pos = random_walk(rng, 20, 9)
    drift = rng.normal(size=(20, 3))
    lags = np.array([1, 2, 3, 5, 8, 13, 19], np.int32)
    together = alpha2(pos, 3, drift_center=drift, lags=lags)
    for q, lag in enumerate(lags):
        alone = alpha2(pos, 3, drift_center=drift, lags=[lag])
        for t, a in zip(together, alone):
            np.testing.assert_array_equal(t[q], a[0])


def test_float32_and_its_float64_copy_agree_bit_for_bit(rng):
    p32, p64 = float32_exact(random_walk(rng, 30, 11, step=3.0))
    for n_threads in (1, 4):
        for a, b in zip(alpha2(p32, n_threads), alpha2(p64, n_threads)):
            np.testing.assert_array_equal(a, b)


def test_constant_drift_centre_is_exactly_no_drift(rng):
    pos = random_walk(rng, 15, 4)
    drift = np.tile(rng.normal(size=3) * 1e3, (15, 1))
    for a, b in zip(alpha2(pos, 3, drift_center=drift), alpha2(pos, 3)):
        np.testing.assert_array_equal(a, b)


def test_gaussian_random_walk_has_vanishing_alpha2(rng):
    # Independent Gaussian steps: the displacement over any lag is Gaussian, so
    # m4 = 5/3 m2^2 and alpha2 = 0 up to the sampling error of ~1e5 samples.
    T, N, step = 120, 400, 0.5
    pos = random_walk(rng, T, N, step=step)
    lags = np.array([1, 4, 10], np.int32)
    a2, m2, m4 = alpha2(pos, 4, lags=lags)
    np.testing.assert_allclose(m2, 3 * step**2 * lags, rtol=0.03)
    np.testing.assert_allclose(m4, 5 / 3 * m2**2, rtol=0.1)
    assert np.all(np.abs(a2) < 0.06), a2


def test_single_pair_gives_the_fixed_value_of_one_displacement():
    pos = np.zeros((5, 3, 3))
    pos[4, 1] = [1.0, -2.0, 2.0]  # |d|^2 = 9
    a2, m2, m4 = alpha2(pos, 2, lags=[4], atom_indices=np.array([1], np.int64))
    assert m2[0] == 9.0 and m4[0] == 81.0
    assert a2[0] == pytest.approx(-0.4, abs=1e-15)


def test_motionless_atoms_give_zero_alpha2():
    pos = np.tile(np.arange(12.0).reshape(1, 4, 3), (6, 1, 1))
    for result in alpha2(pos, 3):
        np.testing.assert_array_equal(result, np.zeros(6))


def test_nan_reaches_the_lags_of_its_frame_and_keeps_alpha2_zero(rng):
    T = 6
    pos = random_walk(rng, T, 3)
    pos[2, 1, 0] = np.nan  # frame 2 belongs to some pair of lags 1..3 only
    lags = np.arange(T, dtype=np.int32)
    a2, m2, m4 = alpha2(pos, 2, lags=lags)
    hit = np.array([False, True, True, True, False, False])
    assert np.array_equal(np.isnan(m2), hit) and np.array_equal(np.isnan(m4), hit)
    assert np.all(a2[hit] == 0.0)
    want = ref_alpha2(pos, lags, range(3))
    np.testing.assert_allclose(np.array(a2)[~hit], want[0][~hit], rtol=1e-13)


@pytest.mark.parametrize("n_threads", [1, 0, -5])
def test_single_frame_returns_zeros_without_looking_at_n_threads(n_threads):
    for lags in (None, [0]):
        result = alpha2(np.ones((1, 3, 3), np.float32), n_threads, lags=lags)
        assert isinstance(result, tuple) and len(result) == 3
        for r in result:
            assert r.dtype == np.float64
            np.testing.assert_array_equal(r, np.zeros(1))


def test_lag_zero_alone_still_checks_n_threads_and_returns_zeros():
    pos = np.random.default_rng(3).normal(size=(5, 2, 3))
    for r in alpha2(pos, 3, lags=[0]):
        np.testing.assert_array_equal(r, [0.0])
    with pytest.raises(ValueError, match=r"^n_threads must be >= 1$"):
        alpha2(pos, 0, lags=[0])


def test_exported_drift_centre_stays_readable_until_the_workers_finish(rng):
    pos = random_walk(rng, 20, 5)
    drift = rng.normal(size=(20, 3))
    exporter = PoisoningExporter(drift)
    got = alpha2(pos, 3, drift_center=exporter)
    assert exporter.releases == exporter.exports == 1
    for g, w in zip(got, alpha2(pos, 3, drift_center=drift)):
        np.testing.assert_array_equal(g, w)


T_ERR, N_ERR = 6, 4
ERRORS = [*intake_rows(T_ERR, N_ERR), N_THREADS_ROW]


@pytest.mark.parametrize("i", range(len(ERRORS)), ids=[r.id for r in ERRORS])
def test_errors_in_check_order(i):
    base = {"pos": np.zeros((T_ERR, N_ERR, 3)), "n_threads": 2}
    kwargs = error_call_kwargs(ERRORS, i, base)
    with pytest.raises(ERRORS[i].exc, match=ERRORS[i].match):
        alpha2(**kwargs)
