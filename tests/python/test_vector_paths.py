"""The AVX2 and AVX-512 paths of the moment kernels against the portable path, bit for
bit, on this machine's processor: every path available here is forced in turn through
the test-only probe module, and its results must equal the portable ones exactly."""

import numpy as np
import pytest

from conftest import random_walk

probe = pytest.importorskip("support_probe")
meansq_kern = pytest.importorskip("meansq_kern")
nongauss_kern = pytest.importorskip("nongauss_kern")
cumulant_kern = pytest.importorskip("cumulant_kern")
segmean_kern = pytest.importorskip("segmean_kern")

WIDE_PATHS = probe.vector_paths()[1:]
if not WIDE_PATHS:
    pytestmark = pytest.mark.skip(reason="this processor has only the portable path")


def _msd(c):
    return meansq_kern.msd_tensor(c["pos"], c["n_threads"], drift_center=c["drift"], lags=c["lags"], **c["sel"])


def _alpha2(c):
    return nongauss_kern.alpha2(c["pos"], c["n_threads"], drift_center=c["drift"], lags=c["lags"], **c["sel"])


def _kappa4(c):
    return cumulant_kern.kappa4(c["pos"], c["n_threads"], drift_center=c["drift"], lags=c["lags"], **c["sel"])


def _block(c):
    # Any order with repeats; at most 40, so each of the three blocks holds origins.
    given = [lag for lag in c["lags"] if lag <= 40][::-1] + [3] if c["lags"] is not None else [0, 1, 2, 5, 3, 3, 11]
    lags = np.array(given, np.int64)
    origins = len(c["pos"]) - int(lags.max())
    edges = np.linspace(0, origins, 4).astype(np.int64)
    return segmean_kern.msd_block_tensor(c["pos"], lags, edges, c["n_threads"], drift_center=c["drift"], **c["sel"])


def _arrays(result):
    return result if isinstance(result, tuple) else (result,)


KERNELS = {"msd_tensor": (meansq_kern, _msd), "alpha2": (nongauss_kern, _alpha2),
           "kappa4": (cumulant_kern, _kappa4), "msd_block_tensor": (segmean_kern, _block)}

# T = 61 leaves ragged groups of later frames at the block edges for every lane width.
CASES = {
    "all-lags": dict(lags=None),
    "few-lags": dict(lags=[0, 1, 7, 30]),
    "many-sparse-lags": dict(lags=[1, 2, 3, 5, 8, 9, 10, 11, 12, 13, 17, 20, 21, 29, 40, 41, 59, 60]),
    "drift": dict(lags=None, drift=True),
    "indices-repeated": dict(lags=None, sel=dict(atom_indices=np.array([6, 1, 1, 12, 0], np.int64))),
    "range": dict(lags=[0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32], sel=dict(atom_start=3, atom_count=5)),
}


@pytest.fixture
def cap_paths():
    """Caps the module's path for one test; uncaps it afterwards."""
    capped = []

    def cap(module, path):
        probe.cap_vector_path(module.__file__, path)
        capped.append(module)

    yield cap
    for module in capped:
        probe.cap_vector_path(module.__file__, "avx512")


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("n_threads", [1, 3, 8])
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
@pytest.mark.parametrize("kernel", list(KERNELS), ids=list(KERNELS))
def test_every_path_gives_the_portable_bits(rng, cap_paths, kernel, case, n_threads, dtype):
    T, N = 61, 13
    spec = CASES[case]
    c = dict(pos=random_walk(rng, T, N, dtype=dtype), n_threads=n_threads, lags=spec["lags"],
             drift=rng.normal(size=(T, 3)) if spec.get("drift") else None, sel=spec.get("sel", {}))
    module, call = KERNELS[kernel]
    cap_paths(module, "portable")
    expect = call(c)
    for path in WIDE_PATHS:
        cap_paths(module, path)
        got = call(c)
        for g, e in zip(_arrays(got), _arrays(expect), strict=True):
            assert g.tobytes() == e.tobytes(), path


def test_probe_refuses_unknown_paths_and_unloaded_modules():
    with pytest.raises(ValueError, match="unknown vector path"):
        probe.cap_vector_path(meansq_kern.__file__, "sse9")
    with pytest.raises(RuntimeError, match="is not loaded"):
        probe.cap_vector_path("/nonexistent/module.so", "portable")
