"""Mean-square displacement and non-Gaussian parameter of a trajectory in a .npy file.

    <checkout>/tools/in-env python3.14 msd_of_trajectory.py traj.npy

traj.npy holds unwrapped positions, shape (T, N, 3).  The result goes beside it,
in traj_msd.txt: per lag (in frames), the MSD <|r(t0 + lag) - r(t0)|^2> over all
origins and atoms, and alpha2.
"""

import os
import sys

import numpy as np

import meansq_kern
import nongauss_kern

path = sys.argv[1]
pos = np.load(path)
if pos.dtype != np.float32:
    pos = pos.astype(np.float64)  # the kernels take float32 or float64
pos = np.ascontiguousarray(pos)
T = pos.shape[0]
threads = len(os.sched_getaffinity(0))

# About 20 lags spread evenly on a log scale; int32, the type the kernels take.
lags = np.unique(np.geomspace(1, max(T - 1, 1), 20).astype(np.int32))
msd = np.trace(meansq_kern.msd_tensor(pos, threads, lags=lags), axis1=1, axis2=2)
alpha2, _, _ = nongauss_kern.alpha2(pos, threads, lags=lags)

print(f"{path}: {T} frames, {pos.shape[1]} atoms")
print(f"{'lag':>6} {'MSD':>12} {'alpha2':>9}")
for lag, m, a in zip(lags, msd, alpha2):
    print(f"{lag:6d} {m:12.6g} {a:9.4f}")

out = os.path.splitext(path)[0] + "_msd.txt"
np.savetxt(out, np.column_stack([lags, msd, alpha2]), fmt=["%d", "%.17g", "%.17g"], header="lag msd alpha2")
print(f"wrote {out}")
