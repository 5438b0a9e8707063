"""What every extension module shares: importing it is cheap and side-effect free."""

import subprocess
import sys

import pytest

from conftest import SANITIZED

MODULE_DOCS = {
    "meansq_kern": "MSD tensor kernels",
    "nongauss_kern": "Alpha2 kernel for Pelgra",
    "collective_kern": "Collective MSD tensor kernels",
    "cumulant_kern": "Fourth-order cumulant tensor kernel for Pelgra",
    "segmean_kern": "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max).",
    "structfac_kern": "Pelgra structfac_kern: shell-accumulated partial SSF. "
    "Provides static-cell and variable-cell kernels.",
}


@pytest.mark.skipif(SANITIZED, reason="a fresh interpreter does not inherit the sanitizer preload set-up")
@pytest.mark.parametrize("name", sorted(MODULE_DOCS))
def test_import_starts_no_thread_reads_no_numpy_and_sets_the_docstring(name):
    code = (
        "import os, sys\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        f"import {name} as m\n"
        "assert len(os.listdir('/proc/self/task')) == before, 'thread started'\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
        "print(repr(m.__doc__))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(MODULE_DOCS[name])
