"""Shared fixtures of the pytest suite: a seeded generator and trajectory builders."""

import json
import os
import subprocess
import sys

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


def cubic(edge, frames=1):
    """`frames` copies of the cubic cell of the given edge, (frames, 3, 3) C order."""
    return np.ascontiguousarray(np.broadcast_to(edge * np.eye(3), (frames, 3, 3)))


def bound_at_pi():
    """A bound b with b + 1e-12 == pi exactly, so that the squared window edge equals pi*pi."""
    b = np.pi - 1e-12
    while b + 1e-12 != np.pi:
        b = np.nextafter(b, np.pi if b + 1e-12 < np.pi else 0.0)
    return float(b)


def float32_exact(a):
    """A float32 array and its exact float64 copy (same values)."""
    a32 = np.ascontiguousarray(a, dtype=np.float32)
    return a32, a32.astype(np.float64)


def unaligned(a):
    """A copy of `a` whose data start at an odd address (as NumPy allows)."""
    a = np.ascontiguousarray(a)
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def run_counted_script(module, script, env_value, steps):
    """Runs `script` in a fresh interpreter with the libm sine/cosine call counter
    preloaded (argv: the counter's path, the JSON of `steps`), with
    PELGRA_SINCOS_BACKEND set to env_value or unset; returns its JSON output."""
    if SANITIZED:
        pytest.skip("spawns fresh interpreters, which the sanitizer runtime does not cover")
    lib = os.path.join(os.path.dirname(module.__file__), "libsincos_counter.so")
    if not os.path.exists(lib):
        pytest.skip("the test-only libm call counter is not built")
    env = dict(os.environ, LD_PRELOAD=lib, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("PELGRA_SINCOS_BACKEND", None)
    if env_value is not None:
        env["PELGRA_SINCOS_BACKEND"] = env_value
    done = subprocess.run([sys.executable, "-c", script, lib, json.dumps(steps)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)
