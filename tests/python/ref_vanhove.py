"""Plain NumPy references of the van Hove functions, written from their
definitions: every (origin, atom) sample of the self part, every pair and
every lattice image of the distinct part; no neighbour grid, no image-mode
decision."""

import itertools
import math

import numpy as np

# The periodic rows per mode_int, their measure and the shortest lattice vector
# are those of the radial distribution function's reference.
from ref_pairdist import MODE_AXES, MODE_NAMES, rho_ws, shortest_vector, subspace_rows  # noqa: F401
from ref_pairdist import measure as subspace_measure  # noqa: F401

SINGULAR_DET = 1e-18


def bin_measures(nbins, dr, dim):
    """Volume, area or length of each radial bin [b*dr, b*dr + dr)."""
    inner = np.arange(nbins, dtype=np.float64) * dr
    outer = inner + dr
    if dim == 3:
        return 4.0 / 3.0 * np.pi * (outer**3 - inner**3)
    if dim == 2:
        return np.pi * (outer**2 - inner**2)
    return np.full(nbins, 2.0 * dr)


def is_singular(H):
    return abs(float(np.linalg.det(np.asarray(H, dtype=np.float64)))) < SINGULAR_DET


def clipped(rows, limit):
    """The half-open ranges of a (S, 2) slice array clipped to [0, limit)."""
    out = []
    for begin, end in np.asarray(rows, dtype=np.int64).reshape(-1, 2):
        b, e = max(0, int(begin)), min(limit, int(end))
        if b < e:
            out.append(range(b, e))
    return out


def histogram(r2, r_max, dr, nbins):
    """Counts per bin of the samples with r^2 < r_max^2 whose bin lies below nbins."""
    r2 = np.asarray(r2, dtype=np.float64).ravel()
    with np.errstate(invalid="ignore"):
        keep = r2 < r_max * r_max
        b = np.floor(np.sqrt(r2[keep]) / dr)
    b = b[(b >= 0) & (b < nbins)].astype(np.int64)
    return np.bincount(b, minlength=nbins).astype(np.float64)


def selected_atoms(N_all, atom_start=0, atom_count=-1, atom_indices=None):
    if atom_indices is not None:
        return np.asarray(atom_indices, dtype=np.int64)
    stop = N_all if atom_count < 0 else atom_start + atom_count
    return np.arange(atom_start, stop)


def vhf_self_reference(pos, cell, r_max, dr, nbins, mode, lags, lag_idx_slices, cell_static, atoms=None):
    """(vhf, n_origins) of the self part.

    Each lag index covered by at least one row is computed once. Mode 1 takes
    the Cartesian length of the displacement and counts every origin; the
    other modes take the displacement's fractional components along the
    periodic rows of the later frame's cell (the static cell with
    `cell_static`), measured with their lattice metric, and skip origins
    whose cell is singular.
    """
    pos = np.asarray(pos, dtype=np.float64)
    cell = np.asarray(cell, dtype=np.float64)
    T = pos.shape[0]
    if atoms is None:
        atoms = np.arange(pos.shape[1])
    x = pos[:, atoms]  # (T, N_sel, 3)
    lags = np.asarray(lags, dtype=np.int64)
    K = len(lags)
    axes = list(MODE_AXES[mode])
    vhf = np.zeros((K, nbins))
    n_origins = np.zeros(K)
    if mode == 1:
        n_origins[:] = T - lags
    covered = sorted({k for r in clipped(lag_idx_slices, K) for k in r})
    for k in covered:
        L = int(lags[k])
        for t0 in range(T - L):
            t1 = t0 + L
            d = x[t1] - x[t0]
            if mode == 1:
                r2 = np.sum(d * d, axis=1)
            else:
                H = cell[0] if cell_static else cell[t1]
                if is_singular(H):
                    continue
                n_origins[k] += 1
                s = (d @ np.linalg.inv(H))[:, axes]
                G = subspace_rows(H, mode) @ subspace_rows(H, mode).T
                r2 = np.einsum("ip,pq,iq->i", s, G, s)
            vhf[k] += histogram(r2, r_max, dr, nbins)
    measures = bin_measures(nbins, dr, len(axes))
    denom = n_origins * len(atoms)
    for k in range(K):
        vhf[k] = vhf[k] / (measures * denom[k]) if denom[k] > 0 else 0.0
    return vhf, n_origins


def image_reach(rows, r_max):
    """Per-axis shift range that holds the minimum image of any pair within
    r_max whose fractional differences lie in (-1, 1)."""
    recip = np.linalg.pinv(rows)  # columns: reciprocal vectors of the rows
    return [2 + int(math.ceil(np.linalg.norm(recip[:, k]) * r_max)) for k in range(rows.shape[0])]


def pair_distances2(sA, sB, rows, r_max, same):
    """Squared minimum-image distances (NA, NB) of the periodic fractional
    coordinates sA (NA, d) and sB (NB, d): every image within the shift range
    is tried explicitly. With `same` the pairs (i, i) are +inf."""
    wA = sA - np.floor(sA)
    wB = sB - np.floor(sB)
    ds = wB[None, :, :] - wA[:, None, :]
    best = np.full(ds.shape[:2], np.inf)
    for shift in itertools.product(*[range(-k, k + 1) for k in image_reach(rows, r_max)]):
        r = (ds + np.asarray(shift, dtype=np.float64)) @ rows
        best = np.minimum(best, np.einsum("ijk,ijk->ij", r, r))
    if same:
        np.fill_diagonal(best, np.inf)
    return best


def vhf_distinct_reference(posA, posB, cell, cell_static, same, r_max, dr, nbins, mode, lags, t1_slices,
                           normalize=True):
    """(vhf, norm_sum, n_origins) of the distinct part.

    Every row of `t1_slices` counts its later frames t1 (overlapping rows
    count a frame again); each usable lag gives the origin t0 = t1 - lag.
    Positions are fractional along the cell rows; with per-frame cells the A
    atoms of t0 are carried to Cartesian space by cell[t0] and back by the
    inverse of cell[t1], and a singular cell[t1] drops the frame.
    """
    posA = np.asarray(posA, dtype=np.float64)
    posB = np.asarray(posB, dtype=np.float64)
    cell = np.asarray(cell, dtype=np.float64)
    T, NA, NB = posA.shape[0], posA.shape[1], posB.shape[1]
    lags = np.asarray(lags, dtype=np.int64)
    K = len(lags)
    axes = list(MODE_AXES[mode])
    counts = np.zeros((K, nbins))
    norm_sum = np.zeros(K)
    n_origins = np.zeros(K)
    partners = NB - 1 if same else NB
    for frames in clipped(t1_slices, T):
        for t1 in frames:
            H1 = cell[0] if cell_static else cell[t1]
            if not cell_static and is_singular(H1):
                continue
            rows = subspace_rows(H1, mode)
            m = subspace_measure(H1, mode)
            rho = partners / m if (normalize and m > 0 and partners > 0) else 0.0
            sB = posB[t1][:, axes]
            for k in range(K):
                t0 = t1 - int(lags[k])
                if t0 < 0:
                    continue
                n_origins[k] += 1
                norm_sum[k] += NA * rho
                sA = posA[t0]
                if not cell_static:
                    sA = sA @ cell[t0] @ np.linalg.inv(H1)
                r2 = pair_distances2(sA[:, axes], sB, rows, r_max, same)
                counts[k] += histogram(r2, r_max, dr, nbins)
    measures = bin_measures(nbins, dr, len(axes))
    denom = norm_sum if normalize else NA * n_origins
    vhf = np.zeros((K, nbins))
    for k in range(K):
        if denom[k] > 0:
            vhf[k] = counts[k] / (measures * denom[k])
    return vhf, norm_sum, n_origins
