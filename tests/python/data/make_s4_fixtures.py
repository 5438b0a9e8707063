"""Writes s4_rows.npz: inputs and results of fourpoint_kern.s4 as the kernel
computed them when it took every phase once per (later frame, lag); the file
was recorded with a build of commit 660a953.  The tests compare today's results
with these bit for bit.  Run with the module to record on PYTHONPATH (a later
build records its own results, so re-record only from a build that is trusted):

    PYTHONPATH=<build dir> python3.14 tests/python/data/make_s4_fixtures.py
"""

import itertools
import os

import numpy as np

import fourpoint_kern as fk

T, N_ALL = 12, 15
I32 = np.int32
CELL = np.array([[6.0, 0.0, 0.0], [3.0, 5.2, 0.0], [3.0, 1.7, 4.9]])
# Rows of later frames: one row, a row per frame, overlapping rows, rows clipped to [0, T) or empty.
ROWS = {
    "one-row": [[0, T]],
    "frame-rows": [[t, t + 1] for t in range(T)],
    "overlapping": [[0, 7], [4, T], [2, 9], [4, T]],
    "clipped": [[-3, 5], [5, 40], [9, 9], [11, 4], [-8, -1]],
}
LAG_SETS = {"zero": [0], "short": [0, 1, 2, 5], "long": [1, 3, 4, 11], "sparse": [2, 7]}
SELECTIONS = {
    "range": {"atom_start": 2, "atom_count": 9},
    "indices": {"atom_indices": np.array([3, 0, 7, 7, 12, 1, 9, 4, 14], np.int64)},
}
VARIANTS = ["plain", "nan-pos", "nan-unwrap"]
THREADS = [1, 3]
OUTPUTS = ["S4", "sample_count", "n_origins", "Q_mean"]
A = 0.8
# 13 wave-vector rows: one batch of 8 and one of 5.
Q_INT = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, -1, 0], [0, 1, 1], [1, 0, -1],
                  [2, 0, 0], [1, 1, 1], [0, 2, -1], [-1, 2, 1], [2, 1, 0]], I32)
SHELL_ID = np.floor(np.linalg.norm(Q_INT, axis=1)).astype(I32)
Q_MIN, Q_MAX, DQ = 0.1, 3.0, 0.4
NBINS = {True: 3, False: 8}  # static: the shells of SHELL_ID; per-frame: those the window reaches


def inputs(rng):
    """float32-exact positions (so both instances see the same values) and the per-frame cells."""
    steps = rng.normal(scale=0.6, size=(T, N_ALL, 3))
    steps[0] = rng.uniform(-5.0, 5.0, size=(N_ALL, 3))
    unwrap = np.cumsum(steps, axis=0).astype(np.float32).astype(np.float64)
    pos = rng.uniform(-0.4, 1.4, size=(T, 9, 3)).astype(np.float32).astype(np.float64)
    cells = np.ascontiguousarray(CELL * rng.uniform(0.98, 1.02, size=(T, 3, 3)))
    return pos, unwrap, cells


def variant_arrays(pos, unwrap, variant):
    pos, unwrap = pos.copy(), unwrap.copy()
    if variant == "nan-pos":
        pos[4, 2, 1] = np.nan      # an origin frame of several lags
    elif variant == "nan-unwrap":
        unwrap[6, 7, 0] = np.nan   # atom 7 is selected by both selections
    return pos, unwrap


def cases():
    return itertools.product([np.float64, np.float32], SELECTIONS, LAG_SETS, ROWS, VARIANTS, [True, False], THREADS)


def call(pos, unwrap, cells, dtype, sel, lags, rows, variant, static, n_threads):
    p, u = variant_arrays(pos, unwrap, variant)
    cell = CELL[None].copy() if static else cells
    return fk.s4(p.astype(dtype), u.astype(dtype), cell, Q_INT, SHELL_ID, Q_MIN, Q_MAX, DQ, NBINS[static], A,
                 np.array(LAG_SETS[lags], I32), n_threads, np.array(ROWS[rows], I32).reshape(-1, 2), static,
                 **SELECTIONS[sel])


def main():
    pos, unwrap, cells = inputs(np.random.default_rng(6114))
    results = {name: [] for name in OUTPUTS}
    for case in cases():
        for name, value in zip(OUTPUTS, call(pos, unwrap, cells, *case)):
            results[name].append(value.ravel())
    # One flat array per output, the cases in the order of cases().
    out = dict(pos=pos, unwrap=unwrap, cells=cells, **{name: np.concatenate(v) for name, v in results.items()})
    np.savez_compressed(os.path.join(os.path.dirname(os.path.abspath(__file__)), "s4_rows.npz"), **out)


if __name__ == "__main__":
    main()
