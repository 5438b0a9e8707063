"""Plain NumPy references of the four-point functions, written from their definitions.

An atom is mobile between a time origin t0 and a later frame t1 = t0 + lag when its
unwrapped displacement is at least a.  The origins of a lag are every (t0, t1) with t1 in
a row of t1_slices (clipped to [0, T), rows counted once each, overlaps included) and
t1 - lag >= 0.  Q is the mean mobile fraction of a lag over all its origins.
"""

import itertools

import numpy as np

TWO_PI = 2.0 * np.pi


def selected(N_all, atom_start=0, atom_count=-1, atom_indices=None):
    if atom_indices is not None:
        return np.asarray(atom_indices, dtype=np.int64)
    stop = N_all if atom_count < 0 else atom_start + atom_count
    return np.arange(atom_start, stop)


def origins(T, lags, t1_slices):
    """Per lag index, the list of (t0, t1) in row order, t1 ascending within a row."""
    out = [[] for _ in lags]
    for begin, end in np.asarray(t1_slices).reshape(-1, 2):
        for t1 in range(max(0, int(begin)), min(T, int(end))):
            for k, lag in enumerate(lags):
                if lag <= t1:
                    out[k].append((t1 - lag, t1))
    return out


def mobility(pos_unwrap, sel, t0, t1, a):
    d = pos_unwrap[t1, sel].astype(np.float64) - pos_unwrap[t0, sel].astype(np.float64)
    with np.errstate(invalid="ignore"):
        return (np.sum(d * d, axis=1) >= a * a).astype(np.float64)


def chi4_ref(pos_unwrap, a, lags, t1_slices, sel):
    T = pos_unwrap.shape[0]
    K = len(lags)
    chi, qm, n = np.full(K, np.nan), np.full(K, np.nan), np.zeros(K, np.int64)
    for k, pairs in enumerate(origins(T, lags, t1_slices)):
        if not pairs:
            continue
        q = np.array([mobility(pos_unwrap, sel, t0, t1, a).mean() for t0, t1 in pairs])
        n[k] = len(q)
        qm[k] = q.mean()
        chi[k] = len(sel) * (np.mean(q * q) - q.mean() ** 2)
    return chi, qm, n


def wrap(s):
    return s - np.floor(s)


def pair_distances(frac, H, images=2):
    """Minimum-image distance of every pair (i < j) over all lattice shifts up to `images`."""
    s = wrap(np.asarray(frac, dtype=np.float64))  # a NaN coordinate gives NaN distances: never binned
    i, j = np.triu_indices(len(s), k=1)
    ds = s[j] - s[i]
    shifts = np.array(list(itertools.product(range(-images, images + 1), repeat=3)), dtype=np.float64)
    cart = (ds[:, None, :] + shifts[None, :, :]) @ H
    return i, j, np.sqrt(np.min(np.sum(cart * cart, axis=2), axis=1))


def g4_ref(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, t1_slices, cell_static, sel, images=2):
    """g4 from its definition: Sum over origins and pairs within r_max at t0 of (w_i - Q)(w_j - Q)."""
    T, N = pos.shape[:2]
    K = len(lags)
    per_lag = origins(T, lags, t1_slices)
    g4 = np.zeros((K, nbins))
    ideal = np.zeros((K, nbins))
    count = np.zeros((K, nbins), np.int64)
    n = np.array([len(p) for p in per_lag], np.int64)
    qm = np.full(K, np.nan)
    lo = np.arange(nbins) * dr
    shell = 4.0 / 3.0 * np.pi * ((lo + dr) ** 3 - lo**3)
    for k, pairs in enumerate(per_lag):
        if not pairs:
            continue
        flags = [mobility(pos_unwrap, sel, t0, t1, a) for t0, t1 in pairs]
        Q = np.mean([f.mean() for f in flags])
        qm[k] = Q
        for (t0, _), w in zip(pairs, flags):
            H = cell[0] if cell_static else cell[t0]
            i, j, r = pair_distances(pos[t0], H, images)
            keep = (r < r_max) & (r / dr < nbins)
            b = np.floor(r[keep] / dr).astype(int)
            np.add.at(g4[k], b, (w[i[keep]] - Q) * (w[j[keep]] - Q))
            np.add.at(count[k], b, 1)
            ideal[k] += (N - 1) * N / (2.0 * abs(np.linalg.det(H))) * shell
    return g4, ideal, count, n, qm, qm * (1.0 - qm)


def q_vectors_of_frame(H, q_int, q_min, q_max, dq, nbins):
    """Cartesian wave vectors 2*pi*H^-1 n of the rows kept by the window, with their shells."""
    q = TWO_PI * (np.linalg.inv(H) @ q_int.T.astype(np.float64)).T
    length = np.linalg.norm(q, axis=1)
    shell = np.floor(length / dq)
    keep = (length > q_min + 1e-12) & (length <= q_max + 1e-12) & (shell < nbins)
    return q[keep], shell[keep].astype(int)


def s4_ref(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq, nbins, a, lags, t1_slices, cell_static, sel):
    """S4 from its definition: the mean over samples of |A - Q B|^2 / N with the phases q.r(t0)."""
    T, N = pos.shape[:2]
    K = len(lags)
    per_lag = origins(T, lags, t1_slices)
    total = np.zeros((K, nbins))
    samples = np.zeros((K, nbins), np.int64)
    n = np.array([len(p) for p in per_lag], np.int64)
    qm = np.full(K, np.nan)
    for k, pairs in enumerate(per_lag):
        if not pairs:
            continue
        flags = [mobility(pos_unwrap, sel, t0, t1, a) for t0, t1 in pairs]
        Q = np.mean([f.mean() for f in flags])
        qm[k] = Q
        for (t0, t1), w in zip(pairs, flags):
            if cell_static:
                # Phases in the fractional frame of the one cell: q.r = 2*pi n.s.
                phase = TWO_PI * pos[t0].astype(np.float64) @ q_int.T.astype(np.float64)
                shells = np.asarray(shell_id)
            else:
                r = pos[t0].astype(np.float64) @ cell[t0]
                q, shells = q_vectors_of_frame(cell[t1], q_int, q_min, q_max, dq, nbins)
                phase = r @ q.T
            e = np.exp(1j * phase)
            A = (w[:, None] * e).sum(axis=0)
            B = e.sum(axis=0)
            np.add.at(total[k], shells, np.abs(A - Q * B) ** 2)
            np.add.at(samples[k], shells, 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        s4 = np.where(samples > 0, total / (N * np.maximum(samples, 1)), np.nan)
    return s4, samples, n, qm
