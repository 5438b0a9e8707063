"""Throughput of vanhove_kern.vhf_self and vhf_distinct.

A liquid-like trajectory: 4,000 atoms on a jittered lattice of a triclinic
cell, diffusing over 200 frames.  vhf_distinct: pairs found within r_max per
second (r_max a quarter of the smallest cell width, same=True, a static cell
and per-frame cells), rows of 25 later frames, 8 log-spaced lags.
vhf_self: (origin, atom) samples per second, all lags of one row each.  1
thread and all cores, against plain NumPy implementations timed on a part of
the work and scaled.
"""

import numpy as np

from common import best_time, cores, report, smallest_width

import vanhove_kern

N_SIDE = 16  # 4,096 lattice sites, the first 4,000 used
N_ATOMS = 4000
FRAMES = 200
CELL = np.array([[32.0, 0.0, 0.0], [6.0, 30.0, 0.0], [-4.0, 3.0, 31.0]])


def trajectory(rng):
    grid = ((np.indices((N_SIDE,) * 3).reshape(3, -1).T + 0.5) / N_SIDE)[:N_ATOMS]
    s0 = grid + rng.normal(scale=0.1 / N_SIDE, size=grid.shape)
    steps = rng.normal(scale=0.03 / N_SIDE, size=(FRAMES, N_ATOMS, 3))
    unwrapped = s0[None] + steps.cumsum(axis=0)  # fractional, unwrapped
    return unwrapped


def numpy_distinct_pairs(sA, sB, cell, r_max, dr, nbins, block=500):
    """Every ordered pair i != j of A at t0 and B at t1, minimum image by rounding."""
    G = cell @ cell.T
    counts = np.zeros(nbins, dtype=np.int64)
    for lo in range(0, len(sA), block):
        ds = sB[None, :, :] - sA[lo:lo + block, None, :]
        ds -= np.rint(ds)
        d2 = np.einsum("ijk,kl,ijl->ij", ds, G, ds, optimize=True)
        i = np.arange(lo, lo + len(ds))[:, None]
        d2 = d2[(np.arange(len(sB))[None, :] != i) & (d2 < r_max * r_max)]
        b = np.floor(np.sqrt(d2) / dr).astype(np.int64)
        counts += np.bincount(b[b < nbins], minlength=nbins)
    return counts


def numpy_self(x, lags, r_max, dr, nbins):
    counts = np.zeros((len(lags), nbins))
    for k, lag in enumerate(lags):
        d = x[lag:] - x[:len(x) - lag]
        r = np.sqrt(d[..., 2] ** 2 + (d[..., 0] ** 2 + d[..., 1] ** 2))
        r = r[r < r_max]
        b = (r / dr).astype(np.int64)
        counts[k] = np.bincount(b[b < nbins], minlength=nbins)
    return counts


def main():
    rng = np.random.default_rng(11)
    frac = trajectory(rng)
    wrapped = np.mod(frac, 1.0)
    cart = frac @ CELL
    n_cores = cores()
    print(f"vanhove_kern: {N_ATOMS} atoms, {FRAMES} frames, {n_cores} cores")

    # ---- vhf_distinct
    r_max = 0.25 * smallest_width(CELL)
    dr, nbins = r_max / 100, 100
    lags = np.unique(np.geomspace(1, 100, 8).astype(np.int32))
    rows = np.array([[t, t + 25] for t in range(0, FRAMES, 25)], np.int32)
    cells_static = CELL[None]
    cells_frame = np.repeat(CELL[None], FRAMES, axis=0)
    _, _, n_orig = vanhove_kern.vhf_distinct(wrapped, wrapped, cells_static, True, True, r_max, dr, nbins, 1, 1,
                                             lags, rows, False)
    # Pairs found: counts are exact integers; recover them from one call without normalisation.
    vhf, _, n_orig = vanhove_kern.vhf_distinct(wrapped, wrapped, cells_static, True, True, r_max, dr, nbins, 1,
                                               n_cores, lags, rows, False)
    b = np.arange(nbins) * dr
    measure = 4.1887902047863905 * ((b + dr) ** 3 - b ** 3)
    pairs = float(np.rint(vhf * measure[None, :] * N_ATOMS * n_orig[:, None]).sum())
    print(f"  vhf_distinct: {int(n_orig.sum())} origins, {pairs:.3g} pairs within r_max = {r_max:.2f}")
    for label, cells, static in (("static cell", cells_static, True), ("per-frame cells", cells_frame, False)):
        t1, _ = best_time(lambda: vanhove_kern.vhf_distinct(wrapped, wrapped, cells, static, True, r_max, dr, nbins,
                                                            1, 1, lags, rows, True), repeat=2)
        tn, _ = best_time(lambda: vanhove_kern.vhf_distinct(wrapped, wrapped, cells, static, True, r_max, dr, nbins,
                                                            1, n_cores, lags, rows, True), repeat=2)
        report(f"vhf_distinct f64 {label}, 1 thread", pairs, t1, "pairs")
        report(f"vhf_distinct f64 {label}, {n_cores} threads", pairs, tn, "pairs")
    t32, _ = best_time(lambda: vanhove_kern.vhf_distinct(wrapped.astype(np.float32), wrapped.astype(np.float32),
                                                         cells_static, True, True, r_max, dr, nbins, 1, 1, lags,
                                                         rows, True), repeat=2)
    report("vhf_distinct f32 static cell, 1 thread", pairs, t32, "pairs")
    # NumPy: one origin, scaled by the number of origins.
    tnp, _ = best_time(lambda: numpy_distinct_pairs(wrapped[0], wrapped[5], CELL, r_max, dr, nbins), repeat=1)
    tnp_all = tnp * n_orig.sum()
    report("vhf_distinct NumPy brute force (scaled)", pairs, tnp_all, "pairs")
    print(f"  ratio to NumPy: x{tnp_all / t1:.0f} (1 thread), x{tnp_all / tn:.0f} ({n_cores} threads)")

    # ---- vhf_self
    r_max_s, dr_s, nbins_s = 5.0, 0.05, 100
    lags_s = np.arange(0, FRAMES, 2, dtype=np.int32)  # 100 lags
    lag_rows = np.array([[k, k + 1] for k in range(len(lags_s))], np.int32)
    samples = float(sum(FRAMES - int(L) for L in lags_s)) * N_ATOMS
    t1, _ = best_time(lambda: vanhove_kern.vhf_self(cart, CELL[None], r_max_s, dr_s, nbins_s, 1, 1, lags_s,
                                                    lag_rows, True), repeat=2)
    tn, _ = best_time(lambda: vanhove_kern.vhf_self(cart, CELL[None], r_max_s, dr_s, nbins_s, 1, n_cores, lags_s,
                                                    lag_rows, True), repeat=2)
    t2, _ = best_time(lambda: vanhove_kern.vhf_self(cart, CELL[None], r_max_s, dr_s, nbins_s, 2, n_cores, lags_s,
                                                    lag_rows, False) if False else
                      vanhove_kern.vhf_self(cart, np.repeat(CELL[None], FRAMES, 0), r_max_s, dr_s, nbins_s, 2, 1,
                                            lags_s, lag_rows, False), repeat=2)
    report("vhf_self f64 mode abc, 1 thread", samples, t1, "samples")
    report(f"vhf_self f64 mode abc, {n_cores} threads", samples, tn, "samples")
    report("vhf_self f64 mode ab per-frame cells, 1 thread", samples, t2, "samples")
    tnp, _ = best_time(lambda: numpy_self(cart, lags_s[:20], r_max_s, dr_s, nbins_s), repeat=1)
    part = float(sum(FRAMES - int(L) for L in lags_s[:20])) * N_ATOMS
    tnp_all = tnp * samples / part
    report("vhf_self NumPy (scaled)", samples, tnp_all, "samples")
    print(f"  ratio to NumPy: x{tnp_all / t1:.1f} (1 thread), x{tnp_all / tn:.1f} ({n_cores} threads)")


if __name__ == "__main__":
    main()
