"""Throughput of alpha2, cmsd_tensor and kappa4 against plain NumPy in the same process.

T = 2000 frames, N = 4000 atoms, float32 and float64 positions, 1 thread and all cores.
alpha2 and kappa4 run on 64 log-spaced lags (all 1999 would take minutes in NumPy);
their NumPy versions run on every 8th of those lags and are compared by throughput.
cmsd_tensor runs on all lags: after one pass forming the summed positions it costs a
few operations per frame pair, so its figure is frame pairs per second.
"""

import numpy as np

import collective_kern
import cumulant_kern
import nongauss_kern
from common import best_time, cores, report

T, N = 2000, 4000
CHUNK = 256  # origins per NumPy step, bounds the temporaries to CHUNK x N x 3 doubles


def log_lags(T, count):
    n = count
    while True:
        lags = np.unique(np.round(np.geomspace(1, T - 1, n)).astype(np.int32))
        if len(lags) >= count:
            return lags[:count] if len(lags) == count else lags[np.linspace(0, len(lags) - 1, count).astype(int)]
        n += 1


def chunks(T, lag):
    for t0 in range(0, T - lag, CHUNK):
        yield t0, min(t0 + CHUNK, T - lag)


def numpy_alpha2(pos, lags):
    m2, m4 = np.zeros(len(lags)), np.zeros(len(lags))
    for q, lag in enumerate(lags):
        s2 = s4 = 0.0
        for a, b in chunks(len(pos), lag):
            d = pos[a + lag:b + lag].astype(np.float64) - pos[a:b]
            r2 = np.einsum("tia,tia->ti", d, d)
            s2 += r2.sum()
            s4 += (r2 * r2).sum()
        n = (len(pos) - lag) * pos.shape[1]
        m2[q], m4[q] = s2 / n, s4 / n
    return 3 * m4 / (5 * m2**2) - 1, m2, m4


def numpy_cmsd(pos, lags):
    S = pos.sum(axis=1, dtype=np.float64)
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(lags):
        if lag:
            dS = S[lag:] - S[:-lag]
            out[q] = dS.T @ dS / (pos.shape[1] * (len(pos) - lag))
    return out


FOURTH = [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 0, 2), (0, 0, 1, 1), (0, 0, 1, 2), (0, 0, 2, 2), (0, 1, 1, 1),
          (0, 1, 1, 2), (0, 1, 2, 2), (0, 2, 2, 2), (1, 1, 1, 1), (1, 1, 1, 2), (1, 1, 2, 2), (1, 2, 2, 2),
          (2, 2, 2, 2)]


def numpy_kappa4(pos, lags):
    S = pos.sum(axis=1, dtype=np.float64)
    out = []
    for lag in lags:
        n = len(pos) - lag
        mean = (S[lag:] - S[:-lag]).sum(axis=0) / (pos.shape[1] * n)
        m, M = np.zeros((3, 3)), np.zeros(len(FOURTH))
        for a, b in chunks(len(pos), lag):
            e = (pos[a + lag:b + lag].astype(np.float64) - pos[a:b]) - mean
            e = e.reshape(-1, 3)
            m += e.T @ e
            sq = {(i, j): e[:, i] * e[:, j] for i in range(3) for j in range(i, 3)}
            for c, (i, j, k, l) in enumerate(FOURTH):
                M[c] += np.dot(sq[i, j], sq[k, l])
        m /= pos.shape[1] * n
        M /= pos.shape[1] * n
        out.append((m, M))
    return out


def main():
    rng = np.random.default_rng(7)
    base = np.cumsum(rng.normal(size=(T, N, 3)), axis=0)
    lags = log_lags(T, 64)
    sub = lags[::8]
    n_all = cores()
    atom_pairs = int(np.sum(T - lags)) * N
    atom_pairs_sub = int(np.sum(T - sub)) * N
    all_lags = np.arange(T, dtype=np.int32)
    frame_pairs = T * (T - 1) // 2
    print(f"T = {T}, N = {N}; alpha2/kappa4 on {len(lags)} log-spaced lags ({lags[0]} .. {lags[-1]}), "
          f"NumPy on every 8th ({len(sub)} lags); cmsd_tensor on all {T} lags; {n_all} cores")
    for dtype in (np.float32, np.float64):
        pos = np.ascontiguousarray(base, dtype=dtype)
        name = np.dtype(dtype).name
        print(f"\n{name}")

        t_np, _ = best_time(lambda: numpy_alpha2(pos, sub), repeat=1)
        report(f"alpha2 NumPy ({len(sub)} lags)", atom_pairs_sub, t_np, "atom-pair updates")
        for n_threads in (1, n_all):
            t, _ = best_time(lambda: nongauss_kern.alpha2(pos, n_threads, lags=lags), repeat=2)
            report(f"alpha2 n_threads={n_threads}", atom_pairs, t, "atom-pair updates")
            print(f"{'':48s} x{(atom_pairs / t) / (atom_pairs_sub / t_np):.1f} NumPy throughput")

        t_np, _ = best_time(lambda: numpy_kappa4(pos, sub), repeat=1)
        report(f"kappa4 NumPy ({len(sub)} lags)", atom_pairs_sub, t_np, "atom-pair updates")
        for n_threads in (1, n_all):
            t, _ = best_time(lambda: cumulant_kern.kappa4(pos, n_threads, lags=lags), repeat=2)
            report(f"kappa4 n_threads={n_threads}", atom_pairs, t, "atom-pair updates")
            print(f"{'':48s} x{(atom_pairs / t) / (atom_pairs_sub / t_np):.1f} NumPy throughput")

        t_np, _ = best_time(lambda: numpy_cmsd(pos, all_lags), repeat=2)
        report("cmsd_tensor NumPy (all lags)", frame_pairs, t_np, "frame pairs")
        for n_threads in (1, n_all):
            t, _ = best_time(lambda: collective_kern.cmsd_tensor(pos, n_threads), repeat=3)
            report(f"cmsd_tensor n_threads={n_threads} (sums formed)", frame_pairs, t, "frame pairs")
            print(f"{'':48s} x{t_np / t:.1f} NumPy speed")
        S = pos.sum(axis=1, dtype=np.float64)
        for n_threads in (1, n_all):
            t, _ = best_time(lambda: collective_kern.cmsd_tensor(pos, n_threads, sum_pos=S), repeat=3)
            report(f"cmsd_tensor n_threads={n_threads} (sum_pos given)", frame_pairs, t, "frame pairs")


if __name__ == "__main__":
    main()
