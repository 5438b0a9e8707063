"""Throughput of segmean_kern's block-averaged MSD and collective MSD tensors.

T = 2000 frames, N = 4000 atoms, 32 lags spread geometrically from 1 to about
430 frames, 10 blocks over the origin_count = T - max(lags) origins; float32
and float64 positions; one worker and one per core.  Prints atom-pair updates
per second (one selected atom at one (origin, lag) pair; cmsd_block_tensor
stands for the same updates with one pass over the atoms per frame and O(1)
work per pair) and the ratio to a vectorised NumPy implementation timed in the
same process.  Figures only, no assertions.
"""

import numpy as np

import segmean_kern as seg
from common import best_time, cores, report

T, N = 2000, 4000
LAGS = np.unique(np.geomspace(1, 500, 40).astype(np.int64))[:32]
LAG_MAX = int(LAGS.max())
ORIGINS = T - LAG_MAX
EDGES = np.linspace(0, ORIGINS, 11).astype(np.int64)


def numpy_msd_block(pos, lags, edges):
    """The same cells with whole-array NumPy: per lag and block one (origins, N, 3)
    displacement array (a block at a time keeps it in cache), the six products
    summed over atoms and origins by einsum."""
    pos = pos.astype(np.float64, copy=False)
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for k, L in enumerate(lags):
        if L == 0:
            continue
        for b in range(len(edges) - 1):
            e0, e1 = int(edges[b]), int(edges[b + 1])
            d = pos[e0 + L : e1 + L] - pos[e0:e1]
            x, y, z = d[..., 0], d[..., 1], d[..., 2]
            xx, yy, zz, xy, xz, yz = (np.einsum("ta,ta->", u, v) for u, v in ((x, x), (y, y), (z, z), (x, y), (x, z), (y, z)))
            out[k, b] = np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]) / ((e1 - e0) * pos.shape[1])
    return out


def numpy_cmsd_block(pos, lags, edges):
    S = pos.astype(np.float64, copy=False).sum(axis=1)
    oc = int(edges[-1])
    n = pos.shape[1]
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    counts = np.diff(edges).astype(np.float64)
    for k, L in enumerate(lags):
        if L == 0:
            continue
        d = S[L : L + oc] - S[:oc]
        per_origin = d[:, :, None] * d[:, None, :]
        sums = np.add.reduceat(per_origin[edges[0] :], edges[:-1] - edges[0], axis=0)
        out[k] = sums / (counts * n)[:, None, None]
    return out


def main():
    rng = np.random.default_rng(7)
    steps = rng.normal(scale=0.1, size=(T, N, 3))
    pos64 = np.cumsum(steps, axis=0)
    del steps
    pairs = len(LAGS) * ORIGINS * N  # atom-pair updates of one call
    print(f"segmean_kern: T={T} N={N} lags={len(LAGS)} (1..{LAG_MAX}) blocks={len(EDGES) - 1}, "
          f"{pairs / 1e6:.0f} M atom-pair updates per call, {cores()} cores")
    for dtype in (np.float32, np.float64):
        pos = pos64.astype(dtype)
        name = np.dtype(dtype).name
        for label, fn, ref in (("msd_block_tensor", seg.msd_block_tensor, numpy_msd_block),
                               ("cmsd_block_tensor", seg.cmsd_block_tensor, numpy_cmsd_block)):
            t_np, expect = best_time(lambda: ref(pos, LAGS, EDGES), repeat=1)
            report(f"{label} {name} numpy", pairs, t_np, "atom-pairs")
            for n in (1, cores()):
                t, got = best_time(lambda: fn(pos, LAGS, EDGES, n_threads=n), repeat=2)
                report(f"{label} {name} n_threads={n}", pairs, t, "atom-pairs")
                print(f"{'':48s} x{t_np / t:7.1f} vs numpy, max |diff| {np.max(np.abs(got - expect)):.2e}")
        del pos


if __name__ == "__main__":
    main()
