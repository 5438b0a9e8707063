"""Plain NumPy references of the intermediate scattering functions, written for the tests.

Wave vector of index row n in cell H (rows = lattice vectors): q = 2*pi*H^-1 n, so
q.r = 2*pi n.s for r = s.H.  For a later frame t1 of a slice row and a lag <= t1
(origin t0 = t1 - lag), with H = cell[0] (static) or cell[t1] (per-frame):
    self:     sum_i cos(q . (u_i(t1) - u_i(t0)))       u = unwrapped Cartesian positions
    distinct: Re[rho_B(q, t1) conj(rho_A(q, t0))] (- self term with `same`),
              rho_X(q, t) = sum_j exp(i q . r_j(t)),   r_j(t) = s_j(t) . H(t)
Per-frame shells: |q| in (q_min, q_max] (both padded by 1e-12), shell floor(|q|/dq) < nbins;
a frame t1 whose cell has |det| < 1e-18 is skipped.  Each shell's sum is divided by
N * samples (NaN without samples).
"""

import numpy as np

from ref_structure import index_rows, triclinic_cells  # noqa: F401  (re-exported for the tests)

TWO_PI = 2.0 * np.pi


def q_vectors(H, q_int):
    """Cartesian wave vectors (NQ, 3) of the index rows in cell H."""
    return TWO_PI * (np.linalg.inv(H) @ q_int.astype(np.float64).T).T


def frame_shells(H, q_int, q_min, q_max, dq, nbins):
    """Shell of each row in cell H, -1 where it is not kept."""
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        qm = np.linalg.norm(q_vectors(H, q_int), axis=1)
        shell = np.floor(qm / dq)
    keep = (qm > q_min + 1e-12) & (qm <= q_max + 1e-12) & (shell >= 0) & (shell < nbins)
    return np.where(keep, shell, -1).astype(np.int64)


def walk_origins(T, lags, t1_slices):
    """(t1, k, t0) of every origin in row order, t1 ascending within a row, k ascending."""
    for begin, end in t1_slices:
        for t1 in range(max(0, int(begin)), min(T, int(end))):
            for k, lag in enumerate(lags):
                if lag <= t1:
                    yield t1, k, t1 - int(lag)


def _isf(T, lags, t1_slices, cell, q_int, shell_id, q_min, q_max, dq, nbins, cell_static, term, N):
    K = len(lags)
    total = np.zeros((K, nbins))
    count = np.zeros((K, nbins), np.int64)
    n_origins = np.zeros(K, np.int64)
    for t1, k, t0 in walk_origins(T, lags, t1_slices):
        H = cell[0] if cell_static else cell[t1]
        with np.errstate(invalid="ignore"):  # a NaN cell is not singular; it keeps no wave vector
            if abs(np.linalg.det(H)) < 1e-18 and not cell_static:
                continue
        shells = shell_id.astype(np.int64) if cell_static else frame_shells(H, q_int, q_min, q_max, dq, nbins)
        n_origins[k] += 1
        kept = shells >= 0
        if kept.any():
            q = q_vectors(H, q_int[kept])
            np.add.at(total[k], shells[kept], term(t0, t1, H, q))
            np.add.at(count[k], shells[kept], 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        isf = np.where(count > 0, total / (N * np.maximum(count, 1)), np.nan)
    return isf, count, n_origins


def isf_self_ref(pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq, nbins, lags, t1_slices, cell_static, atoms):
    u = pos_unwrap.astype(np.float64)[:, atoms]

    def term(t0, t1, H, q):
        return np.cos((u[t1] - u[t0]) @ q.T).sum(axis=0)

    return _isf(u.shape[0], lags, t1_slices, cell, q_int, shell_id, q_min, q_max, dq, nbins, cell_static, term,
                len(atoms))


def isf_distinct_ref(posA, posB, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq, nbins, same, lags, t1_slices,
                     cell_static, atoms=None):
    sA, sB = posA.astype(np.float64), posB.astype(np.float64)
    u = pos_unwrap.astype(np.float64)[:, atoms] if same else None

    def term(t0, t1, H, q):
        HA = cell[0] if cell_static else cell[t0]
        rho_a = np.exp(1j * ((sA[t0] @ HA) @ q.T)).sum(axis=0)
        rho_b = np.exp(1j * ((sB[t1] @ H) @ q.T)).sum(axis=0)
        out = (rho_b * np.conj(rho_a)).real
        if same:
            out = out - np.cos((u[t1] - u[t0]) @ q.T).sum(axis=0)
        return out

    return _isf(sA.shape[0], lags, t1_slices, cell, q_int, shell_id, q_min, q_max, dq, nbins, cell_static, term,
                sA.shape[1])
