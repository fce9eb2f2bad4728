"""Times plugfunctions against a direct ctypes call of the same plug-in.

    PYTHONPATH=python /usr/bin/python3 bench/python_bench.py [PLUGIN_DIR]
        [--repetitions N] [--points N]

For each library: a block of 10^6 points (the module given float64 arrays,
against a direct call that is given the same ready contiguous arrays and
allocates its output, as a hand-written wrapper does), and one point (the
module given Python floats, against a direct call on ready 1-element
arrays).  The two sides run interleaved in random order; each figure is the
median of the repetitions.
"""

import argparse
import ctypes
import os
import platform
import random
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
import plugfunctions  # noqa: E402

SUFFIX = ".dll" if sys.platform == "win32" else ".so"


def direct_call(path, identifier, count):
    library = ctypes.CDLL(path)
    evaluate = library.eval
    evaluate.restype = ctypes.c_int
    evaluate.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_int, ctypes.c_void_p]
    name = identifier.encode()

    def call(*columns):
        points = columns[0].size
        outputs = np.empty(points)
        pointers = (ctypes.c_void_p * count)(*[c.ctypes.data for c in columns])
        if evaluate(name, count, pointers, None, points, outputs.ctypes.data) != 1:
            raise ValueError("eval failed")
        return outputs

    return call


def inputs(identifier, points, rng):
    if identifier.startswith("PLUG_heliumHeatCap"):
        return [rng.uniform(0.0, 300.0, points)]
    if identifier.startswith("PLUG_ratioStep"):
        return [rng.uniform(-10.0, 10.0, points), rng.uniform(-20.0, 20.0, points)]
    return [rng.uniform(-1.0, 1.0, points), rng.uniform(-1.0, 1.0, points),
            rng.uniform(-1.0, 1.0, points), rng.uniform(0.0, 0.5, points),
            rng.uniform(0.0, 1.0, points), rng.uniform(0.0, 1.0, points)]


def median_times(cases, repetitions, calls):
    """Median seconds per call of each case [function, arguments]."""
    times = [[] for _ in cases]
    order = list(range(len(cases)))
    for _ in range(repetitions):
        random.shuffle(order)
        for k in order:
            function, arguments = cases[k]
            start = time.perf_counter()
            for _ in range(calls):
                function(*arguments)
            times[k].append((time.perf_counter() - start) / calls)
    return [float(np.median(t)) for t in times]


def cpu_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("plugins", nargs="?",
                        default=os.path.join(os.path.dirname(HERE), "build", "release", "plugins"))
    parser.add_argument("--repetitions", type=int, default=41)
    parser.add_argument("--points", type=int, default=1_000_000)
    options = parser.parse_args()
    rng = np.random.default_rng(1)
    print(f"CPU: {cpu_name()}; Python {platform.python_version()}, numpy {np.__version__}")
    print(f"| function | {options.points} points: module ms | direct ms | module/direct "
          "| 1 point: module us | direct us |")
    print("|---|---:|---:|---:|---:|---:|")
    for identifier in ("PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"):
        path = os.path.join(options.plugins, identifier + SUFFIX)
        function = plugfunctions.load(path)
        direct = direct_call(path, identifier, len(function.arguments))
        block = inputs(identifier, options.points, rng)
        module_block, direct_block = median_times([(function, block), (direct, block)],
                                                  options.repetitions, 1)
        point = [float(column[0]) for column in block]
        ready = [np.array([value]) for value in point]
        module_point, direct_point = median_times([(function, point), (direct, ready)],
                                                  options.repetitions, 2000)
        print(f"| {identifier} | {module_block * 1e3:.3f} | {direct_block * 1e3:.3f} | "
              f"{module_block / direct_block:.3f} | {module_point * 1e6:.2f} | "
              f"{direct_point * 1e6:.2f} |")


if __name__ == "__main__":
    main()
