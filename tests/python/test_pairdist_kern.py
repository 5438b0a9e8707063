"""pairdist_kern.rdf against a brute-force reference that tries every lattice
image, against closed forms (ideal gas, simple lattices), and its refusals."""

import re

import numpy as np
import pytest

import pairdist_kern
from conftest import float32_exact
from ref_pairdist import MODE_NAMES, measure, rdf_reference, rho_ws

MODES = list(range(1, 8))
MODE_IDS = [MODE_NAMES[m] for m in MODES]

CELLS = {
    "orthorhombic": np.array([[10.0, 0.0, 0.0], [0.0, 12.0, 0.0], [0.0, 0.0, 9.0]]),
    # b is nearly parallel to a: the shortest vector b - a crosses the rows, and
    # wide cut-offs need the image search.
    "skewed": np.array([[10.0, 0.0, 0.0], [9.0, 1.0, 0.0], [0.0, 0.0, 10.0]]),
    "hexagonal": np.array([[10.0, 0.0, 0.0], [5.0, 8.660254037844386, 0.0], [0.0, 0.0, 11.0]]),
    "triclinic": np.array([[10.0, 0.0, 0.0], [3.0, 9.0, 0.0], [2.0, -2.5, 8.0]]),
}


def rdf(posA, posB, cell, *, cell_static=True, same=False, start=0, stop=None, r_max=1.0, dr, nbins, mode,
        n_threads=1, frame_stride=1):
    stop = posA.shape[0] if stop is None else stop
    return pairdist_kern.rdf(posA, posB, cell, cell_static, same, start, stop, r_max, dr, nbins, mode, n_threads,
                             frame_stride)


def assert_matches_reference(result, reference):
    counts, denom = result
    ref_counts, ref_denom = reference
    assert counts.dtype == np.float64 and denom.dtype == np.float64
    np.testing.assert_array_equal(counts, ref_counts)
    np.testing.assert_allclose(denom, ref_denom, rtol=1e-12, atol=0)


# ------------------------------------------------------------- exact counts


@pytest.mark.parametrize("cell_name", list(CELLS))
@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("reach", [0.3, 0.98], ids=["short", "near_rho_ws"])
def test_counts_equal_every_image_brute_force(rng, cell_name, mode, reach):
    H = CELLS[cell_name]
    T = 2
    pos = rng.random((T, 36, 3))
    other = rng.random((T, 29, 3))
    nbins = 9
    dr = reach * rho_ws(H, mode) / nbins
    cell = H[None]
    for posA, posB, same in ((pos, pos, True), (pos, other, False), (other, pos, False)):
        expected = rdf_reference(posA, posB, cell, True, same, 0, T, dr, nbins, mode)
        assert_matches_reference(rdf(posA, posB, cell, same=same, dr=dr, nbins=nbins, mode=mode), expected)


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_same_atoms_in_separate_arrays_count_like_one_array(rng, mode):
    pos = rng.random((2, 40, 3))
    H = CELLS["triclinic"]
    dr = 0.9 * rho_ws(H, mode) / 6
    one = rdf(pos, pos, H[None], same=True, dr=dr, nbins=6, mode=mode)
    two = rdf(pos, pos.copy(), H[None], same=True, dr=dr, nbins=6, mode=mode)
    np.testing.assert_array_equal(one[0], two[0])
    assert one[0].sum() > 0


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_float32_counts_equal_float64_of_the_same_values(rng, mode):
    pos32, pos64 = float32_exact(rng.random((3, 30, 3)))
    H = CELLS["hexagonal"]
    dr = 0.95 * rho_ws(H, mode) / 8
    c32, d32 = rdf(pos32, pos32, H[None], same=True, dr=dr, nbins=8, mode=mode)
    c64, d64 = rdf(pos64, pos64, H[None], same=True, dr=dr, nbins=8, mode=mode)
    np.testing.assert_array_equal(c32, c64)
    np.testing.assert_array_equal(d32, d64)


def per_frame_cells(rng, T, base):
    """A breathing, shearing cell per frame."""
    cells = np.repeat(base[None], T, axis=0)
    cells *= rng.uniform(0.9, 1.1, size=(T, 1, 1))
    cells[:, 1, 0] += rng.uniform(-1.0, 1.0, size=T)
    return cells


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("same", [True, False], ids=["same", "distinct"])
def test_per_frame_cells_ranges_strides_and_threads(rng, mode, same):
    T = 11
    posA = rng.random((T, 25, 3))
    posB = posA if same else rng.random((T, 21, 3))
    cells = per_frame_cells(rng, T, CELLS["triclinic"])
    nbins = 7
    dr = 0.95 * min(rho_ws(c, mode) for c in cells) / nbins
    results = {}
    for start, stop, stride in ((0, T, 1), (-4, 10**9, 3), (2, 9, 2)):
        expected = rdf_reference(posA, posB, cells, False, same, start, stop, dr, nbins, mode, stride)
        for n_threads in (1, 2, 3, 7):
            got = rdf(posA, posB, cells, cell_static=False, same=same, start=start, stop=stop, dr=dr, nbins=nbins,
                      mode=mode, n_threads=n_threads, frame_stride=stride)
            assert_matches_reference(got, expected)
            results.setdefault((start, stop, stride), []).append(got[0])
    for counts in results.values():
        for c in counts[1:]:
            np.testing.assert_array_equal(c, counts[0])


def test_static_cell_with_a_row_per_frame_uses_the_first(rng):
    T = 4
    pos = rng.random((T, 30, 3))
    cells = per_frame_cells(rng, T, CELLS["orthorhombic"])
    dr = 0.9 * rho_ws(cells[0], 1) / 5
    got = rdf(pos, pos, cells, cell_static=True, same=True, dr=dr, nbins=5, mode=1)
    assert_matches_reference(got, rdf_reference(pos, pos, cells[:1], True, True, 0, T, dr, 5, 1))


def test_cutoff_is_nbins_times_dr_not_r_max(rng):
    pos = rng.random((1, 50, 3))
    H = CELLS["orthorhombic"]
    wide = rdf(pos, pos, H[None], same=True, r_max=0.5, dr=0.4, nbins=10, mode=1)
    narrow = rdf(pos, pos, H[None], same=True, r_max=100.0, dr=0.4, nbins=10, mode=1)
    np.testing.assert_array_equal(wide[0], narrow[0])
    assert_matches_reference(wide, rdf_reference(pos, pos, H[None], True, True, 0, 1, 0.4, 10, 1))


def test_pair_at_exactly_the_cutoff_is_not_counted():
    pos = np.array([[[0.125, 0.5, 0.5], [0.375, 0.5, 0.5], [0.3125, 0.5, 0.5]]])
    counts, _ = rdf(pos, pos, np.diag([10.0, 10.0, 10.0])[None], same=True, dr=0.5, nbins=5, mode=1)
    # 0-1 at 2.5 = R exactly: not counted; 0-2 at 1.875 (bin 3), 1-2 at 0.625 (bin 1).
    np.testing.assert_array_equal(counts, [0, 1, 0, 1, 0])


def test_a_single_same_atom_has_no_pairs():
    pos = np.full((2, 1, 3), 0.5)
    counts, denom = rdf(pos, pos, np.eye(3)[None] * 5, same=True, dr=0.1, nbins=4, mode=1)
    assert not counts.any() and not denom.any()


def test_same_false_counts_every_ordered_pair_with_itself(rng):
    pos = rng.random((1, 3, 3))
    counts, _ = rdf(pos, pos, np.eye(3)[None] * 2, same=False, dr=0.1, nbins=10, mode=1)
    assert counts[0] >= 3  # each atom is its own neighbour at distance 0


def test_huge_stride_visits_exactly_the_first_frame(rng):
    T = 6
    pos = rng.random((T, 20, 3))
    H = CELLS["hexagonal"][None]
    got = rdf(pos, pos, H, same=True, start=2, dr=0.5, nbins=6, mode=2, n_threads=4, frame_stride=2**63 - 1)
    assert_matches_reference(got, rdf_reference(pos, pos, H, True, True, 2, 3, 0.5, 6, 2))


def test_static_denominators_add_per_chunk_frame_counts(rng):
    pos = rng.random((10, 12, 3))
    H = CELLS["orthorhombic"][None]
    one_frame = rdf(pos, pos, H, same=True, stop=1, dr=0.5, nbins=4, mode=1)[1]
    # 10 frames over 3 chunks of 4, 3 and 3 frames, added in that order
    _, denom = rdf(pos, pos, H, same=True, dr=0.5, nbins=4, mode=1, n_threads=3)
    np.testing.assert_array_equal(denom, (0.0 + one_frame * 4.0 + one_frame * 3.0) + one_frame * 3.0)


# ------------------------------------------------------------ closed forms


@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_ideal_gas_gives_g_of_one(rng, mode):
    T, N = 4, 400
    pos = rng.random((T, N, 3))
    H = CELLS["triclinic"]
    nbins = 6
    dr = 0.9 * rho_ws(H, mode) / nbins
    counts, denom = rdf(pos, pos, H[None], same=True, dr=dr, nbins=nbins, mode=mode, n_threads=2)
    # Closed form of the denominator: n_pairs * shell / measure per frame.
    edges = np.arange(nbins + 1) * dr
    dim = {1: 3, 2: 2, 3: 2, 4: 2}.get(mode, 1)
    shell = {3: 4.0 / 3.0 * np.pi * np.diff(edges**3), 2: np.pi * np.diff(edges**2), 1: np.full(nbins, 2 * dr)}[dim]
    np.testing.assert_allclose(denom, T * N * (N - 1) / 2 * shell / measure(H, mode), rtol=1e-12)
    # Pair counts fluctuate about the denominator (binomial, variance below the mean).
    assert np.all(np.abs(counts - denom) < 5.0 * np.sqrt(denom) + 1.0)
    assert abs(counts.sum() / denom.sum() - 1.0) < 5.0 / np.sqrt(denom.sum())


def simple_cubic(n, spacing):
    grid = np.ascontiguousarray(np.indices((n, n, n)).reshape(3, -1).T, dtype=np.float64) / n
    return grid[None], np.eye(3)[None] * (n * spacing)


@pytest.mark.parametrize(
    "mode, shells",
    [
        # 4^3 lattice, spacing 1, box 4, R = 2 (bins of 0.25).
        (1, {4: 64 * 6 // 2, 5: 64 * 12 // 2, 6: 64 * 8 // 2}),
        # ab plane: atoms of one column project onto each other (distance 0).
        (2, {0: 16 * 6, 4: 32 * 16, 5: 32 * 16}),
        (4, {0: 16 * 6, 4: 32 * 16, 5: 32 * 16}),
        # a line: the 16 atoms of each plane coincide; neighbouring planes at 1.
        (5, {0: 4 * 120, 4: 4 * 256}),
        (7, {0: 4 * 120, 4: 4 * 256}),
    ],
    ids=["abc", "ab", "bc", "a", "c"],
)
def test_simple_cubic_lattice_shell_counts(mode, shells):
    pos, cell = simple_cubic(4, 1.0)
    counts, _ = rdf(pos, pos, cell, same=True, dr=0.25, nbins=8, mode=mode)
    expected = np.zeros(8)
    for b, c in shells.items():
        expected[b] = c
    np.testing.assert_array_equal(counts, expected)


# ------------------------------------------------------ per-frame geometry


def test_collapsed_frame_is_skipped_silently(rng):
    T = 5
    pos = rng.random((T, 20, 3))
    cells = per_frame_cells(rng, T, CELLS["orthorhombic"])
    cells[2] = 0.0
    got = rdf(pos, pos, cells, cell_static=False, same=True, dr=0.4, nbins=5, mode=1, n_threads=2)
    assert_matches_reference(got, rdf_reference(pos, pos, cells, False, True, 0, T, 0.4, 5, 1))
    keep = [0, 1, 3, 4]
    without = rdf(pos[keep], pos[keep], cells[keep], cell_static=False, same=True, dr=0.4, nbins=5, mode=1)
    np.testing.assert_array_equal(got[0], without[0])


def test_rho_ws_refusal_prints_the_cutoff_actually_used(rng):
    pos = rng.random((1, 5, 3))
    with pytest.raises(ValueError, match=re.escape(
            "RDF requires r_max <= rho_WS=4 for the selected periodic subspace; got r_max=5.")):
        rdf(pos, pos, np.eye(3)[None] * 8.0, same=True, r_max=1.0, dr=0.05, nbins=100, mode=1)


def test_per_frame_error_comes_from_the_first_failing_chunk(rng):
    T = 6
    pos = rng.random((T, 5, 3))
    cells = np.repeat(np.eye(3)[None] * 20.0, T, axis=0)
    cells[3] = np.eye(3) * 8.0  # chunk 1 of 3: rho_WS 4
    cells[5] = np.eye(3) * 6.0  # chunk 2 of 3: rho_WS 3
    for n_threads in (1, 3):
        with pytest.raises(ValueError, match=re.escape("rho_WS=4 for the selected periodic subspace; got r_max=5.")):
            rdf(pos, pos, cells, cell_static=False, same=True, dr=0.5, nbins=10, mode=1, n_threads=n_threads)


# ------------------------------------------------------------------ errors


def error_cases():
    """(id, keyword changes, exception, message), in the order the checks run."""
    good = dict(T=4, NA=5, NB=5)
    cases = [
        ("posA_list", dict(posA=[[[0.0] * 3]]), ValueError,
         "posA must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
        ("posA_int64", dict(posA=np.zeros((4, 5, 3), dtype=np.int64)), ValueError,
         "posA dtype must be float32 or float64"),
        ("cell_float32", dict(cell=np.zeros((4, 3, 3), dtype=np.float32), posB=np.zeros((4, 5, 3), np.int8)),
         ValueError, "cell dtype must be float64."),
        ("posB_dtype", dict(posB=np.zeros((4, 5, 3), dtype=np.float32)), ValueError, "posB dtype must be float64."),
        ("posA_strided", dict(posA=np.zeros((8, 5, 3))[::2]), ValueError,
         "posA must be C-contiguous (stride mismatch)."),
        ("posA_0d", dict(posA=np.array(0.5), posB=np.array(0.5)), IndexError, "invalid axis: 0 (ndim = 0)"),
        ("empty_range", dict(start=4, frame_stride=0, n_threads=0), RuntimeError, "Empty [start,stop)."),
        ("stop_negative", dict(stop=-1), RuntimeError, "Empty [start,stop)."),
        ("frame_stride", dict(frame_stride=0, n_threads=0), RuntimeError, "frame_stride must be >= 1."),
        ("n_threads", dict(n_threads=0, nbins=0), ValueError, "n_threads must be >= 1"),
        ("posA_2d", dict(posA=np.zeros((4, 15)), nbins=0), ValueError,
         "array has incorrect number of dimensions: 2; expected 3"),
        ("posB_frames", dict(posB=np.zeros((3, 5, 3)), nbins=0), RuntimeError, "T dimension mismatch."),
        ("trailing", dict(posA=np.zeros((4, 5, 2)), nbins=0), RuntimeError, "Bad trailing dimensions."),
        ("cell_trailing", dict(cell=np.zeros((4, 3, 2)), nbins=0), RuntimeError, "Bad trailing dimensions."),
        ("cell_static_rows", dict(cell=np.zeros((2, 3, 3)), cell_static=True, nbins=0), RuntimeError,
         "cell_static requires cell.shape(0) == 1 or T."),
        ("cell_rows", dict(cell=np.eye(3)[None] * 9.0, cell_static=False, nbins=0), RuntimeError,
         "T dimension mismatch."),
        ("same_sizes", dict(posB=np.full((4, 4, 3), 0.5), same=True, nbins=0), RuntimeError,
         "same=True requires identical A/B selection sizes."),
        ("r_max_zero", dict(r_max=0.0, nbins=0), RuntimeError, "r_max/dr must be positive."),
        ("r_max_nan", dict(r_max=float("nan"), nbins=0), RuntimeError, "r_max/dr must be positive."),
        ("dr_negative", dict(dr=-0.1, nbins=0), RuntimeError, "r_max/dr must be positive."),
        ("nbins", dict(nbins=0, mode_int=0), RuntimeError, "nbins < 1."),
        ("mode_zero", dict(mode_int=0, cell=np.zeros((1, 3, 3))), RuntimeError, "mode_int must be in {1..7}."),
        ("mode_eight", dict(mode_int=8), RuntimeError, "mode_int must be in {1..7}."),
        ("metric3", dict(cell=np.zeros((1, 3, 3))), RuntimeError, "Bad cell metric det<=0."),
        ("metric2", dict(cell=np.array([[[1.0, 2, 3], [1, 2, 3], [0, 0, 9]]]), mode_int=2), RuntimeError,
         "Bad 2D metric det<=0."),
        ("metric1", dict(cell=np.diag([9.0, 9.0, 0.0])[None], mode_int=7), RuntimeError, "Bad 1D metric <=0."),
        ("degenerate_line", dict(cell=np.diag([9.0, 9.0, 1e300])[None], mode_int=7), ValueError,
         "Degenerate periodic subspace"),
        ("rho_ws", dict(dr=0.6), ValueError,
         "RDF requires r_max <= rho_WS=4.5 for the selected periodic subspace; got r_max=6."),
    ]
    return good, cases


GOOD, ERROR_CASES = error_cases()


@pytest.mark.parametrize("changes, exc, message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
@pytest.mark.parametrize("threads", [1, 3], ids=["one_chunk", "three_chunks"])
def test_refusals_in_check_order(changes, exc, message, threads):
    T = GOOD["T"]
    args = dict(posA=np.full((T, 5, 3), 0.5), posB=np.full((T, 5, 3), 0.5), cell=np.eye(3)[None] * 9.0,
                cell_static=True, same=False, start=0, stop=T, r_max=1.0, dr=0.1, nbins=10, mode_int=1,
                n_threads=threads, frame_stride=1)
    args.update(changes)
    with pytest.raises(exc) as info:
        pairdist_kern.rdf(**args)
    assert str(info.value) == message


def test_read_only_inputs_are_accepted(rng):
    pos = rng.random((2, 10, 3))
    pos.flags.writeable = False
    cell = np.eye(3)[None] * 5.0
    cell.flags.writeable = False
    counts, _ = rdf(pos, pos, cell, same=True, dr=0.2, nbins=5, mode=1)
    assert_matches_reference((counts, _), rdf_reference(pos, pos, cell, True, True, 0, 2, 0.2, 5, 1))


def test_registration():
    assert pairdist_kern.__doc__ is None
    signature = pairdist_kern.rdf.__doc__.splitlines()[0]
    names = re.findall(r"(\w+): ", signature)
    assert names == ["posA", "posB", "cell", "cell_static", "same", "start", "stop", "r_max", "dr", "nbins",
                     "mode_int", "n_threads", "frame_stride"]
    assert signature.endswith("n_threads: typing.SupportsInt | typing.SupportsIndex = 1, "
                              "frame_stride: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple")
    assert "RDF kernel: returns (counts_sum, denom_sum). mode_int: abc=1, ab=2, ac=3, bc=4, a=5, b=6, c=7. " \
           "ab/ac/bc are 2D lattice-subspace projection distances. Uses threaded chunk reduction, per-frame " \
           "neighbor lists, and MIC selection for triclinic cells." in pairdist_kern.rdf.__doc__


@pytest.mark.parametrize("cell_name", ["orthorhombic", "hexagonal", "triclinic"])
@pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)
def test_coordinates_outside_the_unit_cell_count_like_their_images(rng, cell_name, mode):
    # Under the nearest-image rule a pair's distance does not change when an
    # atom moves by a lattice vector, so unwrapped coordinates must give the
    # counts of the wrapped ones.
    # Coordinates on a 2^-10 grid stay exact when whole numbers (up to 2^40)
    # are added, so every fractional difference, and each distance, is the same
    # bit for bit.
    H = CELLS[cell_name]
    inside = np.floor(rng.random((2, 40, 3)) * 1024) / 1024
    outside = inside + rng.integers(-3, 4, size=inside.shape)
    outside[0, :5] += 2.0**40
    nbins = 8
    dr = 0.45 * rho_ws(H, mode) / nbins
    for same in (True, False):
        other = inside[:, ::-1].copy() if not same else inside
        other_out = outside[:, ::-1].copy() if not same else outside
        expected = rdf(inside, other, H[None], same=same, dr=dr, nbins=nbins, mode=mode)
        got = rdf(outside, other_out, H[None], same=same, dr=dr, nbins=nbins, mode=mode, n_threads=2)
        assert_matches_reference(got, expected)


def test_pairs_across_the_cell_edge_from_outside_coordinates():
    cell = np.diag([10.0, 10.0, 10.0])[None]
    # One direction: the nearest image of 1.52 - 0.5 is 0.02, distance 0.2.
    counts, _ = rdf(np.array([[[0.5, 0, 0]]]), np.array([[[1.52, 0, 0]]]), cell, dr=0.1, nbins=10, mode=5)
    assert counts[2] == 1 and counts.sum() == 1
    # Three directions: 1.45 - 0.5 reduces to -0.05, distance 0.5.
    counts, _ = rdf(np.array([[[0.5, 0.5, 0.5]]]), np.array([[[1.45, 0.5, 0.5]]]), cell, dr=0.24, nbins=10, mode=1)
    assert counts[2] == 1 and counts.sum() == 1
