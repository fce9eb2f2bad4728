"""Scalar calls, out=, and eval's address and signature for code that calls
the plug-in itself: each gives the bits and the failures of the array path."""

import ctypes
import threading

import numpy as np
import pytest

from conftest import BAND, HELIUM, RATIO, plugin, same_bits

SNAN = np.frombuffer(np.uint64(0x7FF0000000000001).tobytes(), np.float64)[0]
# Points with the edges of the three functions: zeros of both signs,
# denormals, infinities, NaNs with payloads and a signalling NaN.
EDGES = [0.0, -0.0, 5e-324, -2.2250738585072014e-308, 1.0, 2.0, 2.5, 1e300, np.inf, -np.inf,
         np.nan, SNAN]


@pytest.fixture(scope="module")
def functions():
    import plugfunctions
    return {identifier: plugfunctions.load(plugin(identifier))
            for identifier in (HELIUM, RATIO, BAND)}


def _array_call(f, values):
    """The same point through the array path: one-element arrays."""
    return f(*[np.array([value], dtype=np.float64) for value in values])[0]


def _outcome(f, values):
    """The result, or the kind of the error with its message and index."""
    try:
        return "value", f(*values)
    except Exception as error:  # noqa: BLE001 (the kind and the details are compared)
        return type(error).__name__, (getattr(error, "message", str(error)),
                                      getattr(error, "index", None))


@pytest.mark.parametrize("identifier", [HELIUM, RATIO, BAND])
def test_scalar_points_give_the_bits_and_failures_of_the_array_path(functions, identifier):
    f = functions[identifier]
    rng = np.random.default_rng(7)
    for _ in range(300):
        values = [EDGES[i] if i < len(EDGES) else rng.uniform(-5, 300)
                  for i in rng.integers(0, 2 * len(EDGES), len(f.arguments))]
        kind, scalar = _outcome(f, values)
        array_kind, array = _outcome(lambda *v: _array_call(f, v), values)
        assert kind == array_kind, values
        if kind == "value":
            assert isinstance(scalar, np.ndarray) and scalar.shape == ()
            assert same_bits(scalar, array), values
        else:
            assert scalar == array, values


# Each kind of scalar argument, beside a float, and what the call gives.
SCALAR_KINDS = [
    ("float", 2.0, "value"),
    ("numpy float64", np.float64(2.0), "value"),
    ("int", 2, "value"),
    ("int at 2**53", 2**53, "value"),
    ("float64 0-d array", np.array(2.0), "value"),
    ("bool", True, "value"),
    ("numpy float32", np.float32(2.0), "value"),
    ("int64 0-d array", np.array(2, dtype=np.int64), "value"),
    ("int beyond 2**53", 2**53 + 1, "TypeError"),
    ("complex", 2.0 + 0j, "TypeError"),
    ("string", "2.0", "TypeError"),
]


@pytest.mark.parametrize("name, value, expected", SCALAR_KINDS, ids=[k[0] for k in SCALAR_KINDS])
def test_each_kind_of_scalar_argument(functions, name, value, expected):
    f = functions[RATIO]
    kind, result = _outcome(f, [value, 1.0])
    assert kind == expected, (name, result)
    if kind == "value":
        assert isinstance(result, np.ndarray) and result.shape == () and result.dtype == np.float64
        assert same_bits(result, _array_call(f, [float(value), 1.0]))


def test_a_failing_scalar_point_raises_as_an_array_does(functions):
    import plugfunctions
    for f, values, message in ((functions[HELIUM], [-1.0], "T is negative!"),
                               (functions[RATIO], [np.inf, -np.inf], "Output is nan")):
        with pytest.raises(plugfunctions.EvaluationError) as caught:
            f(*values)
        assert caught.value.message == message and caught.value.index == 0
        assert str(caught.value) == f"row 1: {message}"


def test_scalar_calls_from_many_threads_get_their_own_points(functions):
    # The one-point buffers are per call: a thread's points never reach
    # another thread's eval while it runs without the GIL.
    f = functions[RATIO]
    references = np.linspace(1.0, 2.0, 4000)
    expected = f(references, 1.0)
    wrong = []

    def work(offset):
        for i in range(offset, references.size, 8):
            if not same_bits(f(float(references[i]), 1.0), expected[i]):
                wrong.append(i)

    threads = [threading.Thread(target=work, args=(k, )) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not wrong


def _strided(shape):
    return np.empty(shape + (2, ))[..., 0]


# Where out= puts the result: (name, the arguments' shape, a maker of out).
OUT_CASES = [
    ("a small contiguous block", (7, ), np.empty),
    ("a large contiguous block", (3000, ), np.empty),
    ("a 2-D block", (40, 30), np.empty),
    ("a strided view", (3000, ), _strided),
    ("a small strided view", (5, ), _strided),
    ("a reversed view", (300, ), lambda shape: np.empty(shape)[::-1]),
    ("a tuple of one", (300, ), lambda shape: (np.empty(shape), )),
    ("a 0-d array", (), np.empty),
]


@pytest.mark.parametrize("name, shape, make", OUT_CASES, ids=[c[0] for c in OUT_CASES])
def test_out_receives_the_result_and_is_returned(functions, name, shape, make):
    f = functions[BAND]
    rng = np.random.default_rng(3)
    columns = [rng.uniform(-3, 3, shape) for _ in f.arguments]
    out = make(shape)
    target = out[0] if isinstance(out, tuple) else out
    result = f(*columns, out=out)
    assert result is target
    assert same_bits(target, f(*columns))


@pytest.mark.parametrize("points", [10, 5000])
@pytest.mark.parametrize("shift", [0, 1, -1, 3])
def test_out_overlapping_an_argument_gives_the_result_of_separate_memory(functions, points, shift):
    # The very same elements are computed in place; any other overlap is
    # read before it is written, as if the arguments were copied first.
    f = functions[RATIO]
    memory = np.random.default_rng(5).uniform(0.5, 2, points + 8)
    reference = memory[4:4 + points]
    value = np.full(points, 0.75)
    expected = f(reference.copy(), value)
    out = memory[4 + shift:4 + shift + points]
    assert f(reference, value, out=out) is out
    assert same_bits(out, expected)


# (a maker of out for n points, the error); each with few points and with
# many, which take different paths.
@pytest.mark.parametrize("points", [10, 1000])
@pytest.mark.parametrize("make, error", [
    (lambda n: np.empty(n, dtype=np.float32), TypeError),
    (lambda n: np.empty(n, dtype=np.int64), TypeError),
    (lambda n: [0.0] * n, TypeError),
    (lambda n: np.empty(n + 1), ValueError),
    (lambda n: np.empty((n, 1)), ValueError),
    (lambda n: (np.empty(n), np.empty(n)), ValueError),
])
def test_out_that_cannot_take_the_result_is_refused_before_any_call(functions, points, make, error):
    f = functions[RATIO]
    with pytest.raises(error):
        f(np.full(points, 2.0), np.full(points, 1.0), out=make(points))


@pytest.mark.parametrize("points", [10, 1000])
def test_read_only_out_is_refused(functions, points):
    out = np.empty(points)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        functions[RATIO](np.full(points, 2.0), np.full(points, 1.0), out=out)


def test_an_argument_named_out_keeps_its_name(plugfunctions):
    f = plugfunctions.load(plugin(RATIO), arguments=("reference", "out"))
    assert same_bits(f(2.0, out=1.0), np.float64(0.5))


def test_out_after_a_failure_holds_the_points_before_it(functions):
    import plugfunctions
    f = functions[HELIUM]
    temperatures = np.linspace(1, 20, 1000)
    temperatures[600] = -1.0
    out = np.zeros(1000)
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f(temperatures, out=out)
    assert caught.value.index == 600
    assert same_bits(out[:600], f(temperatures[:600]))


def test_the_address_and_signature_call_eval_directly(functions):
    f = functions[RATIO]
    evaluate = f.signature(f.address)
    reference, value = np.array([2.0, 1.0, 0.0]), np.array([1.0, 3.0, 0.0])
    out = np.empty(3)
    columns = (ctypes.c_void_p * 2)(reference.ctypes.data, value.ctypes.data)
    assert evaluate(f.identifier.encode(), 2, ctypes.addressof(columns), None, 3,
                    out.ctypes.data) == 1
    assert same_bits(out, f(reference, value))
