"""What every extension module shares: importing it is cheap and side-effect free."""

import subprocess
import sys

import numpy as np
import pytest

from conftest import SANITIZED, random_walk, unaligned

MODULE_DOCS = {
    "meansq_kern": "MSD tensor kernels",
    "nongauss_kern": "Alpha2 kernel for Pelgra",
    "collective_kern": "Collective MSD tensor kernels",
    "cumulant_kern": "Fourth-order cumulant tensor kernel for Pelgra",
    "segmean_kern": "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max).",
    "pairdist_kern": None,
    "structfac_kern": "Pelgra structfac_kern: shell-accumulated partial SSF. "
    "Provides static-cell and variable-cell kernels.",
    "vanhove_kern": "Van Hove correlation function kernels for Pelgra (self/distinct split)",
    "scatter_kern": "Intermediate scattering function kernels for Pelgra",
    "fourpoint_kern": "Mobility-based four-point correlation kernels for Pelgra",
}


@pytest.mark.skipif(SANITIZED, reason="a fresh interpreter does not inherit the sanitizer preload set-up")
@pytest.mark.parametrize("name", sorted(MODULE_DOCS))
def test_import_starts_no_thread_reads_no_numpy_and_sets_the_docstring(name):
    code = (
        "import os, sys\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        f"import {name} as m\n"
        "assert len(os.listdir('/proc/self/task')) == before, 'thread started'\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
        "print(repr(m.__doc__))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(MODULE_DOCS[name])



def test_unaligned_index_arrays_are_read_like_aligned_ones(rng):
    import meansq_kern
    import segmean_kern
    import structfac_kern

    pos = random_walk(rng, T=30, N=11)
    for atoms in (np.array([4, 0, 4, 9], np.int32), np.array([10, 2], np.int64)):
        assert np.array_equal(
            meansq_kern.msd_tensor(pos, 2, lags=unaligned(np.array([0, 3, 7], np.int32)), atom_indices=unaligned(atoms)),
            meansq_kern.msd_tensor(pos, 2, lags=[0, 3, 7], atom_indices=atoms),
        )
    lags, edges = np.array([5, 1, 5], np.int64), np.array([0, 4, 9, 25], np.int32)
    assert np.array_equal(
        segmean_kern.msd_block_tensor(pos, unaligned(lags), unaligned(edges), 2),
        segmean_kern.msd_block_tensor(pos, lags, edges, 2),
    )
    frac = rng.random((4, 7, 3))
    k_int, shell = np.array([[1, 0, 0], [0, 2, 1]], np.int32), np.array([1, 0], np.int32)
    got = structfac_kern.ssf_shell_static(frac, frac, unaligned(k_int), unaligned(shell), True, 0, 4, 2)
    expect = structfac_kern.ssf_shell_static(frac, frac, k_int, shell, True, 0, 4, 2)
    assert all(np.array_equal(g, e) for g, e in zip(got, expect))


def _positions_calls():
    """Calls whose position (and cell) arrays are given as arguments, by name."""
    import segmean_kern
    import structfac_kern as sk

    lags, edges = np.array([0, 6, 2, 2], np.int64), np.array([0, 7, 15, 24], np.int64)
    k_int = np.array([[1, 0, 0], [0, 2, 1], [1, 1, -1], [2, 0, 1]], np.int32)
    shell = np.array([0, 1, 1, 0], np.int32)
    return {
        "msd_block_tensor": lambda p, c: segmean_kern.msd_block_tensor(p, lags, edges, 2),
        "cmsd_block_tensor": lambda p, c: segmean_kern.cmsd_block_tensor(p, lags, edges, 2),
        "ssf_shell_static": lambda p, c: sk.ssf_shell_static(p, p[:, ::-1].copy(), k_int, shell, False, 0, 30, 2, 3),
        "ssf_shell_static-short": lambda p, c: sk.ssf_shell_static(p, p, k_int, shell, True, 4, 5, 2, 4),
        "ssf_shell_varcell": lambda p, c: sk.ssf_shell_varcell(p, p, c, k_int, 0.5, 9.0, 0.9, True, 0, 30, 10, 3),
        "ssf_shell_varcell-short": lambda p, c: sk.ssf_shell_varcell(p, p, c, k_int, 0.5, 9.0, 0.9, True, 2, 4, 10, 8),
    }


# The t1-block kernels (msd_tensor, alpha2, kappa4, ...) refuse unaligned positions at
# intake (NumPy describes them with an explicit byte order), so only these take them.
POSITIONS_CALLS = ["msd_block_tensor", "cmsd_block_tensor", "ssf_shell_static", "ssf_shell_static-short",
                   "ssf_shell_varcell", "ssf_shell_varcell-short"]


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name", POSITIONS_CALLS)
def test_unaligned_positions_and_cells_give_the_bits_of_aligned_copies(rng, name, dtype):
    """Views at an odd address are read element by element without a typed misaligned
    load (the sanitizer run checks that), and give exactly the aligned results."""
    call = _positions_calls()[name]
    pos = random_walk(rng, T=30, N=9, dtype=dtype)
    cell = np.eye(3) * 3.0 + rng.uniform(-0.3, 0.3, size=(30, 3, 3))
    got = call(unaligned(pos), unaligned(cell))
    expect = call(pos, cell)
    got, expect = (got, expect) if isinstance(got, tuple) else ((got,), (expect,))
    for g, e in zip(got, expect, strict=True):
        assert g.tobytes() == e.tobytes()
