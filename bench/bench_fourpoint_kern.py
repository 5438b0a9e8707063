"""Throughput of fourpoint_kern on one thread and on all cores, with the ratio to a plain
NumPy implementation of the same sums: atom-origins per second for chi4 (one mobility test
each), binned pairs per second for g4, (origin, atom, wave vector) triples per second for s4,
against a NumPy route that takes each frame's phases once, for three layouts of rows.
Also the peak memory that one long g4 row adds, which must not grow with the row's length."""

import subprocess
import sys

import numpy as np

import fourpoint_kern as fk
from common import best_time, cores, report

TWO_PI = 2.0 * np.pi


def rows_of(T, n_rows):
    edges = np.linspace(0, T, n_rows + 1).astype(np.int32)
    return np.ascontiguousarray(np.stack([edges[:-1], edges[1:]], axis=1))


def numpy_chi4(pu, a, lags):
    """Mobile fractions of every origin of a lag at once."""
    out = []
    for lag in lags:
        d = pu[lag:] - pu[: len(pu) - lag]
        q = (np.einsum("tni,tni->tn", d, d) >= a * a).mean(axis=1)
        out.append(len(pu[0]) * (np.mean(q * q) - q.mean() ** 2))
    return np.array(out)


def numpy_g4(pos, pu, L, a, r_max, dr, nbins, lags):
    """Pairs within r_max of each earlier frame found once (nearest image in a cube), then
    the mobility sums of every origin from them."""
    T, N = pos.shape[:2]
    iu, ju = np.triu_indices(N, k=1)
    pairs = {}
    out = np.zeros((len(lags), nbins))
    for k, lag in enumerate(lags):
        for t0 in range(T - lag):
            if t0 not in pairs:
                ds = pos[t0, ju] - pos[t0, iu]
                ds -= np.round(ds)
                r = L * np.sqrt(np.einsum("pi,pi->p", ds, ds))
                keep = r < r_max
                pairs[t0] = (iu[keep], ju[keep], (r[keep] / dr).astype(np.int64))
            i, j, b = pairs[t0]
            d = pu[t0 + lag] - pu[t0]
            w = (np.einsum("ni,ni->n", d, d) >= a * a).astype(np.float64)
            out[k] += np.bincount(b, weights=w[i] * w[j], minlength=nbins)
    return out


def numpy_s4(pos, pu, q_int, shell_id, nbins, a, lags):
    """S4 with each frame's phases taken once: per origin frame t0, E = exp(i q.r(t0)) (N, NQ),
    B = the column sums of E, and A of every lag that reaches t0 in one matrix product W E."""
    T, N = pos.shape[:2]
    q = TWO_PI * q_int.T.astype(np.float64)
    lags = np.asarray(lags)
    aa, ab, bb = (np.zeros((len(lags), nbins)) for _ in range(3))
    n_origins, mobile = np.zeros(len(lags)), np.zeros(len(lags))
    for t0 in range(T):
        k = np.nonzero(t0 + lags < T)[0]
        if len(k) == 0:
            continue
        e = np.exp(1j * (pos[t0] @ q))
        d = pu[t0 + lags[k]] - pu[t0]
        w = (np.einsum("kni,kni->kn", d, d) >= a * a).astype(np.float64)
        A, B = w @ e, e.sum(axis=0)
        for row, kk in enumerate(k):
            aa[kk] += np.bincount(shell_id, weights=np.abs(A[row]) ** 2, minlength=nbins)
            ab[kk] += np.bincount(shell_id, weights=(A[row] * B.conj()).real, minlength=nbins)
            bb[kk] += np.bincount(shell_id, weights=np.abs(B) ** 2, minlength=nbins)
        n_origins[k] += 1
        mobile[k] += w.sum(axis=1)
    Q = mobile / (n_origins * N)
    samples = n_origins[:, None] * np.bincount(shell_id, minlength=nbins)[None, :]
    return (aa - 2 * Q[:, None] * ab + (Q * Q)[:, None] * bb) / (N * samples), Q


def liquid_q_int():
    """49 wave-vector indices: the zero vector and 16 of each shell |n| ~ 1, 2, 3."""
    r = np.arange(-3, 4)
    n = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    shell = np.rint(np.linalg.norm(n, axis=1)).astype(np.int32)
    picked = [n[shell == 0]] + [n[shell == s][:16] for s in (1, 2, 3)]
    q_int = np.ascontiguousarray(np.concatenate(picked), np.int32)
    return q_int, np.rint(np.linalg.norm(q_int, axis=1)).astype(np.int32)


def compare(name, unit, work, fn, numpy_fn, n_cores):
    t_np, _ = best_time(numpy_fn, repeat=1)
    t1, _ = best_time(lambda: fn(1), repeat=2)
    tn, _ = best_time(lambda: fn(n_cores), repeat=3)
    report("numpy reference", work, t_np, unit)
    report(f"{name}, 1 thread", work, t1, unit)
    report(f"{name}, {n_cores} threads", work, tn, unit)
    print(f"    ratio to numpy: {t_np / t1:.1f}x (1 thread), {t_np / tn:.1f}x ({n_cores} threads); "
          f"speed-up {t1 / tn:.2f}x = {t1 / tn / n_cores:.0%} per core")


# Peak resident memory of the child's own address space (VmHWM: unlike ru_maxrss it does not carry the
# parent's peak across fork and exec).
MEMORY_CHILD = r"""
import sys, numpy as np, fourpoint_kern as fk
def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024.0
T, N, L = int(sys.argv[1]), 500, 40.0
rng = np.random.default_rng(1)
pos = rng.random((T, N, 3))
cell = np.ascontiguousarray(np.broadcast_to(np.eye(3) * L, (T, 3, 3)))
unwrap = pos * L
before = peak_mib()
fk.g4(pos, unwrap, cell, 0.5, 1.0, 0.1, 10, np.array([1, 2, 4, 8], np.int32), 1, np.array([[0, T]], np.int32), False)
print(before, peak_mib(), (pos.nbytes + unwrap.nbytes + cell.nbytes) / 2**20)
"""


def main():
    rng = np.random.default_rng(5)
    n_cores = cores()
    print(f"{n_cores} cores")

    # chi4: 4000 atoms, 300 frames, 12 lags.
    T, N = 300, 4000
    pu = np.cumsum(rng.normal(scale=0.3, size=(T, N, 3)), axis=0)
    lags = np.unique(np.geomspace(1, T - 1, 12).astype(np.int32))
    rows = rows_of(T, 4 * n_cores)
    _, _, n = fk.chi4(pu, 1.0, lags, 1, rows)
    work = N * int(n.sum())
    print(f"chi4: T={T}, N={N}, {len(lags)} lags: {work:.3g} atom-origins per call")
    compare("chi4", "atom-origins", work, lambda k: fk.chi4(pu, 1.0, lags, k, rows),
            lambda: numpy_chi4(pu, 1.0, lags), n_cores)

    # g4: 2000 atoms at unit density in a cube, r_max 2.5, 40 frames, 4 lags.
    T, N, L = 40, 2000, 2000 ** (1 / 3)
    pos = rng.random((T, N, 3))
    pu = np.cumsum(rng.normal(scale=0.3, size=(T, N, 3)), axis=0)
    cell = L * np.eye(3)[None]
    lags = np.array([1, 2, 4, 8], np.int32)
    rows = rows_of(T, 4 * n_cores)
    out = fk.g4(pos, pu, cell, 0.5, 2.5, 0.1, 25, lags, 1, rows, True)
    work = int(out[2].sum())
    print(f"g4: T={T}, N={N}, r_max=2.5 at unit density, {len(lags)} lags: {work:.3g} binned pairs per call")
    compare("g4 (static cell)", "pairs", work, lambda k: fk.g4(pos, pu, cell, 0.5, 2.5, 0.1, 25, lags, k, rows, True),
            lambda: numpy_g4(pos[:, :N], pu, L, 0.5, 2.5, 0.1, 25, lags), n_cores)
    cells = np.ascontiguousarray(np.broadcast_to(cell, (T, 3, 3)))
    t1, _ = best_time(lambda: fk.g4(pos, pu, cells, 0.5, 2.5, 0.1, 25, lags, 1, rows, False), repeat=2)
    report("g4 (per-frame cells), 1 thread", work, t1, "pairs")
    # A row searches the pairs of each earlier frame once for all of its lags: longer rows share more.
    one_row = np.array([[0, T]], np.int32)
    t1, _ = best_time(lambda: fk.g4(pos, pu, cell, 0.5, 2.5, 0.1, 25, lags, 1, one_row, True), repeat=2)
    report("g4 (static cell), one row of all frames, 1 thread", work, t1, "pairs")

    # s4: 4000 atoms at a liquid's density in a static 35 A cube, 100 frames, 7 lags, 49 wave
    # vectors.  Work counted as (origin, atom, wave vector) triples, whatever evaluates them.
    T, N, L = 100, 4000, 35.0
    pos = rng.random((T, N, 3))
    pu = L * pos[0] + np.cumsum(rng.normal(scale=0.5, size=(T, N, 3)), axis=0)
    q_int, shell_id = liquid_q_int()
    nbins = int(shell_id.max()) + 1
    lags = np.array([0, 1, 2, 5, 10, 20, 50], np.int32)
    cell = np.eye(3)[None] * L
    a = 1.0

    def s4(rows, k):
        return fk.s4(pos, pu, cell, q_int, shell_id, 0.0, 10.0, 1.0, nbins, a, lags, k, rows, True)

    one_row = np.array([[0, T]], np.int32)
    S4, samples, _, Q = s4(one_row, 1)
    work = int(samples.sum()) * N
    ref, ref_Q = numpy_s4(pos, pu, q_int, shell_id, nbins, a, lags)
    agree = np.max(np.abs(S4 - ref)) / np.max(np.abs(ref))
    print(f"s4: T={T}, N={N} in a {L:g} A cube, NQ={len(q_int)}, lags {lags.tolist()}: {work:.3g} "
          f"(origin, atom, wave vector) per call; NumPy route agrees to {agree:.1e}")
    t_np, _ = best_time(lambda: numpy_s4(pos, pu, q_int, shell_id, nbins, a, lags), repeat=2)
    report("numpy, phases once per frame", work, t_np, "phases")
    one = {}
    for label, rows in (("one row", one_row), ("one row per core", rows_of(T, n_cores)),
                        ("four rows per core", rows_of(T, 4 * n_cores))):
        for k in (1, n_cores):
            t, _ = best_time(lambda: s4(rows, k), repeat=2 if k == 1 else 3)
            if k == 1:
                one[label] = t
            report(f"s4, {label}, {k} thread{'s' if k > 1 else ''}", work, t, "phases")
            extra = f", {one[label] / t:.2f}x its 1 thread" if k > 1 else ""
            print(f"    {t_np / t:.2f}x the NumPy route{extra}")

    print("g4 peak memory of one row of T frames (per-frame cells, 500 atoms):")
    for T in (250, 1000, 2000):
        out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(T)], capture_output=True, text=True,
                             check=True)
        before, after, inputs = map(float, out.stdout.split())
        print(f"    T={T:5d}: peak RSS {before:6.1f} MiB before the call, {after:6.1f} MiB after "
              f"(+{after - before:.1f}); inputs {inputs:.1f} MiB")


if __name__ == "__main__":
    main()
