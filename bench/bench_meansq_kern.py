"""msd_tensor throughput on a random walk of T = 1,000 frames and N = 2,000 atoms, all
lags: atom-pair updates per second on one core and on all cores, float32 and float64,
against the figures this kernel had before its vector paths (measured side by side on
a quiet 8-core AVX-512 machine) and against the FFT route for the all-lags MSD (per
atom, O(T log T), NumPy's single-threaded FFT) run in this process; and the ratio to a
vectorised NumPy direct sum for a few lags."""

import numpy as np

import meansq_kern
from common import best_time, cores, report

T, N = 1000, 2000
# Before the vector paths: updates/s on one core, and the 8-thread speed-up.
BEFORE_ONE_CORE = {"float32": 5.1e8, "float64": 6.1e8}
BEFORE_SPEEDUP_8 = 6.4


def numpy_msd(pos, lags):
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(lags):
        if lag:
            d = pos[lag:] - pos[: len(pos) - lag]
            out[q] = np.einsum("tia,tib->ab", d, d) / (d.shape[0] * d.shape[1])
    return out


def fft_msd_tensor(pos, atoms_per_batch=64):
    """All-lags MSD tensor by the FFT route: for every atom, sum_t r_a(t+l) r_b(t) by a
    zero-padded FFT correlation and the squares by cumulative sums."""
    T = len(pos)
    n = 2 * T
    tensor = np.zeros((T, 3, 3))
    pairs = [(a, b) for a in range(3) for b in range(a, 3)]
    for i0 in range(0, pos.shape[1], atoms_per_batch):
        r = np.asarray(pos[:, i0 : i0 + atoms_per_batch], dtype=np.float64)  # (T, n_atoms, 3)
        F = np.fft.rfft(r, n=n, axis=0)
        for a, b in pairs:
            cross = np.fft.irfft(np.conj(F[..., a]) * F[..., b], n=n, axis=0)[:T]  # sum_t r_a(t) r_b(t+l)
            if a != b:
                cross = cross + np.fft.irfft(np.conj(F[..., b]) * F[..., a], n=n, axis=0)[:T]
            else:
                cross = 2.0 * cross
            sq = r[..., a] * r[..., b]
            csum = np.cumsum(sq, axis=0)
            total = csum[-1]
            # sum_{t<T-l} [r(t+l)r(t+l) + r(t)r(t)] = (total - csum[l-1]) + csum[T-l-1]
            head = np.concatenate([np.zeros((1,) + total.shape), csum[:-1]])
            tail = csum[::-1]
            s = (total - head) + tail - cross
            tensor[:, a, b] += s.sum(axis=1)
    counts = (T - np.arange(T)) * pos.shape[1]
    for a, b in pairs:
        tensor[:, a, b] /= counts
        tensor[:, b, a] = tensor[:, a, b]
    tensor[0] = 0.0
    return tensor


def updates(lags):
    return float(sum(T - int(lag) for lag in lags if lag) * N)


def main():
    rng = np.random.default_rng(1)
    pos64 = np.cumsum(rng.normal(size=(T, N, 3)), axis=0)
    all_lags = np.arange(T, dtype=np.int32)
    sub_lags = np.unique(np.geomspace(1, T - 1, 12).astype(np.int32))
    n_cores = cores()
    work = updates(all_lags)
    print(f"msd_tensor: T={T}, N={N}, all lags ({work:.3g} atom-pair updates per call), {n_cores} cores")
    t_np, _ = best_time(lambda: numpy_msd(pos64, sub_lags), repeat=1)
    np_rate = updates(sub_lags) / t_np
    report(f"numpy einsum, float64, {len(sub_lags)} lags", updates(sub_lags), t_np, "updates")
    # The FFT route as other analysis packages take it (atom by atom), and batched
    # over 64 atoms (a stronger rival, for reference).
    t_fft, fft = best_time(lambda: fft_msd_tensor(pos64, atoms_per_batch=1), repeat=3)
    fft_rate = work / t_fft
    report("FFT route per atom, float64, all lags, 1 core", work, t_fft, "updates")
    t_batch, _ = best_time(lambda: fft_msd_tensor(pos64), repeat=3)
    report("FFT route, 64 atoms at once, 1 core", work, t_batch, "updates")
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        pos = pos64.astype(dtype)
        rates = {}
        for threads in sorted({1, n_cores}):
            t, got = best_time(lambda: meansq_kern.msd_tensor(pos, threads, lags=all_lags), repeat=5)
            rates[threads] = work / t
            report(f"msd_tensor {name}, {threads} thread(s)", work, t, "updates")
        if dtype is np.float64:
            assert np.allclose(got, fft, rtol=1e-8, atol=1e-8 * np.abs(fft).max())
        one = rates[1]
        print(f"{'':4s}1 core: {one / BEFORE_ONE_CORE[name]:.2f}x the {BEFORE_ONE_CORE[name]:.2g}/s before, "
              f"{one / fft_rate:.2f}x the FFT route per atom ({one * t_batch / work:.2f}x batched), "
              f"{one / np_rate:.1f}x numpy einsum")
        if n_cores > 1:
            speedup = rates[n_cores] / one
            print(f"{'':4s}{n_cores} threads: {speedup:.2f}x one thread (before: {BEFORE_SPEEDUP_8}x on 8), "
                  f"{rates[n_cores] / (BEFORE_ONE_CORE[name] * BEFORE_SPEEDUP_8):.2f}x the 8-thread rate before")


if __name__ == "__main__":
    main()
