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


def ref_t1_blocks(T, n):
    """Later-frame blocks of about equal pair counts, edges in 80-bit extended precision."""
    n = min(n, max(T, 1))
    if n <= 1 or T <= 1:
        return [(0, T)]
    ld = np.longdouble
    W = (ld(T - 1) * ld(T)) * ld(0.5)
    edges = [0]
    for i in range(1, n):
        c = ((ld(i) * W) / ld(n)) * ld(8) + ld(1)
        f = int(np.floor((np.sqrt(c) + ld(1)) * ld(0.5)))
        edges.append(min(max(f, edges[-1] + 1), T - n + i))
    edges.append(T)
    return list(zip(edges[:-1], edges[1:]))


def ref_msd_tensor_in_order(pos, n_workers, lags, drift_center=None, atoms=None):
    """The MSD tensor with the documented summation order, in plain Python floats:
    per pair one sequential sum over the atoms; per worker the pairs of its block in
    ascending later frame; the workers added in order; times 1/(N_sel (T - l))."""
    pos = np.asarray(pos, dtype=np.float64)
    T, N = pos.shape[:2]
    atoms = list(range(N)) if atoms is None else [int(a) for a in atoms]
    comps = [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]
    blocks = ref_t1_blocks(T, min(n_workers, T))
    partials = [[[0.0] * 6 for _ in lags] for _ in blocks]
    for k, (b, e) in enumerate(blocks):
        for t1 in range(b, e):
            for q, lag in enumerate(lags):
                if lag == 0 or lag > t1:
                    continue
                t0 = t1 - lag
                c = [0.0] * 3
                if drift_center is not None:
                    c = [float(drift_center[t1, a]) - float(drift_center[t0, a]) for a in range(3)]
                s = [0.0] * 6
                for i in atoms:
                    d = [(float(pos[t1, i, a]) - float(pos[t0, i, a])) - c[a] for a in range(3)]
                    for m, (a, b2) in enumerate(comps):
                        s[m] += d[a] * d[b2]
                for m in range(6):
                    partials[k][q][m] += s[m]
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(lags):
        if lag == 0:
            continue
        tot = [0.0] * 6
        for k in range(len(blocks)):
            for m in range(6):
                tot[m] += partials[k][q][m]
        inv = 1.0 / (float(len(atoms)) * float(T - lag))
        for m, (a, b2) in enumerate(comps):
            out[q, a, b2] = out[q, b2, a] = tot[m] * inv
    return out
