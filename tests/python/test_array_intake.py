"""The array intake and the contiguity test, through the test-only support_probe module."""

import mmap

import numpy as np
import pytest

support_probe = pytest.importorskip("support_probe")

NOT_ARRAY = " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."
LAST = " must be C-contiguous (last stride mismatch)."
OUTER = " must be C-contiguous (stride mismatch)."


class Sub(np.ndarray):
    pass


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.fixture
def readonly_memmap(tmp_path):
    path = tmp_path / "pos.bin"
    np.arange(24, dtype=np.float64).reshape(2, 4, 3).tofile(path)
    return np.memmap(path, dtype=np.float64, mode="r", shape=(2, 4, 3))


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.zeros((2, 4, 3)),
        lambda: readonly(np.zeros((2, 4, 3))),
        lambda: np.zeros((2, 4, 3)).view(Sub),
        lambda: np.zeros((0, 4, 3)),
        lambda: np.array(1.5),
    ],
    ids=["plain", "read-only", "subclass", "empty-axis", "0-d"],
)
def test_accepted_arrays_are_returned_without_copy(make):
    a = make()
    assert support_probe.as_checked_array(a, "cell", "float64") is a
    assert support_probe.require_ndarray(a, "cell") is a


def test_read_only_memmap_accepted_without_copy(readonly_memmap):
    assert support_probe.as_checked_array(readonly_memmap, "posA", "float64") is readonly_memmap


@pytest.mark.parametrize(
    "obj", [None, [[1.0, 2.0, 3.0]], 1.5, np.float64(2.0), memoryview(b"abcd"), mmap.mmap(-1, 16)],
    ids=["None", "list", "float", "numpy-scalar", "memoryview", "mmap-object"],
)
def test_non_arrays_refused(obj):
    with pytest.raises(ValueError) as e:
        support_probe.as_checked_array(obj, "cell", "float64")
    assert str(e.value) == "cell" + NOT_ARRAY
    with pytest.raises(ValueError, match="^posA must be a NumPy"):
        support_probe.decide_element_type(obj, "posA")


# (array, element type asked, name, expected message or None when accepted)
DTYPE_CASES = [
    (np.zeros((1, 3, 3), np.float32), "float64", "cell", "cell dtype must be float64."),
    (np.zeros((2, 4, 3), np.float64), "float32", "posB", "posB dtype must be float32."),
    (np.zeros((2, 4, 3), ">f8"), "float64", "posA", "posA dtype must be float64."),
    (np.zeros((2, 4, 3), ">f4"), "float32", "posA", "posA dtype must be float32."),
    (np.zeros(5, np.int64), "int32", "idx", "idx dtype must be int32."),
    (np.zeros(5, np.uint32), "int32", "idx", "idx dtype must be int32."),
    (np.zeros(5, ">i4"), "int32", "idx", "idx dtype must be int32."),
    (np.zeros(5, np.int32), "int32", "idx", None),
    (np.zeros(5, np.intc), "int32", "idx", None),
]


@pytest.mark.parametrize(
    "a, element, name, message", DTYPE_CASES,
    ids=["f32-cell", "f64-for-f32", "big-endian-f64", "big-endian-f32", "int64", "uint32", "big-endian-i4",
         "int32", "intc"],
)
def test_element_type_by_buffer_format(a, element, name, message):
    if message is None:
        assert support_probe.as_checked_array(a, name, element) is a
        return
    with pytest.raises(ValueError) as e:
        support_probe.as_checked_array(a, name, element)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "a, expect",
    [
        (np.zeros((2, 4, 3), np.float32), "float32"),
        (np.zeros((2, 4, 3), np.float64), "float64"),
        (np.zeros((2, 4, 3), np.int64), None),
        (np.zeros((2, 4, 3), ">f8"), None),
        (np.zeros((2, 4, 3), np.float16), None),
    ],
    ids=["f32", "f64", "int64", "big-endian", "f16"],
)
def test_deciding_dtype(a, expect):
    if expect is not None:
        assert support_probe.decide_element_type(a, "posA") == expect
        return
    with pytest.raises(ValueError) as e:
        support_probe.decide_element_type(a, "posA")
    assert str(e.value) == "posA dtype must be float32 or float64"


LAYOUTS = [
    (np.zeros((3, 3)).T, LAST),
    (np.zeros((6, 4, 3))[::2], OUTER),
    (np.zeros((2, 8, 3))[:, 2:5], OUTER),
    (np.zeros((2, 4, 6))[:, :, :3], OUTER),
    (np.zeros((2, 4, 3))[:, :, ::-1], LAST),
    (np.zeros((2, 4, 3))[:, ::-1], OUTER),
    (np.lib.stride_tricks.as_strided(np.zeros(3), shape=(4, 3), strides=(0, 8)), OUTER),
]
LAYOUT_IDS = ["transpose", "every-second-frame", "atom-slice", "component-slice", "reversed-last", "reversed-middle",
              "broadcast"]


@pytest.mark.parametrize("a, suffix", LAYOUTS, ids=LAYOUT_IDS)
def test_layout_refused_in_both_forms(a, suffix):
    with pytest.raises(ValueError) as e:
        support_probe.as_checked_array(a, "posA", "float64")
    assert str(e.value) == "posA" + suffix
    with pytest.raises(ValueError) as e:
        support_probe.check_c_contiguous(a, "posB", False)
    assert str(e.value) == "posB" + suffix
    with pytest.raises(RuntimeError) as e:
        support_probe.check_c_contiguous(a, "k_int", True)
    assert str(e.value) == "k_int" + suffix


def test_dtype_is_tested_before_layout():
    a = np.zeros((3, 3), np.float32).T
    with pytest.raises(ValueError, match="^cell dtype must be float64.$"):
        support_probe.as_checked_array(a, "cell", "float64")
