"""A seeded random walk in 3-D and what the kernels compute on it.

Each atom takes independent Gaussian steps of standard deviation s per
component.  The walk predicts, at lag l:
  MSD tensor      l s^2 times the identity
  alpha2          0 (the displacement is Gaussian)
  collective MSD  l s^2 times the identity as well (atoms move independently,
                  so the cross terms of dS dS^T average to 0)
  kappa4          0 (all fourth cumulants of a Gaussian vanish)
  block averages  l s^2 on the diagonal in every block of origins
  self van Hove   the Gaussian (2 pi l s^2)^(-3/2) exp(-r^2 / (2 l s^2))
  self ISF        exp(-q^2 l s^2 / 2)
  mobile fraction P(|displacement| >= a), the tail of a Maxwell distribution
  chi4            Q (1 - Q) with Q that tail (each atom is mobile on its own)
Wrapped into a periodic box, the walkers (started uniformly) form an ideal
gas: the radial distribution function g(r), the static structure factor
S(k) and the distinct van Hove function at every lag are 1.
"""

import math
import os

import numpy as np

import collective_kern
import cumulant_kern
import fourpoint_kern
import meansq_kern
import nongauss_kern
import pairdist_kern
import scatter_kern
import segmean_kern
import structfac_kern
import vanhove_kern

T, N, s = 400, 1000, 0.1
rng = np.random.default_rng(7)
box = 20.0
steps = rng.normal(scale=s, size=(T, N, 3))
steps[0] = rng.uniform(0.0, box, size=(N, 3))
pos = np.cumsum(steps, axis=0)
lags = np.array([0, 1, 2, 5, 10, 20, 50, 100, 200], dtype=np.int32)
threads = len(os.sched_getaffinity(0))

print(f"Random walk: T={T} frames, N={N} atoms, step s={s} per component, {threads} threads")
print()

msd = meansq_kern.msd_tensor(pos, threads, lags=lags)
print("MSD tensor per lag, each figure followed by the walk's prediction (pred): xx = yy = zz = lag*s^2,")
print("off-diagonal 0")
print(f"{'lag':>5} {'xx':>10} {'yy':>10} {'zz':>10} {'pred':>10} {'max|off|':>10} {'pred':>5}")
for q, lag in enumerate(lags):
    m = msd[q]
    off = np.max(np.abs(m - np.diag(np.diag(m))))
    print(f"{lag:5d} {m[0, 0]:10.5f} {m[1, 1]:10.5f} {m[2, 2]:10.5f} {lag * s * s:10.5f} {off:10.5f} {0:5d}")
print()

a2, m2, m4 = nongauss_kern.alpha2(pos, threads, lags=lags)
cmsd = collective_kern.cmsd_tensor(pos, threads, lags=lags)
kappa, mean_disp, cov = cumulant_kern.kappa4(pos, threads, lags=lags)
print("Per lag, each figure followed by its prediction (pred): alpha2 (0); m2 (3*lag*s^2); the trace of")
print("the collective MSD (3*lag*s^2 as well, but one summed walk gives it: relative noise about")
print("sqrt(4 lag / (9 T)), 10% at lag 10); the largest |kappa4| entry relative to m2^2 (0)")
print(f"{'lag':>5} {'alpha2':>9} {'pred':>5} {'m2':>9} {'pred':>9} {'tr cMSD':>9} {'pred':>9} {'|k4|/m2^2':>9} {'pred':>5}")
for q, lag in enumerate(lags):
    k4 = np.max(np.abs(kappa[q])) / m2[q] ** 2 if m2[q] > 0 else 0.0
    pred = 3 * lag * s * s
    print(
        f"{lag:5d} {a2[q]:9.5f} {0:5d} {m2[q]:9.5f} {pred:9.5f} {np.trace(cmsd[q]):9.5f} {pred:9.5f} {k4:9.5f} {0:5d}"
    )
print()

block_lags = np.array([1, 10, 50], dtype=np.int64)
edges = np.linspace(0, T - block_lags.max(), 5).astype(np.int64)
blocks = segmean_kern.msd_block_tensor(pos, block_lags, edges)
print(f"Block-averaged MSD, trace / 3 per block of origins (edges {edges.tolist()}; predicted lag*s^2)")
for k, lag in enumerate(block_lags):
    per_block = " ".join(f"{np.trace(blocks[k, b]) / 3:9.5f}" for b in range(blocks.shape[1]))
    print(f"{lag:5d}  {per_block}   predicted {lag * s * s:.5f}")
print()

frac = np.ascontiguousarray((pos[-50:] / box) % 1.0)  # fractional coordinates of the last 50 frames
cell = np.diag([box, box, box])[None, :, :]
dr, nbins = 0.5, 12
counts, denom = pairdist_kern.rdf(frac, frac, cell, True, True, 0, 50, nbins * dr, dr, nbins, 1, n_threads=threads)
print(f"Radial distribution function of the wrapped walkers (box {box}, last 50 frames; ideal gas predicts 1)")
print("  r:", " ".join(f"{(b + 0.5) * dr:5.2f}" for b in range(nbins)))
print("g(r):", " ".join(f"{g:5.2f}" for g in counts / denom), "  pred 1")

# Index rows n with 1 <= |n| < 6, in shells of unit width in |n|.
grid = np.arange(-6, 7)
k_int = np.stack(np.meshgrid(grid, grid, grid, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.int32)
norm = np.sqrt(np.sum(k_int.astype(np.float64) ** 2, axis=1))
keep = (norm >= 1) & (norm < 6)
shell_id = (np.floor(norm[keep]) - 1).astype(np.int32)
ssf, count = structfac_kern.ssf_shell_static(
    frac, frac, np.ascontiguousarray(k_int[keep]), shell_id, True, 0, 50, 5, n_threads=threads
)
print("Static structure factor per shell of |k| = 2 pi |n| / box (ideal gas predicts 1; the frames are")
print("strongly correlated, so shells with few wave vectors scatter by 1/sqrt(vectors))")
for b in range(5):
    print(f"  {b + 1} <= |n| < {b + 2}: S(k) = {ssf[b] / count[b]:.3f}  pred 1  ({count[b]} samples)")
print()

# Dynamics in slices: later frames in rows of 50 (vhf_distinct, isf_self, chi4) or one lag per row (vhf_self).
dyn_lags = np.array([1, 10, 50], dtype=np.int32)
t1_rows = np.array([[t, t + 50] for t in range(0, T, 50)], dtype=np.int32)
lag_rows = np.array([[k, k + 1] for k in range(len(dyn_lags))], dtype=np.int32)
vdr, vbins = 0.02, 100
r_mid = (np.arange(vbins) + 0.5) * vdr
vhf, _ = vanhove_kern.vhf_self(pos, cell, vbins * vdr, vdr, vbins, 1, threads, dyn_lags, lag_rows, True)
print("Self van Hove function at r = 1.5 sigma, sigma^2 = lag*s^2 (walk predicts the Gaussian)")
for k, lag in enumerate(dyn_lags):
    sig2 = lag * s * s
    b = min(int(1.5 * math.sqrt(sig2) / vdr), vbins - 1)
    gauss = (2 * math.pi * sig2) ** -1.5 * math.exp(-r_mid[b] ** 2 / (2 * sig2))
    print(f"  lag {lag:3d}: r = {r_mid[b]:.3f}  G_s = {vhf[k, b]:9.4f}  predicted {gauss:9.4f}")
all_frac = np.ascontiguousarray((pos / box) % 1.0)
gd, _, _ = vanhove_kern.vhf_distinct(all_frac, all_frac, cell, True, True, 3.0, 0.5, 6, 1, threads, dyn_lags, t1_rows)
print("Distinct van Hove function, bins of 0.5 up to r = 3 (ideal gas predicts 1)")
for k, lag in enumerate(dyn_lags):
    print(f"  lag {lag:3d}: " + " ".join(f"{g:5.2f}" for g in gd[k]) + "   pred 1")

q_rows = np.array([[4, 0, 0], [0, 4, 0], [0, 0, 4]], dtype=np.int32)  # |q| = 8 pi / box
fs, _, _ = scatter_kern.isf_self(pos, cell, q_rows, np.zeros(3, np.int32), 0.0, 10.0, 1.0, 1, dyn_lags, threads,
                                 t1_rows, True)
q = 2 * math.pi * 4 / box
print(f"Self intermediate scattering function at |q| = {q:.3f} (walk predicts exp(-q^2 lag s^2 / 2))")
for k, lag in enumerate(dyn_lags):
    print(f"  lag {lag:3d}: F_s = {fs[k, 0]:.4f}  predicted {math.exp(-q * q * lag * s * s / 2):.4f}")

a = 0.5
chi, Q, _ = fourpoint_kern.chi4(pos, a, dyn_lags, threads, t1_rows)
print(f"Mobile fraction Q with threshold a = {a} (walk predicts the Maxwell tail) and chi4 (independent")
print("atoms predict Q (1 - Q); the measurement falls somewhat short at long lags, as origins less than")
print("a lag apart share steps, which narrows the spread of the mobile fraction over origins)")
for k, lag in enumerate(dyn_lags):
    x = a / math.sqrt(lag * s * s)
    tail = math.erfc(x / math.sqrt(2)) + math.sqrt(2 / math.pi) * x * math.exp(-x * x / 2)
    print(f"  lag {lag:3d}: Q = {Q[k]:.4f}  pred {tail:.4f}   chi4 = {chi[k]:.4f}  pred {tail * (1 - tail):.4f}")
