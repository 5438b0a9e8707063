"""fourpoint_kern: chi4, g4 and s4 against NumPy references from their definitions,
closed forms (every atom mobile or none, the zero wave vector against chi4, a worked
pair example), bit-identities over rows, workers and float32 copies, singular and
non-finite cells, and the refusals in their check order."""

import os
import sys
import textwrap

import numpy as np
import pytest

from conftest import float32_exact, random_walk, run_counted_script, unaligned
from ref_fourpoint import chi4_ref, g4_ref, s4_ref, selected

fk = pytest.importorskip("fourpoint_kern")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
import make_s4_fixtures as s4_fixtures  # noqa: E402  (the recorded cases and how they are called)

T, N_ALL = 12, 14
I32 = np.int32
# Skewed enough that rho_in (2.45) lies well below rho_WS (3.0): both image modes are reachable.
CELL = np.array([[6.0, 0.0, 0.0], [3.0, 5.2, 0.0], [3.0, 1.7, 4.9]])

SLICES = {
    "one-row": [[0, T]],
    "strided-rows": [[0, 4], [4, 9], [9, T]],
    "clipped-and-empty": [[-5, 3], [7, 2], [T, T + 4], [3, 100]],
    "overlapping": [[0, 8], [5, T], [5, T]],
    "no-rows": np.zeros((0, 2), I32),
}
SELECTIONS = {
    "all": {},
    "range": {"atom_start": 3, "atom_count": 8},
    "to-last": {"atom_start": 5},
    "indices-with-repeat": {"atom_indices": np.array([9, 0, 4, 4, 13, 7, 2], np.int64)},
    "indices-int32": {"atom_indices": np.array([1, 3, 5, 7, 11], np.int32)},
}
LAGS = np.array([0, 1, 3, 7], I32)


def slices(name):
    return np.ascontiguousarray(SLICES[name], dtype=I32).reshape(-1, 2)


@pytest.fixture
def traj(rng):
    """Unwrapped walk of N_ALL atoms with steps comparable to `a`, so mobility is mixed."""
    return random_walk(rng, T, N_ALL, step=0.6)


def frac_of(rng, n):
    """Fractional coordinates of n atoms, partly outside [0, 1) (the kernels wrap them)."""
    return rng.uniform(-0.4, 1.4, size=(T, n, 3))


def frame_cells(rng):
    """A (T, 3, 3) cell that changes a little from frame to frame."""
    return np.ascontiguousarray(CELL * rng.uniform(0.98, 1.02, size=(T, 3, 3)))


def assert_tuple_equal(got, expect):
    assert len(got) == len(expect)
    for g, e in zip(got, expect):
        np.testing.assert_array_equal(g, e)


def radii(H):
    """rho_in (half the smallest plane spacing) and rho_WS (half the shortest lattice vector)."""
    G = H @ H.T
    rho_in = 0.5 / np.sqrt(np.diag(np.linalg.inv(G))).max()
    n = np.array([v for v in np.ndindex(7, 7, 7)]) - 3
    n = n[np.any(n != 0, axis=1)]
    rho_ws = 0.5 * np.sqrt(np.min(np.einsum("ij,jk,ik->i", n, G, n)))
    return rho_in, rho_ws


# ---------------------------------------------------------------------- chi4


@pytest.mark.parametrize("sel_name", list(SELECTIONS))
@pytest.mark.parametrize("slice_name", list(SLICES))
def test_chi4_matches_reference(traj, slice_name, sel_name):
    sel_kw = SELECTIONS[sel_name]
    sel = selected(N_ALL, **sel_kw)
    chi, qm, n = fk.chi4(traj, 0.8, LAGS, 3, slices(slice_name), **sel_kw)
    ref_chi, ref_qm, ref_n = chi4_ref(traj, 0.8, LAGS, slices(slice_name), sel)
    assert chi.dtype == qm.dtype == np.float64 and n.dtype == np.int64
    np.testing.assert_array_equal(n, ref_n)
    np.testing.assert_allclose(qm, ref_qm, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(chi, ref_chi, rtol=1e-10, atol=1e-13)
    # Lag 0 never moves an atom; a lag with origins has a finite chi4.
    assert np.all(qm[0][n[0] > 0] == 0.0)


@pytest.mark.parametrize(
    "a, expect_q",
    [(1e-200, 1.0), (1e100, 0.0)],  # a*a underflows to 0: every atom mobile, lag 0 included
    ids=["every-atom-mobile", "no-atom-mobile"],
)
def test_chi4_closed_forms(traj, a, expect_q):
    chi, qm, n = fk.chi4(traj, a, LAGS, 2, slices("one-row"))
    np.testing.assert_array_equal(n, T - LAGS)
    np.testing.assert_array_equal(qm, expect_q)
    np.testing.assert_array_equal(chi, 0.0)


def test_chi4_rows_without_origins_and_defaults(traj):
    chi, qm, n = fk.chi4(traj, 0.8, np.array([2, 9], I32), 1, np.array([[0, 5]], I32))
    np.testing.assert_array_equal(n, [3, 0])
    assert np.isnan(chi[1]) and np.isnan(qm[1]) and np.isfinite(chi[0])
    # Keywords in any order equal positions; the defaults select every atom.
    by_kw = fk.chi4(t1_slices=np.array([[0, 5]], I32), n_threads=1, lags=np.array([2, 9], I32), a=0.8,
                    pos_unwrap=traj, atom_indices=None, atom_count=-1, atom_start=0)
    assert_tuple_equal(by_kw, (chi, qm, n))


def test_chi4_nan_coordinate_makes_the_atom_immobile(traj):
    walk = traj.copy()
    walk[6, 2, 1] = np.nan
    sel = selected(N_ALL)
    got = fk.chi4(walk, 0.8, LAGS, 2, slices("one-row"))
    ref = chi4_ref(walk, 0.8, LAGS, slices("one-row"), sel)
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r, rtol=1e-10, atol=1e-13)


# ------------------------------------------------------------------------ g4


def test_g4_worked_example():
    """Two atoms 1.5 apart in a cube of edge 10; only atom 0 moves over the one origin."""
    pos = np.array([[[0.1, 0.1, 0.1], [0.25, 0.1, 0.1]]] * 2)
    pos_unwrap = pos * 10.0
    pos_unwrap[1, 0, 0] += 2.0
    cell = 10.0 * np.eye(3)[None]
    g4, ideal, pairs, n, qm, qv = fk.g4(pos, pos_unwrap, cell, 1.0, 2.5, 1.0, 3, np.array([1], I32), 1,
                                        np.array([[0, 2]], I32), True)
    np.testing.assert_array_equal(pairs, [[0, 1, 0]])
    np.testing.assert_array_equal(n, [1])
    np.testing.assert_array_equal(qm, [0.5])
    np.testing.assert_array_equal(qv, [0.25])
    np.testing.assert_array_equal(g4, [[0.0, -0.25, 0.0]])
    shell = 4.1887902047863905 * (np.array([1.0, 2.0, 3.0]) ** 3 - np.array([0.0, 1.0, 2.0]) ** 3)
    np.testing.assert_allclose(ideal, [0.001 * shell], rtol=1e-15)


G4_CASES = [
    ("static-nearest", True, 0.4),
    ("static-search", True, None),
    ("per-frame-nearest", False, 0.4),
    ("per-frame-search", False, None),
]


@pytest.mark.parametrize("sel_name", ["all", "indices-with-repeat"])
@pytest.mark.parametrize("static, r_frac", [c[1:] for c in G4_CASES], ids=[c[0] for c in G4_CASES])
def test_g4_matches_pair_sum_over_lattice_images(rng, traj, static, r_frac, sel_name):
    """r_max below rho_in takes the rounded image, between rho_in and rho_WS the image search."""
    sel_kw = SELECTIONS[sel_name]
    sel = selected(N_ALL, **sel_kw)
    pos = frac_of(rng, len(sel))
    cell = CELL[None].copy() if static else frame_cells(rng)
    rho = np.array([radii(H) for H in cell])
    r_max = 2.0 * r_frac * rho[:, 0].min() if r_frac else 0.5 * (rho[:, 0].max() + rho[:, 1].min())
    if r_frac is None:
        assert rho[:, 0].max() < r_max < rho[:, 1].min()
    got = fk.g4(pos, traj, cell, 0.8, r_max, r_max / 7, 7, LAGS, 3, slices("overlapping"), static, **sel_kw)
    ref = g4_ref(pos, traj, cell, 0.8, r_max, r_max / 7, 7, LAGS, slices("overlapping"), static, sel)
    assert [g.dtype for g in got] == [np.float64, np.float64, np.int64, np.int64, np.float64, np.float64]
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_array_equal(got[3], ref[3])
    assert got[2].sum() > 20
    for g, r in zip(got[:2] + got[4:], ref[:2] + ref[4:]):
        np.testing.assert_allclose(g, r, rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("a", [1e-200, 1e100], ids=["every-atom-mobile", "no-atom-mobile"])
def test_g4_vanishes_when_mobility_is_uniform(rng, traj, a):
    g4, _, pairs, n, qm, qv = fk.g4(frac_of(rng, N_ALL), traj, CELL[None], a, 2.0, 0.25, 8, LAGS, 2,
                                    slices("one-row"), True)
    assert pairs.sum() > 0
    np.testing.assert_array_equal(g4, 0.0)
    np.testing.assert_array_equal(qv, 0.0)
    np.testing.assert_array_equal(qm, 1.0 if a < 1 else 0.0)


def test_g4_edges_of_the_bins_and_rows(rng, traj):
    # One atom: no pair, zero ideal density, Q still defined.
    one = fk.g4(frac_of(rng, 1), traj, CELL[None], 0.8, 2.0, 0.5, 4, LAGS, 1, slices("one-row"), True,
                atom_indices=np.array([5], I32))
    np.testing.assert_array_equal(one[0], 0.0)
    np.testing.assert_array_equal(one[1], 0.0)
    np.testing.assert_array_equal(one[2], 0)
    assert np.all(np.isfinite(one[4]))
    # No rows: empty sums, NaN means.
    none = fk.g4(frac_of(rng, N_ALL), traj, CELL[None], 0.8, 2.0, 0.5, 4, LAGS, 4, slices("no-rows"), True)
    np.testing.assert_array_equal(none[3], 0)
    assert np.all(np.isnan(none[4])) and np.all(np.isnan(none[5]))
    np.testing.assert_array_equal(none[0], 0.0)
    # A pair exactly at r_max, or whose scaled distance is exactly nbins, is not counted.
    pos = np.array([[[0.0, 0.0, 0.0], [0.25, 0.0, 0.0]]] * 2)
    cube = 8.0 * np.eye(3)[None]
    at_rmax = fk.g4(pos, pos * 8, cube, 1.0, 2.0, 0.5, 8, np.array([0], I32), 1, np.array([[0, 2]], I32), True)
    at_nbins = fk.g4(pos, pos * 8, cube, 1.0, 3.0, 0.5, 4, np.array([0], I32), 1, np.array([[0, 2]], I32), True)
    inside = fk.g4(pos, pos * 8, cube, 1.0, 3.0, 0.5, 5, np.array([0], I32), 1, np.array([[0, 2]], I32), True)
    assert at_rmax[2].sum() == 0 and at_nbins[2].sum() == 0
    np.testing.assert_array_equal(inside[2], [[0, 0, 0, 0, 2]])


def test_g4_nan_bin_width_and_coordinates(rng, traj):
    pos = frac_of(rng, N_ALL)
    g4, ideal, pairs, n, qm, _ = fk.g4(pos, traj, CELL[None], 0.8, 2.0, np.nan, 4, LAGS, 2, slices("one-row"), True)
    np.testing.assert_array_equal(pairs, 0)
    assert np.all(np.isnan(ideal)) and np.all(np.isfinite(qm))
    # A NaN coordinate at t0 drops that atom's pairs at the origins from that frame only.
    bad = pos.copy()
    bad[4, 3, 0] = np.nan
    sel = selected(N_ALL)
    got = fk.g4(bad, traj, CELL[None], 0.8, 2.0, 0.25, 8, LAGS, 2, slices("one-row"), True)
    ref = g4_ref(bad, traj, CELL[None], 0.8, 2.0, 0.25, 8, LAGS, slices("one-row"), True, sel)
    clean = fk.g4(pos, traj, CELL[None], 0.8, 2.0, 0.25, 8, LAGS, 2, slices("one-row"), True)
    assert got[2].sum() < clean[2].sum()
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-11, atol=1e-11)


# ------------------------------------------------------------------------ s4

Q_RANGE = np.arange(-2, 3)
Q_INT = np.ascontiguousarray(np.stack(np.meshgrid(Q_RANGE, Q_RANGE, Q_RANGE, indexing="ij"), -1).reshape(-1, 3), I32)
Q_INT = Q_INT[np.abs(Q_INT).sum(axis=1) <= 3]  # 63 rows: several batches of 8 and a remainder
SHELL_ID = np.floor(np.linalg.norm(Q_INT, axis=1)).astype(I32)
Q_MIN, Q_MAX, DQ, Q_BINS = 0.5, 3.1, 0.45, 7


@pytest.mark.parametrize("sel_name", ["all", "range", "indices-with-repeat"])
@pytest.mark.parametrize("static", [True, False], ids=["static", "per-frame"])
@pytest.mark.parametrize("slice_name", ["strided-rows", "overlapping", "clipped-and-empty"])
def test_s4_matches_reference(rng, traj, static, slice_name, sel_name):
    sel_kw = SELECTIONS[sel_name]
    sel = selected(N_ALL, **sel_kw)
    pos = frac_of(rng, len(sel))
    cell = CELL[None].copy() if static else frame_cells(rng)
    args = (pos, traj, cell, Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS)
    got = fk.s4(*args, 3, slices(slice_name), static, **sel_kw)
    ref = s4_ref(pos, traj, cell, Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS, slices(slice_name),
                 static, sel)
    assert [g.dtype for g in got] == [np.float64, np.int64, np.int64, np.float64]
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_array_equal(got[2], ref[2])
    assert got[1].sum() > 0
    np.testing.assert_allclose(got[3], ref[3], rtol=1e-13)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("static", [True, False], ids=["static", "per-frame"])
def test_s4_many_atoms_match_reference(rng, static):
    """150 atoms: the mobility of each lag spans three 64-atom words, the last one partial."""
    n_all, frames = 150, 9
    traj = random_walk(rng, frames, n_all, step=0.6)
    pos = rng.uniform(-0.4, 1.4, size=(frames, n_all, 3))
    cell = CELL[None].copy() if static else np.ascontiguousarray(CELL * rng.uniform(0.98, 1.02, (frames, 3, 3)))
    lags, rows = np.array([0, 1, 2, 5], I32), np.array([[0, 6], [3, frames]], I32)
    args = (pos, traj, cell, Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, lags)
    got = fk.s4(*args, 2, rows, static)
    ref = s4_ref(*args, rows, static, np.arange(n_all))
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[3], ref[3], rtol=1e-13)
    assert 0.1 < got[3][1] < 0.9  # mobility mixed over the atoms
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("sel_name", ["all", "indices-with-repeat"])
def test_s4_zero_wave_vector_equals_chi4(rng, traj, sel_name):
    sel_kw = SELECTIONS[sel_name]
    n_sel = len(selected(N_ALL, **sel_kw))
    rows = slices("overlapping")
    s4v, samples, n, qm = fk.s4(frac_of(rng, n_sel), traj, CELL[None], np.zeros((1, 3), I32), np.zeros(1, I32),
                                0.0, 1.0, 1.0, 1, 0.8, LAGS, 2, rows, True, **sel_kw)
    chi, chi_qm, chi_n = fk.chi4(traj, 0.8, LAGS, 2, rows, **sel_kw)
    np.testing.assert_array_equal(n, chi_n)
    np.testing.assert_array_equal(samples[:, 0], chi_n)
    np.testing.assert_allclose(qm, chi_qm, rtol=1e-14)
    np.testing.assert_allclose(s4v[:, 0], chi, rtol=1e-9, atol=1e-12)


def test_s4_closed_forms_and_empty_shells(rng, traj):
    pos = frac_of(rng, N_ALL)
    shells = np.where(SHELL_ID == 1, 2, SHELL_ID)  # shell 1 gets no row
    # Every atom mobile: A = B and S4 = 0 wherever a shell has samples.
    s4v, samples, n, qm = fk.s4(pos, traj, CELL[None], Q_INT, shells, Q_MIN, Q_MAX, DQ, 4, 1e-200, LAGS, 2,
                                slices("one-row"), True)
    np.testing.assert_array_equal(qm, 1.0)
    np.testing.assert_array_equal(samples[:, 1], 0)
    assert np.all(np.isnan(s4v[:, 1]))
    np.testing.assert_array_equal(s4v[:, [0, 2]], 0.0)
    # Lag 0 moves no atom: A = 0 and Q = 0, so |A - Q B|^2 vanishes in every shell with samples.
    s4v, samples, n, qm = fk.s4(pos, traj, CELL[None], Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, 4, 0.8,
                                np.array([0], I32), 1, slices("one-row"), True)
    np.testing.assert_array_equal(qm, [0.0])
    np.testing.assert_array_equal(s4v[0, :3], 0.0)
    assert SHELL_ID.max() == 2 and samples[0, 3] == 0 and np.isnan(s4v[0, 3])


def test_s4_per_frame_window_and_nan_cells(rng, traj):
    pos = frac_of(rng, N_ALL)
    cell = frame_cells(rng)
    rows = slices("one-row")
    base = fk.s4(pos, traj, cell, Q_INT, None, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS, 2, rows, False)
    # shell_id is ignored with per-frame cells, whatever it is.
    assert_tuple_equal(fk.s4(pos, traj, cell, Q_INT, "ignored", Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS, 2, rows,
                             False), base)
    # A NaN window accepts no wave vector; origins and Q are still counted.
    nan_window = fk.s4(pos, traj, cell, Q_INT, None, Q_MIN, np.nan, DQ, Q_BINS, 0.8, LAGS, 2, rows, False)
    np.testing.assert_array_equal(nan_window[1], 0)
    assert np.all(np.isnan(nan_window[0]))
    np.testing.assert_array_equal(nan_window[2], base[2])
    np.testing.assert_array_equal(nan_window[3], base[3])
    # A NaN cell at t1 accepts nothing at that frame but keeps its origins.
    bad = cell.copy()
    bad[5, 1, 1] = np.nan
    got = fk.s4(pos, traj, bad, Q_INT, None, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS, 2, rows, False)
    np.testing.assert_array_equal(got[2], base[2])
    np.testing.assert_array_equal(got[3], base[3])
    assert np.all(got[1] <= base[1]) and got[1].sum() < base[1].sum()


def test_s4_static_phases_ignore_integer_shifts(rng, traj):
    pos = frac_of(rng, N_ALL)
    args = (traj, CELL[None], Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, 4, 0.8, LAGS, 2, slices("one-row"), True)
    a = fk.s4(pos, *args)
    b = fk.s4(pos + rng.integers(-3, 4, size=pos.shape), *args)
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_allclose(a[0], b[0], rtol=1e-9)


# --------------------------------------------- identities over rows, workers, dtypes


def calls(rng, traj):
    """One call of each function as f(pos_unwrap, pos, rows, n_threads)."""
    pos = frac_of(rng, N_ALL)
    cells = frame_cells(rng)
    return {
        "chi4": lambda pu, p, rows, n: fk.chi4(pu, 0.8, LAGS, n, rows),
        "g4-static": lambda pu, p, rows, n: fk.g4(p, pu, CELL[None], 0.8, 2.0, 0.3, 7, LAGS, n, rows, True),
        "g4-per-frame": lambda pu, p, rows, n: fk.g4(p, pu, cells, 0.8, 2.0, 0.3, 7, LAGS, n, rows, False),
        "s4-static": lambda pu, p, rows, n: fk.s4(p, pu, CELL[None], Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8,
                                                  LAGS, n, rows, True),
        "s4-per-frame": lambda pu, p, rows, n: fk.s4(p, pu, cells, Q_INT, None, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS,
                                                     n, rows, False),
    }, pos


FUNCTIONS = ["chi4", "g4-static", "g4-per-frame", "s4-static", "s4-per-frame"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_results_do_not_depend_on_workers_and_float32_copies_agree(rng, traj, name):
    fns, pos = calls(rng, traj)
    fn = fns[name]
    rows = slices("clipped-and-empty")
    expect = fn(traj, pos, rows, 1)
    for n_threads in (0, -3, 2, 3, 64):
        assert_tuple_equal(fn(traj, pos, rows, n_threads), expect)
    traj32, traj64 = float32_exact(traj)
    pos32, pos64 = float32_exact(pos)
    assert_tuple_equal(fn(traj32, pos32, rows, 3), fn(traj64, pos64, rows, 3))
    # Read-only inputs are read in place.
    ro = [a.copy() for a in (traj, pos)]
    for a in ro:
        a.flags.writeable = False
    assert_tuple_equal(fn(ro[0], ro[1], rows, 2), expect)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_repeated_row_doubles_the_counts_only(rng, traj, name):
    fns, pos = calls(rng, traj)
    once = fns[name](traj, pos, slices("one-row"), 2)
    twice = fns[name](traj, pos, np.array([[0, T], [0, T]], I32), 2)
    n_idx = {"chi4": 2, "g4-static": 3, "g4-per-frame": 3, "s4-static": 2, "s4-per-frame": 2}[name]
    np.testing.assert_array_equal(twice[n_idx], 2 * once[n_idx])
    if name.startswith("chi4"):
        np.testing.assert_allclose(twice[0], once[0], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(twice[1], once[1], rtol=1e-14)
    elif name.startswith("s4"):
        np.testing.assert_array_equal(twice[1], 2 * once[1])
        np.testing.assert_allclose(twice[0], once[0], rtol=1e-11)
        np.testing.assert_array_equal(twice[3], once[3])
    else:
        np.testing.assert_array_equal(twice[2], 2 * once[2])
        np.testing.assert_allclose(twice[0], 2 * once[0], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(twice[1], 2 * once[1], rtol=1e-14)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_each_lag_is_computed_as_if_alone(rng, name):
    """Forty lags (more than one pair search serves in g4) give, lag by lag, the bits of a call
    with that lag alone."""
    T_long = 48
    traj = random_walk(rng, T_long, 6, step=0.6)
    pos = rng.uniform(-0.4, 1.4, size=(T_long, 6, 3))
    cells = np.ascontiguousarray(CELL * rng.uniform(0.98, 1.02, size=(T_long, 3, 3)))
    rows = np.array([[3, 30], [20, T_long]], I32)
    lags = np.arange(1, 41, dtype=I32)
    fn = {
        "chi4": lambda lg: fk.chi4(traj, 0.8, lg, 2, rows),
        "g4-static": lambda lg: fk.g4(pos, traj, CELL[None], 0.8, 2.0, 0.3, 7, lg, 2, rows, True),
        "g4-per-frame": lambda lg: fk.g4(pos, traj, cells, 0.8, 2.0, 0.3, 7, lg, 2, rows, False),
        "s4-static": lambda lg: fk.s4(pos, traj, CELL[None], Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, lg, 2,
                                      rows, True),
        "s4-per-frame": lambda lg: fk.s4(pos, traj, cells, Q_INT, None, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, lg, 2, rows,
                                         False),
    }[name]
    together = fn(lags)
    assert together[0].shape[0] == len(lags)
    if name.startswith("g4"):
        assert together[2][32:].sum() > 0
    for k in (0, 1, 31, 32, 33, 39):
        alone = fn(lags[k:k + 1])
        for t, a in zip(together, alone):
            np.testing.assert_array_equal(t[k], a[0])


# ---------------------------------------------- s4: recorded bits, phases per origin

S4_RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "s4_rows.npz")


def test_s4_keeps_the_recorded_bits():
    """Every case of data/make_s4_fixtures.py (float32 and float64; one row, a row per frame,
    overlapping and clipped rows; range and index selections; four lag sets; 1 and 3 threads;
    NaN in pos or in pos_unwrap; static and per-frame cells) gives exactly the results recorded
    when s4 took every phase once per (later frame, lag)."""
    rec = np.load(S4_RECORD)
    offset = dict.fromkeys(s4_fixtures.OUTPUTS, 0)
    for case in s4_fixtures.cases():
        got = s4_fixtures.call(rec["pos"], rec["unwrap"], rec["cells"], *case)
        for name, value in zip(s4_fixtures.OUTPUTS, got):
            expect = rec[name][offset[name]:offset[name] + value.size]
            offset[name] += value.size
            assert value.ravel().tobytes() == expect.tobytes(), (name, case)
    assert all(offset[name] == rec[name].size for name in offset)


COUNT_SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    import numpy as np
    counter = ctypes.CDLL(sys.argv[1])
    import fourpoint_kern as fk

    rng = np.random.default_rng(17)
    T, N_ALL = 12, 9
    unwrap = np.cumsum(rng.normal(scale=0.6, size=(T, N_ALL, 3)), axis=0)
    sel = np.array([4, 0, 4, 8, 2, 6, 1], np.int64)
    pos = rng.uniform(-0.4, 1.4, size=(T, len(sel), 3))
    q_int = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, -1, 0], [0, 1, 1], [1, 0, -1], [2, 0, 0],
                      [1, 1, 1], [0, 2, -1], [3, 0, 0]], np.int32)
    cell = np.diag([6.0, 5.0, 4.5])
    cells = np.ascontiguousarray(cell * rng.uniform(0.9, 1.1, size=(T, 3, 3)))
    out = []
    for lags, rows, static in json.loads(sys.argv[2]):
        before = counter.sincos_counter_sincos()
        r = fk.s4(pos, unwrap, cell[None] if static else cells, q_int, np.zeros(len(q_int), np.int32), 0.0, 1.5,
                  0.5, 3, 0.8, np.array(lags, np.int32), 3, np.array(rows, np.int32).reshape(-1, 2), static,
                  atom_indices=sel)
        out.append({"sincos": counter.sincos_counter_sincos() - before, "sin": counter.sincos_counter_sin(),
                    "cos": counter.sincos_counter_cos(), "samples": int(r[1].sum())})
    print(json.dumps(out))
""")
COUNT_CASES = [
    ([0, 1, 2, 5], [[0, 12]]),
    ([1, 3, 4, 11], [[0, 7], [4, 12], [2, 9], [4, 12]]),
    ([2, 7], [[t, t + 1] for t in range(12)]),
    ([0, 3], [[-3, 5], [5, 40], [9, 9], [11, 4]]),
]


def origin_frames(lags, row, T=12):
    """The distinct origin frames t0 = t1 - lag of one row's later frames t1."""
    return {t1 - lag for t1 in range(max(0, row[0]), min(T, row[1])) for lag in lags if lag <= t1}


def test_s4_takes_each_phase_once_per_origin_frame_with_a_static_cell():
    """Static cell: one sincos per (origin frame of a row, selected atom, wave vector), however many
    lags reach that frame.  Per-frame cells: one per (origin, atom, kept wave vector), as the
    samples count them.  No separate sine or cosine in either."""
    n_sel, nq = 7, 11
    steps = [[lags, rows, static] for lags, rows in COUNT_CASES for static in (True, False)]
    results = run_counted_script(fk, COUNT_SCRIPT, "scalar", steps)
    for (lags, rows, static), got in zip(steps, results):
        assert got["sin"] == got["cos"] == 0
        if static:
            assert got["sincos"] == sum(len(origin_frames(lags, row)) for row in rows) * n_sel * nq, (lags, rows)
        else:
            assert 0 < got["sincos"] == got["samples"] * n_sel, (lags, rows)


# ----------------------------------------------------------- singular cells


def test_g4_cell_refusals(rng, traj):
    pos = frac_of(rng, N_ALL)
    rows = slices("one-row")

    def g4(cell, static, r_max=2.0, lags=LAGS, rows=rows):
        return fk.g4(pos, traj, cell, 0.8, r_max, 0.5, 4, lags, 2, rows, static)

    flat = CELL.copy()
    flat[2] = 0.0
    with pytest.raises(RuntimeError, match=r"^metric3: non-positive determinant$"):
        g4(flat[None], True)
    with pytest.raises(ValueError, match=r"^Degenerate periodic subspace$"):
        g4(np.full((1, 3, 3), np.nan), True)
    with pytest.raises(ValueError, match=r"^G4 requires r_max <= rho_WS=5 for the selected periodic subspace; "
                                         r"got r_max=6\.$"):
        g4(10.0 * np.eye(3)[None], True, r_max=6.0)
    with pytest.raises(ValueError, match=r"^r_max must be a finite positive float$"):
        g4(CELL[None], True, r_max=np.nan)
    # Per-frame cells: a bad cell at an earlier frame fails inside the workers ...
    cells = frame_cells(rng)
    cells[4, 1] = 0.0
    with pytest.raises(RuntimeError, match=r"^metric3: non-positive determinant$"):
        g4(cells, False)
    # ... but only where an origin reaches it: frame 4 is only ever a later frame here.
    g4(cells, False, lags=np.array([0], I32), rows=np.array([[0, 4], [5, T]], I32))
    # Two bad earlier frames in one row: the one the row's origins meet first (later frame 5
    # with lag 2 reaches frame 3 before lag 5 reaches frame 0) decides the message.
    cells = frame_cells(rng)
    cells[0] = np.nan
    cells[3, 2] = 0.0
    with pytest.raises(RuntimeError, match=r"^metric3: non-positive determinant$"):
        g4(cells, False, lags=np.array([2, 5], I32), rows=np.array([[5, T]], I32))
    with pytest.raises(ValueError, match=r"^Degenerate periodic subspace$"):
        g4(cells, False, lags=np.array([2, 5], I32), rows=np.array([[2, T]], I32))
    with pytest.raises(ValueError, match=r"^r_max must be a finite positive float$"):
        g4(frame_cells(rng), False, r_max=np.nan)
    # A NaN r_max with per-frame cells and no origin at all returns the empty sums.
    empty = g4(frame_cells(rng), False, r_max=np.nan, rows=slices("no-rows"))
    np.testing.assert_array_equal(empty[3], 0)


def test_s4_cell_refusals(rng, traj):
    pos = frac_of(rng, N_ALL)

    def s4(cell, static, lags=LAGS, rows=slices("one-row"), shell_id=SHELL_ID):
        return fk.s4(pos, traj, cell, Q_INT, shell_id, Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, lags, 2, rows, static)

    tiny = np.diag([1e-7, 1e-6, 1e-6])[None]  # det 1e-19
    with pytest.raises(RuntimeError, match=r"^Singular cell encountered in static S4 kernel\.$"):
        s4(tiny, True)
    bad_ids = SHELL_ID.copy()
    bad_ids[0] = Q_BINS
    with pytest.raises(RuntimeError, match=r"^Singular cell encountered in static S4 kernel\.$"):
        s4(tiny, True, shell_id=bad_ids)  # the cell is judged before the shell ids
    s4(np.diag([2e-6, 1e-6, 1e-6])[None], True)  # det 2e-18 is not singular
    cells = frame_cells(rng)
    cells[2] = tiny[0]
    msg = r"^Encountered singular/degenerate cell in variable-cell S4 kernel\.$"
    with pytest.raises(RuntimeError, match=msg):
        s4(cells, False)
    # Frame 2 as a later frame without usable lag still has its cell tested.
    with pytest.raises(RuntimeError, match=msg):
        s4(cells, False, lags=np.array([5], I32), rows=np.array([[2, 3]], I32))
    # A frame that is only ever a time origin is not tested.
    got = s4(cells, False, lags=np.array([1, 3], I32), rows=np.array([[3, T]], I32))
    assert got[2].tolist() == [T - 3, T - 3]


# ------------------------------------------------------------------ refusals


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def empty_atoms(T_):
    """A (T, 0, 3) array whose strides pass the row-major test (first stride 0)."""
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(T_, 0, 3), strides=(0, 24, 8))


NOT_ND = " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."


def chi4_base(traj):
    return dict(pos_unwrap=traj, a=0.8, lags=LAGS, n_threads=2, t1_slices=slices("one-row"))


CHI4_REFUSALS = [
    ("pos-none", {"pos_unwrap": None}, ValueError, "pos_unwrap" + NOT_ND),
    ("pos-list", {"pos_unwrap": [[[0.0, 0.0, 0.0]]]}, ValueError, "pos_unwrap" + NOT_ND),
    ("pos-int", {"pos_unwrap": np.zeros((T, 3, 3), I32), "t1_slices": None},
     ValueError, "pos_unwrap dtype must be float32 or float64"),
    ("slices-before-lags", {"t1_slices": np.zeros((1, 2)), "lags": LAGS.astype(np.int64)},
     ValueError, "t1_slices dtype must be int32."),
    ("lags-dtype-before-a", {"lags": LAGS.astype(np.int64), "a": -1.0}, ValueError, "lags dtype must be int32."),
    ("lags-reversed", {"lags": LAGS[::-1]}, ValueError, "lags must be C-contiguous (last stride mismatch)."),
    ("pos-every-other-frame", {"pos_unwrap": "every-other"}, ValueError,
     "pos_unwrap must be C-contiguous (stride mismatch)."),
    ("a-nan-before-shape", {"a": np.nan, "pos_unwrap": np.zeros((T, 3, 2))}, ValueError,
     "a must be a finite positive float"),
    ("a-inf", {"a": np.inf}, ValueError, "a must be a finite positive float"),
    ("a-zero", {"a": 0.0}, ValueError, "a must be a finite positive float"),
    ("a-negative-zero", {"a": -0.0}, ValueError, "a must be a finite positive float"),
    ("pos-shape", {"pos_unwrap": np.zeros((T, 3, 2)), "lags": np.zeros((1, 1), I32)}, ValueError,
     "pos_unwrap must be (T,N,3)"),
    ("lags-shape", {"lags": np.zeros((1, 1), I32), "t1_slices": np.zeros(2, I32)}, ValueError, "lags must be (K,)"),
    ("slices-shape", {"t1_slices": np.zeros(2, I32), "atom_start": 99}, ValueError, "t1_slices must be (S,2)"),
    ("no-atoms", {"pos_unwrap": empty_atoms(T)}, ValueError, "pos has empty atom dimension"),
    ("range-before-empty-lags", {"atom_start": 99, "lags": np.zeros(0, I32)}, ValueError,
     "atom_start/atom_count out of range"),
    ("count-zero", {"atom_count": 0}, ValueError, "atom_start/atom_count out of range"),
    ("count-beyond", {"atom_start": 10, "atom_count": 5}, ValueError, "atom_start/atom_count out of range"),
    ("huge-count", {"atom_start": 1, "atom_count": 2**63 - 1}, ValueError, "atom_start/atom_count out of range"),
    ("indices-list", {"atom_indices": [0, 1]}, TypeError, None),
    ("indices-2d", {"atom_indices": np.zeros((1, 1), np.int64)}, ValueError, "atom_indices must be a 1D integer array"),
    ("indices-empty", {"atom_indices": np.zeros(0, np.int64)}, ValueError, "atom_indices must be non-empty"),
    ("indices-float", {"atom_indices": np.zeros(2)}, ValueError, "atom_indices must have dtype int64 or int32"),
    ("indices-strided", {"atom_indices": np.arange(4, dtype=np.int64)[::2]}, ValueError,
     "atom_indices must be C-contiguous"),
    ("indices-range", {"atom_indices": np.array([0, N_ALL], np.int64), "atom_start": -5}, ValueError,
     "atom_indices out of range"),
    ("no-frames", {"pos_unwrap": np.zeros((0, 4, 3))}, ValueError, "empty input"),
    ("no-lags", {"lags": np.zeros(0, I32)}, ValueError, "empty input"),
    ("lags-repeat", {"lags": np.array([0, 0], I32)}, ValueError, "lags must be strictly increasing"),
    ("lags-negative", {"lags": np.array([3, -1], I32)}, ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags-range-before-order", {"lags": np.array([T + 1, 2], I32)}, ValueError, "lags must satisfy 0 <= lag < T"),
]


def resolve(kwargs, base):
    out = dict(base)
    for key, value in kwargs.items():
        out[key] = base[key][::2] if isinstance(value, str) and value == "every-other" else value
    return out


@pytest.mark.parametrize("change, error, message", [c[1:] for c in CHI4_REFUSALS], ids=[c[0] for c in CHI4_REFUSALS])
def test_chi4_refusals_in_check_order(traj, change, error, message):
    with pytest.raises(error) as info:
        fk.chi4(**resolve(change, chi4_base(traj)))
    if message is not None:
        assert str(info.value) == message


def g4_base(rng, traj):
    return dict(pos=frac_of(rng, N_ALL), pos_unwrap=traj, cell=CELL[None], a=0.8, r_max=2.0, dr=0.5, nbins=4,
                lags=LAGS, n_threads=2, t1_slices=slices("one-row"), cell_static=True)


def s4_base(rng, traj):
    return dict(pos=frac_of(rng, N_ALL), pos_unwrap=traj, cell=CELL[None], q_int=Q_INT, shell_id=SHELL_ID,
                q_min=Q_MIN, q_max=Q_MAX, dq_shell=DQ, nbins=Q_BINS, a=0.8, lags=LAGS, n_threads=2,
                t1_slices=slices("one-row"), cell_static=True)


# Refusals that g4 and s4 share, in their common order.
PAIR_REFUSALS = [
    ("pos-none", {"pos": None, "pos_unwrap": None}, "pos" + NOT_ND),
    ("unwrap-none-before-pos-dtype", {"pos": np.zeros((T, 3, 3), I32), "pos_unwrap": None}, "pos_unwrap" + NOT_ND),
    ("pos-dtype", {"pos": np.zeros((T, 3, 3), I32)}, "pos dtype must be float32 or float64"),
    ("unwrap-dtype", {"pos_unwrap": "float32"}, "pos_unwrap dtype must be float64."),
    ("unwrap-layout-before-slices", {"pos_unwrap": "every-other", "t1_slices": np.zeros((1, 2))},
     "pos_unwrap must be C-contiguous (stride mismatch)."),
    ("slices-dtype", {"t1_slices": np.zeros((1, 2)), "lags": LAGS.astype(np.int64)}, "t1_slices dtype must be int32."),
    ("lags-dtype", {"lags": LAGS.astype(np.int64), "cell": CELL[None].astype(np.float32)}, "lags dtype must be int32."),
    ("cell-big-endian", {"cell": big_endian(CELL[None])}, "cell dtype must be float64."),
    ("cell-transposed", {"cell": "transposed"}, "cell must be C-contiguous (last stride mismatch)."),
    ("pos-layout", {"pos": "every-other", "a": -1.0}, "pos must be C-contiguous (stride mismatch)."),
    ("a-before-positivity", {"a": np.inf, "nbins": 0}, "a must be a finite positive float"),
    ("pos-shape", {"pos": np.zeros((T, 3, 2)), "pos_unwrap": np.zeros((T, 3, 2))}, "pos must be (T,N,3)"),
    ("unwrap-shape", {"pos_unwrap": np.zeros((T, 3, 2)), "cell": np.zeros((1, 3, 2))}, "pos_unwrap must be (T,N_all,3)"),
    ("cell-shape", {"cell": np.zeros((1, 3, 2)), "lags": np.zeros((1, 1), I32)}, "cell must be (*,3,3)"),
    ("lags-shape", {"lags": np.zeros((1, 1), I32), "t1_slices": np.zeros(2, I32)}, "lags must be (K,)"),
    ("slices-shape", {"t1_slices": np.zeros((3, 3), I32), "pos_unwrap": "fewer-frames"}, "t1_slices must be (S,2)"),
    ("frame-mismatch", {"pos_unwrap": "fewer-frames", "lags": np.zeros(0, I32)}, "frame length mismatch"),
    ("no-frames", {"pos": np.zeros((0, 4, 3)), "pos_unwrap": np.zeros((0, 4, 3)), "atom_start": 99}, "empty input"),
    ("no-atoms-in-pos", {"pos": empty_atoms(T), "atom_start": 99}, "empty input"),
    ("no-lags", {"lags": np.zeros(0, I32), "atom_start": 99}, "empty input"),
    ("unwrap-without-atoms", {"pos_unwrap": empty_atoms(T)}, "pos has empty atom dimension"),
    ("selection", {"atom_start": N_ALL, "cell": np.zeros((T, 3, 3))}, "atom_start/atom_count out of range"),
    ("indices-before-range", {"atom_indices": np.array([N_ALL], np.int32), "atom_start": -5},
     "atom_indices out of range"),
    ("atom-count", {"atom_count": N_ALL - 1}, "pos atom count must match selected pos_unwrap atom count"),
    ("static-cell-rows", {"cell": np.zeros((T, 3, 3)), "lags": np.array([0, 0], I32)},
     "cell_static requires cell.shape(0) == 1"),
    ("per-frame-cell-rows", {"cell_static": False}, "frame length mismatch"),
    ("lags-values", {"lags": np.array([1, 1], I32)}, "lags must be strictly increasing"),
]

G4_ONLY = [
    ("nbins", {"nbins": 0}, "nbins, dr and r_max must be positive"),
    ("dr", {"dr": -0.5}, "nbins, dr and r_max must be positive"),
    ("r_max", {"r_max": 0.0, "pos": np.zeros((T, 3, 2))}, "nbins, dr and r_max must be positive"),
]

S4_ONLY = [
    ("nbins", {"nbins": 0}, "nbins, dq_shell and q_max must be positive"),
    ("dq", {"dq_shell": 0.0}, "nbins, dq_shell and q_max must be positive"),
    ("q_max", {"q_max": -1.0, "pos": np.zeros((T, 3, 2))}, "nbins, dq_shell and q_max must be positive"),
    ("q-int-dtype-before-cell", {"q_int": Q_INT.astype(np.int64), "cell": CELL[None].astype(np.float32)},
     "q_int dtype must be int32."),
    ("q-int-shape", {"q_int": Q_INT[:, :2].copy(), "lags": np.zeros((1, 1), I32)}, "q_int must be (NQ,3)"),
    ("no-wave-vectors", {"q_int": np.zeros((0, 3), I32), "atom_start": 99}, "empty input"),
    ("shell-id-none", {"shell_id": None}, "shell_id must be provided when cell_static=True"),
    ("shell-id-dtype", {"shell_id": SHELL_ID.astype(np.int64)}, "shell_id dtype must be int32."),
    ("shell-id-shape", {"shell_id": SHELL_ID[:-1].copy()}, "shell_id must be (NQ,) and match q_int"),
    ("shell-id-negative", {"shell_id": np.where(np.arange(len(Q_INT)) == 5, -1, SHELL_ID).astype(I32)},
     "shell_id contains out-of-range values"),
    ("shell-id-beyond", {"shell_id": np.full(len(Q_INT), Q_BINS, I32)}, "shell_id contains out-of-range values"),
]


def resolve_pair(change, base):
    out = dict(base)
    for key, value in change.items():
        if isinstance(value, str) and key in ("pos", "pos_unwrap", "cell"):
            arr = base[key]
            value = {
                "float32": lambda: arr.astype(np.float32),
                "every-other": lambda: arr[::2],
                "transposed": lambda: np.ascontiguousarray(np.swapaxes(arr, 1, 2)).swapaxes(1, 2),
                "fewer-frames": lambda: arr[:-1].copy(),
            }[value]()
        out[key] = value
    return out


@pytest.mark.parametrize("change, message", [c[1:] for c in PAIR_REFUSALS + G4_ONLY],
                         ids=[c[0] for c in PAIR_REFUSALS + G4_ONLY])
def test_g4_refusals_in_check_order(rng, traj, change, message):
    with pytest.raises(ValueError) as info:
        fk.g4(**resolve_pair(change, g4_base(rng, traj)))
    assert str(info.value) == message


@pytest.mark.parametrize("change, message", [c[1:] for c in PAIR_REFUSALS + S4_ONLY],
                         ids=[c[0] for c in PAIR_REFUSALS + S4_ONLY])
def test_s4_refusals_in_check_order(rng, traj, change, message):
    with pytest.raises(ValueError) as info:
        fk.s4(**resolve_pair(change, s4_base(rng, traj)))
    assert str(info.value) == message


@pytest.mark.parametrize("fn, key, value", [("chi4", "n_threads", 1.0), ("g4", "nbins", 4.0), ("s4", "nbins", 7.0),
                                            ("chi4", "n_threads", 2**31)])
def test_binding_refuses_unconvertible_scalars(rng, traj, fn, key, value):
    base = {"chi4": chi4_base(traj), "g4": g4_base(rng, traj), "s4": s4_base(rng, traj)}[fn]
    base[key] = value
    with pytest.raises(TypeError):
        getattr(fk, fn)(**base)



def test_unaligned_arrays(rng, traj):
    """NumPy exports an unaligned array with the format "=i" or "=d": the intake refuses it as a
    wrong element type, while unaligned atom indices are copied and read like aligned ones."""
    pos = frac_of(rng, 5)
    atoms = np.array([4, 0, 4, 9, 13], np.int32)
    rows = slices("strided-rows")
    assert_tuple_equal(fk.chi4(traj, 0.8, LAGS, 2, rows, atom_indices=unaligned(atoms)),
                       fk.chi4(traj, 0.8, LAGS, 2, rows, atom_indices=atoms))
    with pytest.raises(ValueError, match=r"^lags dtype must be int32\.$"):
        fk.chi4(traj, 0.8, unaligned(LAGS), 2, rows)
    with pytest.raises(ValueError, match=r"^pos dtype must be float32 or float64$"):
        fk.g4(unaligned(pos), traj, CELL[None], 0.8, 2.0, 0.5, 4, LAGS, 2, rows, True, atom_indices=atoms)
    with pytest.raises(ValueError, match=r"^shell_id dtype must be int32\.$"):
        fk.s4(pos, traj, CELL[None], Q_INT, unaligned(SHELL_ID), Q_MIN, Q_MAX, DQ, Q_BINS, 0.8, LAGS, 2, rows, True,
              atom_indices=atoms)
