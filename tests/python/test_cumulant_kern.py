"""kappa4 of cumulant_kern against the definition of the fourth cumulant, its published
evaluation order, a Gaussian random walk, and its error table."""

import itertools

import numpy as np
import pytest

import cumulant_kern
from conftest import float32_exact, random_walk
from moment_cases import N_THREADS_ROW, PoisoningExporter, error_call_kwargs, intake_rows, series_rows
from ref_moments import FOURTH, SECOND, kappa_from_moments, ref_kappa4, ref_mean_disp, ref_sum_pos

kappa4 = cumulant_kern.kappa4


def test_module_and_function_texts():
    assert cumulant_kern.__doc__ == "Fourth-order cumulant tensor kernel for Pelgra"
    doc = kappa4.__doc__
    assert doc.startswith(
        "kappa4(pos: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex, "
        "drift_center: object = None, lags: object = None, sum_pos: object = None, "
        "atom_start: typing.SupportsInt | typing.SupportsIndex = 0, "
        "atom_count: typing.SupportsInt | typing.SupportsIndex = -1, atom_indices: object = None) -> tuple"
    )
    assert doc.rstrip().endswith("Compute the fourth-order cumulant analysis for selected lags.")


def assert_close_to_reference(got, want):
    kappa, mean, cov = got
    k_ref, mean_ref, cov_ref = want
    np.testing.assert_array_equal(mean, mean_ref)  # fully specified summation order
    scale = max(np.abs(cov_ref).max(), 1e-300)
    np.testing.assert_allclose(cov, cov_ref, rtol=1e-12, atol=1e-13 * scale)
    np.testing.assert_allclose(kappa, k_ref, rtol=1e-10, atol=1e-11 * scale**2)


SELECTIONS = [
    pytest.param({}, list(range(6)), id="all-atoms"),
    pytest.param({"atom_start": 1, "atom_count": 3}, [1, 2, 3], id="range"),
    pytest.param({"atom_indices": np.array([4, 0, 4, 2], np.int64), "atom_start": -7}, [4, 0, 4, 2],
                 id="indices-int64-repeats"),
    pytest.param({"atom_indices": np.array([5, 5], np.int32)}, [5, 5], id="indices-int32-repeat"),
]


@pytest.mark.parametrize("lags", [None, [0, 3], [2, 5, 9]], ids=["all-lags", "lag-0-and-3", "sparse"])
@pytest.mark.parametrize("selection, atoms", SELECTIONS)
@pytest.mark.parametrize("with_drift", [False, True], ids=["no-drift", "drift"])
def test_matches_the_definition(rng, selection, atoms, lags, with_drift):
    T = 10
    pos = random_walk(rng, T, 6, step=0.7)
    drift = rng.normal(size=(T, 3)).cumsum(axis=0) * 0.3 if with_drift else None
    got = kappa4(pos, 1, drift_center=drift, lags=lags, **selection)
    ref_lags = np.arange(T) if lags is None else np.asarray(lags)
    L = len(ref_lags)
    assert [(g.dtype, g.shape) for g in got] == [(np.float64, (L, 3, 3, 3, 3)), (np.float64, (L, 3)),
                                                 (np.float64, (L, 3, 3))]
    assert_close_to_reference(got, ref_kappa4(pos, ref_lags, atoms, drift))
    for g in got:
        assert np.all(g[ref_lags == 0] == 0.0)


def test_cumulant_follows_the_published_evaluation_order(rng):
    # Integer displacements and a given zero sum_pos (so the mean is 0) make every
    # moment sum exact; the cumulant's last bits then depend only on how it is
    # formed from the normalised moments.
    T, N, lag = 9, 7, 2
    pos = rng.integers(-4, 5, size=(T, N, 3)).astype(np.float64)
    kappa, mean, cov = kappa4(pos, 1, lags=[lag], sum_pos=np.zeros((T, 3)))
    assert np.all(mean == 0.0)
    d = (pos[lag:] - pos[:-lag]).reshape(-1, 3).astype(np.int64)
    s = 1.0 / (float(N) * float(T - lag))
    axis = {"x": 0, "y": 1, "z": 2}
    m = {c: float(np.prod([d[:, axis[a]] for a in c], axis=0).sum()) * s for c in SECOND}
    M = {c: float(np.prod([d[:, axis[a]] for a in c], axis=0).sum()) * s for c in FOURTH}
    want = kappa_from_moments(m, M)
    np.testing.assert_array_equal(kappa[0], want)
    np.testing.assert_array_equal(
        cov[0], [[m["xx"], m["xy"], m["xz"]], [m["xy"], m["yy"], m["yz"]], [m["xz"], m["yz"], m["zz"]]]
    )
    # The data tell the orders apart: the naive sum of the three pairings differs somewhere.
    mm = np.array([[m["".join(sorted(a + b))] for b in "xyz"] for a in "xyz"])
    naive = np.array([M["".join(sorted(a + b + c + e))] for a, b, c, e in itertools.product("xyz", repeat=4)])
    naive = naive.reshape(3, 3, 3, 3) - (
        np.einsum("ab,cd->abcd", mm, mm) + np.einsum("ac,bd->abcd", mm, mm) + np.einsum("ad,bc->abcd", mm, mm)
    )
    assert not np.array_equal(naive, want)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 7, 100])
def test_worker_count_changes_only_rounding(rng, n_threads):
    T = 40
    pos = random_walk(rng, T, 8)
    drift = rng.normal(size=(T, 3))
    lags = np.array([0, 1, 2, 5, 9, 17, 30, 39], np.int32)
    got = kappa4(pos, n_threads, drift_center=drift, lags=lags)
    assert_close_to_reference(got, ref_kappa4(pos, lags, range(8), drift))
    for g, a in zip(got, kappa4(pos, n_threads, drift_center=drift, lags=lags)):
        np.testing.assert_array_equal(g, a)


def test_a_lag_gives_the_same_bits_whatever_other_lags_are_asked(rng):
    # Lags are summed several at a time in one pass over the atoms; that must
    # not change any lag's sums.
    pos = random_walk(rng, 20, 9)
    drift = rng.normal(size=(20, 3))
    lags = np.array([1, 2, 3, 5, 8, 13, 19], np.int32)
    together = kappa4(pos, 3, drift_center=drift, lags=lags)
    for q, lag in enumerate(lags):
        alone = kappa4(pos, 3, drift_center=drift, lags=[lag])
        for t, a in zip(together, alone):
            np.testing.assert_array_equal(t[q], a[0])


def test_float32_and_its_float64_copy_agree_bit_for_bit(rng):
    p32, p64 = float32_exact(random_walk(rng, 25, 12, step=2.0))
    sums = rng.normal(size=(25, 3))
    for n_threads in (1, 4):
        for sum_pos in (None, sums):
            for a, b in zip(kappa4(p32, n_threads, sum_pos=sum_pos), kappa4(p64, n_threads, sum_pos=sum_pos)):
                np.testing.assert_array_equal(a, b)


def test_constant_drift_centre_is_exactly_no_drift(rng):
    pos = random_walk(rng, 15, 4)
    drift = np.tile(rng.normal(size=3) * 1e3, (15, 1))
    for a, b in zip(kappa4(pos, 3, drift_center=drift), kappa4(pos, 3)):
        np.testing.assert_array_equal(a, b)


def test_results_are_symmetric_entry_by_entry(rng):
    kappa, _, cov = kappa4(random_walk(rng, 12, 5), 3)
    for perm in itertools.permutations(range(1, 5)):
        np.testing.assert_array_equal(kappa, np.transpose(kappa, (0, *perm)))
    np.testing.assert_array_equal(cov, np.swapaxes(cov, 1, 2))


def test_gaussian_random_walk_has_vanishing_cumulant(rng):
    # Independent Gaussian steps: every displacement is Gaussian with covariance
    # step^2 * lag * I, whose fourth cumulant is zero.
    T, N, step = 120, 1000, 0.5
    pos = random_walk(rng, T, N, step=step)
    lags = np.array([1, 4, 10], np.int32)
    kappa, mean, cov = kappa4(pos, 4, lags=lags)
    var = step**2 * lags
    assert np.all(np.abs(cov - var[:, None, None] * np.eye(3)) < 0.05 * var[:, None, None])
    assert np.all(np.abs(mean) < 0.05 * np.sqrt(var)[:, None])
    # Against the size of the fourth moment M_xxxx = 3 var^2 the cumulant is sampling noise.
    assert np.all(np.abs(kappa) < 0.06 * 3 * var[:, None, None, None, None] ** 2)


def test_one_atom_over_one_frame_pair_has_no_spread(rng):
    T = 7
    pos = random_walk(rng, T, 3)
    drift = rng.normal(size=(T, 3))
    kappa, mean, cov = kappa4(pos, 2, drift_center=drift, lags=[0, T - 1], atom_indices=np.array([1], np.int64))
    np.testing.assert_array_equal(mean[1], (pos[T - 1, 1] - pos[0, 1]) - (drift[T - 1] - drift[0]))
    assert np.all(cov == 0.0) and np.all(kappa == 0.0) and np.all(mean[0] == 0.0)


def test_common_displacement_leaves_no_spread(rng):
    T, N = 5, 6
    pos = np.repeat(rng.normal(size=(1, N, 3)), T, axis=0)
    pos[T - 1] += [0.3, -1.7, 2.9]
    kappa, mean, cov = kappa4(pos, 2, lags=[T - 1])
    np.testing.assert_allclose(mean[0], [0.3, -1.7, 2.9], rtol=1e-14)
    np.testing.assert_allclose(cov, 0.0, atol=1e-28)
    np.testing.assert_allclose(kappa, 0.0, atol=1e-55)


def test_given_sum_pos_sets_the_mean_and_the_centring(rng):
    T = 9
    pos = random_walk(rng, T, 4)
    sums = rng.normal(size=(T, 3)) * 5
    got = kappa4(pos, 3, sum_pos=sums, atom_start=1)
    np.testing.assert_array_equal(got[1], ref_mean_disp(sums, np.arange(T), 3))
    assert_close_to_reference(got, ref_kappa4(pos, np.arange(T), [1, 2, 3], sum_pos=sums))
    own = kappa4(pos, 3, atom_start=1)
    np.testing.assert_array_equal(own[1], ref_mean_disp(ref_sum_pos(pos, [1, 2, 3]), np.arange(T), 3))


def test_nan_reaches_the_lags_of_its_frame(rng):
    pos = random_walk(rng, 6, 3)
    pos[2, 0, 1] = np.nan
    kappa, mean, cov = kappa4(pos, 2)
    hit = np.array([False, True, True, True, False, False])
    for g in (kappa, mean, cov):
        rows = g.reshape(6, -1)
        assert np.array_equal(np.isnan(rows).any(axis=1), hit)
        assert np.all(np.isfinite(rows[~hit]))


@pytest.mark.parametrize("sum_pos", [None, np.ones((1, 3), np.float32), np.ones((5, 2)), "abc"],
                         ids=["none", "float32", "wrong-shape", "string"])
@pytest.mark.parametrize("n_threads", [1, 0, -5])
def test_single_frame_ignores_sum_pos_and_n_threads(sum_pos, n_threads):
    got = kappa4(np.ones((1, 2, 3), np.float32), n_threads, sum_pos=sum_pos)
    assert isinstance(got, tuple)
    for g, shape in zip(got, [(1, 3, 3, 3, 3), (1, 3), (1, 3, 3)]):
        np.testing.assert_array_equal(g, np.zeros(shape))


@pytest.mark.parametrize("argument", ["sum_pos", "drift_center"])
def test_exported_series_stay_readable_until_the_workers_finish(rng, argument):
    T = 30
    pos = random_walk(rng, T, 4)
    values = pos.sum(axis=1) if argument == "sum_pos" else rng.normal(size=(T, 3))
    exporter = PoisoningExporter(values)
    got = kappa4(pos, 4, **{argument: exporter})
    assert exporter.releases == exporter.exports == 1
    for g, w in zip(got, kappa4(pos, 4, **{argument: values})):
        np.testing.assert_array_equal(g, w)


T_ERR, N_ERR = 6, 4
ERRORS = [*intake_rows(T_ERR, N_ERR), *series_rows("sum_pos", "sum_pos", T_ERR), N_THREADS_ROW]


@pytest.mark.parametrize("i", range(len(ERRORS)), ids=[r.id for r in ERRORS])
def test_errors_in_check_order(i):
    base = {"pos": np.zeros((T_ERR, N_ERR, 3)), "n_threads": 2}
    kwargs = error_call_kwargs(ERRORS, i, base)
    with pytest.raises(ERRORS[i].exc, match=ERRORS[i].match):
        kappa4(**kwargs)
