"""Throughput of structfac_kern: phase evaluations (one sine and cosine each) per second
for ssf_shell_static and ssf_shell_varcell, on one thread and on all cores, the ratio
to a plain NumPy implementation of the same sums, and the share of the cores that the
frame chunking leaves idle when a call has fewer frames than cores."""

import numpy as np

import structfac_kern as sk
from common import best_time, cores, report

TWO_PI = 2.0 * np.pi


def numpy_ssf(posA, posB, rows, shell_id, nbins):
    """The cross term per frame and row with NumPy's vectorised sin and cos (static cell)."""
    q = TWO_PI * rows.astype(np.float64)
    ssf = np.zeros(nbins)
    for t in range(posA.shape[0]):
        pa, pb = posA[t] @ q.T, posB[t] @ q.T
        ca, sa = np.cos(pa).sum(axis=0), np.sin(pa).sum(axis=0)
        cb, sb = np.cos(pb).sum(axis=0), np.sin(pb).sum(axis=0)
        np.add.at(ssf, shell_id, (ca * cb + sa * sb) / np.sqrt(posA.shape[1] * posB.shape[1]))
    return ssf


def main():
    rng = np.random.default_rng(7)
    T, N = 16, 1000
    r = np.arange(-3, 4)
    rows = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    rows = np.ascontiguousarray(rows[np.any(rows != 0, axis=1)], dtype=np.int32)
    shell_id = (np.floor(np.linalg.norm(rows, axis=1)) - 1).astype(np.int32)
    nbins = int(shell_id.max()) + 1
    posA = rng.uniform(size=(T, N, 3))
    posB = rng.uniform(size=(T, N, 3))
    cell = np.ascontiguousarray(np.broadcast_to(np.eye(3), (T, 3, 3)))
    k_max = TWO_PI * np.sqrt(27.0) + 1.0  # every row kept
    n_cores = cores()
    phases = T * len(rows) * 2 * N
    print(f"T={T} frames, NA=NB={N}, NK={len(rows)} rows: {phases:.3g} phases per call, {n_cores} cores")

    def static(n, frames=T):
        return sk.ssf_shell_static(posA, posB, rows, shell_id, False, 0, frames, nbins, n)

    def varcell(n, frames=T):
        return sk.ssf_shell_varcell(posA, posB, cell, rows, 0.0, k_max, 1.0, False, 0, frames, 40, n)

    t_numpy, ref = best_time(lambda: numpy_ssf(posA, posB, rows, shell_id, nbins), repeat=2)
    report("numpy reference (1 thread of numpy)", phases, t_numpy, "phases")
    for name, fn in (("ssf_shell_static", static), ("ssf_shell_varcell", varcell)):
        t1, res = best_time(lambda: fn(1))
        tn, _ = best_time(lambda: fn(n_cores))
        report(f"{name}, 1 thread", phases, t1, "phases")
        report(f"{name}, {n_cores} threads", phases, tn, "phases")
        print(f"    ratio to numpy: {t_numpy / t1:.2f}x (1 thread), {t_numpy / tn:.2f}x ({n_cores} threads); "
              f"speed-up {t1 / tn:.2f}x")
        if name == "ssf_shell_static":
            assert np.allclose(res[0], ref, rtol=1e-9, atol=1e-9)

    # Fewer strided frames than cores: each frame's terms are spread over every thread.
    # Before, a chunk per frame left the other cores idle (one frame: 20 % of the
    # 16-frame rate on 8 threads, i.e. no faster than one thread).
    print("fewer frames than cores (static, all cores requested):")
    t_full, _ = best_time(lambda: static(n_cores, T))
    rate_full = phases / t_full
    for frames in sorted({1, 2, 3, n_cores // 2, n_cores - 1} - {0}):
        work = frames * len(rows) * 2 * N
        tf, _ = best_time(lambda: static(n_cores, frames))
        rate = work / tf
        print(f"    {frames:2d} frames: {rate:10.4g} phases/s = {rate / rate_full:5.1%} of the {T}-frame rate "
              f"(one chunk per frame, as before: at most {min(frames, n_cores) / n_cores:5.1%})")
    # Measured before, side by side on a quiet 8-core machine: a one-frame static call
    # on 8 threads ran at 20 % of the 16-frame rate, no faster than on one thread.
    t_one, _ = best_time(lambda: static(n_cores, 1), repeat=5)
    share = (len(rows) * 2 * N / t_one) / rate_full
    print(f"    one-frame static call: {share:5.1%} of the {T}-frame rate, {share / 0.20:.2f}x the 20 % before")
    for name, fn in (("ssf_shell_static", static), ("ssf_shell_varcell", varcell)):
        t1, _ = best_time(lambda: fn(1, 1), repeat=5)
        tn, _ = best_time(lambda: fn(n_cores, 1), repeat=5)
        print(f"    one-frame {name}: {n_cores} threads {t1 / tn:.2f}x one thread (before: 1.00x)")

if __name__ == "__main__":
    main()
