"""msd_tensor throughput: atom-pair updates per second, and the ratio to a
vectorised NumPy implementation run in the same process."""

import numpy as np

import meansq_kern
from common import best_time, cores, report

T, N = 2000, 4000


def numpy_msd(pos, lags):
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(lags):
        if lag:
            d = pos[lag:] - pos[: len(pos) - lag]
            out[q] = np.einsum("tia,tib->ab", d, d) / (d.shape[0] * d.shape[1])
    return out


def updates(lags):
    return float(sum(T - int(lag) for lag in lags if lag) * N)


def main():
    rng = np.random.default_rng(1)
    pos64 = np.cumsum(rng.normal(size=(T, N, 3)), axis=0)
    all_lags = np.arange(T, dtype=np.int32)
    sub_lags = np.unique(np.geomspace(1, T - 1, 12).astype(np.int32))
    n_cores = cores()
    print(f"msd_tensor: T={T}, N={N}, all lags ({updates(all_lags):.3g} atom-pair updates per call), {n_cores} cores")
    t_np, _ = best_time(lambda: numpy_msd(pos64, sub_lags), repeat=1)
    np_rate = updates(sub_lags) / t_np
    report(f"numpy einsum, float64, {len(sub_lags)} lags", updates(sub_lags), t_np, "updates")
    for dtype in (np.float32, np.float64):
        pos = pos64.astype(dtype)
        for threads in sorted({1, n_cores}):
            t, _ = best_time(lambda: meansq_kern.msd_tensor(pos, threads, lags=all_lags), repeat=1)
            rate = updates(all_lags) / t
            report(f"msd_tensor {np.dtype(dtype).name}, {threads} thread(s)", updates(all_lags), t, "updates")
            print(f"{'':48s} ratio to numpy: {rate / np_rate:8.1f}x")


if __name__ == "__main__":
    main()
