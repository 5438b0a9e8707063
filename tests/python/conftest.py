"""Shared fixtures of the pytest suite: a seeded generator and trajectory builders."""

import os

import numpy as np
import pytest

# The sanitizer runs preload an instrumented runtime into an uninstrumented
# interpreter; tests that spawn fresh interpreters skip themselves there.
SANITIZED = os.environ.get("PELGRA_SANITIZED") == "1"


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def random_walk(rng, T, N, step=1.0, dtype=np.float64):
    """A 3-D Gaussian random walk of N atoms over T frames, (T, N, 3) C order."""
    steps = rng.normal(scale=step, size=(T, N, 3))
    steps[0] = rng.uniform(-5.0, 5.0, size=(N, 3))
    return np.cumsum(steps, axis=0).astype(dtype)


def float32_exact(a):
    """A float32 array and its exact float64 copy (same values)."""
    a32 = np.ascontiguousarray(a, dtype=np.float32)
    return a32, a32.astype(np.float64)
