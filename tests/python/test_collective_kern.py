"""cmsd_tensor of collective_kern and the summed positions behind it: NumPy reference,
worked example, agreement with msd_tensor, and its error table."""

import numpy as np
import pytest

import collective_kern
import meansq_kern
from conftest import float32_exact, random_walk
from moment_cases import N_THREADS_ROW, PoisoningExporter, error_call_kwargs, intake_rows, series_rows
from ref_moments import ref_cmsd, ref_sum_pos

cmsd_tensor = collective_kern.cmsd_tensor


def test_module_and_function_texts():
    assert collective_kern.__doc__ == "Collective MSD tensor kernels"
    doc = cmsd_tensor.__doc__
    assert doc.startswith(
        "cmsd_tensor(pos: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex, "
        "drift_center: object = None, lags: object = None, sum_pos: object = None, "
        "atom_start: typing.SupportsInt | typing.SupportsIndex = 0, "
        "atom_count: typing.SupportsInt | typing.SupportsIndex = -1, atom_indices: object = None) -> "
    )
    assert doc.rstrip().endswith(
        "Compute the cMSD tensor curve for selected lags using t1-block parallel direct differences."
    )


@pytest.mark.parametrize("n_threads", [1, 2, 4, 100])
def test_worked_example_of_two_atoms(n_threads):
    pos = np.zeros((4, 2, 3))
    pos[:, 0, 0] = [0.0, 1.0, 3.0, 6.0]
    got = cmsd_tensor(pos, n_threads)
    want = np.zeros((4, 3, 3))
    want[:, 0, 0] = [0.0, 2.333333333333333, 8.5, 18.0]
    np.testing.assert_array_equal(got, want)
    assert got[1, 0, 0] != 14 / 6  # multiplication by the reciprocal, not a division


SELECTIONS = [
    pytest.param({}, list(range(6)), id="all-atoms"),
    pytest.param({"atom_start": 1, "atom_count": 4}, [1, 2, 3, 4], id="range"),
    pytest.param({"atom_indices": np.array([4, 0, 4, 2], np.int64), "atom_start": -7}, [4, 0, 4, 2],
                 id="indices-int64-repeats"),
    pytest.param({"atom_indices": np.array([5], np.int32)}, [5], id="indices-int32-one"),
]


@pytest.mark.parametrize("lags", [None, [0, 3], [2, 5, 9]], ids=["all-lags", "lag-0-and-3", "sparse"])
@pytest.mark.parametrize("selection, atoms", SELECTIONS)
@pytest.mark.parametrize("with_drift", [False, True], ids=["no-drift", "drift"])
def test_matches_reference_bit_for_bit_with_one_worker(rng, selection, atoms, lags, with_drift):
    T = 10
    pos = random_walk(rng, T, 6)
    drift = rng.normal(size=(T, 3)).cumsum(axis=0) if with_drift else None
    got = cmsd_tensor(pos, 1, drift_center=drift, lags=lags, **selection)
    ref_lags = np.arange(T) if lags is None else np.asarray(lags)
    want = ref_cmsd(ref_sum_pos(pos, atoms), ref_lags, len(atoms), drift)
    assert got.dtype == np.float64 and got.shape == (len(ref_lags), 3, 3)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got, np.swapaxes(got, 1, 2))


@pytest.mark.parametrize("n_threads", [1, 2, 3, 7, 100])
def test_worker_count_changes_only_rounding(rng, n_threads):
    T = 50
    pos = random_walk(rng, T, 8)
    drift = rng.normal(size=(T, 3))
    lags = np.array([0, 1, 2, 5, 9, 17, 30, 49], np.int32)
    want = ref_cmsd(ref_sum_pos(pos, range(8)), lags, 8, drift)
    got = cmsd_tensor(pos, n_threads, drift_center=drift, lags=lags)
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)
    np.testing.assert_array_equal(got, cmsd_tensor(pos, n_threads, drift_center=drift, lags=lags))


@pytest.mark.parametrize("n_threads", [1, 3])
@pytest.mark.parametrize(
    "selection",
    [{"atom_indices": np.array([3], np.int64)}, {"atom_start": 5, "atom_count": 1}, {"atom_start": 6}],
    ids=["index", "range-of-one", "last-atom"],
)
def test_one_selected_atom_equals_msd_tensor(rng, selection, n_threads):
    pos = random_walk(rng, 25, 7)
    drift = rng.normal(size=(25, 3))
    lags = np.array([0, 1, 4, 11, 24], np.int32)
    for d in (None, drift):
        got = cmsd_tensor(pos, n_threads, drift_center=d, lags=lags, **selection)
        want = meansq_kern.msd_tensor(pos, n_threads, drift_center=d, lags=lags, **selection)
        np.testing.assert_array_equal(got, want)


def test_repeated_atom_doubles_the_result(rng):
    pos = random_walk(rng, 12, 5)
    once = cmsd_tensor(pos, 3, atom_indices=np.array([3], np.int64))
    twice = cmsd_tensor(pos, 3, atom_indices=np.array([3, 3], np.int64))
    np.testing.assert_array_equal(twice, 2.0 * once)


def test_float32_and_its_float64_copy_agree_bit_for_bit(rng):
    p32, p64 = float32_exact(random_walk(rng, 30, 40, step=2.0))
    for n_threads in (1, 5):
        np.testing.assert_array_equal(cmsd_tensor(p32, n_threads), cmsd_tensor(p64, n_threads))


def test_constant_drift_centre_is_exactly_no_drift(rng):
    pos = random_walk(rng, 15, 4)
    drift = np.tile(rng.normal(size=3) * 1e3, (15, 1))
    np.testing.assert_array_equal(cmsd_tensor(pos, 3, drift_center=drift), cmsd_tensor(pos, 3))


def test_drift_centre_at_the_selection_mean_cancels_every_displacement(rng):
    pos = random_walk(rng, 20, 6)
    atoms = np.array([0, 2, 5, 2], np.int64)
    centre = np.ascontiguousarray(pos[:, atoms].mean(axis=1))
    got = cmsd_tensor(pos, 3, drift_center=centre, atom_indices=atoms)
    scale = cmsd_tensor(pos, 3, atom_indices=atoms).max()
    np.testing.assert_allclose(got, 0.0, atol=1e-12 * scale)


def test_given_sums_replace_the_positions(rng):
    T = 9
    pos = random_walk(rng, T, 3)
    sums = rng.normal(size=(T, 3)) * 10
    sums.flags.writeable = False  # a read-only array is accepted
    got = cmsd_tensor(pos, 2, sum_pos=sums, atom_start=1)
    np.testing.assert_array_equal(got, cmsd_tensor(np.zeros_like(pos), 2, sum_pos=sums, atom_start=1))
    np.testing.assert_allclose(got, ref_cmsd(sums, np.arange(T), 2), rtol=1e-13)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sums_are_formed_in_double(dtype):
    # 1e8 + 1 - 1e8: float32 additions would lose the 1.
    pos = np.zeros((2, 3, 3), dtype)
    pos[1, :, 0] = [1e8, 1.0, -1e8]
    got = cmsd_tensor(pos, 1, lags=[1])
    assert got[0, 0, 0] == 1.0 * (1.0 / 3.0)


@pytest.mark.parametrize("order, sum_x", [([0, 1, 2], 0.0), ([1, 2, 0], 1.0)], ids=["small-first", "small-last"])
def test_sums_follow_the_selection_order(order, sum_x):
    pos = np.zeros((2, 3, 3))
    pos[1, :, 0] = [1.0, 1e16, -1e16]
    got = cmsd_tensor(pos, 1, lags=[1], atom_indices=np.array(order, np.int32))
    assert got[0, 0, 0] == sum_x * sum_x * (1.0 / 3.0)


def test_nan_reaches_the_lags_of_its_frame(rng):
    pos = random_walk(rng, 6, 3)
    pos[2, 0, 1] = np.nan
    got = cmsd_tensor(pos, 2)
    hit = np.array([False, True, True, True, False, False])
    assert np.array_equal(np.isnan(got[:, 1, 1]), hit)
    assert np.all(np.isfinite(got[~hit]))


def test_single_frame_checks_sum_pos_but_not_n_threads():
    pos = np.ones((1, 2, 3))
    np.testing.assert_array_equal(cmsd_tensor(pos, 0), np.zeros((1, 3, 3)))
    np.testing.assert_array_equal(cmsd_tensor(pos, -5, sum_pos=np.ones((1, 3))), np.zeros((1, 3, 3)))
    with pytest.raises(ValueError, match=r"^sum_pos dtype must be float64$"):
        cmsd_tensor(pos, 0, sum_pos=np.ones((1, 3), np.float32))
    with pytest.raises(ValueError, match=r"^sum_pos must have the same leading dimension as pos$"):
        cmsd_tensor(pos, 0, sum_pos=np.ones((2, 3)))


@pytest.mark.parametrize("argument", ["sum_pos", "drift_center"])
def test_exported_series_stay_readable_until_the_workers_finish(rng, argument):
    T = 30
    pos = random_walk(rng, T, 4)
    values = pos.sum(axis=1) if argument == "sum_pos" else rng.normal(size=(T, 3))
    exporter = PoisoningExporter(values)
    got = cmsd_tensor(pos, 4, **{argument: exporter})
    assert exporter.releases == exporter.exports == 1
    np.testing.assert_array_equal(got, cmsd_tensor(pos, 4, **{argument: values}))


T_ERR, N_ERR = 6, 4
ERRORS = [*intake_rows(T_ERR, N_ERR), *series_rows("sum_pos", "sum_pos", T_ERR), N_THREADS_ROW]


@pytest.mark.parametrize("i", range(len(ERRORS)), ids=[r.id for r in ERRORS])
def test_errors_in_check_order(i):
    base = {"pos": np.zeros((T_ERR, N_ERR, 3)), "n_threads": 2}
    kwargs = error_call_kwargs(ERRORS, i, base)
    with pytest.raises(ERRORS[i].exc, match=ERRORS[i].match):
        cmsd_tensor(**kwargs)
