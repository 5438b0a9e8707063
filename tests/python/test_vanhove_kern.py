"""vanhove_kern.vhf_self and vhf_distinct against plain NumPy references (every
sample; every pair over every lattice image), closed forms (ballistic motion,
Gaussian random walk, simple lattice), their independence of the work split,
and their refusals in check order."""

import array
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vanhove_kern
from conftest import SANITIZED, float32_exact, random_walk
from ref_vanhove import (MODE_AXES, MODE_NAMES, bin_measures, rho_ws, subspace_rows, vhf_distinct_reference,
                         vhf_self_reference)

MODES = list(range(1, 8))
MODE_IDS = [MODE_NAMES[m] for m in MODES]

CELLS = {
    "orthorhombic": np.array([[10.0, 0.0, 0.0], [0.0, 12.0, 0.0], [0.0, 0.0, 9.0]]),
    # b nearly parallel to a: the shortest vector b - a crosses the rows, so
    # cut-offs near rho_WS need the image search.
    "skewed": np.array([[10.0, 0.0, 0.0], [9.0, 1.0, 0.0], [0.0, 0.0, 10.0]]),
    "triclinic": np.array([[10.0, 0.0, 0.0], [3.0, 9.0, 0.0], [2.0, -2.5, 8.0]]),
}


def i32(a, shape=None):
    a = np.ascontiguousarray(a, dtype=np.int32)
    return a if shape is None else a.reshape(shape)


def rows32(rows):
    return i32(rows).reshape(-1, 2)


def vhf_self(pos, cell, *, r_max, dr, nbins, mode, lags, rows, cell_static=True, n_threads=1, **selection):
    return vanhove_kern.vhf_self(pos, cell, r_max, dr, nbins, mode, n_threads, i32(lags), rows32(rows), cell_static,
                                 **selection)


def vhf_distinct(posA, posB, cell, *, cell_static=True, same=False, r_max, dr, nbins, mode, lags, rows, n_threads=1,
                 normalize=True):
    return vanhove_kern.vhf_distinct(posA, posB, cell, cell_static, same, r_max, dr, nbins, mode, n_threads, i32(lags),
                                     rows32(rows), normalize)


def assert_matches(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.dtype == np.float64 and g.shape == e.shape
        np.testing.assert_allclose(g, e, rtol=1e-12, atol=0)


def assert_identical(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def per_frame_cells(rng, T, base):
    """A breathing, shearing cell per frame."""
    cells = np.repeat(base[None], T, axis=0)
    cells *= rng.uniform(0.9, 1.1, size=(T, 1, 1))
    cells[:, 1, 0] += rng.uniform(-1.0, 1.0, size=T)
    return cells


def make_singular(H, mode):
    """H with its non-periodic rows zeroed (all rows in mode 1, where the self
    part never reads the cell): singular, yet its periodic metric is sound."""
    H = H.copy()
    for row in range(3):
        if mode == 1 or row not in MODE_AXES[mode]:
            H[row] = 0.0
    return H


# ================================================================ vhf_self


SELF_CELLS = ["static", "static_of_T", "per_frame", "per_frame_singular"]


def self_cell(rng, kind, T, mode):
    H = CELLS["triclinic"]
    if kind == "static":
        return H[None], True
    cells = per_frame_cells(rng, T, H)
    if kind == "static_of_T":
        return cells, True
    if kind == "per_frame_singular":
        cells[6] = make_singular(cells[6], mode)
    return cells, False


@pytest.mark.parametrize("kind", SELF_CELLS)
@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_self_matches_reference(rng, mode, kind):
    T, N = 10, 30
    pos = random_walk(rng, T, N, step=0.7)
    cell, static = self_cell(rng, kind, T, mode)
    lags = [0, 1, 3, 7]
    # nbins*dr < r_max: samples between 2.4 and 3 are dropped
    args = dict(r_max=3.0, dr=0.2, nbins=12, mode=mode, lags=lags, cell_static=static)
    for rows in ([[0, 2], [2, 4]], [[1, 3]], [[3, 99], [-5, 1]]):
        expected = vhf_self_reference(pos, cell, 3.0, 0.2, 12, mode, lags, rows, static)
        assert_matches(vhf_self(pos, cell, rows=rows, n_threads=2, **args), expected)
    assert expected[0][1:].any()


@pytest.mark.parametrize(
    "selection, atoms",
    [
        (dict(atom_start=4, atom_count=9), np.arange(4, 13)),
        (dict(atom_start=17), np.arange(17, 20)),
        (dict(atom_start=17, atom_count=-7), np.arange(17, 20)),
        (dict(atom_indices=np.array([5, 0, 5, 19, 3], np.int32)), [5, 0, 5, 19, 3]),
        (dict(atom_indices=np.array([11, 2, 2], np.int64), atom_start=99, atom_count=0), [11, 2, 2]),
    ],
    ids=["range", "to-the-end", "any-negative-count", "int32-repeats", "int64-ignores-range"],
)
@pytest.mark.parametrize("mode", [1, 3], ids=["abc", "ac"])
def test_self_atom_selection(rng, selection, atoms, mode):
    T = 8
    pos = random_walk(rng, T, 20, step=0.7)
    cell = per_frame_cells(rng, T, CELLS["skewed"])
    got = vhf_self(pos, cell, r_max=3.0, dr=0.25, nbins=12, mode=mode, lags=[1, 2, 5], rows=[[0, 3]],
                   cell_static=False, **selection)
    expected = vhf_self_reference(pos, cell, 3.0, 0.25, 12, mode, [1, 2, 5], [[0, 3]], False,
                                  atoms=np.asarray(atoms))
    assert_matches(got, expected)


@pytest.mark.parametrize("mode", [1, 2, 6], ids=["abc", "ab", "b"])
def test_self_rows_compute_each_lag_once_whatever_their_layout_and_threads(rng, mode):
    # Overlapping, repeated, reversed and clipped rows that cover the same lag
    # indices give the result of disjoint rows, bit for bit, for every worker count.
    T = 12
    pos = random_walk(rng, T, 25, step=0.6)
    cell = per_frame_cells(rng, T, CELLS["triclinic"])
    common = dict(r_max=3.0, dr=0.15, nbins=20, mode=mode, lags=[0, 1, 2, 4, 8], cell_static=False)
    base = vhf_self(pos, cell, rows=[[0, 5]], **common)
    layouts = [[[0, 2], [2, 5]], [[0, 3], [1, 5], [0, 5], [3, 3], [-5, 1], [2, 99]], [[4, 5], [0, 4], [4, 5]],
               [[0, 5]] * 9]
    for rows in layouts:
        for n_threads in (1, 2, 3, 8, 0, -1):
            assert_identical(vhf_self(pos, cell, rows=rows, n_threads=n_threads, **common), base)
    partial = vhf_self(pos, cell, rows=[[1, 2], [3, 4]], **common)
    for rows in ([[3, 4], [1, 2], [1, 2]], [[1, 2], [3, 4], [3, 4], [1, 2], [2, 2]]):
        for n_threads in (1, 4):
            assert_identical(vhf_self(pos, cell, rows=rows, n_threads=n_threads, **common), partial)


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_self_float32_equals_its_float64_copy(rng, mode):
    T = 9
    pos32, pos64 = float32_exact(random_walk(rng, T, 20, step=0.7))
    cell = per_frame_cells(rng, T, CELLS["triclinic"])
    common = dict(r_max=3.0, dr=0.1, nbins=30, mode=mode, lags=[0, 2, 5], rows=[[0, 3]], cell_static=False)
    assert_identical(vhf_self(pos32, cell, **common), vhf_self(pos64, cell, **common))


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("cell_name", ["orthorhombic", "triclinic"])
def test_self_ballistic_motion_lands_in_one_bin(rng, mode, cell_name):
    # Every atom moves by a fixed velocity whose periodic part has length
    # 0.37 per frame (in the metric of the periodic rows); the other
    # components are random and must not matter.
    T, N = 7, 25
    H = CELLS[cell_name]
    axes = list(MODE_AXES[mode])
    rows = subspace_rows(H, mode)
    G = rows @ rows.T
    f = rng.normal(size=(N, 3))
    fp = f[:, axes]
    f[:, axes] = fp * (0.37 / np.sqrt(np.einsum("ip,pq,iq->i", fp, G, fp)))[:, None]
    v = f @ H
    pos = rng.uniform(-20.0, 20.0, size=(N, 3))[None] + np.arange(T)[:, None, None] * v[None]
    lags = [0, 1, 3, 6]
    vhf, n_origins = vhf_self(pos, H[None], r_max=3.0, dr=0.1, nbins=30, mode=mode, lags=lags, rows=[[0, 4]])
    np.testing.assert_array_equal(n_origins, [T - L for L in lags])
    measure = bin_measures(30, 0.1, len(axes))
    for k, L in enumerate(lags):
        expected = np.zeros(30)
        b = int(0.37 * L / 0.1)  # mid-bin: 0, 3.7, 11.1, 22.2
        expected[b] = 1.0 / measure[b]
        np.testing.assert_allclose(vhf[k], expected, rtol=1e-12, atol=0)


def gaussian_bin_probabilities(edges, s, dim):
    """P(edge_b <= |x| < edge_b+1) for an isotropic Gaussian of per-axis
    deviation s in `dim` dimensions."""
    u = edges / (s * math.sqrt(2.0))
    if dim == 3:
        cdf = [math.erf(x) - 2.0 / math.sqrt(math.pi) * x * math.exp(-x * x) for x in u]
    elif dim == 2:
        cdf = [1.0 - math.exp(-x * x) for x in u]
    else:
        cdf = [math.erf(x) for x in u]
    return np.diff(cdf)


@pytest.mark.parametrize("mode", [1, 4, 5], ids=["abc", "bc", "a"])
def test_self_random_walk_follows_the_gaussian_propagator(rng, mode):
    # Independent samples: four single steps (lag 1) and one four-step
    # displacement (lag 4) per atom.
    T, N, sigma = 5, 4000, 0.5
    H = CELLS["orthorhombic"]
    pos = random_walk(rng, T, N, step=sigma)
    nbins, dr = 25, 0.1
    vhf, n_origins = vhf_self(pos, H[None], r_max=10.0, dr=dr, nbins=nbins, mode=mode, lags=[1, 4], rows=[[0, 2]],
                              n_threads=2)
    dim = len(MODE_AXES[mode])
    measure = bin_measures(nbins, dr, dim)
    for k, L in enumerate([1, 4]):
        counts = vhf[k] * measure * n_origins[k] * N
        np.testing.assert_allclose(counts, np.round(counts), rtol=0, atol=1e-6)
        expected = N * (T - L) * gaussian_bin_probabilities(np.arange(nbins + 1) * dr, sigma * math.sqrt(L), dim)
        assert np.all(np.abs(counts - expected) < 5.0 * np.sqrt(expected) + 2.0), (counts, expected)


@pytest.mark.parametrize("mode", [1, 2], ids=["abc", "ab"])
def test_self_uncovered_lags_and_no_rows(rng, mode):
    T = 6
    pos = random_walk(rng, T, 10, step=0.5)
    cell = CELLS["orthorhombic"][None]
    lags = [0, 2, 5]
    for rows in ([[1, 2]], np.zeros((0, 2))):
        vhf, n_origins = vhf_self(pos, cell, r_max=3.0, dr=0.1, nbins=30, mode=mode, lags=lags, rows=rows)
        assert not vhf[0].any() and not vhf[2].any()
        if mode == 1:
            np.testing.assert_array_equal(n_origins[[0, 2]], [6, 1])
        else:
            np.testing.assert_array_equal(n_origins[[0, 2]], [0, 0])
    assert vhf.shape == (3, 30) and not vhf.any()


def test_self_lag_zero_fills_bin_zero(rng):
    pos = random_walk(rng, 5, 8)
    vhf, n_origins = vhf_self(pos, np.eye(3)[None], r_max=1.0, dr=0.25, nbins=4, mode=1, lags=[0, 1], rows=[[0, 1]])
    np.testing.assert_array_equal(n_origins, [5, 4])
    np.testing.assert_allclose(vhf[0], [1.0 / bin_measures(4, 0.25, 3)[0], 0, 0, 0], rtol=1e-15)


@pytest.mark.parametrize("change", [dict(r_max=float("nan")), dict(dr=float("nan"))], ids=["r_max", "dr"])
@pytest.mark.parametrize("mode", [1, 2], ids=["abc", "ab"])
def test_self_nan_cutoff_or_width_counts_nothing(rng, change, mode):
    pos = random_walk(rng, 5, 8, step=0.3)
    args = dict(r_max=3.0, dr=0.1, nbins=30, mode=mode, lags=[0, 2], rows=[[0, 2]])
    args.update(change)
    vhf, n_origins = vhf_self(pos, CELLS["orthorhombic"][None], **args)
    assert not vhf.any()
    np.testing.assert_array_equal(n_origins, [5, 3])


def test_self_static_singular_cell_removes_every_origin(rng):
    pos = random_walk(rng, 5, 8, step=0.3)
    cell = make_singular(CELLS["triclinic"], 2)[None]
    vhf, n_origins = vhf_self(pos, cell, r_max=3.0, dr=0.1, nbins=30, mode=2, lags=[0, 2], rows=[[0, 2]])
    assert not vhf.any() and not n_origins.any()


@pytest.mark.parametrize("mode", [2, 3, 4, 5, 6, 7], ids=MODE_IDS[1:])
def test_self_singular_later_frame_drops_its_origins_only(rng, mode):
    T = 7
    pos = random_walk(rng, T, 6, step=0.4)
    cells = per_frame_cells(rng, T, CELLS["triclinic"])
    cells[2] = make_singular(cells[2], mode)
    lags = [0, 1, 2, 3]
    _, n_origins = vhf_self(pos, cells, r_max=3.0, dr=0.1, nbins=30, mode=mode, lags=lags, rows=[[0, 4]],
                            cell_static=False)
    # origins ending at frame 2 are lost (lags 0, 1, 2); those starting there are kept
    np.testing.assert_array_equal(n_origins, [T - 1, T - 2, T - 3, T - 3])


def test_self_displacement_along_a_non_periodic_row_is_zero(rng):
    T, N = 4, 6
    H = CELLS["triclinic"]
    pos = np.repeat(rng.uniform(-5, 5, size=(1, N, 3)), T, axis=0)
    pos += np.arange(T)[:, None, None] * 0.8 * H[2]  # along c only
    vhf, _ = vhf_self(pos, H[None], r_max=3.0, dr=0.1, nbins=30, mode=2, lags=[1, 3], rows=[[0, 2]])
    np.testing.assert_allclose(vhf[:, 0], 1.0 / bin_measures(30, 0.1, 2)[0], rtol=1e-12)
    assert not vhf[:, 1:].any()


def test_self_static_cell_reads_only_the_first_matrix(rng):
    T = 5
    pos = random_walk(rng, T, 8, step=0.5)
    cells = per_frame_cells(rng, T, CELLS["skewed"])
    cells[1:, 0] = 0.0  # later matrices would fail the metric of mode 5
    common = dict(r_max=3.0, dr=0.1, nbins=30, mode=5, lags=[1, 2], rows=[[0, 2]])
    assert_identical(vhf_self(pos, cells, **common), vhf_self(pos, cells[:1].copy(), **common))


def test_self_defaults_select_every_atom(rng):
    pos = random_walk(rng, 6, 9, step=0.5)
    cell = CELLS["orthorhombic"][None]
    lags, rows = i32([0, 1, 3]), i32([[0, 3]])
    short = vanhove_kern.vhf_self(pos, cell, 3.0, 0.1, 30, 1, 4, lags, rows, True)
    full = vanhove_kern.vhf_self(pos, cell, 3.0, 0.1, 30, 1, 4, lags, rows, True, 0, -1, None)
    assert_identical(short, full)
    assert_matches(short, vhf_self_reference(pos, cell, 3.0, 0.1, 30, 1, [0, 1, 3], [[0, 3]], True))


# ============================================================ vhf_distinct


def distinct_case(rng, kind, T, mode, reach):
    """(cell, cell_static, r_max) with r_max a fraction of the smallest rho_WS."""
    if kind == "per_frame":
        cells = per_frame_cells(rng, T, CELLS["triclinic"])
        return cells, False, reach * min(rho_ws(c, mode) for c in cells)
    H = CELLS[kind]
    return H[None], True, reach * rho_ws(H, mode)


@pytest.mark.parametrize("reach", [0.4, 0.97], ids=["short", "near_rho_ws"])
@pytest.mark.parametrize("kind", ["skewed", "triclinic", "per_frame"])
@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_distinct_matches_every_image_brute_force(rng, mode, kind, reach):
    T = 6
    posA = rng.random((T, 24, 3))
    posB = rng.random((T, 19, 3)) + rng.integers(-2, 3, size=(T, 19, 3))  # outside the unit cell
    cell, static, r_max = distinct_case(rng, kind, T, mode, reach)
    nbins = 8
    dr = 1.05 * r_max / nbins  # the last bin is cut by r_max
    lags = [0, 1, 3]
    rows = [[0, 3], [2, 6], [5, 5], [-3, 1]]  # overlapping, empty and clipped rows
    counted = False
    for A, B, same in ((posA, posA, True), (posA, posB, False)):
        for normalize in (True, False):
            expected = vhf_distinct_reference(A, B, cell, static, same, r_max, dr, nbins, mode, lags, rows,
                                              normalize)
            got = [vhf_distinct(A, B, cell, cell_static=static, same=same, r_max=r_max, dr=dr, nbins=nbins,
                                mode=mode, lags=lags, rows=rows, n_threads=n, normalize=normalize) for n in (1, 3)]
            assert_matches(got[0], expected)
            assert_identical(got[1], got[0])
            counted = counted or expected[0].any()
    assert counted


@pytest.mark.parametrize("mode", [2, 4, 5, 7], ids=["ab", "bc", "a", "c"])
def test_distinct_singular_later_frame_is_skipped(rng, mode):
    T = 6
    posA, posB = rng.random((T, 15, 3)), rng.random((T, 12, 3))
    cells = per_frame_cells(rng, T, CELLS["orthorhombic"])
    cells[3] = make_singular(cells[3], mode)
    r_max = 0.9 * min(rho_ws(c, mode) for c in cells)
    args = dict(r_max=r_max, dr=r_max / 6, nbins=6, mode=mode, lags=[0, 2], rows=[[0, 6]], cell_static=False)
    got = vhf_distinct(posA, posB, cells, n_threads=2, **args)
    assert_matches(got, vhf_distinct_reference(posA, posB, cells, False, False, r_max, r_max / 6, 6, mode, [0, 2],
                                               [[0, 6]]))
    np.testing.assert_array_equal(got[2], [5, 3])  # t1 = 3 lost for both lags; t0 = 3 kept


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_distinct_float32_equals_its_float64_copy(rng, mode):
    T = 5
    A32, A64 = float32_exact(rng.random((T, 20, 3)) * 3 - 1)
    B32, B64 = float32_exact(rng.random((T, 16, 3)))
    cells = per_frame_cells(rng, T, CELLS["triclinic"])
    r_max = 0.95 * min(rho_ws(c, mode) for c in cells)
    for static in (True, False):
        common = dict(cell_static=static, r_max=r_max, dr=r_max / 9, nbins=9, mode=mode, lags=[0, 1, 4],
                      rows=[[0, 5]])
        assert_identical(vhf_distinct(A32, B32, cells, **common), vhf_distinct(A64, B64, cells, **common))


@pytest.mark.parametrize(
    "mode, shells",
    [
        # 4^3 simple cubic lattice of spacing 1 (box 4), bins of 0.25 up to 2;
        # ordered pairs: every atom sees 6, 12 and 8 neighbours at 1, 1.41, 1.73.
        (1, {4: 64 * 6, 5: 64 * 12, 6: 64 * 8}),
        # ab plane: the 4 atoms of a column project onto each other.
        (2, {0: 64 * 3, 4: 64 * 16, 5: 64 * 16}),
        # a line: the 16 atoms of a plane coincide; 32 atoms of the neighbouring planes at 1.
        (6, {0: 64 * 15, 4: 64 * 32}),
    ],
    ids=["abc", "ab", "b"],
)
def test_distinct_simple_cubic_lattice_shells(mode, shells):
    frac = np.ascontiguousarray(np.indices((4, 4, 4)).reshape(3, -1).T, dtype=np.float64) / 4
    pos = np.repeat(frac[None], 3, axis=0)
    cell = np.eye(3)[None] * 4.0
    vhf, norm_sum, n_origins = vhf_distinct(pos, pos, cell, same=True, r_max=2.0, dr=0.25, nbins=8, mode=mode,
                                            lags=[0, 2], rows=[[0, 3]], normalize=False)
    np.testing.assert_array_equal(n_origins, [3, 1])
    assert not norm_sum.any()
    measure = bin_measures(8, 0.25, len(MODE_AXES[mode]))
    expected = np.zeros(8)
    for b, c in shells.items():
        expected[b] = c
    for k in range(2):
        np.testing.assert_allclose(vhf[k] * measure * 64, expected, rtol=1e-12, atol=1e-9)  # per origin


def test_distinct_density_normaliser_of_a_static_cell(rng):
    T, NA, NB = 5, 7, 11
    posA, posB = rng.random((T, NA, 3)), rng.random((T, NB, 3))
    H = CELLS["triclinic"]
    for same, B, partners in ((False, posB, NB), (True, posA, NA - 1)):
        _, norm_sum, n_origins = vhf_distinct(posA, B, H[None], same=same, r_max=3.0, dr=0.5, nbins=6, mode=1,
                                              lags=[0, 3], rows=[[0, 5]])
        np.testing.assert_array_equal(n_origins, [5, 2])
        np.testing.assert_allclose(norm_sum, n_origins * NA * partners / abs(np.linalg.det(H)), rtol=1e-12)


def test_distinct_edge_rows_and_single_atoms(rng):
    T = 6
    pos = rng.random((T, 1, 3))
    cell = np.eye(3)[None] * 10.0
    common = dict(r_max=2.0, dr=0.5, nbins=4, mode=1, lags=[0, 1])
    # no rows: all zeros
    for result in vhf_distinct(pos, pos, cell, same=True, rows=np.zeros((0, 2)), n_threads=4, **common):
        assert not result.any()
    # same with one atom: no partner, so no density and a zero vhf, origins still counted
    vhf, norm_sum, n_origins = vhf_distinct(pos, pos, cell, same=True, rows=[[0, 5], [3, 8]], **common)
    assert not vhf.any() and not norm_sum.any()
    np.testing.assert_array_equal(n_origins, [8, 7])  # frames 3 and 4 twice
    # one frame, lag 0: one origin
    _, _, n_origins = vhf_distinct(pos[:1], pos[:1], cell, same=True, r_max=2.0, dr=0.5, nbins=4, mode=1, lags=[0],
                                   rows=[[0, 1]])
    np.testing.assert_array_equal(n_origins, [1])


def test_distinct_lag_zero_pairs_each_atom_with_itself_unless_same(rng):
    pos = rng.random((3, 9, 3))
    cell = CELLS["orthorhombic"][None]
    common = dict(r_max=4.0, dr=0.5, nbins=8, mode=1, lags=[0], rows=[[0, 3]], normalize=False)
    apart = vhf_distinct(pos, pos, cell, same=False, **common)[0][0]
    together = vhf_distinct(pos, pos, cell, same=True, **common)[0][0]
    measure0 = bin_measures(8, 0.5, 3)[0]
    np.testing.assert_allclose((apart - together)[0] * measure0 * 9 * 3, 9 * 3, rtol=1e-12)
    np.testing.assert_array_equal(apart[1:], together[1:])


def test_distinct_exact_cutoff_and_wrapping_of_tiny_negatives():
    cell = np.eye(3)[None] * 8.0
    # 0-1 at exactly r_max = 2 (not counted); 0-2 at 1.5 through the wrap of -1e-17 to just below 1
    A = np.array([[[0.125, 0.5, 0.5]]])
    B = np.array([[[0.375, 0.5, 0.5], [-1e-17, 0.5, 0.5], [0.8125, 0.5, 0.5]]])
    vhf, _, _ = vhf_distinct(A, B, cell, r_max=2.0, dr=0.5, nbins=4, mode=1, lags=[0], rows=[[0, 1]],
                             normalize=False)
    counts = vhf[0] * bin_measures(4, 0.5, 3)
    # -1e-17 wraps to 0.9999999999999999: distance 8 * 0.125 = 1 (bin 2); 0.8125: 8 * 0.3125 = 2.5 (outside)
    np.testing.assert_allclose(counts, [0, 0, 1, 0], rtol=1e-12, atol=1e-12)


def test_distinct_one_axis_same_skips_only_the_atom_itself(rng):
    pos = rng.random((2, 12, 3))
    cell = CELLS["triclinic"][None]
    common = dict(r_max=4.2, dr=0.6, nbins=7, mode=7, lags=[0, 1], rows=[[0, 2]])
    got = vhf_distinct(pos, pos, cell, same=True, **common)
    assert_matches(got, vhf_distinct_reference(pos, pos, cell, True, True, 4.2, 0.6, 7, 7, [0, 1], [[0, 2]]))


@pytest.mark.parametrize("mode", [1, 2], ids=["abc", "ab"])
def test_distinct_nan_width_counts_nothing(rng, mode):
    pos = rng.random((4, 8, 3))
    cell = CELLS["orthorhombic"][None]
    good = vhf_distinct(pos, pos, cell, same=True, r_max=3.0, dr=0.5, nbins=6, mode=mode, lags=[0, 1],
                        rows=[[0, 4]])
    vhf, norm_sum, n_origins = vhf_distinct(pos, pos, cell, same=True, r_max=3.0, dr=float("nan"), nbins=6,
                                            mode=mode, lags=[0, 1], rows=[[0, 4]])
    assert not vhf.any()
    np.testing.assert_array_equal(norm_sum, good[1])
    np.testing.assert_array_equal(n_origins, good[2])


@pytest.mark.parametrize(
    "r_max, accepted",
    [(6.0, False), (5.0, True), (4.9, True)],
    ids=["above", "at_rho_ws", "below_rho_in"],
)
def test_distinct_cutoff_against_rho_ws_of_a_cube(rng, r_max, accepted):
    pos = rng.random((2, 30, 3))
    cell = np.eye(3)[None] * 10.0
    call = lambda: vhf_distinct(pos, pos, cell, same=True, r_max=r_max, dr=r_max / 7, nbins=7, mode=1, lags=[0],
                                rows=[[0, 2]])
    if not accepted:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == ("Distinct VHF requires r_max <= rho_WS=5 for the selected periodic subspace; "
                                   "got r_max=6.")
        return
    assert_matches(call(), vhf_distinct_reference(pos, pos, cell, True, True, r_max, r_max / 7, 7, 1, [0],
                                                  [[0, 2]]))


def run_child(script, *args, timeout=300):
    """Run `script` in a fresh interpreter (so that a wrong read or a hang
    cannot take the suite down) and return its JSON output."""
    if SANITIZED:
        pytest.skip("spawns fresh interpreters, which the sanitizer runtime does not cover")
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


NEAR_DEGENERATE_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import vanhove_kern
    # b - a = (0, 2**-20, 0) is the shortest lattice vector; the smallest
    # eigenvalue of the metric is about 2**-41, so the bound on the
    # coefficients of the shortest vector is about 1.5e6.
    cell = np.array([[[1.0, 0.0, 0.0], [1.0, 2.0**-20, 0.0], [0.0, 0.0, 1.0]]])
    pos = np.full((1, 2, 3), 0.25)
    pos[0, 1, 1] += 0.5
    out = []
    for mode, r_max in json.loads(sys.argv[1]):
        try:
            r = vanhove_kern.vhf_distinct(pos, pos, cell, True, True, r_max, r_max / 4, 4, mode, 1,
                                                    np.array([0], np.int32), np.array([[0, 1]], np.int32), False)
            out.append(["ok", r[0].tolist(), r[2].tolist()])
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
""")


def test_distinct_nearly_degenerate_static_cell_finds_the_exact_shortest_vector():
    rho = 2.0**-21
    cases = [[1, 1e-6], [2, 1e-6], [1, 0.75 * rho], [2, 0.75 * rho], [1, rho], [2, rho], [3, 0.4]]
    got = run_child(NEAR_DEGENERATE_SCRIPT, json.dumps(cases))
    for (mode, r_max), result in zip(cases[:2], got[:2]):
        assert result == ["ValueError", f"Distinct VHF requires r_max <= rho_WS={rho:.12g} for the selected "
                                        f"periodic subspace; got r_max={r_max:.12g}."]
    # accepted up to rho_WS itself; every image of the pair is at least 0.5 away, so nothing is counted
    for result in got[2:6]:
        assert result == ["ok", [[0.0] * 4], [1.0]]
    # ac: a and c are orthonormal (rho_WS 0.5), the atoms differ along b only (not periodic): bin 0
    assert got[6][0] == "ok" and got[6][1][0][0] > 0


# ------------------------------------------------- errors raised by workers


def failing_cells(T):
    cells = np.repeat(np.eye(3)[None] * 20.0, T, axis=0)
    cells[2, 1] = cells[2, 0]  # a parallel to b: metric failure
    cells[6] = np.eye(3) * 6.0  # rho_WS 3 < r_max
    return cells


@pytest.mark.parametrize(
    "lags, rows, n_threads, expected",
    [
        ([0], [[2, 3]], 1, (RuntimeError, "metric3: non-positive determinant")),
        ([0], [[0, 2], [1, 4]], 4, (RuntimeError, "metric3: non-positive determinant")),
        ([0], [[0, 2], [3, 6], [7, 9]], 3, None),  # frame 2 and 6 in no row
        ([1], [[0, 2]], 2, None),  # frame 2 only as an earlier frame
        ([3], [[2, 3]], 1, None),  # frame 2 below the first lag
        ([0], [[2, 3], [6, 7]], 2, (RuntimeError, "metric3: non-positive determinant")),  # workers 0 and 1 fail
        ([0], [[6, 7], [2, 3]], 2, (ValueError, "Distinct VHF requires r_max <= rho_WS=3 for the selected periodic "
                                                "subspace; got r_max=4.")),
        # one worker fails twice: its last failure is reported
        ([0], [[2, 3], [6, 7]], 1, (ValueError, "Distinct VHF requires r_max <= rho_WS=3 for the selected periodic "
                                                "subspace; got r_max=4.")),
    ],
    ids=["later-frame", "overlapping-rows", "in-no-row", "only-earlier", "below-first-lag", "lowest-worker",
         "lowest-worker-reversed", "last-failure-of-a-worker"],
)
def test_distinct_per_frame_geometry_errors_after_the_joins(rng, lags, rows, n_threads, expected):
    T = 9
    pos = rng.random((T, 6, 3))
    call = lambda: vhf_distinct(pos, pos, failing_cells(T), cell_static=False, same=True, r_max=4.0, dr=0.5,
                                nbins=8, mode=1, lags=lags, rows=rows, n_threads=n_threads)
    if expected is None:
        call()
        return
    with pytest.raises(expected[0]) as info:
        call()
    assert str(info.value) == expected[1]


def test_distinct_nan_cutoff_with_per_frame_cells_fails_only_when_a_frame_is_processed(rng):
    pos = rng.random((4, 5, 3))
    cells = np.repeat(np.eye(3)[None] * 9.0, 4, axis=0)
    common = dict(cell_static=False, r_max=float("nan"), dr=0.1, nbins=4, mode=1, n_threads=2)
    with pytest.raises(ValueError) as info:
        vhf_distinct(pos, pos, cells, lags=[1], rows=[[0, 1], [2, 4]], **common)
    assert str(info.value) == "r_max must be a finite positive float"
    for rows in (np.zeros((0, 2)), [[0, 1], [5, 9]]):
        for result in vhf_distinct(pos, pos, cells, lags=[1], rows=rows, **common):
            assert not result.any()


# ================================================================ refusals

NOT_ARRAY = " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."
LAST = " must be C-contiguous (last stride mismatch)."
OUTER = " must be C-contiguous (stride mismatch)."
IMPLEMENTERS_TEXT = object()  # a ValueError whose text is not fixed
LIST_BUFFER = "a bytes-like object is required, not 'list'"


def dense(shape, dtype=np.float64):
    """A C-contiguous view of the given shape whose strides stay dense even
    for an extent of 0 (NumPy gives such arrays zero strides)."""
    itemsize = np.dtype(dtype).itemsize
    strides, step = [], itemsize
    for n in reversed(shape):
        strides.insert(0, step)
        step *= n
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=shape, strides=strides)


def frames_only_broadcast(T, dtype=np.float64):
    """(T, 0, 3) with a first stride of 0: passes the layout test."""
    return np.lib.stride_tricks.as_strided(np.zeros(3, dtype), shape=(T, 0, 3), strides=(0, 24, 8))


def transposed_cells(T):
    return np.repeat(np.eye(3)[None] * 9.0, T, axis=0).transpose(0, 2, 1)


PARALLEL_AB = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [0.0, 0.0, 9.0]])

SELF_CASES = [
    # entry: positions first, then slices, lags, cell, positions layout
    ("pos_list", dict(posA_unwrap=[[[0.0] * 3]], lag_idx_slices=None), ValueError, "posA_unwrap" + NOT_ARRAY),
    ("pos_None", dict(posA_unwrap=None), ValueError, "posA_unwrap" + NOT_ARRAY),
    ("pos_int64", dict(posA_unwrap=np.zeros((4, 5, 3), np.int64), lag_idx_slices=None), ValueError,
     "posA_unwrap dtype must be float32 or float64"),
    ("pos_big_endian", dict(posA_unwrap=np.zeros((4, 5, 3), ">f8")), ValueError,
     "posA_unwrap dtype must be float32 or float64"),
    ("slices_None", dict(lag_idx_slices=None, lags=None), ValueError, "lag_idx_slices" + NOT_ARRAY),
    ("slices_int64", dict(lag_idx_slices=np.zeros((1, 2), np.int64), lags=None), ValueError,
     "lag_idx_slices dtype must be int32."),
    ("slices_transposed", dict(lag_idx_slices=np.zeros((2, 3), np.int32).T, lags=None), ValueError,
     "lag_idx_slices" + LAST),
    ("lags_list", dict(lags=[0, 1], cell=None), ValueError, "lags" + NOT_ARRAY),
    ("lags_int64", dict(lags=np.array([0, 1]), cell=None), ValueError, "lags dtype must be int32."),
    ("lags_reversed", dict(lags=i32([1, 0])[::-1], cell=None), ValueError, "lags" + LAST),
    ("cell_None", dict(cell=None, posA_unwrap=np.zeros((8, 5, 3))[::2]), ValueError, "cell" + NOT_ARRAY),
    ("cell_float32", dict(cell=np.zeros((4, 3, 3), np.float32), posA_unwrap=np.zeros((8, 5, 3))[::2]),
     ValueError, "cell dtype must be float64."),
    ("cell_big_endian", dict(cell=np.zeros((4, 3, 3), ">f8")), ValueError, "cell dtype must be float64."),
    ("cell_transposed", dict(cell=transposed_cells(4)), ValueError, "cell" + LAST),
    ("pos_strided", dict(posA_unwrap=np.zeros((8, 5, 3))[::2], mode_int=0), ValueError, "posA_unwrap" + OUTER),
    ("pos32_strided", dict(posA_unwrap=np.zeros((4, 10, 3), np.float32)[:, ::2], mode_int=0), ValueError,
     "posA_unwrap" + OUTER),
    # kernel
    ("mode_0", dict(mode_int=0, nbins=0), ValueError, "mode_int must be in [1..7]"),
    ("mode_8", dict(mode_int=8), ValueError, "mode_int must be in [1..7]"),
    ("mode_negative", dict(mode_int=-1), ValueError, "mode_int must be in [1..7]"),
    ("nbins", dict(nbins=0, posA_unwrap=np.zeros((4, 15))), ValueError, "nbins, dr, r_max must be positive"),
    ("dr_zero", dict(dr=0.0, posA_unwrap=np.zeros((4, 15))), ValueError, "nbins, dr, r_max must be positive"),
    ("r_max_negative", dict(r_max=-1.0), ValueError, "nbins, dr, r_max must be positive"),
    ("pos_2d", dict(posA_unwrap=np.zeros((4, 15)), cell=np.eye(3)), ValueError, "posA_unwrap must be (T,N_all,3)"),
    ("pos_xy", dict(posA_unwrap=np.zeros((4, 5, 2))), ValueError, "posA_unwrap must be (T,N_all,3)"),
    ("pos_0d", dict(posA_unwrap=np.array(0.5)), ValueError, "posA_unwrap must be (T,N_all,3)"),
    ("cell_2d", dict(cell=np.eye(3), atom_start=99), ValueError, "cell must be (T,3,3)"),
    ("cell_3x2", dict(cell=np.zeros((4, 3, 2)), atom_start=99), ValueError, "cell must be (T,3,3)"),
    # selection, before the cell count (cell of 3 frames for 4)
    ("no_atoms", dict(posA_unwrap=frames_only_broadcast(4), cell=np.zeros((3, 3, 3))), ValueError,
     "pos has empty atom dimension"),
    ("start_at_end", dict(atom_start=5, cell=np.zeros((3, 3, 3))), ValueError, "atom_start/atom_count out of range"),
    ("start_negative", dict(atom_start=-1, cell=np.zeros((3, 3, 3))), ValueError,
     "atom_start/atom_count out of range"),
    ("count_zero", dict(atom_count=0, cell=np.zeros((3, 3, 3))), ValueError, "atom_start/atom_count out of range"),
    ("range_past_end", dict(atom_start=3, atom_count=3), ValueError, "atom_start/atom_count out of range"),
    ("start_near_2**63", dict(atom_start=2**63 - 1, atom_count=1), ValueError, "atom_start/atom_count out of range"),
    ("both_near_2**63", dict(atom_start=2**63 - 2, atom_count=2**63 - 1), ValueError,
     "atom_start/atom_count out of range"),
    ("start_-2**63_to_end", dict(atom_start=-2**63, atom_count=-1), ValueError, "atom_start/atom_count out of range"),
    ("start_-2**63_count", dict(atom_start=-2**63, atom_count=2**63 - 1), ValueError,
     "atom_start/atom_count out of range"),
    ("indices_list", dict(atom_indices=[0, 1], cell=np.zeros((3, 3, 3))), TypeError, LIST_BUFFER),
    ("indices_2d", dict(atom_indices=np.zeros((1, 2), np.int64), cell=np.zeros((3, 3, 3))), ValueError,
     "atom_indices must be a 1D integer array"),
    ("indices_0d", dict(atom_indices=np.array(1, np.int64)), ValueError, "atom_indices must be a 1D integer array"),
    ("indices_empty", dict(atom_indices=np.zeros(0, np.int64), cell=np.zeros((3, 3, 3))), ValueError,
     "atom_indices must be non-empty"),
    ("indices_memoryview_2d", dict(atom_indices=memoryview(bytes(4)).cast("B", (2, 2))), ValueError,
     "atom_indices must be a 1D integer array"),
    ("indices_bytearray_empty", dict(atom_indices=bytearray()), ValueError, "atom_indices must be non-empty"),
    ("indices_bytearray", dict(atom_indices=bytearray(b"\x01\x02"), cell=np.zeros((3, 3, 3))), ValueError,
     IMPLEMENTERS_TEXT),
    ("indices_array_q", dict(atom_indices=array.array("q", [1, 99]), cell=np.zeros((3, 3, 3))), ValueError,
     IMPLEMENTERS_TEXT),
    ("indices_float", dict(atom_indices=np.array([0.0, 1.0]), cell=np.zeros((3, 3, 3))), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices_uint32", dict(atom_indices=np.array([0, 1], np.uint32)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices_int16", dict(atom_indices=np.array([0, 1], np.int16)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices_big_endian", dict(atom_indices=np.array([0, 1], ">i8")), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices_longlong", dict(atom_indices=np.array([0, 1], np.longlong)), ValueError,
     "atom_indices must have dtype int64 or int32"),
    ("indices_strided", dict(atom_indices=np.arange(4)[::2], cell=np.zeros((3, 3, 3))), ValueError,
     "atom_indices must be C-contiguous"),
    ("indices_out_of_range", dict(atom_indices=np.array([0, 5]), cell=np.zeros((3, 3, 3))), ValueError,
     "atom_indices out of range"),
    ("indices_negative", dict(atom_indices=np.array([1, -1], np.int32)), ValueError, "atom_indices out of range"),
    # cell count, frames, sizes, lags, slices
    ("static_count", dict(cell=np.zeros((2, 3, 3)), cell_static=True, lags=np.zeros(0, np.int32)), ValueError,
     "cell_static requires cell.shape(0) == 1 or T"),
    ("cell_count", dict(cell=np.eye(3)[None], lags=np.zeros(0, np.int32)), ValueError, "cell length mismatch"),
    ("no_frames", dict(posA_unwrap=dense((0, 5, 3)), cell=dense((0, 3, 3)), lags=np.zeros(0, np.int32)),
     ValueError, "empty input"),
    ("lags_2d", dict(lags=np.zeros((1, 2), np.int32), lag_idx_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be (K,)"),
    ("lags_0d", dict(lags=np.array(0, np.int32)), ValueError, "lags must be (K,)"),
    ("lags_empty", dict(lags=np.zeros(0, np.int32), lag_idx_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be non-empty"),
    ("lags_repeat", dict(lags=i32([0, 0]), lag_idx_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be strictly increasing"),
    ("lags_negative", dict(lags=i32([3, -1])), ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags_range_before_order", dict(lags=i32([5, 2])), ValueError, "lags must satisfy 0 <= lag < T"),
    ("lags_at_T", dict(lags=i32([1, 4])), ValueError, "lags must satisfy 0 <= lag < T"),
    ("slices_1d", dict(lag_idx_slices=np.zeros(2, np.int32), mode_int=2, cell=np.zeros((4, 3, 3))), ValueError,
     "lag_idx_slices must be (S,2)"),
    ("slices_3_columns", dict(lag_idx_slices=np.zeros((1, 3), np.int32)), ValueError, "lag_idx_slices must be (S,2)"),
    # geometry prepared before the workers
    ("metric2_static", dict(cell=PARALLEL_AB[None], cell_static=True, mode_int=2), RuntimeError,
     "metric2: non-positive determinant"),
    ("metric2_never_later_frame", dict(cell=np.concatenate([PARALLEL_AB[None], np.eye(3)[None].repeat(3, 0)]),
                                       mode_int=2, lags=i32([1]), lag_idx_slices=np.zeros((0, 2), np.int32)),
     RuntimeError, "metric2: non-positive determinant"),
    ("metric1_static", dict(cell=np.diag([9.0, 9.0, 0.0])[None], cell_static=True, mode_int=7), RuntimeError,
     "metric1: non-positive length"),
    ("metric1_last_frame", dict(cell=np.concatenate([np.eye(3)[None].repeat(3, 0), np.zeros((1, 3, 3))]),
                                mode_int=6), RuntimeError, "metric1: non-positive length"),
]


def self_args(**changes):
    T = 4
    args = dict(posA_unwrap=np.zeros((T, 5, 3)), cell=np.repeat(np.eye(3)[None] * 9.0, T, axis=0), r_max=1.0, dr=0.1,
                nbins=10, mode_int=1, n_threads=2, lags=i32([0, 1]), lag_idx_slices=i32([[0, 2]]), cell_static=False,
                atom_start=0, atom_count=-1, atom_indices=None)
    args.update(changes)
    return args


def assert_refusal(call, args, exc, message):
    with pytest.raises(exc) as info:
        call(**args)
    if message is IMPLEMENTERS_TEXT:
        assert str(info.value) and "cell" not in str(info.value)  # not a later check's message
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("changes, exc, message", [c[1:] for c in SELF_CASES], ids=[c[0] for c in SELF_CASES])
def test_self_refusals_in_check_order(changes, exc, message):
    assert_refusal(vanhove_kern.vhf_self, self_args(**changes), exc, message)


def test_self_accepts_what_the_refusals_border_on():
    # the good arguments of the table, a memmap-like subclass, read-only arrays
    class Sub(np.ndarray):
        pass

    args = self_args(posA_unwrap=np.zeros((4, 5, 3)).view(Sub), atom_start=4, atom_count=-5)
    for value in args.values():
        if isinstance(value, np.ndarray):
            value.flags.writeable = False
    vhf, n_origins = vanhove_kern.vhf_self(**args)
    np.testing.assert_array_equal(n_origins, [4, 3])
    vanhove_kern.vhf_self(**self_args(nbins=np.int32(10), atom_indices=np.array([4, 0, 4], np.intc)))
    with pytest.raises(TypeError):
        vanhove_kern.vhf_self(**self_args(nbins=30.0))


DISTINCT_CASES = [
    # entry: both positions' types, posA's element type, posB's, then slices, lags, cell, posB, posA
    ("posA_list", dict(posA=[[[0.5] * 3]], posB=[[[0.5] * 3]]), ValueError, "posA" + NOT_ARRAY),
    ("posB_None", dict(posB=None, posA=np.zeros((4, 5, 3), np.int64)), ValueError, "posB" + NOT_ARRAY),
    ("posA_int64", dict(posA=np.zeros((4, 5, 3), np.int64), posB=np.zeros((4, 5, 3), np.int64)), ValueError,
     "posA dtype must be float32 or float64"),
    ("posA_float16", dict(posA=np.zeros((4, 5, 3), np.float16)), ValueError, "posA dtype must be float32 or float64"),
    ("posB_for_float32", dict(posA=np.zeros((4, 5, 3), np.float32)), ValueError, "posB dtype must be float32."),
    ("posB_float32", dict(posB=np.zeros((4, 5, 3), np.float32), posA=np.zeros((8, 5, 3))[::2]), ValueError,
     "posB dtype must be float64."),
    ("posB_strided", dict(posB=np.zeros((8, 5, 3))[::2], t1_slices=None), ValueError, "posB" + OUTER),
    ("posB_last", dict(posB=np.zeros((4, 3, 5)).transpose(0, 2, 1), t1_slices=None), ValueError, "posB" + LAST),
    ("slices_None", dict(t1_slices=None, lags=None), ValueError, "t1_slices" + NOT_ARRAY),
    ("slices_int64", dict(t1_slices=np.zeros((1, 2), np.int64), lags=None), ValueError,
     "t1_slices dtype must be int32."),
    ("lags_list", dict(lags=[0], cell=None), ValueError, "lags" + NOT_ARRAY),
    ("lags_uint32", dict(lags=np.array([0, 1], np.uint32), cell=None), ValueError, "lags dtype must be int32."),
    ("lags_reversed", dict(lags=i32([1, 0])[::-1], cell=None), ValueError, "lags" + LAST),
    ("cell_float32", dict(cell=np.zeros((1, 3, 3), np.float32), posA=np.zeros((8, 5, 3))[::2]), ValueError,
     "cell dtype must be float64."),
    ("cell_transposed", dict(cell=transposed_cells(1), posA=np.zeros((8, 5, 3))[::2]), ValueError, "cell" + LAST),
    ("posA_strided", dict(posA=np.zeros((8, 5, 3))[::2], mode_int=0), ValueError, "posA" + OUTER),
    # kernel
    ("mode_0", dict(mode_int=0, nbins=0), ValueError, "mode_int must be in [1..7]"),
    ("mode_9", dict(mode_int=9), ValueError, "mode_int must be in [1..7]"),
    ("nbins", dict(nbins=0, posA=np.zeros((4, 15))), ValueError, "nbins, dr, r_max must be positive"),
    ("dr_negative", dict(dr=-0.1, posA=np.zeros((4, 15))), ValueError, "nbins, dr, r_max must be positive"),
    ("r_max_zero", dict(r_max=0.0), ValueError, "nbins, dr, r_max must be positive"),
    ("posA_2d", dict(posA=np.zeros((4, 15)), posB=np.zeros((4, 15))), ValueError, "posA must be (T,NA,3)"),
    ("posA_0d", dict(posA=np.array(0.5), posB=np.array(0.5)), ValueError, "posA must be (T,NA,3)"),
    ("posB_xy", dict(posB=np.zeros((4, 5, 2)), cell=np.eye(3)), ValueError, "posB must be (T,NB,3)"),
    ("cell_2d", dict(cell=np.eye(3), posB=np.zeros((3, 5, 3))), ValueError, "cell must be (T,3,3)"),
    ("frames_differ", dict(posB=np.zeros((3, 5, 3)), cell=np.zeros((2, 3, 3))), ValueError,
     "posA/posB length mismatch"),
    ("static_count", dict(cell=np.zeros((2, 3, 3)), posA=frames_only_broadcast(4)), ValueError,
     "cell_static requires cell.shape(0) == 1 or T"),
    ("cell_count_before_empty", dict(cell_static=False, posA=frames_only_broadcast(4), same=True), ValueError,
     "cell length mismatch"),
    ("no_A_atoms", dict(posA=frames_only_broadcast(4), same=True), ValueError, "empty input"),
    ("no_B_atoms", dict(posB=frames_only_broadcast(4), lags=np.zeros(0, np.int32)), ValueError, "empty input"),
    ("no_frames", dict(posA=dense((0, 5, 3)), posB=dense((0, 5, 3)), lags=np.zeros(0, np.int32)), ValueError,
     "empty input"),
    ("same_sizes", dict(posB=np.full((4, 4, 3), 0.5), same=True, lags=np.zeros(0, np.int32)), ValueError,
     "same=True requires posA and posB to have the same atom count"),
    ("lags_2d", dict(lags=np.zeros((2, 1), np.int32), t1_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be (K,)"),
    ("lags_empty", dict(lags=np.zeros(0, np.int32), t1_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be non-empty"),
    ("lags_order", dict(lags=i32([2, 1]), t1_slices=np.zeros(2, np.int32)), ValueError,
     "lags must be strictly increasing"),
    ("lags_range", dict(lags=i32([0, 4])), ValueError, "lags must satisfy 0 <= lag < T"),
    ("slices_1d", dict(t1_slices=np.zeros(2, np.int32), cell=np.zeros((1, 3, 3))), ValueError,
     "t1_slices must be (S,2)"),
    ("slices_3_columns", dict(t1_slices=np.zeros((2, 3), np.int32)), ValueError, "t1_slices must be (S,2)"),
    # static geometry
    ("metric3", dict(cell=np.zeros((1, 3, 3)), r_max=float("nan")), RuntimeError,
     "metric3: non-positive determinant"),
    ("metric3_parallel", dict(cell=PARALLEL_AB[None]), RuntimeError, "metric3: non-positive determinant"),
    ("metric2_parallel", dict(cell=PARALLEL_AB[None], mode_int=2), RuntimeError, "metric2: non-positive determinant"),
    ("metric1", dict(cell=np.diag([9.0, 9.0, 0.0])[None], mode_int=7), RuntimeError, "metric1: non-positive length"),
    ("degenerate_line", dict(cell=np.diag([9.0, 9.0, 1e300])[None], mode_int=7), ValueError,
     "Degenerate periodic subspace"),
    ("r_max_nan", dict(r_max=float("nan")), ValueError, "r_max must be a finite positive float"),
    ("r_max_inf_2d", dict(r_max=float("inf"), mode_int=3), ValueError, "r_max must be a finite positive float"),
    ("r_max_nan_1d", dict(r_max=float("nan"), mode_int=5), ValueError, "r_max must be a finite positive float"),
    ("rho_ws", dict(r_max=6.0), ValueError,
     "Distinct VHF requires r_max <= rho_WS=4.5 for the selected periodic subspace; got r_max=6."),
    ("rho_ws_line", dict(cell=np.diag([2.5, 9.0, 9.0])[None], r_max=1.5, mode_int=5), ValueError,
     "Distinct VHF requires r_max <= rho_WS=1.25 for the selected periodic subspace; got r_max=1.5."),
    ("rho_ws_of_the_first_of_T", dict(cell=np.stack([np.eye(3) * 2.0, np.eye(3) * 9.0] * 2)), ValueError,
     "Distinct VHF requires r_max <= rho_WS=1 for the selected periodic subspace; got r_max=1.5."),
]


def distinct_args(**changes):
    T = 4
    args = dict(posA=np.full((T, 5, 3), 0.5), posB=np.full((T, 5, 3), 0.25), cell=np.eye(3)[None] * 9.0,
                cell_static=True, same=False, r_max=1.5, dr=0.1, nbins=10, mode_int=1, n_threads=2,
                lags=i32([0, 1]), t1_slices=i32([[0, 4]]), normalize=True)
    args.update(changes)
    return args


@pytest.mark.parametrize("changes, exc, message", [c[1:] for c in DISTINCT_CASES],
                         ids=[c[0] for c in DISTINCT_CASES])
def test_distinct_refusals_in_check_order(changes, exc, message):
    assert_refusal(vanhove_kern.vhf_distinct, distinct_args(**changes), exc, message)


def test_distinct_accepts_what_the_refusals_border_on():
    # parallel a and b with the ac subspace; the default normalisation
    vhf, norm_sum, n_origins = vanhove_kern.vhf_distinct(**distinct_args(cell=PARALLEL_AB[None] * 3, mode_int=3,
                                                                         nbins=np.int32(10)))
    np.testing.assert_array_equal(n_origins, [4, 3])
    assert norm_sum.all()
    args = distinct_args()
    del args["normalize"]
    assert_identical(vanhove_kern.vhf_distinct(**args), vanhove_kern.vhf_distinct(**distinct_args()))
    with pytest.raises(TypeError):
        vanhove_kern.vhf_distinct(**distinct_args(nbins=10.0))
    with pytest.raises(TypeError):
        vanhove_kern.vhf_distinct(**distinct_args(mode_int=2**31))


SIZE_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    import vanhove_kern

    def huge(shape, dtype=np.float64):
        # a dense layout over 24 bytes: reading past them would crash
        itemsize = np.dtype(dtype).itemsize
        strides, step = [], itemsize
        for n in reversed(shape):
            strides.insert(0, step)
            step *= n
        return as_strided(np.zeros(3, dtype), shape=shape, strides=strides)

    i32 = lambda a: np.array(a, np.int32)
    cell = np.eye(3)[None] * 9.0
    out = []
    for fn, kw in json.loads(sys.argv[1]):
        for key, value in list(kw.items()):
            if isinstance(value, dict):
                kw[key] = huge(tuple(value["huge"]), value.get("dtype", "float64"))
            elif isinstance(value, list):
                kw[key] = i32(value)
        if fn == "self":
            args = dict(posA_unwrap=huge((2, 1, 3)), cell=cell, r_max=1.0, dr=0.1, nbins=4, mode_int=1, n_threads=2,
                        lags=i32([0]), lag_idx_slices=np.zeros((0, 2), np.int32), cell_static=True)
            args.update(kw)
            call = vanhove_kern.vhf_self
        else:
            args = dict(posA=huge((2, 1, 3)), posB=huge((2, 1, 3)), cell=cell, cell_static=True, same=False,
                        r_max=1.0, dr=0.1, nbins=4, mode_int=1, n_threads=2, lags=i32([0]),
                        t1_slices=np.zeros((0, 2), np.int32))
            args.update(kw)
            call = vanhove_kern.vhf_distinct
        try:
            r = call(**args)
            out.append(["ok", r[-1].tolist()])
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
""")

BIG = 2**31
TOO_BIG = "size exceeds int range"
SIZE_CASES = [
    ("self_T", "self", dict(posA_unwrap={"huge": [BIG, 1, 3]}), ["ValueError", TOO_BIG]),
    ("self_T_at_the_limit", "self", dict(posA_unwrap={"huge": [BIG - 1, 1, 3]}), ["ok", [BIG - 1]]),
    ("self_N_selected", "self", dict(posA_unwrap={"huge": [1, BIG + 1, 3]}), ["ValueError", TOO_BIG]),
    ("self_N_all", "self", dict(posA_unwrap={"huge": [1, BIG, 3]}, atom_indices=[0, 7]), ["ValueError", TOO_BIG]),
    ("self_empty_before_size", "self", dict(posA_unwrap={"huge": [0, BIG, 3]}), ["ValueError", "empty input"]),
    ("self_K", "self", dict(lags={"huge": [BIG], "dtype": "int32"}), ["ValueError", TOO_BIG]),
    ("self_S", "self", dict(lag_idx_slices={"huge": [BIG, 2], "dtype": "int32"}), ["ValueError", TOO_BIG]),
    ("distinct_T", "distinct", dict(posA={"huge": [BIG, 1, 3]}, posB={"huge": [BIG, 1, 3]}),
     ["ValueError", TOO_BIG]),
    ("distinct_size_before_empty", "distinct", dict(posA={"huge": [BIG, 0, 3]}, posB={"huge": [BIG, 1, 3]}),
     ["ValueError", TOO_BIG]),
    ("distinct_NA", "distinct", dict(posA={"huge": [2, BIG, 3]}), ["ValueError", TOO_BIG]),
    ("distinct_NB", "distinct", dict(posB={"huge": [2, BIG, 3]}), ["ValueError", TOO_BIG]),
    ("distinct_K", "distinct", dict(lags={"huge": [BIG], "dtype": "int32"}), ["ValueError", TOO_BIG]),
    ("distinct_S", "distinct", dict(t1_slices={"huge": [BIG, 2], "dtype": "int32"}), ["ValueError", TOO_BIG]),
]


def test_size_guards_refuse_without_reading():
    got = run_child(SIZE_SCRIPT, json.dumps([[fn, kw] for _, fn, kw, _ in SIZE_CASES]))
    mismatches = [(name, g, expected) for (name, _, _, expected), g in zip(SIZE_CASES, got) if g != expected]
    assert not mismatches


def test_registration():
    assert vanhove_kern.__doc__ == "Van Hove correlation function kernels for Pelgra (self/distinct split)"
    names = {
        "vhf_self": ["posA_unwrap", "cell", "r_max", "dr", "nbins", "mode_int", "n_threads", "lags", "lag_idx_slices",
                     "cell_static", "atom_start", "atom_count", "atom_indices"],
        "vhf_distinct": ["posA", "posB", "cell", "cell_static", "same", "r_max", "dr", "nbins", "mode_int",
                         "n_threads", "lags", "t1_slices", "normalize"],
    }
    for fn, expected in names.items():
        doc = getattr(vanhove_kern, fn).__doc__
        lines = [line for line in doc.splitlines() if line.strip()]
        assert len(lines) == 1 and lines[0].startswith(fn + "(")
        assert re.findall(r"(\w+): ", lines[0]) == expected
    self_doc = vanhove_kern.vhf_self.__doc__
    assert "atom_start: typing.SupportsInt | typing.SupportsIndex = 0" in self_doc
    assert "atom_count: typing.SupportsInt | typing.SupportsIndex = -1" in self_doc
    assert "atom_indices: object = None" in self_doc
    assert "normalize: bool = True" in vanhove_kern.vhf_distinct.__doc__


@pytest.mark.parametrize("b_coord, expected_bin", [(0.4, 30), (np.nan, None)], ids=["far-pair", "nan-partner"])
@pytest.mark.parametrize("r_max", [4.9e152, 5e152], ids=["nearest", "search"])
def test_distinct_image_search_keeps_huge_distances_and_drops_nan_pairs(b_coord, expected_bin, r_max):
    # One periodic row of length 1e153: squared distances beyond 1e300 must
    # be binned as measured, and a pair whose every image is NaN never counts,
    # in the image search as in the nearest-image rule.
    cell = np.diag([1e153, 1.0, 1.0])[None]
    posA = np.array([[[0.1, 0.0, 0.0]]])
    posB = np.array([[[b_coord, 0.0, 0.0]]])
    vhf, _, n_origins = vanhove_kern.vhf_distinct(posA, posB, cell, True, False, r_max, 1e151, 60, 5, 1,
                                                  np.array([0], np.int32), np.array([[0, 1]], np.int32), False)
    counts = np.rint(vhf[0] * 2e151)  # one A atom, one origin, bin measure 2 dr
    expect = np.zeros(60)
    if expected_bin is not None:
        expect[expected_bin] = 1
    assert n_origins.tolist() == [1.0]
    assert counts.tolist() == expect.tolist()
