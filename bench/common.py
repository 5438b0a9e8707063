"""Timing helpers shared by the benchmark scripts (figures only, no assertions)."""

import os
import time

import numpy as np


def best_time(fn, repeat=3):
    """Best wall time of `repeat` calls of fn(), in seconds, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def cores():
    return len(os.sched_getaffinity(0))


def report(label, work, seconds, unit):
    print(f"{label:<48s} {seconds * 1e3:10.1f} ms  {work / seconds:12.4g} {unit}/s")


def smallest_width(cell):
    """The smallest distance between opposite faces of the cell (rows a, b, c)."""
    vol = abs(np.linalg.det(cell))
    a, b, c = cell
    return min(vol / np.linalg.norm(np.cross(b, c)), vol / np.linalg.norm(np.cross(c, a)),
               vol / np.linalg.norm(np.cross(a, b)))
