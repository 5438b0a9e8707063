"""scatter_kern: isf_self and isf_distinct against NumPy references, closed forms
(ballistic atoms, a translating lattice), bit-identities over workers and element
types, per-frame shells and singular cells, the sine/cosine switch and the error
messages in their check order."""

import textwrap

import numpy as np
import pytest

from conftest import bound_at_pi, cubic, float32_exact, random_walk, run_counted_script, unaligned
from ref_scatter import index_rows, isf_distinct_ref, isf_self_ref, triclinic_cells

sk = pytest.importorskip("scatter_kern")

T, N_ALL, NA, NB = 9, 8, 5, 4
NBINS = 5
Q_MIN, Q_MAX, DQ = 0.4, 5.9, 1.21  # cells of edge ~3: |q| of the rows below spans about 0 .. 7
LAGS = np.array([0, 1, 3, 5], np.int32)
SLICES = {
    "one-row": [[0, T]],
    "rows": [[0, 3], [3, 5], [5, 9]],
    "clipped-overlapping": [[-4, 4], [2, 100], [6, 2], [20, 30], [4, 6]],
    "none": np.zeros((0, 2), np.int32),
}


def slices(name):
    return np.array(SLICES[name], np.int32).reshape(-1, 2)


@pytest.fixture
def system(rng):
    unwrap = random_walk(rng, T, N_ALL, step=0.4)
    posA = rng.uniform(-0.2, 1.2, size=(T, NA, 3))  # fractional, not wrapped
    posB = rng.uniform(0.0, 1.0, size=(T, NB, 3))
    q_int = index_rows(1, zero=True)
    shell_id = (np.abs(q_int).sum(axis=1) + q_int[:, 0] % 2).astype(np.int32) % NBINS
    cell = triclinic_cells(rng, T)
    return unwrap, posA, posB, q_int, shell_id, cell


def self_call(unwrap, cell, q_int, shell_id, static, sl, n_threads=2, atoms=None, **kw):
    extra = dict(atom_indices=np.asarray(atoms)) if atoms is not None else {}
    extra.update(kw)
    return sk.isf_self(unwrap, cell, q_int, shell_id if static else None, Q_MIN, Q_MAX, DQ, NBINS, LAGS, n_threads,
                       sl, static, **extra)


def distinct_call(posA, posB, unwrap, cell, q_int, shell_id, static, same, sl, n_threads=2, **kw):
    return sk.isf_distinct(posA, posB, unwrap, cell, q_int, shell_id if static else None, Q_MIN, Q_MAX, DQ, NBINS,
                           same, LAGS, n_threads, sl, static, **kw)


def check_against(got, ref):
    isf, count, n_origins = got
    assert isf.dtype == np.float64 and count.dtype == n_origins.dtype == np.int64
    assert isf.shape == count.shape == (len(LAGS), NBINS) and n_origins.shape == (len(LAGS),)
    np.testing.assert_array_equal(n_origins, ref[2])
    np.testing.assert_array_equal(count, ref[1])
    np.testing.assert_array_equal(np.isnan(isf), np.isnan(ref[0]))
    np.testing.assert_allclose(isf, ref[0], rtol=1e-10, atol=1e-11)


MODES = [True, False]
MODE_IDS = ["static", "per-frame"]


@pytest.mark.parametrize("sl", sorted(SLICES))
@pytest.mark.parametrize("static", MODES, ids=MODE_IDS)
def test_isf_self_matches_reference(system, static, sl):
    unwrap, _, _, q_int, shell_id, cell = system
    atoms = [6, 1, 1, 3]  # order kept, repeats counted twice
    cell_arg = cell[:1] if static else cell
    got = self_call(unwrap, cell_arg, q_int, shell_id, static, slices(sl), atoms=atoms)
    ref = isf_self_ref(unwrap, cell_arg, q_int, shell_id, Q_MIN, Q_MAX, DQ, NBINS, LAGS, slices(sl), static, atoms)
    if sl != "none":
        assert got[1].sum() > 0
    check_against(got, ref)


@pytest.mark.parametrize("sl", sorted(SLICES))
@pytest.mark.parametrize("same", [True, False], ids=["same", "cross"])
@pytest.mark.parametrize("static", MODES, ids=MODE_IDS)
def test_isf_distinct_matches_reference(system, static, same, sl):
    unwrap, posA, posB, q_int, shell_id, cell = system
    if same:
        posB = posA[:, ::-1].copy()  # same atom count; B need not equal A
    sel = dict(atom_start=2, atom_count=NA) if same else dict(atom_start=99, atom_count=0)  # unread without same
    got = distinct_call(posA, posB, unwrap, cell, q_int, shell_id, static, same, slices(sl), **sel)
    atoms = np.arange(2, 2 + NA)
    ref = isf_distinct_ref(posA, posB, unwrap, cell, q_int, shell_id, Q_MIN, Q_MAX, DQ, NBINS, same, LAGS,
                           slices(sl), static, atoms)
    check_against(got, ref)


def all_calls(system, a32=False):
    """Every road of both functions on one system (optionally as float32 copies)."""
    unwrap, posA, posB, q_int, shell_id, cell = system
    if a32:
        unwrap, posA, posB = (float32_exact(x)[0] for x in (unwrap, posA, posB))
    elif a32 is None:  # the float64 copies of the float32 values
        unwrap, posA, posB = (float32_exact(x)[1] for x in (unwrap, posA, posB))
    sl = slices("clipped-overlapping")
    calls = {}
    for static in MODES:
        calls[f"self-{static}"] = lambda n, s=static: self_call(unwrap, cell, q_int, shell_id, s, sl, n, atoms=[7, 0, 2])
        for same in (True, False):
            b = posA[:, :NA] if same else posB
            calls[f"distinct-{static}-{same}"] = lambda n, s=static, m=same, b=b: distinct_call(
                posA, b, unwrap, cell, q_int, shell_id, s, m, sl, n, atom_indices=np.array([1, 4, 4, 0, 7]))
    return calls


def same_bits(x, y):
    return all(a.dtype == b.dtype and a.tobytes() == b.tobytes() for a, b in zip(x, y))


def test_results_bit_identical_for_every_worker_count(system):
    for name, call in all_calls(system).items():
        first = call(1)
        for n in (0, -3, 2, 3, 5, 64):
            assert same_bits(call(n), first), (name, n)


def test_float32_and_its_float64_copy_bit_identical(system):
    c32, c64 = all_calls(system, a32=True), all_calls(system, a32=None)
    for name in c32:
        assert same_bits(c32[name](3), c64[name](3)), name


@pytest.mark.parametrize("static", MODES, ids=MODE_IDS)
def test_isf_self_is_one_at_lag_zero(system, static):
    unwrap, _, _, q_int, shell_id, cell = system
    isf, count, n_origins = self_call(unwrap, cell, q_int, shell_id, static, slices("rows"))
    sampled = count[0] > 0
    assert sampled.sum() >= 2 and n_origins[0] == T
    assert np.all(isf[0][sampled] == 1.0)  # exactly: every cosine is 1


def test_ballistic_atoms_closed_form(rng):
    """Atoms moving with velocity (+-u, +-u, +-u): for q along a cubic cell axis, F_s = cos(2 pi u lag / L)."""
    frames, n, L, u = 12, 20, 3.0, 0.137
    v = u * rng.choice([-1.0, 1.0], size=(n, 3))
    unwrap = rng.uniform(0, L, size=(n, 3)) + np.arange(frames)[:, None, None] * v
    q_int = np.array([[1, 0, 0], [0, -1, 0], [0, 0, 1], [2, 0, 0], [0, 2, 0]], np.int32)
    shell_id = np.array([1, 1, 1, 2, 2], np.int32)  # the shells of |q| = 2 pi m / L with width 2
    lags = np.array([0, 1, 2, 5, 11], np.int32)
    cell = np.diag([L, L, L])[None]
    expect = np.stack([np.cos(2 * np.pi * u * lags / L * m) for m in (1, 2)], axis=1)
    for static, cells in ((True, cell), (False, np.repeat(cell, frames, axis=0))):
        isf, count, n_origins = sk.isf_self(unwrap, cells, q_int, shell_id, 0.5, 4.5, 2.0, 3, lags, 4,
                                            np.array([[0, 5], [5, 12]], np.int32), static)
        np.testing.assert_array_equal(n_origins, frames - lags)
        np.testing.assert_allclose(isf[:, 1:], expect, rtol=0, atol=1e-12)
        np.testing.assert_array_equal(count[:, 1:], n_origins[:, None] * [3, 2])
        assert np.all(np.isnan(isf[:, 0])) and np.all(count[:, 0] == 0)



@pytest.mark.parametrize("static", MODES, ids=MODE_IDS)
def test_translating_lattice_closed_form(static):
    """A simple cubic lattice of N sites translating with velocity w: at a Bragg vector q,
    rho = N exp(i q.r0(t)), so the distinct part is (N^2 - N) cos(q.w lag) / N."""
    side, frames, L = 3, 7, 2.4
    g = np.arange(side) / side
    sites = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    N = len(sites)
    w = np.array([0.05, -0.02, 0.031])  # fractional per frame
    frac = sites[None] + np.arange(frames)[:, None, None] * w
    unwrap = frac * L
    q_int = np.array([[3, 0, 0], [0, 3, 0], [0, 0, -3], [3, 3, 0]], np.int32)
    shell_id = np.array([0, 1, 2, 3], np.int32)
    lags = np.arange(frames, dtype=np.int32)
    cells = np.repeat(np.diag([L, L, L])[None], 1 if static else frames, axis=0)
    q_max = 2 * np.pi * 3 * np.sqrt(2) / L + 0.1
    isf, count, n_origins = sk.isf_distinct(frac, frac, unwrap, cells, q_int, shell_id, 0.0, q_max, q_max / 4, 4, True,
                                            lags, 3, np.array([[0, frames]], np.int32), static)
    np.testing.assert_array_equal(n_origins, frames - lags)
    phase = 2 * np.pi * (q_int.astype(float) @ w)[None, :] * lags[:, None]
    expect = (N - 1) * np.cos(phase)
    if static:
        np.testing.assert_allclose(isf, expect, rtol=1e-11, atol=1e-9)
    else:  # per-frame shells by |q|: the three axis vectors share one shell
        shells = np.floor(np.linalg.norm(2 * np.pi * q_int / L, axis=1) / (q_max / 4)).astype(int)
        for b in np.unique(shells):
            np.testing.assert_allclose(isf[:, b], expect[:, shells == b].mean(axis=1), rtol=1e-11, atol=1e-9)


def test_distinct_cancels_to_zero_for_one_atom_with_same():
    rng = np.random.default_rng(4)
    unwrap = random_walk(rng, 6, 3, step=0.7)
    H = np.array([[2.0, 0.0, 0.0], [0.3, 2.2, 0.0], [-0.1, 0.2, 1.9]])
    frac = (unwrap[:, 1:2] @ np.linalg.inv(H))
    isf, count, _ = sk.isf_distinct(frac, frac, unwrap, H[None], index_rows(1), np.zeros(27, np.int32), 0.0, 1.0,
                                    1.0, 1, True, np.array([0, 2, 5], np.int32), 2, np.array([[0, 6]], np.int32), True,
                                    atom_start=1, atom_count=1)
    assert np.all(count > 0)
    np.testing.assert_allclose(isf, 0.0, atol=1e-12)


# ------------------------------------------------------------ per-frame shells

@pytest.mark.parametrize(
    "rows, q_min, q_max, dq, nbins, expect",
    [
        ([[1, 0, 0]], 0.0, 4.0, 1.0, 4, [0, 0, 0, 1]),                       # |q| = pi in shell 3
        ([[2, 0, 0]], 0.0, 4.0, 1.0, 8, [0] * 8),                            # beyond q_max
        ([[0, 0, 0]], 0.0, 4.0, 1.0, 2, [0, 0]),                             # zero row never kept
        ([[1, 0, 0]], 0.0, 4.0, 1.0, 3, [0, 0, 0]),                          # shell index past nbins dropped
        ([[1, 0, 0], [0, 1, 0], [0, 0, -1]], 2.0, 4.0, 1.0, 4, [0, 0, 0, 3]),  # no offset by q_min
        ([[1, 0, 0]], "at-pi", 4.0, 1.0, 4, [0, 0, 0, 0]),                   # |q| at q_min not kept
        ([[1, 0, 0]], 0.0, "at-pi", 1.0, 4, [0, 0, 0, 1]),                   # |q| at q_max kept
        ([[1, 0, 0]], -3.5, 4.0, 1.0, 4, [0, 0, 0, 0]),                      # negative q_min: lower bound |q_min|
        ([[1, 0, 0]], -3.0, 4.0, 1.0, 4, [0, 0, 0, 1]),
        ([[1, 0, 0]], 0.0, np.nan, 1.0, 4, [0, 0, 0, 0]),                    # NaN q_max keeps nothing
        ([[1, 0, 0]], 0.0, 4.0, np.nan, 4, [0, 0, 0, 0]),                    # NaN dq_shell keeps nothing
        ([[1, 0, 0]], 0.0, 4.0, 1e-300, 4, [0, 0, 0, 0]),                    # shell index far beyond int32
        ([[1, 0, 0]], 0.0, np.inf, 0.0 + 5e-324, 4, [0, 0, 0, 0]),           # |q|/dq infinite
    ],
    ids=["shell3", "beyond-q_max", "zero-row", "past-nbins", "no-offset", "at-q_min", "at-q_max", "neg-q_min-out",
         "neg-q_min-in", "nan-q_max", "nan-dq", "huge-index", "infinite-index"],
)
def test_per_frame_window_and_shells(rows, q_min, q_max, dq, nbins, expect):
    # In a cubic cell of edge 2 the row (1, 0, 0) has |q| = pi exactly.
    q_min, q_max = (bound_at_pi() if b == "at-pi" else b for b in (q_min, q_max))
    pos = np.zeros((2, 2, 3))
    q = np.array(rows, np.int32).reshape(-1, 3)
    one = np.array([[0, 2]], np.int32)
    for got in (sk.isf_self(pos, cubic(2.0, 2), q, None, q_min, q_max, dq, nbins, np.array([1], np.int32), 1, one,
                            False),
                sk.isf_distinct(pos, pos, None, cubic(2.0, 2), q, None, q_min, q_max, dq, nbins, False,
                                np.array([1], np.int32), 1, one, False)):
        isf, count, n_origins = got
        np.testing.assert_array_equal(count[0], expect)
        assert n_origins[0] == 1  # counted also when nothing is kept
        np.testing.assert_array_equal(np.isnan(isf[0]), np.array(expect) == 0)


@pytest.mark.parametrize(
    "bad, value",
    [({4: 0.0}, "zero"), ({4: 1e-7}, "tiny"), ({6: np.nan}, "nan"), ({0: 0.0}, "origin-only")],
    ids=["zero-cell", "det-1e-21", "nan-cell", "singular-at-t0-only"],
)
@pytest.mark.parametrize("fn", ["self", "distinct"])
def test_singular_per_frame_cell_skips_its_t1(system, bad, value, fn):
    unwrap, posA, posB, q_int, _, cell = system
    cell = cell.copy()
    for t, edge in bad.items():
        cell[t] = edge * np.eye(3)
    sl = slices("rows")
    if fn == "self":
        got = self_call(unwrap, cell, q_int, None, False, sl)
        ref = isf_self_ref(unwrap, cell, q_int, None, Q_MIN, Q_MAX, DQ, NBINS, LAGS, sl, False, np.arange(N_ALL))
    else:
        got = distinct_call(posA, posB, None, cell, q_int, None, False, False, sl)
        ref = isf_distinct_ref(posA, posB, None, cell, q_int, None, Q_MIN, Q_MAX, DQ, NBINS, False, LAGS, sl, False)
    full = np.array([sum(1 for t1 in range(T) if lag <= t1) for lag in LAGS])
    t_bad = next(iter(bad))
    lost = np.array([1 if lag <= t_bad else 0 for lag in LAGS])
    if value in ("zero", "tiny", "origin-only"):
        np.testing.assert_array_equal(got[2], full - lost)  # the t1 counts no origin
    else:
        np.testing.assert_array_equal(got[2], full)  # NaN cell: origins counted, nothing kept
    check_against(got, ref)  # a singular t0 alone is never tested: only its own t1 goes


@pytest.mark.parametrize("fn", ["self", "distinct"])
def test_singular_static_cell_is_an_error(system, fn):
    unwrap, posA, posB, q_int, shell_id, _ = system
    cell = cubic(1e-6)
    with pytest.raises(RuntimeError) as e:
        if fn == "self":
            self_call(unwrap, cell, q_int, shell_id, True, slices("rows"))
        else:
            distinct_call(posA, posB, None, cell, q_int, shell_id, True, False, slices("rows"))
    assert str(e.value) == f"Singular cell encountered in static {fn} ISF."


def test_static_shells_ignore_the_window_and_unnamed_shells_are_nan(system):
    unwrap, posA, posB, q_int, _, cell = system
    shell_id = np.where(np.arange(len(q_int)) % 2 == 0, 0, 3).astype(np.int32)
    sl = slices("rows")
    base = sk.isf_self(unwrap, cell, q_int, shell_id, 0.0, 1.0, 1.0, 4, LAGS, 2, sl, True)
    other = sk.isf_self(unwrap, cell, q_int, shell_id, -7.0, np.nan, np.nan, 4, LAGS, 2, sl, True)
    assert same_bits(base, other)
    assert np.all(np.isnan(base[0][:, 1:3])) and np.all(base[1][:, 1:3] == 0)
    np.testing.assert_array_equal(base[1][:, 0], base[2] * 14)
    np.testing.assert_array_equal(base[1][:, 3], base[2] * 13)


def test_no_rows_gives_nan_and_zero_counts(system):
    unwrap, posA, posB, q_int, shell_id, cell = system
    for got in (self_call(unwrap, cell, q_int, shell_id, True, slices("none"), 8),
                distinct_call(posA, posB, None, cell, q_int, None, False, False, slices("none"), 8)):
        assert np.all(np.isnan(got[0])) and not got[1].any() and not got[2].any()


def test_inputs_read_in_place_and_never_written(system):
    arrays = list(system)
    copies = [a.copy() for a in arrays]
    for a in arrays:
        a.flags.writeable = False  # read-only arrays are accepted
    for call in all_calls(system).values():
        call(2)
    for a, c in zip(arrays, copies):
        np.testing.assert_array_equal(a, c)


# ------------------------------------------------------------ arguments

def test_registration_and_argument_binding(system):
    unwrap, posA, posB, q_int, shell_id, cell = system
    assert sk.__doc__ == "Intermediate scattering function kernels for Pelgra"
    for fn, first in ((sk.isf_self, "posA_unwrap: object, cell"), (sk.isf_distinct, "posB: object, posA_unwrap: object = None, cell")):
        doc = fn.__doc__.strip()
        assert "\n" not in doc and first in doc and doc.endswith("atom_indices: object = None) -> tuple")
    sl = slices("rows")
    kw = dict(cell=cell, q_int=q_int, shell_id=None, q_min=Q_MIN, q_max=Q_MAX, dq_shell=DQ, nbins=NBINS, same=False,
              lags=LAGS, n_threads=2, t1_slices=sl, cell_static=False)
    positional = sk.isf_distinct(posA, posB, None, cell, q_int, None, Q_MIN, Q_MAX, DQ, NBINS, False, LAGS, 2, sl,
                                 False)
    assert same_bits(sk.isf_distinct(posA, posB, **kw), positional)  # posA_unwrap defaults to None
    assert same_bits(sk.isf_distinct(**dict(reversed(list(kw.items()))), posB=posB, posA=posA), positional)
    with pytest.raises(ValueError, match=r"^posA_unwrap dtype must be float64\.$"):  # a third positional
        sk.isf_distinct(posA, posB, cell.astype(np.float32), **kw)                # argument is posA_unwrap
    with pytest.raises(TypeError):  # the fourth by position needs the third by position
        sk.isf_distinct(posA, posB, cell=cell, **{k: v for k, v in kw.items() if k != "cell"}, posA_unwrap=None,
                        atom_start="x")
    with pytest.raises(TypeError):  # shell_id has no default
        sk.isf_self(unwrap, cell, q_int, q_min=Q_MIN, q_max=Q_MAX, dq_shell=DQ, nbins=NBINS, lags=LAGS, n_threads=1,
                    t1_slices=sl, cell_static=False)
    required = (unwrap, cell, q_int, None, 0, 6, 1, NBINS, LAGS, 1, sl, False)  # integers taken for floats
    assert same_bits(sk.isf_self(*required), sk.isf_self(*required, 0, -1, None))
    for bad in (dict(nbins=2.0), dict(n_threads=1.0), dict(atom_count=2**63)):
        args = dict(zip(["posA_unwrap", "cell", "q_int", "shell_id", "q_min", "q_max", "dq_shell", "nbins", "lags",
                         "n_threads", "t1_slices", "cell_static"], required), **bad)
        with pytest.raises(TypeError):
            sk.isf_self(**args)


def self_args(**change):
    a = dict(posA_unwrap=np.zeros((4, 3, 3)), cell=cubic(1.0), q_int=np.ones((2, 3), np.int32),
             shell_id=np.zeros(2, np.int32), q_min=0.0, q_max=1.0, dq_shell=1.0, nbins=2,
             lags=np.array([0, 1], np.int32), n_threads=1, t1_slices=np.array([[0, 4]], np.int32), cell_static=True)
    a.update(change)
    return a


V, R = ValueError, RuntimeError
I32 = np.zeros(3, np.int32)
F32 = np.zeros((4, 3, 3), np.float32)

SELF_ERRORS = [
    ("posA_unwrap-list", dict(posA_unwrap=[[[0.0] * 3]], nbins=0), V,
     "posA_unwrap must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("posA_unwrap-int64", dict(posA_unwrap=np.zeros((4, 3, 3), np.int64), t1_slices=None), V,
     "posA_unwrap dtype must be float32 or float64"),
    ("t1_slices-none", dict(t1_slices=None, lags=None), V,
     "t1_slices must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("lags-int64", dict(lags=np.array([0, 1]), q_int=None), V, "lags dtype must be int32."),
    ("q_int-layout", dict(q_int=np.ones((3, 2), np.int32).T, cell=None), V,
     "q_int must be C-contiguous (last stride mismatch)."),
    ("cell-big-endian", dict(cell=cubic(1.0).astype(">f8"), posA_unwrap=np.zeros((8, 3, 3))[::2]), V,
     "cell dtype must be float64."),
    ("posA_unwrap-layout", dict(posA_unwrap=np.zeros((8, 3, 3))[::2], nbins=0), V,
     "posA_unwrap must be C-contiguous (stride mismatch)."),
    ("nbins", dict(nbins=0, posA_unwrap=np.zeros((4, 3))), V, "nbins, dq_shell and q_max must be positive"),
    ("dq_shell", dict(dq_shell=-1.0), V, "nbins, dq_shell and q_max must be positive"),
    ("q_max", dict(q_max=0.0), V, "nbins, dq_shell and q_max must be positive"),
    ("posA_unwrap-shape", dict(posA_unwrap=np.zeros((4, 3)), cell=np.eye(3)), V, "posA_unwrap must be (T, N_all, 3)"),
    ("cell-shape", dict(cell=np.eye(3), q_int=I32), V, "cell must be (T, 3, 3)"),
    ("q_int-shape", dict(q_int=I32, lags=np.zeros((1, 1), np.int32)), V, "q_int must be (NQ, 3)"),
    ("lags-shape", dict(lags=np.zeros((1, 1), np.int32), t1_slices=I32), V, "lags must be (K,)"),
    ("t1_slices-shape", dict(t1_slices=np.zeros((2, 3), np.int32), atom_start=9), V, "t1_slices must be (S, 2)"),
    ("selection-range", dict(atom_start=2, atom_count=2, lags=np.zeros(0, np.int32)), V,
     "atom_start/atom_count out of range"),
    ("selection-overflow", dict(atom_start=2, atom_count=2**63 - 1), V, "atom_start/atom_count out of range"),
    ("selection-count-zero", dict(atom_count=0), V, "atom_start/atom_count out of range"),
    ("selection-list", dict(atom_indices=[0, 1]), TypeError, None),
    ("selection-2d", dict(atom_indices=np.zeros((1, 1), np.int64)), V, "atom_indices must be a 1D integer array"),
    ("selection-empty", dict(atom_indices=np.zeros(0, np.int64)), V, "atom_indices must be non-empty"),
    ("selection-dtype", dict(atom_indices=np.zeros(2, np.int16)), V, "atom_indices must have dtype int64 or int32"),
    ("selection-stride", dict(atom_indices=np.zeros(4, np.int64)[::2]), V, "atom_indices must be C-contiguous"),
    ("selection-values", dict(atom_indices=np.array([0, 3], np.int32), lags=np.zeros(0, np.int32)), V,
     "atom_indices out of range"),
    ("empty-atoms", dict(posA_unwrap=np.broadcast_to(np.zeros((1, 0, 3)), (4, 0, 3)), atom_start=7), V,
     "pos has empty atom dimension"),
    ("no-frames", dict(posA_unwrap=np.zeros((0, 3, 3)), cell=cubic(1.0, 2)), V, "empty input"),
    ("no-rows", dict(q_int=np.ones((0, 3), np.int32), shell_id=None), V, "empty input"),
    ("no-lags", dict(lags=np.zeros(0, np.int32), cell=cubic(1.0, 2)), V, "empty input"),
    ("static-cell-rows", dict(cell=cubic(1.0, 2), lags=np.array([5], np.int32)), V,
     "cell_static requires cell.shape(0) == 1 or T"),
    ("per-frame-cell-rows", dict(cell_static=False, lags=np.array([5], np.int32)), V, "cell length mismatch"),
    ("lag-range", dict(lags=np.array([5, 1], np.int32), shell_id=None), V, "lags must satisfy 0 <= lag < T"),
    ("lag-order", dict(lags=np.array([1, 1], np.int32), shell_id=None), V, "lags must be strictly increasing"),
    ("shell_id-none", dict(shell_id=None, cell=cubic(0.0)), V, "shell_id must be provided when cell_static=True"),
    ("shell_id-int64", dict(shell_id=np.zeros(2, np.int64)), V, "shell_id dtype must be int32."),
    ("shell_id-length", dict(shell_id=np.zeros(1, np.int32), cell=cubic(0.0)), V,
     "shell_id must be (NQ,) and match q_int"),
    ("singular", dict(cell=cubic(1e-6), shell_id=np.array([0, 2], np.int32)), R,
     "Singular cell encountered in static self ISF."),
    ("shell_id-values", dict(shell_id=np.array([0, 2], np.int32)), V, "shell_id contains out-of-range values"),
    ("shell_id-negative", dict(shell_id=np.array([-1, 0], np.int32)), V, "shell_id contains out-of-range values"),
]


def check_error(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert isinstance(e.value, exc)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("change, exc, message", [c[1:] for c in SELF_ERRORS], ids=[c[0] for c in SELF_ERRORS])
def test_isf_self_errors_in_check_order(change, exc, message):
    check_error(lambda: sk.isf_self(**self_args(**change)), exc, message)


def distinct_args(**change):
    a = dict(posA=np.zeros((4, 2, 3)), posB=np.zeros((4, 2, 3)), posA_unwrap=np.zeros((4, 3, 3)), cell=cubic(1.0),
             q_int=np.ones((2, 3), np.int32), shell_id=np.zeros(2, np.int32), q_min=0.0, q_max=1.0, dq_shell=1.0,
             nbins=2, same=True, lags=np.array([0, 1], np.int32), n_threads=1,
             t1_slices=np.array([[0, 4]], np.int32), cell_static=True, atom_start=1)
    a.update(change)
    return a


DISTINCT_ERRORS = [
    ("posA-none", dict(posA=None, posB=None), V,
     "posA must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("posB-list", dict(posB=[1.0], posA=np.zeros((4, 2, 3), np.int64)), V,
     "posB must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("posA-int64", dict(posA=np.zeros((4, 2, 3), np.int64), posB=np.zeros((4, 2, 3), np.int64)), V,
     "posA dtype must be float32 or float64"),
    ("posB-float32", dict(posB=np.zeros((4, 2, 3), np.float32), posA_unwrap=[]), V, "posB dtype must be float64."),
    ("posB-of-float32", dict(posA=np.zeros((4, 2, 3), np.float32)), V, "posB dtype must be float32."),
    ("posB-layout", dict(posB=np.zeros((8, 2, 3))[::2], posA_unwrap=[]), V,
     "posB must be C-contiguous (stride mismatch)."),
    ("posA_unwrap-list", dict(posA_unwrap=[], t1_slices=None), V,
     "posA_unwrap must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("posA_unwrap-dtype-unused", dict(posA_unwrap=F32, same=False), V, "posA_unwrap dtype must be float64."),
    ("t1_slices-list", dict(t1_slices=[[0, 4]], lags=None), V,
     "t1_slices must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("lags-none", dict(lags=None, q_int=None), V,
     "lags must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("q_int-int64", dict(q_int=np.ones((2, 3), np.int64), cell=None), V, "q_int dtype must be int32."),
    ("cell-float32", dict(cell=cubic(1.0).astype(np.float32), posA=np.zeros((4, 4, 3))[:, ::2]), V,
     "cell dtype must be float64."),
    ("posA-layout", dict(posA=np.zeros((4, 4, 3))[:, ::2], nbins=0), V, "posA must be C-contiguous (stride mismatch)."),
    ("nbins", dict(nbins=0, posA=np.zeros((4, 2))), V, "nbins, dq_shell and q_max must be positive"),
    ("posA-shape", dict(posA=np.zeros((4, 2)), posB=np.zeros(3)), V, "posA must be (T, NA, 3)"),
    ("posB-shape", dict(posB=np.zeros((4, 2, 2)), cell=np.eye(3)), V, "posB must be (T, NB, 3)"),
    ("cell-shape", dict(cell=np.zeros((1, 3, 2)), q_int=I32), V, "cell must be (T, 3, 3)"),
    ("q_int-shape", dict(q_int=I32, lags=np.zeros((1, 1), np.int32)), V, "q_int must be (NQ, 3)"),
    ("lags-shape", dict(lags=np.zeros((1, 1), np.int32), t1_slices=I32), V, "lags must be (K,)"),
    ("t1_slices-shape", dict(t1_slices=I32, posB=np.zeros((3, 2, 3))), V, "t1_slices must be (S, 2)"),
    ("frames", dict(posB=np.zeros((3, 2, 3)), posA=np.zeros((4, 0, 3))[:0]), V, "frame length mismatch"),
    ("no-frames", dict(posA=np.zeros((0, 2, 3)), posB=np.zeros((0, 3, 3))), V, "empty input"),
    ("no-B-atoms", dict(posB=np.broadcast_to(np.zeros((1, 0, 3)), (4, 0, 3))), V, "empty input"),
    ("no-rows", dict(q_int=np.ones((0, 3), np.int32), posB=np.zeros((4, 3, 3))), V, "empty input"),
    ("no-lags", dict(lags=np.zeros(0, np.int32), posB=np.zeros((4, 3, 3))), V, "empty input"),
    ("same-counts", dict(posB=np.zeros((4, 3, 3)), cell=cubic(1.0, 2)), V,
     "same=True requires posA and posB to have the same atom count"),
    ("per-frame-cell-rows", dict(cell_static=False, lags=np.array([7], np.int32)), V, "frame length mismatch"),
    ("static-cell-rows", dict(cell=cubic(1.0, 3), lags=np.array([7], np.int32)), V,
     "cell_static requires cell.shape(0) == 1 or T"),
    ("lag-range", dict(lags=np.array([4], np.int32), posA_unwrap=None), V, "lags must satisfy 0 <= lag < T"),
    ("lag-order", dict(lags=np.array([2, 1], np.int32), posA_unwrap=None), V, "lags must be strictly increasing"),
    ("posA_unwrap-none", dict(posA_unwrap=None, atom_start=-5), V, "same=True requires posA_unwrap"),
    ("posA_unwrap-shape", dict(posA_unwrap=np.zeros((4, 3, 2))), V, "posA_unwrap must be (T, N_all, 3)"),
    ("posA_unwrap-frames", dict(posA_unwrap=np.zeros((5, 3, 3)), atom_start=-5), V,
     "posA and posA_unwrap frame lengths must match"),
    ("posA_unwrap-no-atoms", dict(posA_unwrap=np.broadcast_to(np.zeros((1, 0, 3)), (4, 0, 3)), atom_start=-5), V,
     "pos has empty atom dimension"),
    ("selection-range", dict(atom_start=-5, shell_id=None), V, "atom_start/atom_count out of range"),
    ("selection-values", dict(atom_indices=np.array([0, 3]), shell_id=None), V, "atom_indices out of range"),
    ("selection-count", dict(atom_start=0, shell_id=None), V,
     "posA atom count must match selected posA_unwrap atom count"),
    ("shell_id-none", dict(shell_id=None, cell=cubic(0.0)), V, "shell_id must be provided when cell_static=True"),
    ("shell_id-list", dict(shell_id=[0, 0]), V,
     "shell_id must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("shell_id-shape", dict(shell_id=np.zeros((2, 1), np.int32), cell=cubic(0.0)), V,
     "shell_id must be (NQ,) and match q_int"),
    ("singular", dict(cell=cubic(0.0), shell_id=np.array([0, 5], np.int32)), R,
     "Singular cell encountered in static distinct ISF."),
    ("shell_id-values", dict(shell_id=np.array([0, 2], np.int32)), V, "shell_id contains out-of-range values"),
]


@pytest.mark.parametrize("change, exc, message", [c[1:] for c in DISTINCT_ERRORS],
                         ids=[c[0] for c in DISTINCT_ERRORS])
def test_isf_distinct_errors_in_check_order(change, exc, message):
    check_error(lambda: sk.isf_distinct(**distinct_args(**change)), exc, message)


@pytest.mark.parametrize(
    "change",
    [dict(same=False, posA_unwrap=None, atom_start=99, atom_indices=np.zeros((2, 2))),
     dict(cell_static=False, shell_id="anything", cell=cubic(1.0, 4))],
    ids=["no-selection-without-same", "no-shell_id-per-frame"],
)
def test_isf_distinct_ignores_unused_arguments(change):
    isf, count, n_origins = sk.isf_distinct(**distinct_args(**change))
    np.testing.assert_array_equal(n_origins, [4, 3])


# ------------------------------------------------------------- sine/cosine switch

SWITCH_SCRIPT = textwrap.dedent("""
    import ctypes, json, os, sys
    import numpy as np
    counter = ctypes.CDLL(sys.argv[1])
    import scatter_kern as sk

    def counts():
        return [counter.sincos_counter_sin(), counter.sincos_counter_cos(), counter.sincos_counter_sincos()]

    rng = np.random.default_rng(5)
    T, NA, NB = 5, 4, 3
    unwrap = rng.normal(size=(T, 6, 3))
    posA, posB = rng.uniform(size=(T, NA, 3)), rng.uniform(size=(T, NB, 3))
    rows = np.array([[1, 0, 0], [0, 1, 1], [2, -1, 0], [1, 1, 1], [0, 0, 3], [1, 0, 1], [0, 2, 0], [1, 2, 0],
                     [2, 0, 1], [0, 1, 0]], np.int32)
    sid = np.zeros(len(rows), np.int32)
    cell = np.ascontiguousarray(np.broadcast_to(np.diag([1.1, 0.9, 1.3]), (T, 3, 3)))
    lag0, whole = np.array([0], np.int32), np.array([[0, T]], np.int32)
    out = []
    for step in json.loads(sys.argv[2]):
        kind = step[0]
        if kind == "env":
            if step[1] is None:
                os.environ.pop("PELGRA_SINCOS_BACKEND", None)
            else:
                os.environ["PELGRA_SINCOS_BACKEND"] = step[1]
            continue
        static, same, q_max = step[1], step[2], step[3]
        before = counts()
        if kind == "self":
            r = sk.isf_self(unwrap, cell, rows, sid, 0.0, q_max, 1.0, 40, lag0, 3, whole, static, atom_count=NA)
        else:
            r = sk.isf_distinct(posA, posA if same else posB, unwrap, cell, rows, sid, 0.0, q_max, 1.0, 40, same,
                                lag0, 3, whole, static, atom_count=NA)
        after = counts()
        out.append({"calls": [a - b for a, b in zip(after, before)], "samples": int(r[1].sum()),
                    "isf": r[0].tolist()})
    print(json.dumps(out))
""")


def run_switch_script(env_value, steps):
    return run_counted_script(sk, SWITCH_SCRIPT, env_value, steps)


NA_S, NB_S = 4, 3


def expected_calls(kind, static, same, samples, evaluation):
    """[sin, cos, sincos] of one step with lag 0 over all frames (one origin per t1, so the
    samples are the (t1, wave vector) pairs; every origin is its own t0)."""
    if kind == "self":
        return [0, samples * NA_S, 0]
    phases = samples * ((NA_S if same else NB_S) + NA_S)
    self_cos = samples * NA_S if same else 0
    if evaluation == "separate":
        return [phases, phases + self_cos, 0]
    return [0, self_cos, phases]


@pytest.mark.parametrize(
    "value, expect",
    [(None, "combined"), ("", "combined"), ("scalar", "separate"), ("SCALAR", "separate"), ("Scalar", "combined"),
     ("scalar ", "combined")],
    ids=["unset", "empty", "scalar", "SCALAR", "Scalar", "trailing-blank"],
)
def test_switch_acts_only_on_the_per_frame_distinct_body_and_is_read_once(value, expect):
    # The static self body evaluates first and fixes the flag without acting
    # on it; a later change of the environment changes nothing.
    flipped = None if expect == "separate" else "scalar"
    steps = [["self", True, False, 40.0], ["env", flipped], ["self", False, False, 40.0],
             ["distinct", True, True, 40.0], ["distinct", True, False, 40.0], ["distinct", False, True, 40.0],
             ["distinct", False, False, 40.0]]
    results = run_switch_script(value, steps)
    kinds = [s for s in steps if s[0] != "env"]
    for step, got in zip(kinds, results):
        kind, static, same = step[0], step[1], step[2]
        assert got["samples"] > 0
        evaluation = expect if (kind == "distinct" and not static) else "combined"
        assert got["calls"] == expected_calls(kind, static, same, got["samples"], evaluation), step


def test_switch_not_read_before_the_first_phase():
    # Per-frame calls that keep no wave vector evaluate no phase: the
    # environment set afterwards is the one that counts.
    steps = [["distinct", False, False, 0.1], ["self", False, False, 0.1], ["env", "scalar"],
             ["distinct", False, False, 40.0], ["env", None], ["distinct", False, True, 40.0]]
    none_kept, self_none, first, second = run_switch_script(None, steps)
    assert none_kept["calls"] == self_none["calls"] == [0, 0, 0]
    assert first["calls"] == expected_calls("distinct", False, False, first["samples"], "separate")
    assert second["calls"] == expected_calls("distinct", False, True, second["samples"], "separate")


def test_switch_changes_at_most_the_last_bits():
    steps = [["distinct", False, True, 40.0], ["distinct", True, False, 40.0]]
    scalar, combined = run_switch_script("scalar", steps), run_switch_script(None, steps)
    assert scalar[1]["isf"] == combined[1]["isf"]  # the static body never acts on it
    np.testing.assert_allclose(scalar[0]["isf"], combined[0]["isf"], rtol=1e-13, atol=1e-13)



@pytest.mark.parametrize("static", MODES, ids=MODE_IDS)
def test_unaligned_atom_indices_are_read_like_aligned_ones(system, static):
    # The array intake judges element types by the exact buffer format, and
    # NumPy exports an unaligned view as "=i"/"=d": only the selection, judged
    # by its dtype descriptor, admits unaligned arrays.
    unwrap, posA, posB, q_int, shell_id, cell = system
    sl = slices("clipped-overlapping")
    for atoms in (np.array([3, 0, 3], np.int32), np.array([7, 1], np.int64)):
        self_call_ = lambda idx: self_call(unwrap, cell, q_int, shell_id, static, sl, 3, atoms=idx)
        assert same_bits(self_call_(unaligned(atoms)), self_call_(atoms))
    idx = np.arange(NA, dtype=np.int64)
    dist = lambda i: distinct_call(posA, posA, unwrap, cell, q_int, shell_id, static, True, sl, 3, atom_indices=i)
    assert same_bits(dist(unaligned(idx)), dist(idx))
    with pytest.raises(ValueError, match=r"^q_int dtype must be int32\.$"):
        self_call(unwrap, cell, unaligned(q_int), shell_id, static, sl)
