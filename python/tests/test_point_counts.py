"""One-point calls of functions of every kind of argument count: those whose
call is written out argument by argument and those beyond, each argument in
its own place, the array path's bits and failures."""

import ctypes

import numpy as np
import pytest

from conftest import same_bits


def weighted_sum_function(count):
    """A Function of `count` arguments whose eval, a ctypes callback, gives
    the sum of (k + 1) * x_k in order, so each argument's place shows, and
    fails at a point where an argument is negative."""
    from plugfunctions import _function

    message = ctypes.create_string_buffer(b"x is negative")

    def evaluate(identifier, arguments, inputs, reserved, points, outputs):
        if arguments != count:
            return 0
        columns = ctypes.cast(inputs, ctypes.POINTER(ctypes.c_void_p))
        results = ctypes.cast(outputs, ctypes.POINTER(ctypes.c_double))
        for i in range(points):
            values = [ctypes.cast(columns[k], ctypes.POINTER(ctypes.c_double))[i]
                      for k in range(count)]
            if any(value < 0 for value in values):
                return 0
            total = 0.0
            for k, value in enumerate(values):
                total += (k + 1) * value
            results[i] = total
        return 1

    exports = {
        "eval": _function.EVAL_PROTOTYPE(evaluate),
        "getLastError": ctypes.CFUNCTYPE(ctypes.c_void_p)(lambda: ctypes.addressof(message)),
    }
    names = tuple(f"arg{k}" for k in range(count))
    f = _function._function_type(count)("weighted.so", "weighted", names, "given", None, None,
                                        exports, (None, count))
    f.keep = (exports, message)
    return f


# Either side of the largest count written out, and the smallest.
COUNTS = [0, 1, 2, 3, 6, 16, 17, 40]


def _expected(values):
    total = 0.0
    for k, value in enumerate(values):
        total += (k + 1) * float(value)
    return total


@pytest.mark.parametrize("count", COUNTS)
def test_each_argument_reaches_its_own_place(count):
    f = weighted_sum_function(count)
    rng = np.random.default_rng(count)
    for _ in range(20):
        values = [float(v) for v in rng.uniform(0, 10, count)]
        result = f(*values)
        assert isinstance(result, np.ndarray) and result.shape == () and result.dtype == np.float64
        assert same_bits(result, np.float64(_expected(values)))
        if count:
            assert same_bits(result, f(*[np.array([v]) for v in values])[0])


@pytest.mark.parametrize("count", [c for c in COUNTS if c])
def test_every_kind_of_scalar_in_every_place(count):
    # Each place in turn holds a kind that is not a float: the point is
    # still the same, or refused as the array path refuses it.
    f = weighted_sum_function(count)
    base = [0.5 + k for k in range(count)]
    for place in range(count):
        for kind, expected in ((np.float64, "value"), (int, "value"), (np.array, "value"),
                               (lambda v: 2**53 + 1, TypeError), (str, TypeError)):
            values = list(base)
            values[place] = kind(values[place] if kind is not int else place + 1)
            if expected == "value":
                result = f(*values)
                assert same_bits(result, np.float64(_expected(values))), (place, kind)
            else:
                with pytest.raises(expected):
                    f(*values)


@pytest.mark.parametrize("count", [c for c in COUNTS if c])
def test_a_failing_point_in_any_place_raises_with_its_message(count):
    import plugfunctions
    f = weighted_sum_function(count)
    for place in range(count):
        values = [1.0] * count
        values[place] = -1.0
        with pytest.raises(plugfunctions.EvaluationError) as caught:
            f(*values)
        assert caught.value.index == 0 and caught.value.message == "x is negative"
        # The block the failure left behind serves the next call.
        values[place] = 2.0
        assert same_bits(f(*values), np.float64(_expected(values)))


@pytest.mark.parametrize("count", COUNTS)
def test_a_wrong_number_of_arguments_is_refused(count):
    f = weighted_sum_function(count)
    with pytest.raises(TypeError, match="takes"):
        f(*([1.0] * (count + 1)))
    if count:
        with pytest.raises(TypeError, match="missing"):
            f(*([1.0] * (count - 1)))
