"""Plain NumPy references of the structure-factor definitions, written for the tests.

Positions are fractional coordinates s along the cell rows (r = s.H); the phase of
index row n is 2*pi*(n.s) = k.r with k = 2*pi*H^-1 n.  Per frame and row:
    C_X = sum cos(phase), S_X = sum sin(phase) over the atoms of set X
    term = (C_A^2 + S_A^2) / NA                    (same)
    term = (C_A*C_B + S_A*S_B) / sqrt(NA*NB)       (otherwise)
"""

import numpy as np

TWO_PI = 2.0 * np.pi


def strided_frames(T, start, stop, frame_stride):
    return range(max(start, 0), min(stop, T), frame_stride)


def _terms(sA, sB, n, same):
    """Terms of one frame for every index row n (NK, 3)."""
    q = TWO_PI * n.astype(np.float64)
    phA = sA.astype(np.float64) @ q.T
    CA, SA = np.cos(phA).sum(axis=0), np.sin(phA).sum(axis=0)
    if same:
        return (CA * CA + SA * SA) / sA.shape[0]
    phB = sB.astype(np.float64) @ q.T
    CB, SB = np.cos(phB).sum(axis=0), np.sin(phB).sum(axis=0)
    return (CA * CB + SA * SB) / np.sqrt(sA.shape[0] * sB.shape[0])


def ssf_static_ref(posA, posB, k_int, shell_id, same, start, stop, nbins, frame_stride=1):
    """(ssf_sum, sample_count) with caller-given shells."""
    ssf = np.zeros(nbins)
    count = np.zeros(nbins, dtype=np.int64)
    for t in strided_frames(posA.shape[0], start, stop, frame_stride):
        if len(k_int):
            np.add.at(ssf, shell_id, _terms(posA[t], posB[t], k_int, same))
            np.add.at(count, shell_id, 1)
    return ssf, count


def q_shells(cell, k_int, k_min, k_max, dk_shell, nbins):
    """Shell of each row for one cell, -1 where the vector is outside the window or the shells."""
    B = TWO_PI * np.linalg.inv(cell)
    kmag = np.linalg.norm(k_int.astype(np.float64) @ B.T, axis=1)
    shell = np.floor(kmag / dk_shell).astype(np.int64)
    keep = (kmag > k_min + 1e-12) & (kmag <= k_max + 1e-12) & (shell < nbins)
    return np.where(keep, shell, -1)


def ssf_varcell_ref(posA, posB, cell, k_int, k_min, k_max, dk_shell, same, start, stop, nbins, frame_stride=1):
    """(ssf_sum, sample_count) with the shells of |k| of each frame's cell."""
    ssf = np.zeros(nbins)
    count = np.zeros(nbins, dtype=np.int64)
    for t in strided_frames(posA.shape[0], start, stop, frame_stride):
        shell = q_shells(cell[t], k_int, k_min, k_max, dk_shell, nbins)
        kept = shell >= 0
        if kept.any():
            np.add.at(ssf, shell[kept], _terms(posA[t], posB[t], k_int[kept], same))
            np.add.at(count, shell[kept], 1)
    return ssf, count


def index_rows(reach, zero=True):
    """All integer rows n with |n_i| <= reach, int32 (NK, 3)."""
    r = np.arange(-reach, reach + 1)
    rows = np.stack(np.meshgrid(r, r, r, indexing="ij"), axis=-1).reshape(-1, 3)
    if not zero:
        rows = rows[np.any(rows != 0, axis=1)]
    return np.ascontiguousarray(rows, dtype=np.int32)


def triclinic_cells(rng, T, edge=3.0, tilt=0.4):
    """T lower-triangular cells with positive determinant, varying per frame."""
    cells = np.zeros((T, 3, 3))
    for t in range(T):
        cells[t] = np.diag(edge * rng.uniform(0.85, 1.15, 3))
        cells[t][np.tril_indices(3, -1)] = rng.uniform(-tilt, tilt, 3)
    return cells
