"""Shared pieces of the plugfunctions tests: where the built libraries are,
and a direct ctypes call of a plug-in to compare the module with."""

import ctypes
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PLUGFUNCTIONS_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD_DIR = os.environ.get("PLUGFUNCTIONS_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "ci"))
PLUGIN_DIR = os.environ.get("PLUGIN_DIR") or os.path.join(BUILD_DIR, "plugins")
FIXTURE_DIR = os.environ.get("PLUGFUNCTIONS_FIXTURE_DIR",
                             os.path.join(BUILD_DIR, "python", "fixtures"))
BROKEN_DIR = os.environ.get("PLUGHOST_FIXTURE_DIR", os.path.join(BUILD_DIR, "tests", "fixtures"))
SUFFIX = ".dll" if sys.platform == "win32" else ".so"

HELIUM = "PLUG_heliumHeatCap_v1"
RATIO = "PLUG_ratioStep_v1"
BAND = "PLUG_bandRelax_v1"
# The family's argument names, which their descriptions give.
NAMES = {
    HELIUM: ("T", ),
    RATIO: ("reference", "value"),
    BAND: ("x", "target", "prev", "halfWidth", "wTarget", "wBand"),
}
MESSAGES = {
    HELIUM: {"Unknown function", "One argument expected", "T is negative!", "Output is nan",
             "Output is inf"},
    RATIO: {"Unknown function", "Two arguments expected", "Output is nan", "Output is inf"},
    BAND: {"Function not found", "Six arguments expected"},
}
UNTOUCHED = 0x7FF4DEAD0000BEEF


def plugin(identifier):
    return os.path.join(PLUGIN_DIR, identifier + SUFFIX)


def fixture(identifier):
    return os.path.join(FIXTURE_DIR, identifier + SUFFIX)


def broken(fault):
    return os.path.join(BROKEN_DIR, "broken_" + fault + SUFFIX)


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(bits(a), bits(b))


class Direct:
    """The plug-in called through ctypes by hand, as a user without the
    module does: contiguous float64 columns, outputs set to a value no
    computation gives beforehand."""

    def __init__(self, path, identifier):
        self.library = ctypes.CDLL(path)
        self.identifier = identifier.encode()
        self.eval = self.library.eval
        self.eval.restype = ctypes.c_int
        self.eval.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                              ctypes.c_int, ctypes.c_void_p]
        self.last_error = self.library.getLastError
        self.last_error.restype = ctypes.c_char_p

    def __call__(self, *columns):
        columns = [np.ascontiguousarray(c, dtype=np.float64).reshape(-1) for c in columns]
        points = columns[0].size if columns else 1
        outputs = np.full(points, UNTOUCHED, dtype=np.uint64).view(np.float64)
        pointers = (ctypes.c_void_p * len(columns))(*[c.ctypes.data for c in columns])
        ok = self.eval(self.identifier, len(columns), pointers, None, points, outputs.ctypes.data)
        message = None if ok == 1 else self.last_error().decode()
        return ok, outputs, message


@pytest.fixture(scope="session")
def direct():
    cache = {}

    def make(identifier, path=None):
        key = (identifier, path)
        if key not in cache:
            cache[key] = Direct(path or plugin(identifier), identifier)
        return cache[key]

    return make


@pytest.fixture(scope="session")
def plugfunctions():
    import plugfunctions as module
    return module


class CallRecorder:
    """Stands in for a Function's eval and records each call's point
    count and input addresses."""

    def __init__(self, function):
        self.function = function
        self.real = function._eval
        self.calls = []

    def __call__(self, identifier, count, inputs, reserved, points, outputs):
        self.calls.append((points, [inputs[k] for k in range(count)], outputs))
        return self.real(identifier, count, inputs, reserved, points, outputs)


@pytest.fixture
def record():
    """record(function) replaces the function's eval with a CallRecorder."""
    installed = []

    def install(function):
        recorder = CallRecorder(function)
        function._eval = recorder
        installed.append(recorder)
        return recorder

    yield install
    for recorder in installed:
        recorder.function._eval = recorder.real
