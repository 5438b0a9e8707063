"""Plain NumPy references of the radial distribution function, written from the
definition: every pair, every lattice image, no neighbour grid."""

import itertools
import math

import numpy as np

# mode_int -> the periodic cell rows.
MODE_AXES = {1: (0, 1, 2), 2: (0, 1), 3: (0, 2), 4: (1, 2), 5: (0,), 6: (1,), 7: (2,)}
MODE_NAMES = {1: "abc", 2: "ab", 3: "ac", 4: "bc", 5: "a", 6: "b", 7: "c"}


def subspace_rows(cell, mode):
    """The selected lattice vectors (d, 3) of one (3, 3) cell."""
    return np.asarray(cell, dtype=np.float64)[list(MODE_AXES[mode])]


def measure(cell, mode):
    """Volume, area or length spanned by the selected rows."""
    rows = subspace_rows(cell, mode)
    if len(rows) == 3:
        return abs(np.linalg.det(np.asarray(cell, dtype=np.float64)))
    if len(rows) == 2:
        return float(np.linalg.norm(np.cross(rows[0], rows[1])))
    return float(np.linalg.norm(rows[0]))


def shortest_vector(cell, mode, reach=6):
    """Length of the shortest nonzero lattice vector of the selected rows, by
    trying every integer combination with coefficients up to `reach`."""
    rows = subspace_rows(cell, mode)
    best = math.inf
    for n in itertools.product(range(-reach, reach + 1), repeat=len(rows)):
        if any(n):
            best = min(best, float(np.linalg.norm(np.asarray(n, dtype=np.float64) @ rows)))
    return best


def rho_ws(cell, mode):
    return 0.5 * shortest_vector(cell, mode)


def image_reach(cell, mode, R):
    """Per-axis shift range that certainly holds the minimum image of any
    pair within R for fractional coordinates in [0, 1)."""
    rows = subspace_rows(cell, mode)
    recip = np.linalg.pinv(rows)  # columns: reciprocal vectors of the rows
    return [1 + int(math.ceil(np.linalg.norm(recip[:, k]) * R)) for k in range(len(rows))]


def frame_pair_distances(sA, sB, cell, mode, R, same):
    """Minimum-image distances of all counted pairs of one frame (float64 1-D
    array): every image within the shift range is tried explicitly."""
    axes = list(MODE_AXES[mode])
    rows = subspace_rows(cell, mode)
    a = np.asarray(sA, dtype=np.float64)[:, axes]
    b = np.asarray(sB, dtype=np.float64)[:, axes]
    ds = b[None, :, :] - a[:, None, :]  # (NA, NB, d)
    best = np.full(ds.shape[:2], np.inf)
    ranges = [range(-k, k + 1) for k in image_reach(cell, mode, R)]
    for shift in itertools.product(*ranges):
        r = (ds - np.asarray(shift, dtype=np.float64)) @ rows
        best = np.minimum(best, np.einsum("ijk,ijk->ij", r, r))
    if same:
        iu = np.triu_indices(len(a), k=1)
        best = best[iu]
    else:
        best = best.ravel()
    return np.sqrt(best[best < R * R])


def rdf_reference(posA, posB, cell, cell_static, same, start, stop, dr, nbins, mode, frame_stride=1):
    """(counts, denom) of `rdf`, frame by frame with every image."""
    T = posA.shape[0]
    R = nbins * dr
    counts = np.zeros(nbins)
    denom = np.zeros(nbins)
    NA, NB = posA.shape[1], posB.shape[1]
    n_pairs = NA * 0.5 * max(NB - 1, 0) if same else float(NA * NB)
    edges = np.arange(nbins + 1, dtype=np.float64) * dr
    dim = len(MODE_AXES[mode])
    if dim == 3:
        shell = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    elif dim == 2:
        shell = np.pi * (edges[1:] ** 2 - edges[:-1] ** 2)
    else:
        shell = np.full(nbins, 2.0 * dr)
    for t in range(max(start, 0), min(stop, T), frame_stride):
        H = cell[0] if cell_static else cell[t]
        m = measure(H, mode)
        if not m > 0:
            continue
        denom += shell * n_pairs / m
        d = frame_pair_distances(posA[t], posB[t], H, mode, R, same)
        b = np.floor(d / dr).astype(np.int64)
        counts += np.bincount(b[b < nbins], minlength=nbins)
    return counts, denom
