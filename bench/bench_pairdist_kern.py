"""Throughput of pairdist_kern.rdf: unique pairs within the cut-off per second.

A liquid-like trajectory (a jittered lattice of 20,000 atoms drifting over
100 frames) in a triclinic cell, cut-off about a third of the smallest cell
width, same=True.  1 thread and all cores, float32 and float64, against a
brute-force NumPy implementation (every pair, minimum image by rounding) run on
one frame and scaled per frame.
"""

import numpy as np

from common import best_time, cores, report, smallest_width

import pairdist_kern

N_SIDE = 27  # 27^3 = 19,683 lattice sites, 20,000 atoms after topping up
N_ATOMS = 20_000
FRAMES = 100
NBINS = 200

CELL = np.array([[40.0, 0.0, 0.0], [8.0, 38.0, 0.0], [-6.0, 5.0, 37.0]])


def liquid_trajectory(rng):
    grid = (np.indices((N_SIDE,) * 3).reshape(3, -1).T + 0.5) / N_SIDE
    extra = rng.random((N_ATOMS - len(grid), 3))
    s0 = np.concatenate([grid, extra]) + rng.normal(scale=0.15 / N_SIDE, size=(N_ATOMS, 3))
    drift = rng.normal(scale=0.02 / N_SIDE, size=(FRAMES, N_ATOMS, 3)).cumsum(axis=0)
    return np.mod(s0[None] + drift, 1.0)


def numpy_frame_pairs(s, cell, R, dr, nbins, block=500):
    """Brute force: every pair i < j, fractional difference rounded, binned."""
    G = cell @ cell.T
    counts = np.zeros(nbins, dtype=np.int64)
    for lo in range(0, len(s), block):
        a = s[lo:lo + block]
        ds = s[None, :, :] - a[:, None, :]
        ds -= np.rint(ds)
        d2 = np.einsum("ijk,kl,ijl->ij", ds, G, ds, optimize=True)
        i = np.arange(lo, lo + len(a))[:, None]
        j = np.arange(len(s))[None, :]
        d2 = d2[(j > i) & (d2 < R * R)]
        b = np.floor(np.sqrt(d2) / dr).astype(np.int64)
        counts += np.bincount(b[b < nbins], minlength=nbins)
    return counts


def main():
    rng = np.random.default_rng(7)
    traj64 = liquid_trajectory(rng)
    traj32 = traj64.astype(np.float32)
    cell = CELL[None]
    R = smallest_width(CELL) / 3.0
    dr = R / NBINS
    n_cores = cores()
    print(f"rdf: {N_ATOMS} atoms, {FRAMES} frames, triclinic cell, R = {R:.3f} "
          f"(smallest width / 3), {n_cores} cores")

    first, _ = pairdist_kern.rdf(traj64, traj64, cell, True, True, 0, 1, R, dr, NBINS, 1)
    pairs_per_frame = first.sum()
    print(f"unique pairs within R per frame: {pairs_per_frame:.4g} "
          f"({pairs_per_frame / (N_ATOMS * (N_ATOMS - 1) / 2):.3f} of all pairs)")

    t_np, ref = best_time(lambda: numpy_frame_pairs(traj64[0], CELL, R, dr, NBINS), repeat=1)
    assert np.array_equal(ref, first), "NumPy reference disagrees"
    report("NumPy brute force, 1 frame", pairs_per_frame, t_np, "pairs")

    for label, traj in (("float64", traj64), ("float32", traj32)):
        for n_threads in (1, n_cores):
            seconds, (counts, _) = best_time(
                lambda: pairdist_kern.rdf(traj, traj, cell, True, True, 0, FRAMES, R, dr, NBINS, 1, n_threads),
                repeat=1)
            work = counts.sum()
            report(f"rdf {label}, {n_threads} thread(s), {FRAMES} frames", work, seconds, "pairs")
            per_frame = seconds / FRAMES
            print(f"{'':48s} {t_np / per_frame:10.1f} x NumPy per frame"
                  f"{'':4s}{work / seconds / n_threads:12.4g} pairs/s per thread")


if __name__ == "__main__":
    main()
