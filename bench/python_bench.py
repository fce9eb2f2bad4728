"""Times plugfunctions against direct ctypes calls of the same plug-in, and
the plug-ins through the module against numpy, numexpr and numba.

    PYTHONPATH=python /usr/bin/python3 bench/python_bench.py [PLUGIN_DIR]
        [--repetitions N] [--points N] [--compare-points N]

The first table, per library: one point given as Python floats against a
ready ctypes call (its one-element arrays, pointer array and output made
once); 10^4 points of float64 arrays against a direct call that is given the
same arrays and allocates its output, as a hand-written wrapper does; the
same with out= against the direct call into a ready output; and --points
points (default 10^6) as 10^4.

The second table: each function written as a user would write it for numpy,
numexpr and numba (every power written with **), on the same arrays as the
module, per input range: the time per point, and the share of points whose
result differs in any bit from the plug-in's (which is the written formula's,
as the differential tests show; a NaN counts as equal to any NaN).  numexpr
and numba are left out where they are not installed.

Cases run interleaved in random order; each figure is the median of the
repetitions.
"""

import argparse
import ctypes
import math
import os
import platform
import random
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
import plugfunctions  # noqa: E402

try:
    import numexpr
except ImportError:
    numexpr = None
try:
    import numba
except ImportError:
    numba = None

SUFFIX = ".dll" if sys.platform == "win32" else ".so"
HELIUM, RATIO, BAND = "PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"


def direct_eval(path):
    library = ctypes.CDLL(path)
    evaluate = library.eval
    evaluate.restype = ctypes.c_int
    evaluate.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_int, ctypes.c_void_p]
    return library, evaluate


def direct_call(evaluate, identifier, count):
    name = identifier.encode()

    def call(*columns, out=None):
        points = columns[0].size
        outputs = np.empty(points) if out is None else out
        pointers = (ctypes.c_void_p * count)(*[c.ctypes.data for c in columns])
        if evaluate(name, count, pointers, None, points, outputs.ctypes.data) != 1:
            raise ValueError("eval failed")
        return outputs

    return call


def ready_call(evaluate, identifier, values):
    """A one-point call with everything made beforehand."""
    name, count = identifier.encode(), len(values)
    arrays = [np.array([value]) for value in values]
    output = np.empty(1)
    pointers = (ctypes.c_void_p * count)(*[a.ctypes.data for a in arrays])
    address = output.ctypes.data
    return lambda: evaluate(name, count, pointers, None, 1, address)


def inputs(identifier, points, rng, low=0.0, high=300.0):
    if identifier == HELIUM:
        return [rng.uniform(low, high, points)]
    if identifier == RATIO:
        return [rng.uniform(-10.0, 10.0, points), rng.uniform(-20.0, 20.0, points)]
    return [rng.uniform(-1.0, 1.0, points), rng.uniform(-1.0, 1.0, points),
            rng.uniform(-1.0, 1.0, points), rng.uniform(0.0, 0.5, points),
            rng.uniform(0.0, 1.0, points), rng.uniform(0.0, 1.0, points)]


def median_times(cases, repetitions, calls):
    """Median seconds per call of each case, a function of no arguments."""
    times = [[] for _ in cases]
    order = list(range(len(cases)))
    for _ in range(repetitions):
        random.shuffle(order)
        for k in order:
            function = cases[k]
            start = time.perf_counter()
            for _ in range(calls):
                function()
            times[k].append((time.perf_counter() - start) / calls)
    return [float(np.median(t)) for t in times]


def cpu_name():
    fields = {}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    if "model name" not in fields:
        return platform.processor() or platform.machine()
    units = [u for u in ("avx512f", "avx2", "asimd") if u in fields.get("flags", "").split()]
    return (f"{fields['model name']} (family {fields.get('cpu family', '?')} model "
            f"{fields.get('model', '?')}; {' '.join(units) or 'no AVX2'})")


# ---- The functions as a user writes them --------------------------------------

def helium_numpy(T):
    with np.errstate(all="ignore"):
        cp = np.select([T <= 2.17, T <= 2.5, T <= 4.3, T <= 15], [
            T**12.159 * 0.000678 + 2.12,
            T**2 * 1961.6 - T**3 * 274.45 - T * 4673.2 + 3712.9,
            T**2 * 0.9163 - T * 4.484 + 7.68,
            T**-4.06 * 1489.4 + 5.2,
        ], 5.2)
        rho = np.where(
            T <= 4.3, T**4 * 15.14 - T**5 * 1.06 - T**3 * 84.21 + T**2 * 222.5 - T * 277.5 + 278.2,
            (T * 45.09 + T**2 * 0.04925 - 194.2) / (T**2 - T * 5.978 + 7.222))
        return cp * 1000 * rho


HELIUM_NUMEXPR = (
    "where(T <= 2.17, T**12.159 * 0.000678 + 2.12,"
    " where(T <= 2.5, T**2 * 1961.6 - T**3 * 274.45 - T * 4673.2 + 3712.9,"
    " where(T <= 4.3, T**2 * 0.9163 - T * 4.484 + 7.68,"
    " where(T <= 15, T**-4.06 * 1489.4 + 5.2, 5.2)))) * 1000 *"
    " where(T <= 4.3, T**4 * 15.14 - T**5 * 1.06 - T**3 * 84.21 + T**2 * 222.5 - T * 277.5 + 278.2,"
    " (T * 45.09 + T**2 * 0.04925 - 194.2) / (T**2 - T * 5.978 + 7.222))")


def helium_point(T):
    if T <= 2.17:
        cp = T**12.159 * 0.000678 + 2.12
    elif T <= 2.5:
        cp = T**2 * 1961.6 - T**3 * 274.45 - T * 4673.2 + 3712.9
    elif T <= 4.3:
        cp = T**2 * 0.9163 - T * 4.484 + 7.68
    elif T <= 15:
        cp = T**-4.06 * 1489.4 + 5.2
    else:
        cp = 5.2
    if T <= 4.3:
        rho = T**4 * 15.14 - T**5 * 1.06 - T**3 * 84.21 + T**2 * 222.5 - T * 277.5 + 278.2
    else:
        rho = (T * 45.09 + T**2 * 0.04925 - 194.2) / (T**2 - T * 5.978 + 7.222)
    return cp * 1000 * rho


def ratio_numpy(reference, value):
    a, b = np.abs(reference), np.abs(value)
    with np.errstate(all="ignore"):
        s = 1 - b / a
        return np.where(s <= 0, 0.0, np.where(s >= 1, 1.0, (3 - 2 * s) * s**2))


RATIO_NUMEXPR = ("where(1 - abs(value) / abs(reference) <= 0, 0.0,"
                 " where(1 - abs(value) / abs(reference) >= 1, 1.0,"
                 " (3 - 2 * (1 - abs(value) / abs(reference))) *"
                 " (1 - abs(value) / abs(reference))**2))")


def ratio_point(reference, value):
    a, b = abs(reference), abs(value)
    if a > 0:
        s = 1 - b / a
        if s <= 0:
            return 0.0
        if s >= 1:
            return 1.0
        return (3 - 2 * s) * s**2
    return 0.0 if b > 0 else 1.0


def band_numpy(x, target, prev, halfWidth, wTarget, wBand):
    d = x - prev
    ad = np.abs(d)
    with np.errstate(all="ignore"):
        band = np.where(halfWidth >= ad, prev, x - halfWidth * d / ad)
        return band - wTarget / (wBand + wTarget) * (band - target)


BAND_NUMEXPR = ("where(halfWidth >= abs(x - prev), prev, x - halfWidth * (x - prev) / abs(x - prev))"
                " - wTarget / (wBand + wTarget) *"
                " (where(halfWidth >= abs(x - prev), prev,"
                " x - halfWidth * (x - prev) / abs(x - prev)) - target)")


def band_point(x, target, prev, halfWidth, wTarget, wBand):
    d = x - prev
    ad = abs(d)
    band = prev if halfWidth >= ad else x - halfWidth * d / ad
    return band - wTarget / (wBand + wTarget) * (band - target)


NUMPY = {HELIUM: helium_numpy, RATIO: ratio_numpy, BAND: band_numpy}
NUMEXPR = {HELIUM: HELIUM_NUMEXPR, RATIO: RATIO_NUMEXPR, BAND: BAND_NUMEXPR}
POINTS = {HELIUM: helium_point, RATIO: ratio_point, BAND: band_point}
ARGUMENTS = {HELIUM: ("T", ), RATIO: ("reference", "value"),
             BAND: ("x", "target", "prev", "halfWidth", "wTarget", "wBand")}


def numba_version(identifier):
    """The point function compiled by numba, in a loop over the arrays."""
    point = numba.njit(POINTS[identifier])
    count = len(ARGUMENTS[identifier])
    if count == 1:
        def loop(a, out):
            for i in range(out.size):
                out[i] = point(a[i])
    elif count == 2:
        def loop(a, b, out):
            for i in range(out.size):
                out[i] = point(a[i], b[i])
    else:
        def loop(a, b, c, d, e, f, out):
            for i in range(out.size):
                out[i] = point(a[i], b[i], c[i], d[i], e[i], f[i])
    compiled = numba.njit(loop)

    def call(*columns):
        out = np.empty(columns[0].size)
        compiled(*columns, out)
        return out

    return call


def differing_share(result, exact):
    same = (result.view(np.uint64) == exact.view(np.uint64)) | (np.isnan(result) & np.isnan(exact))
    return 1.0 - float(np.mean(same))


# ---- The tables ------------------------------------------------------------------

def module_table(options, rng):
    print(f"| function | 1 point: module µs | ready ctypes µs | module/ready | 10^4 points: "
          f"module µs | direct µs | module/direct | with out=: module µs | direct µs | "
          f"module/direct | {options.points} points: module ms | direct ms | module/direct |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for identifier in (HELIUM, RATIO, BAND):
        path = os.path.join(options.plugins, identifier + SUFFIX)
        function = plugfunctions.load(path)
        library, evaluate = direct_eval(path)
        count = len(function.arguments)
        direct = direct_call(evaluate, identifier, count)
        cells = []
        point = [float(column[0]) for column in inputs(identifier, 1, rng, 15.0, 300.0)]
        ready = ready_call(evaluate, identifier, point)
        module_point, ready_point = median_times([lambda: function(*point), ready],
                                                 options.repetitions, 2000)
        cells += [module_point * 1e6, ready_point * 1e6, module_point / ready_point]
        small = inputs(identifier, 10_000, rng)
        out, direct_out = np.empty(10_000), np.empty(10_000)
        module_small, direct_small, module_out, direct_into = median_times(
            [lambda: function(*small), lambda: direct(*small),
             lambda: function(*small, out=out), lambda: direct(*small, out=direct_out)],
            options.repetitions, 20)
        cells += [module_small * 1e6, direct_small * 1e6, module_small / direct_small,
                  module_out * 1e6, direct_into * 1e6, module_out / direct_into]
        block = inputs(identifier, options.points, rng)
        module_block, direct_block = median_times(
            [lambda: function(*block), lambda: direct(*block)], options.repetitions, 1)
        cells += [module_block * 1e3, direct_block * 1e3, module_block / direct_block]
        print(f"| {identifier} | " + " | ".join(f"{c:.3f}" if c < 10 else f"{c:.1f}"
                                                for c in cells) + " |")
        del library


def comparison_table(options, rng):
    print()
    print(f"{options.compare_points} points; ns per point, and the share of points whose "
          "bits differ from the plug-in's:")
    print()
    print("| function | input | module | numpy | numexpr | numba | numpy differs | "
          "numexpr differs | numba differs |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    cases = [(HELIUM, "0-2.17 K", 0.0, 2.17), (HELIUM, "2.17-4.3 K", 2.17, 4.3),
             (HELIUM, "4.3-15 K", 4.3, 15.0), (HELIUM, "15-300 K", 15.0, 300.0),
             (HELIUM, "15-10^4 K", 15.0, 1e4), (RATIO, "random", 0, 0), (BAND, "random", 0, 0)]
    for identifier, label, low, high in cases:
        function = plugfunctions.load(os.path.join(options.plugins, identifier + SUFFIX))
        columns = inputs(identifier, options.compare_points, rng, low, high)
        if identifier == RATIO:
            columns[1][::97] = 0.0  # zero values, and zero references below
            columns[0][::89] = 0.0
        versions = {"module": function, "numpy": NUMPY[identifier]}
        if numexpr is not None:
            names = ARGUMENTS[identifier]
            versions["numexpr"] = lambda *c, e=NUMEXPR[identifier], n=names: numexpr.evaluate(
                e, local_dict=dict(zip(n, c)))
        if numba is not None:
            versions["numba"] = numba_version(identifier)
            versions["numba"](*columns)  # compiled before it is timed
        exact = function(*columns)
        shares = {name: differing_share(np.asarray(version(*columns), dtype=np.float64), exact)
                  for name, version in versions.items() if name != "module"}
        times = dict(zip(versions, median_times([lambda v=v: v(*columns)
                                                 for v in versions.values()],
                                                options.repetitions, 1)))

        def cell(name, table, form):
            return form(table[name]) if name in table else "–"

        per_point = lambda t: f"{t / options.compare_points * 1e9:.2f}"  # noqa: E731
        percent = lambda s: f"{s * 100:.2f} %"  # noqa: E731
        print(f"| {identifier} | {label} | " + " | ".join(
            [cell(n, times, per_point) for n in ("module", "numpy", "numexpr", "numba")] +
            [cell(n, shares, percent) for n in ("numpy", "numexpr", "numba")]) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("plugins", nargs="?",
                        default=os.path.join(os.path.dirname(HERE), "build", "release", "plugins"))
    parser.add_argument("--repetitions", type=int, default=41)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--compare-points", type=int, default=None,
                        help="points of the comparison with numpy (default: --points)")
    options = parser.parse_args()
    if options.compare_points is None:
        options.compare_points = options.points
    rng = np.random.default_rng(1)
    print(f"CPU: {cpu_name()}; Python {platform.python_version()}, numpy {np.__version__}, "
          f"numexpr {numexpr.__version__ if numexpr else 'absent'}, "
          f"numba {numba.__version__ if numba else 'absent'}")
    module_table(options, rng)
    comparison_table(options, rng)


if __name__ == "__main__":
    main()
