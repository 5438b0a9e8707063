"""Plain NumPy reference of the MSD tensor, written from its definition."""

import numpy as np


def selection_indices(N, atom_start=0, atom_count=-1, atom_indices=None):
    if atom_indices is not None:
        return np.asarray(atom_indices, dtype=np.int64)
    count = N - atom_start if atom_count < 0 else atom_count
    return np.arange(atom_start, atom_start + count)


def ref_msd_tensor(pos, lags=None, drift_center=None, atoms=None):
    """M[q]_ab = mean over origins t0 and selected atoms of d_a d_b,
    d = (r(t0+l) - r(t0)) - (c(t0+l) - c(t0)); zero for l = 0."""
    pos = np.asarray(pos, dtype=np.float64)
    T, N = pos.shape[:2]
    lags = np.arange(T) if lags is None else np.asarray(lags)
    atoms = np.arange(N) if atoms is None else np.asarray(atoms)
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(lags):
        if lag == 0:
            continue
        d = pos[lag:, atoms] - pos[: T - lag, atoms]
        if drift_center is not None:
            c = np.asarray(drift_center, dtype=np.float64)
            d = d - (c[lag:] - c[: T - lag])[:, None, :]
        out[q] = np.einsum("tia,tib->ab", d, d) / (len(atoms) * (T - lag))
    return out
