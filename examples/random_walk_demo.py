"""A seeded random walk in 3-D and what the kernels compute on it.

Each atom takes independent Gaussian steps of standard deviation s per
component, so the MSD tensor at lag l is l * s^2 times the identity.
"""

import os

import numpy as np

import meansq_kern

T, N, s = 400, 1000, 0.1
rng = np.random.default_rng(7)
pos = np.cumsum(rng.normal(scale=s, size=(T, N, 3)), axis=0)
lags = np.array([0, 1, 2, 5, 10, 20, 50, 100, 200], dtype=np.int32)
threads = len(os.sched_getaffinity(0))

msd = meansq_kern.msd_tensor(pos, threads, lags=lags)
print(f"Random walk: T={T} frames, N={N} atoms, step s={s} per component, {threads} threads")
print()
print("MSD tensor per lag (walk predicts xx = yy = zz = lag*s^2, off-diagonal 0)")
print(f"{'lag':>5} {'xx':>10} {'yy':>10} {'zz':>10} {'max|off|':>10} {'predicted':>10}")
for q, lag in enumerate(lags):
    m = msd[q]
    off = np.max(np.abs(m - np.diag(np.diag(m))))
    print(f"{lag:5d} {m[0, 0]:10.5f} {m[1, 1]:10.5f} {m[2, 2]:10.5f} {off:10.5f} {lag * s * s:10.5f}")
