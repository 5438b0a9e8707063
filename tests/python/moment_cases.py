"""Argument cases shared by the tests of the t1-block moment kernels.

Error rows are listed in the order in which a kernel checks its arguments.  Each row
names the argument group it breaks; `error_call_kwargs` breaks, besides the row's own
argument, every argument of a different group with its first later row, so a passing
test shows that the row's error is reported before all later ones.
"""

from dataclasses import dataclass, field

import numpy as np


@dataclass(frozen=True)
class ErrorRow:
    id: str
    group: str  # rows of one group replace the same arguments
    overrides: dict = field(hash=False)
    exc: type
    match: str


def _f_order(shape, dtype=np.float64):
    return np.asfortranarray(np.zeros(shape, dtype=dtype))


def intake_rows(T, N):
    """Positions, lags, selection and drift centre, in the intake order."""
    strided64 = (np.arange(2 * N, dtype=np.int64) % N)[::2]
    return [
        ErrorRow("pos-not-ndarray", "pos", {"pos": [[[0.0, 0.0, 0.0]]]}, TypeError, "incompatible function arguments"),
        ErrorRow("lags-int64", "lags", {"lags": np.array([0, 1], dtype=np.int64)}, TypeError, "Cannot cast"),
        ErrorRow("pos-int32", "pos", {"pos": np.zeros((T, N, 3), np.int32)}, ValueError,
                 r"^pos dtype must be float32 or float64$"),
        ErrorRow("pos-big-endian", "pos", {"pos": np.zeros((T, N, 3), ">f8")}, ValueError,
                 r"^pos dtype must be float32 or float64$"),
        ErrorRow("pos-2d", "pos", {"pos": np.zeros((T, 3))}, ValueError, r"^pos must be a 3D array \(T,N,3\)$"),
        ErrorRow("pos-last-axis", "pos", {"pos": np.zeros((T, N, 2))}, ValueError, r"^pos.shape\[2\] must be 3$"),
        ErrorRow("pos-no-frames", "pos", {"pos": np.zeros((0, N, 3))}, ValueError, r"^pos has empty dimensions$"),
        ErrorRow("pos-fortran", "pos", {"pos": _f_order((T, N, 3))}, ValueError,
                 r"^pos must be C-contiguous with shape \(T,N,3\)$"),
        ErrorRow("pos-slice-of-4", "pos", {"pos": np.zeros((T, N, 4))[:, :, :3]}, ValueError,
                 r"^pos must be C-contiguous with shape \(T,N,3\)$"),
        ErrorRow("lags-2d", "lags", {"lags": np.zeros((2, 2), np.int32)}, ValueError,
                 r"^lags must be a 1D int32 array$"),
        ErrorRow("atom-count-0", "sel", {"atom_count": 0}, ValueError, r"^atom_start/atom_count out of range$"),
        ErrorRow("atom-start-N", "sel", {"atom_start": N}, ValueError, r"^atom_start/atom_count out of range$"),
        ErrorRow("range-past-end", "sel", {"atom_start": N - 2, "atom_count": 3}, ValueError,
                 r"^atom_start/atom_count out of range$"),
        ErrorRow("indices-list", "sel", {"atom_indices": [0, 1]}, TypeError, "atom_indices"),
        ErrorRow("indices-2d", "sel", {"atom_indices": np.zeros((1, 3), np.int64)}, ValueError,
                 r"^atom_indices must be a 1D integer array$"),
        ErrorRow("indices-empty", "sel", {"atom_indices": np.zeros(0, np.int64)}, ValueError,
                 r"^atom_indices must be non-empty$"),
        ErrorRow("indices-uint32", "sel", {"atom_indices": np.zeros(2, np.uint32)}, ValueError,
                 r"^atom_indices must have dtype int64 or int32$"),
        ErrorRow("indices-strided", "sel", {"atom_indices": strided64}, ValueError,
                 r"^atom_indices must be C-contiguous$"),
        ErrorRow("indices-out-of-range", "sel", {"atom_indices": np.array([0, N], np.int32)}, ValueError,
                 r"^atom_indices out of range$"),
        ErrorRow("lags-empty", "lags", {"lags": np.zeros(0, np.int32)}, ValueError, r"^lags must be non-empty$"),
        ErrorRow("lags-negative", "lags", {"lags": [-1]}, ValueError, r"^lags must satisfy 0 <= lag < T$"),
        ErrorRow("lags-T", "lags", {"lags": [0, T]}, ValueError, r"^lags must satisfy 0 <= lag < T$"),
        ErrorRow("lags-range-before-order", "lags", {"lags": [T + 1, 3]}, ValueError,
                 r"^lags must satisfy 0 <= lag < T$"),
        ErrorRow("lags-decreasing", "lags", {"lags": [3, 1]}, ValueError, r"^lags must be strictly increasing$"),
        ErrorRow("lags-repeated", "lags", {"lags": [2, 2]}, ValueError, r"^lags must be strictly increasing$"),
        *series_rows("drift_center", "drift", T),
    ]


def series_rows(name, group, T):
    """The checks of a (T, 3) float64 series argument, in their order."""
    return [
        ErrorRow(f"{group}-no-buffer", group, {name: "abc"}, TypeError, "bytes-like"),
        ErrorRow(f"{group}-float32", group, {name: np.zeros((T, 3), np.float32)}, ValueError,
                 rf"^{name} dtype must be float64$"),
        ErrorRow(f"{group}-big-endian", group, {name: np.zeros((T, 3), ">f8")}, ValueError,
                 rf"^{name} dtype must be float64$"),
        ErrorRow(f"{group}-1d", group, {name: np.zeros(3 * T)}, ValueError, rf"^{name} must be a 2D array \(T,3\)$"),
        ErrorRow(f"{group}-two-columns", group, {name: np.zeros((T, 2))}, ValueError, rf"^{name}.shape\[1\] must be 3$"),
        ErrorRow(f"{group}-no-rows", group, {name: np.zeros((0, 3))}, ValueError, rf"^{name} has empty dimensions$"),
        ErrorRow(f"{group}-fortran", group, {name: _f_order((T, 3))}, ValueError,
                 rf"^{name} must be C-contiguous with shape \(T,3\)$"),
        ErrorRow(f"{group}-columns-of-4", group, {name: np.zeros((T, 4))[:, :3]}, ValueError,
                 rf"^{name} must be C-contiguous with shape \(T,3\)$"),
        ErrorRow(f"{group}-rows", group, {name: np.zeros((T + 1, 3))}, ValueError,
                 rf"^{name} must have the same leading dimension as pos$"),
    ]


N_THREADS_ROW = ErrorRow("n-threads-0", "n_threads", {"n_threads": 0}, ValueError, r"^n_threads must be >= 1$")


def error_call_kwargs(rows, i, base):
    """Arguments for row i: the row's own override on top of the first later row of
    every other group, on top of the valid `base`."""
    kwargs = dict(base)
    used = {rows[i].group}
    for row in rows[i + 1:]:
        if row.group not in used:
            used.add(row.group)
            kwargs.update(row.overrides)
    kwargs.update(rows[i].overrides)
    return kwargs


class PoisoningExporter:
    """A (T, 3) float64 buffer exporter that is not a NumPy array and overwrites its
    data with NaN as soon as its buffer is released, so a kernel that let go of the view
    before its workers finished reading would return NaN."""

    def __init__(self, values):
        self.values = np.array(values, dtype=np.float64, order="C")
        self.exports = 0
        self.releases = 0

    def __buffer__(self, flags):
        self.exports += 1
        return memoryview(self.values)

    def __release_buffer__(self, view):
        self.releases += 1
        self.values[...] = np.nan
