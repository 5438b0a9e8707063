"""A seeded random walk in 3-D and what the kernels compute on it.

Each atom takes independent Gaussian steps of standard deviation s per
component.  The walk predicts, at lag l:
  MSD tensor      l s^2 times the identity
  alpha2          0 (the displacement is Gaussian)
  collective MSD  l s^2 times the identity as well (atoms move independently)
  kappa4          0 (all fourth cumulants of a Gaussian vanish)
  block averages  l s^2 on the diagonal in every block of origins
"""

import os

import numpy as np

import collective_kern
import cumulant_kern
import meansq_kern
import nongauss_kern
import segmean_kern

T, N, s = 400, 1000, 0.1
rng = np.random.default_rng(7)
pos = np.cumsum(rng.normal(scale=s, size=(T, N, 3)), axis=0)
lags = np.array([0, 1, 2, 5, 10, 20, 50, 100, 200], dtype=np.int32)
threads = len(os.sched_getaffinity(0))

print(f"Random walk: T={T} frames, N={N} atoms, step s={s} per component, {threads} threads")
print()

msd = meansq_kern.msd_tensor(pos, threads, lags=lags)
print("MSD tensor per lag (walk predicts xx = yy = zz = lag*s^2, off-diagonal 0)")
print(f"{'lag':>5} {'xx':>10} {'yy':>10} {'zz':>10} {'max|off|':>10} {'predicted':>10}")
for q, lag in enumerate(lags):
    m = msd[q]
    off = np.max(np.abs(m - np.diag(np.diag(m))))
    print(f"{lag:5d} {m[0, 0]:10.5f} {m[1, 1]:10.5f} {m[2, 2]:10.5f} {off:10.5f} {lag * s * s:10.5f}")
print()

a2, m2, m4 = nongauss_kern.alpha2(pos, threads, lags=lags)
cmsd = collective_kern.cmsd_tensor(pos, threads, lags=lags)
kappa, mean_disp, cov = cumulant_kern.kappa4(pos, threads, lags=lags)
print("Per lag: alpha2 (predicted 0), m2 (predicted 3*lag*s^2), trace of the collective MSD / 3")
print("(predicted lag*s^2, noisier: one summed displacement per origin), and the largest |kappa4| entry")
print("relative to m2^2 (predicted 0)")
print(f"{'lag':>5} {'alpha2':>10} {'m2':>10} {'3 lag s^2':>10} {'cMSD/3':>10} {'|k4|/m2^2':>10}")
for q, lag in enumerate(lags):
    k4 = np.max(np.abs(kappa[q])) / m2[q] ** 2 if m2[q] > 0 else 0.0
    print(
        f"{lag:5d} {a2[q]:10.5f} {m2[q]:10.5f} {3 * lag * s * s:10.5f} {np.trace(cmsd[q]) / 3:10.5f} {k4:10.5f}"
    )
print()

block_lags = np.array([1, 10, 50], dtype=np.int64)
edges = np.linspace(0, T - block_lags.max(), 5).astype(np.int64)
blocks = segmean_kern.msd_block_tensor(pos, block_lags, edges)
print(f"Block-averaged MSD, trace / 3 per block of origins (edges {edges.tolist()}; predicted lag*s^2)")
for k, lag in enumerate(block_lags):
    per_block = " ".join(f"{np.trace(blocks[k, b]) / 3:9.5f}" for b in range(blocks.shape[1]))
    print(f"{lag:5d}  {per_block}   predicted {lag * s * s:.5f}")
