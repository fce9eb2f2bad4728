"""Results: the bits of a direct call, for every kind of input, broadcast."""

import array
import sys

import numpy as np
import pytest

from conftest import BAND, HELIUM, NAMES, RATIO, fixture, plugin, same_bits

RNG = np.random.default_rng(20261218)


def _neighbours(values):
    out = []
    for v in values:
        out += [np.nextafter(v, -np.inf), v, np.nextafter(v, np.inf)]
    return out


SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 0.5, 1.0, -1.0, 2.0,
           1e300, -1e300, 1.7976931348623157e308, np.inf, -np.inf, np.nan] + list(
               np.array([0x7FF4000000000123, 0xFFF0000000000001], np.uint64).view(np.float64))
EDGES = {
    HELIUM: [[t] for t in SPECIAL + _neighbours([2.17, 2.5, 4.3, 15.0, 300.0]) +
             [0.33522, 1e3, 1e5]],
    RATIO: [[r, v] for r in SPECIAL for v in SPECIAL],
    BAND: [list(RNG.choice(SPECIAL, 6)) for _ in range(400)],
}


def _random(identifier, points):
    if identifier == HELIUM:
        return [np.concatenate([RNG.uniform(0, 5, points // 2), RNG.uniform(0, 300, points - points // 2)])]
    if identifier == RATIO:
        return [RNG.uniform(-10, 10, points), RNG.uniform(-20, 20, points)]
    x = RNG.uniform(-1, 1, points)
    return [x, RNG.uniform(-1, 1, points), RNG.uniform(-1, 1, points),
            RNG.uniform(0, 0.5, points), RNG.uniform(0, 1, points), RNG.uniform(0, 1, points)]


@pytest.mark.parametrize("identifier", [HELIUM, RATIO, BAND])
def test_random_points_give_the_bits_of_a_direct_call(plugfunctions, direct, identifier):
    f = plugfunctions.load(plugin(identifier))
    for points in (1, 7, 256, 257, 100_000):
        columns = _random(identifier, points)
        ok, expected, _ = direct(identifier)(*columns)
        assert ok == 1
        result = f(*columns)
        assert result.dtype == np.float64 and result.shape == (points, )
        assert same_bits(result, expected)


@pytest.mark.parametrize("identifier", [HELIUM, RATIO, BAND])
def test_edge_points_give_the_bits_and_the_failures_of_a_direct_call(plugfunctions, direct,
                                                                      identifier):
    f = plugfunctions.load(plugin(identifier))
    reference = direct(identifier)
    for point in EDGES[identifier]:
        ok, expected, message = reference(*[[v] for v in point])
        if ok == 1:
            assert same_bits(f(*point), expected[0]), point
        else:
            with pytest.raises(plugfunctions.EvaluationError) as caught:
                f(*point)
            assert caught.value.message == message and caught.value.index == 0, point
    # All the points that succeed, in one block.
    good = [p for p in EDGES[identifier] if reference(*[[v] for v in p])[0] == 1]
    columns = [np.array(c) for c in zip(*good)]
    assert same_bits(f(*columns), reference(*columns)[1])


def test_the_family_has_its_names_where_its_libraries_describe_themselves(plugfunctions):
    for identifier, names in NAMES.items():
        f = plugfunctions.load(plugin(identifier))
        assert f.identifier == identifier and f.path == plugin(identifier)
        if f.description is None:
            assert f.arguments == tuple(f"arg{k}" for k in range(len(names)))
        else:
            assert f.arguments == names


def test_arguments_by_position_or_by_name(plugfunctions):
    f = plugfunctions.load(fixture("PLUG_describedKinetic_v1"))
    assert f.arguments == ("mass", "speed")
    expected = f([2.0, 1.0], [3.0, 0.5])
    assert same_bits(f(mass=[2.0, 1.0], speed=[3.0, 0.5]), expected)
    assert same_bits(f(speed=[3.0, 0.5], mass=[2.0, 1.0]), expected)
    assert same_bits(f([2.0, 1.0], speed=[3.0, 0.5]), expected)
    assert list(expected) == [9.0, 0.125]
    g = plugfunctions.load(plugin(RATIO))
    names = g.arguments
    assert same_bits(g(**{names[1]: 1.0, names[0]: 2.0}), g(2.0, 1.0))


@pytest.mark.parametrize("call, needle", [
    (lambda f: f(1.0), "missing 1 argument: 'speed'"),
    (lambda f: f(), "missing 2 arguments: 'mass', 'speed'"),
    (lambda f: f(1.0, 2.0, 3.0), "takes 2 arguments but 3 were given"),
    (lambda f: f(1.0, mass=2.0), "multiple values for argument 'mass'"),
    (lambda f: f(1.0, velocity=2.0), "unexpected keyword argument 'velocity'"),
    (lambda f: f(1.0, 1j), "'speed': complex128 does not convert safely"),
    (lambda f: f(np.ones(3, np.complex64), 1.0), "'mass': complex64"),
    (lambda f: f([1.0, None], 1.0), "'mass': object"),
    (lambda f: f(np.array([1.0], dtype=object), 1.0), "'mass': object"),
    (lambda f: f(["1.5"], 1.0), "'mass': <U3"),
    (lambda f: f(b"12", 1.0), "'mass': |S2"),
    (lambda f: f(np.array(["2026-01-01"], dtype="M8[D]"), 1.0), "datetime64"),
    (lambda f: f(np.array([1], dtype="m8[s]"), 1.0), "timedelta64"),
    (lambda f: f(np.zeros(2, dtype=[("a", "f8")]), 1.0), "does not convert safely"),
    (lambda f: f(np.ma.masked_array([1.0, 2.0], mask=[0, 1]), 1.0), "masked array"),
    (lambda f: f(np.array([2**53 + 1]), 1.0), "int64 value 9007199254740993 has no float64"),
    (lambda f: f(np.array([2**64 - 1], dtype=np.uint64), 1.0), "uint64 value 18446744073709551615"),
    (lambda f: f([2**63 - 1], 1.0), "int64 value 9223372036854775807"),
    (lambda f: f([2**70], 1.0), "'mass': object"),
])
def test_wrong_calls_are_type_errors_before_any_eval(plugfunctions, record, call, needle):
    f = plugfunctions.load(fixture("PLUG_describedKinetic_v1"))
    recorder = record(f)
    with pytest.raises(TypeError) as caught:
        call(f)
    assert needle in str(caught.value)
    assert recorder.calls == []


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="long double is double here")
def test_long_double_is_refused(plugfunctions, record):
    f = plugfunctions.load(fixture("PLUG_describedKinetic_v1"))
    recorder = record(f)
    with pytest.raises(TypeError, match="does not convert safely"):
        f(np.ones(3, np.longdouble), 1.0)
    assert recorder.calls == []


def test_integers_that_doubles_hold_exactly_are_accepted(plugfunctions, direct):
    f = plugfunctions.load(plugin(HELIUM))
    values = np.array([0, 2**53, 2**62, 2**63 - 2**10, 12345])
    ok, expected, _ = direct(HELIUM)(values.astype(np.float64))
    assert ok == 1 and same_bits(f(values), expected)
    assert same_bits(f(values.astype(np.uint64)), expected)
    r = plugfunctions.load(plugin(RATIO))
    assert same_bits(r(np.array([-2**63, -2**53 - 2]), 1.0), r([-2.0**63, -2.0**53 - 2], 1.0))


class _Subclass(np.ndarray):
    pass


def _kinds(values):
    """`values` (float64, 1-D, length 12, exactly representable in float16
    and as small integers) as every kind of input."""
    table = np.column_stack([values, values * 2, values * 3])
    misaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    readonly = values.copy()
    readonly.flags.writeable = False
    kinds = {
        "list": list(values),
        "tuple": tuple(values),
        "list of ints": [int(v) for v in values],
        "list of bools": [bool(v % 2) for v in values],
        "float64": values.copy(),
        "float32": values.astype(np.float32),
        "float16": values.astype(np.float16),
        "big-endian float64": values.astype(">f8"),
        "big-endian int32": values.astype(">i4"),
        "misaligned float64": misaligned,
        "read-only float64": readonly,
        "column of a 2-D array": table[:, 0],
        "every other element": np.repeat(values, 2)[::2],
        "reversed": values[::-1].copy()[::-1],
        "Fortran-order 2-D": np.asfortranarray(values.reshape(3, 4)),
        "transposed 2-D": values.reshape(4, 3).T,
        "broadcast view": np.broadcast_to(values, (1, 12))[0],
        "array.array": array.array("d", values),
        "memoryview": memoryview(values.copy()),
        "ndarray subclass": values.copy().view(_Subclass),
    }
    for dtype in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                  np.uint64, np.bool_):
        kinds[np.dtype(dtype).name] = (values % 2 if dtype is np.bool_ else values).astype(dtype)
    return kinds


def test_every_kind_of_input_gives_the_values_of_its_float64_copy(plugfunctions, direct):
    f = plugfunctions.load(plugin(RATIO))
    values = np.arange(1, 13, dtype=np.float64)
    other = np.linspace(-3, 3, 12)
    for name, value in _kinds(values).items():
        as_double = np.array(value, dtype=np.float64)
        result = f(value, other.reshape(as_double.shape))
        assert result.shape == as_double.shape, name
        ok, expected, _ = direct(RATIO)(as_double, other.reshape(as_double.shape))
        assert ok == 1 and same_bits(result.reshape(-1), expected), name


def test_inputs_are_read_in_place_when_they_are_contiguous_float64(plugfunctions, record):
    f = plugfunctions.load(plugin(RATIO))
    recorder = record(f)
    a = RNG.uniform(1, 2, 1000)
    b = RNG.uniform(1, 2, (1000, 2))
    f(a, a)
    assert recorder.calls[-1][1] == [a.ctypes.data, a.ctypes.data]
    # A strided column and a float32 array are copied; the original stays.
    before = b.copy()
    f(a, b[:, 1])
    assert recorder.calls[-1][1][0] == a.ctypes.data
    assert recorder.calls[-1][1][1] not in (b.ctypes.data, b.ctypes.data + 8)
    assert same_bits(b, before)
    c = a.astype(np.float32)
    f(c, a)
    assert recorder.calls[-1][1][0] != c.ctypes.data


@pytest.mark.parametrize("shapes, shape", [
    (((), ()), ()),
    (((5, ), ()), (5, )),
    (((), (5, )), (5, )),
    (((4, 1), (3, )), (4, 3)),
    (((2, 1, 3), (1, 4, 1)), (2, 4, 3)),
    (((0, ), ()), (0, )),
    (((3, 0), (3, 1)), (3, 0)),
    (((600, ), (1, )), (600, )),
    (((20, 30), (30, )), (20, 30)),
])
def test_arguments_broadcast_to_one_shape(plugfunctions, direct, shapes, shape):
    f = plugfunctions.load(plugin(RATIO))
    a = RNG.uniform(1, 3, shapes[0])
    b = RNG.uniform(-3, 3, shapes[1])
    result = f(a, b)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.shape == shape
    wide_a, wide_b = np.broadcast_arrays(a, b)
    if result.size:
        ok, expected, _ = direct(RATIO)(wide_a.reshape(-1), wide_b.reshape(-1))
        assert ok == 1 and same_bits(result.reshape(-1), expected)
    assert result.flags.c_contiguous and result.flags.writeable


def test_shapes_that_do_not_broadcast_are_value_errors(plugfunctions, record):
    f = plugfunctions.load(fixture("PLUG_describedKinetic_v1"))
    recorder = record(f)
    with pytest.raises(ValueError, match=r"do not broadcast together: mass \(3,\), speed \(4,\)"):
        f(np.ones(3), np.ones(4))
    assert recorder.calls == []


def test_scalars_give_a_zero_dimensional_array(plugfunctions):
    f = plugfunctions.load(plugin(HELIUM))
    result = f(5.0)
    assert isinstance(result, np.ndarray) and result.shape == () and result.dtype == np.float64
    assert same_bits(result, f([5.0])[0])
    assert same_bits(f(np.float32(5.0)), result) and same_bits(f(5), result)


def test_an_empty_block_calls_nothing(plugfunctions, record):
    f = plugfunctions.load(plugin(HELIUM))
    recorder = record(f)
    assert f(np.empty((0, 3))).shape == (0, 3) and f([]).shape == (0, )
    assert recorder.calls == []


def test_blocks_longer_than_the_limit_are_split(plugfunctions, direct, record, monkeypatch):
    from plugfunctions import _function
    monkeypatch.setattr(_function, "_BLOCK_LIMIT", 1000)
    f = plugfunctions.load(plugin(BAND))
    recorder = record(f)
    columns = _random(BAND, 2500)
    result = f(*columns)
    assert [call[0] for call in recorder.calls] == [1000, 1000, 500]
    addresses = [c.ctypes.data for c in columns]
    assert recorder.calls[2][1] == [a + 8 * 2000 for a in addresses]
    assert same_bits(result, direct(BAND)(*columns)[1])
    assert _function.INT_MAX == 2**31 - 1 and sys.maxsize > _function.INT_MAX


def test_an_argument_may_be_named_self(plugfunctions):
    f = plugfunctions.load(plugin(RATIO), arguments=("self", "value"))
    assert same_bits(f(self=2.0, value=1.0), f(2.0, 1.0))
