"""A Python host with ctypes alone (no plugfunctions module): loads
PLUG_ratioStep_v1 from the folder given, evaluates three points and one that
fails.    python3 host.py PREFIX/lib/plug_functions/plugins"""

import ctypes
import math
import os
import sys

if len(sys.argv) != 2:
    sys.exit(f"usage: {sys.argv[0]} PLUGIN_FOLDER")
suffix = ".dll" if sys.platform == "win32" else ".so"
# An absolute path, so that no search decides which file loads.
lib = ctypes.CDLL(os.path.abspath(os.path.join(sys.argv[1], "PLUG_ratioStep_v1" + suffix)))

DoubleArray = ctypes.POINTER(ctypes.c_double)
lib.eval.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(DoubleArray),
                     ctypes.c_void_p, ctypes.c_int, DoubleArray]
lib.eval.restype = ctypes.c_int
lib.getLastError.argtypes = []
lib.getLastError.restype = ctypes.c_char_p


def evaluate(*arguments):
    """The values at each point; one list per argument, all of one length."""
    points = len(arguments[0])
    columns = [(ctypes.c_double * points)(*column) for column in arguments]
    inputs = (DoubleArray * len(columns))(*[ctypes.cast(c, DoubleArray) for c in columns])
    out = (ctypes.c_double * points)()
    if lib.eval(b"PLUG_ratioStep_v1", len(columns), inputs, None, points, out) != 1:
        raise RuntimeError(lib.getLastError().decode())
    return list(out)


print(" ".join(f"{x:.17g}" for x in evaluate([2.0, 1.0, 0.0], [1.0, 0.25, 0.0])))
try:
    evaluate([1.0], [math.nan])
except RuntimeError as error:
    print(f"failed: {error}")
