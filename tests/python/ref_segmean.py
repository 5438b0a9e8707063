"""Plain NumPy references of the block-averaged MSD and collective MSD tensors.

Written from the definitions, independently of the kernels.  The kernels promise
results that are bit-identical for any number of threads, so every sum here is
one sequential chain in the order the definitions state (np.add.accumulate from
0.0, never np.sum, which adds pairwise); the results compare exactly.
"""

import numpy as np


def selected_atoms(N, atom_start=0, atom_count=-1, atom_indices=None):
    """The selected atom indices in selection order, repeats kept."""
    if atom_indices is not None:
        return np.asarray(atom_indices, dtype=np.int64)
    if atom_count < 0:
        return np.arange(atom_start, N)
    return np.arange(atom_start, atom_start + atom_count)


def chain_sum(terms):
    """0.0 + t0 + t1 + ... added left to right over the C-order flattening."""
    return np.add.accumulate(np.concatenate(([0.0], np.ravel(terms))))[-1]


def _symmetric(xx, yy, zz, xy, xz, yz):
    return np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]], dtype=np.float64)


def _drift(drift_center):
    return None if drift_center is None else np.asarray(drift_center, dtype=np.float64)


def msd_block_ref(pos, lags, edges, drift_center=None, sel=None):
    """Cell [k, l] = (1 / (N_sel n_l)) * sum over origins t0 of block l (ascending)
    and, per origin, over the selected atoms (in order) of d d^T, with
    d = (r(t0 + L) - r(t0)) - (D(t0 + L) - D(t0)); one chain per entry; rows of
    lag 0 stay zero."""
    pos = np.asarray(pos).astype(np.float64)  # float32 widened exactly
    sel = selected_atoms(pos.shape[1]) if sel is None else np.asarray(sel)
    D = _drift(drift_center)
    lags = [int(x) for x in lags]
    edges = [int(x) for x in edges]
    n_block = len(edges) - 1
    out = np.zeros((len(lags), n_block, 3, 3))
    for k, L in enumerate(lags):
        if L == 0:
            continue
        for b in range(n_block):
            t0 = np.arange(edges[b], edges[b + 1])
            d = pos[t0 + L][:, sel, :] - pos[t0][:, sel, :]  # (origins, atoms, 3)
            if D is not None:
                d = d - (D[t0 + L] - D[t0])[:, None, :]
            x, y, z = d[..., 0], d[..., 1], d[..., 2]
            sums = [chain_sum(p) for p in (x * x, y * y, z * z, x * y, x * z, y * z)]
            s = 1.0 / (float(len(sel)) * float(len(t0)))
            out[k, b] = _symmetric(*sums) * s
    return out


def summed_positions(pos, sel):
    """S[t] = sum of pos[t, a] over the selection, atoms added in selection order from 0.0."""
    pos = np.asarray(pos).astype(np.float64)
    S = np.zeros((pos.shape[0], 3))
    for a in sel:
        S = S + pos[:, a, :]
    return S


def cmsd_block_ref(pos, lags, edges, drift_center=None, sel=None, sum_pos=None):
    """Cell [k, l] = (1 / (n_l N_sel)) * sum over origins of block l (ascending) of
    dS dS^T, dS = S(t0 + L) - S(t0) - N_sel (D(t0 + L) - D(t0)); an empty block
    gives 0 * inf = NaN; rows of lag 0 stay zero."""
    pos = np.asarray(pos)
    sel = selected_atoms(pos.shape[1]) if sel is None else np.asarray(sel)
    S = summed_positions(pos, sel) if sum_pos is None else np.asarray(sum_pos, dtype=np.float64)
    D = _drift(drift_center)
    n_sel = float(len(sel))
    lags = [int(x) for x in lags]
    edges = [int(x) for x in edges]
    n_block = len(edges) - 1
    out = np.zeros((len(lags), n_block, 3, 3))
    for k, L in enumerate(lags):
        if L == 0:
            continue
        for b in range(n_block):
            t0 = np.arange(edges[b], edges[b + 1])
            dS = S[t0 + L] - S[t0]
            if D is not None:
                dS = dS - (D[t0 + L] - D[t0]) * n_sel
            x, y, z = dS[:, 0], dS[:, 1], dS[:, 2]
            sums = [chain_sum(p) for p in (x * x, y * y, z * z, x * y, x * z, y * z)]
            with np.errstate(divide="ignore", invalid="ignore"):
                g = np.float64(1.0) / (np.float64(len(t0)) * np.float64(n_sel))
                out[k, b] = _symmetric(*sums) * g
    return out
