"""What the layout of `t1_slices` costs the slice kernels that share work within a row
(vhf_distinct, isf_distinct, g4, s4): the same call with one row of all later frames, one
row per core and four rows per core, on one thread and on all cores.  A liquid-like system:
4000 atoms in a static 35 A cube, 100 frames, lags 0, 1, 2, 5, 10, 20, 50, 49 wave vectors."""

import numpy as np

import fourpoint_kern as fk
import scatter_kern as sk
import vanhove_kern as vk
from bench_fourpoint_kern import liquid_q_int, rows_of
from common import best_time, cores

T, N, L = 100, 4000, 35.0


def main():
    n_cores = cores()
    rng = np.random.default_rng(11)
    frac = rng.random((T, N, 3))
    unwrap = L * frac[0] + np.cumsum(rng.normal(scale=0.5, size=(T, N, 3)), axis=0)
    frac = np.ascontiguousarray(np.mod(unwrap / L, 1.0))
    cell = L * np.eye(3)[None]
    lags = np.array([0, 1, 2, 5, 10, 20, 50], np.int32)
    q_int, shell_id = liquid_q_int()
    q_bins = int(shell_id.max()) + 1
    calls = {
        "vhf_distinct": lambda rows, k: vk.vhf_distinct(frac, frac, cell, True, True, 5.0, 0.1, 50, 1, k, lags, rows),
        "isf_distinct": lambda rows, k: sk.isf_distinct(frac, frac, unwrap, cell, q_int, shell_id, 0.0, 10.0, 1.0,
                                                        q_bins, True, lags, k, rows, True),
        "g4": lambda rows, k: fk.g4(frac, unwrap, cell, 1.0, 5.0, 0.1, 50, lags, k, rows, True),
        "s4": lambda rows, k: fk.s4(frac, unwrap, cell, q_int, shell_id, 0.0, 10.0, 1.0, q_bins, 1.0, lags, k, rows,
                                    True),
    }
    layouts = {"one row": rows_of(T, 1), "one per core": rows_of(T, n_cores),
               "four per core": rows_of(T, 4 * n_cores)}
    print(f"{n_cores} cores; T={T}, N={N}, L={L:g} A, lags {lags.tolist()}, {len(q_int)} wave vectors; "
          f"r_max 5 A for vhf_distinct and g4; seconds per call")
    print(f"{'':14s}" + "".join(f"{name + ', 1 thread':>24s}" for name in layouts)
          + "".join(f"{name + f', {n_cores} threads':>26s}" for name in layouts))
    for fn_name, fn in calls.items():
        one = [best_time(lambda: fn(rows, 1), repeat=2)[0] for rows in layouts.values()]
        many = [best_time(lambda: fn(rows, n_cores), repeat=2)[0] for rows in layouts.values()]
        print(f"{fn_name:14s}" + "".join(f"{t:24.2f}" for t in one) + "".join(f"{t:26.2f}" for t in many))


if __name__ == "__main__":
    main()
