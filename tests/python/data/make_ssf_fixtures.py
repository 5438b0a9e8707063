"""Writes ssf_few_frames.npz: inputs and results of structfac_kern for calls of
one to three strided frames on 1 to 8 threads, as the kernels computed them
before short calls were spread over every worker.  The tests compare today's
results with these bit for bit.  Run with the module to record on PYTHONPATH:

    PYTHONPATH=<build dir> python3.14 tests/python/data/make_ssf_fixtures.py
"""

import os

import numpy as np

import structfac_kern as sk

TWO_PI = 2.0 * np.pi
# (start, stop, stride): one, two and three frames, contiguous and strided.
RANGES = [(0, 1, 1), (3, 4, 1), (1, 3, 1), (0, 6, 3), (2, 5, 1), (0, 7, 3)]
THREADS = range(1, 9)


def main():
    rng = np.random.default_rng(8112)
    T, NA, NB = 7, 23, 17
    r = np.arange(-2, 3)
    rows = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    k_int = np.ascontiguousarray(rows[np.any(rows != 0, axis=1)], dtype=np.int32)  # 124 rows
    shell_id = (np.floor(np.linalg.norm(k_int, axis=1)) - 1).astype(np.int32)
    nbins = int(shell_id.max()) + 1
    posA = rng.uniform(-0.3, 1.3, size=(T, NA, 3))
    posB = rng.uniform(0.0, 1.0, size=(T, NB, 3))
    cell = np.empty((T, 3, 3))
    for t in range(T):
        cell[t] = np.diag(rng.uniform(2.5, 3.5, 3)) + np.triu(rng.uniform(-0.4, 0.4, (3, 3)), 1)
    out = dict(posA=posA, posB=posB, k_int=k_int, shell_id=shell_id, cell=cell, nbins=nbins,
               ranges=np.array(RANGES), threads=np.array(THREADS), k_window=np.array([0.5, 9.0, 0.7]))
    k_min, k_max, dk = out["k_window"]
    for dtype in (np.float64, np.float32):
        a, b = posA.astype(dtype), posB.astype(dtype)
        for same in (True, False):
            for ri, (start, stop, stride) in enumerate(RANGES):
                for n in THREADS:
                    key = f"{np.dtype(dtype).name}_{'same' if same else 'cross'}_{ri}_{n}"
                    s, c = sk.ssf_shell_static(a, b, k_int, shell_id, same, start, stop, nbins, n, stride)
                    out["static_sum_" + key], out["static_count_" + key] = s, c
                    s, c = sk.ssf_shell_varcell(a, b, cell, k_int, k_min, k_max, dk, same, start, stop, 12, n, stride)
                    out["varcell_sum_" + key], out["varcell_count_" + key] = s, c
    np.savez_compressed(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssf_few_frames.npz"), **out)


if __name__ == "__main__":
    main()
