"""A loaded plug-in as a Python callable over numpy arrays."""

import ctypes
import os
import struct

import numpy as np

from . import _description, _loader

INT_MAX = 2**31 - 1
# The most points one eval call is given; eval takes an int count.
_BLOCK_LIMIT = INT_MAX
# Blocks of at most this many points are gathered into one buffer.
_SMALL_BLOCK = 256
# No argument count beyond this is believed (as plughost).
_LARGEST_COUNT = 1 << 16
# The longest message read from a library; a text without its NUL would
# otherwise run on.
_LARGEST_MESSAGE = 4096

_DOUBLE = np.dtype(np.float64)
# A NaN with a payload that no computation gives: an output element that
# still holds it was not written (the same value as plughost's).
_UNTOUCHED = np.uint64(0x7FF4DEAD0000BEEF)
# Integers beyond this magnitude may not have a double of the same value.
_EXACT_INTEGERS = 2**53

# An argument not given yet.
_MISSING = object()

# eval's C signature, every pointer as void *: Function.signature.
EVAL_PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                  ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)


# eval called with ctypes references and small ints, which ctypes passes
# without converting each by a prototype's argument types (a third of the
# time of a one-point call).
_READY_EVAL = ctypes.CFUNCTYPE(ctypes.c_int)

# The types of a scalar argument that the one-point path takes as it is:
# a double already (np.float64 is a float).
_FLOAT_TYPES = (float, np.float64)


def _scalar_block(count):
    """A one-point block of its own: its doubles (the arguments, then the
    output) as a memoryview, eval's pointer arguments (by reference, which
    ctypes passes without converting), and the output as a 0-d array."""
    buffer = (ctypes.c_double * (count + 1))()
    base = ctypes.addressof(buffer)
    pointers = (ctypes.c_void_p * max(count, 1))(*range(base, base + 8 * count, 8))
    result = np.frombuffer(buffer, _DOUBLE, 1, 8 * count).reshape(())
    return (memoryview(buffer).cast("B").cast("d"), ctypes.byref(pointers),
            ctypes.byref(buffer, 8 * count), result)


# The largest count whose __call__ is written out argument by argument (a
# loop and struct take over beyond it).
_UNROLLED = 16

# __call__: a point of scalars (floats, ints that a double holds exactly,
# float64 scalars and 0-d arrays) is evaluated in line, since at one point
# every call and lookup counts; anything else, and a failing point, goes to
# _call.  Written for each count up to _UNROLLED, whose arguments are then
# checked and stored one by one (no loop, no struct: a third of the time of
# a six-argument call).
_POINT_CALL = """
def __call__(self, /, *args, **kwargs):  # an argument may be named "self"
    count = {count}
    if kwargs or len(args) != count:
        return self._call(args, kwargs)
    {unpack}
    if not ({checks}):
        values = _exact_scalars(args)
        if values is None:
            return self._call(args, kwargs)
        {repack}
    blocks = self._scalar_blocks
    try:
        block = blocks.pop()
    except IndexError:
        block = _scalar_block(count)
    doubles, inputs, output, result = block
    {stores}
    succeeded = self._ready_eval(self._id_bytes, count, inputs, None, 1, output) == 1
    result = result.copy()
    blocks.append(block)
    return result if succeeded else self._call(args, kwargs)
"""


def _point_call(count):
    """The __call__ of _POINT_CALL for `count` arguments; for any count
    when `count` is None."""
    if count is None:
        pieces = dict(count="self._count", unpack="values = args",
                      checks="all(type(value) in _FLOAT_TYPES for value in args)",
                      repack="pass", stores="self._pack(doubles, 0, *values)")
    else:
        names = [f"x{k}" for k in range(count)]
        targets = "".join(f"{name}, " for name in names) or "()"
        pieces = dict(count=count, unpack=f"{targets} = args",
                      checks=" and ".join(f"type({name}) in _FLOAT_TYPES"
                                          for name in names) or "True",
                      repack=f"{targets} = values",
                      stores="; ".join(f"doubles[{k}] = {name}"
                                       for k, name in enumerate(names)) or "pass")
    namespace = {}
    code = compile(_POINT_CALL.format(**pieces), f"<plugfunctions call of {count} arguments>",
                   "exec")
    exec(code, globals(), namespace)  # noqa: S102 (our own text)
    return namespace["__call__"]


_COUNT_WORDS = ("Zero", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine",
                "Ten", "Eleven", "Twelve")


def _count_from_message(message):
    """The count that a wrong-count message states: "One argument expected"
    gives 1, "Six arguments expected" 6, "3 arguments expected" 3."""
    if message is None:
        return None
    number, space, rest = message.partition(" ")
    if not space:
        return None
    if number in _COUNT_WORDS:
        count = _COUNT_WORDS.index(number)
    elif number.isascii() and number.isdigit():
        count = int(number)
    else:
        return None
    if count > 1_000_000:
        return None
    return count if rest == ("argument expected" if count == 1 else "arguments expected") else None


def _escaped(data):
    """`data` as one printable line, as plughost prints a plug-in's message:
    control bytes but TAB as \\xHH, cut after 200 bytes."""
    longest = 200
    text = "".join(
        f"\\x{byte:02x}" if (byte < 0x20 and byte != 0x09) or byte == 0x7F else chr(byte)
        for byte in data[:longest])
    text = text.encode("latin-1").decode("utf-8", "replace")
    return text + "..." if len(data) > longest else text


class EvaluationError(ValueError):
    """A plug-in's eval failed at one point.

    `message`: the plug-in's own text (None if it left no message);
    `index`: the failing point, a flat index in the broadcast shape's C
    order (None only if the same points evaluated again did not fail);
    `partial`: the outputs of the points before it, a 1-D float64 array of
    length `index` in the same order.
    """

    def __init__(self, message, index, partial, shape=None, raw=None):
        self.message = message
        self.index = index
        self.partial = partial
        self.shape = shape
        self._raw = raw if raw is not None else (message or "").encode()
        super().__init__(self._text())

    def _text(self):
        what = "(no message)" if self.message is None else _escaped(self._raw)
        if self.index is None:
            return (f"{what} (the failing point is not known: the same points evaluated again "
                    "did not fail)")
        if self.shape is not None and len(self.shape) == 0:
            return f"row 1: {what}"
        if self.shape is not None and len(self.shape) > 1:
            where = tuple(int(i) for i in np.unravel_index(self.index, self.shape))
        else:
            where = self.index
        return f"row {self.index + 1} (index {where}): {what}"

    def __reduce__(self):
        return (type(self), (self.message, self.index, self.partial, self.shape, self._raw))


def _read_message(address):
    """The NUL-terminated text at `address`, at most _LARGEST_MESSAGE bytes
    (never a byte past its NUL)."""
    if not address:
        return None
    chars = ctypes.cast(address, ctypes.POINTER(ctypes.c_char))
    data = bytearray()
    while len(data) < _LARGEST_MESSAGE:
        byte = chars[len(data)]
        if byte == b"\0":
            break
        data += byte
    return bytes(data)


def _check_exact(values, name):
    """Refuses 64-bit integers that no double holds exactly."""
    large = values > _EXACT_INTEGERS
    if values.dtype.kind == "i":
        large |= values < -_EXACT_INTEGERS
    if not large.any():
        return
    beyond = values[large]
    doubles = beyond.astype(_DOUBLE)
    limit = 2.0**63 if values.dtype.kind == "i" else 2.0**64
    held = doubles < limit
    held[held] = doubles[held].astype(values.dtype) == beyond[held]
    if not held.all():
        example = int(beyond[~held][0])
        raise TypeError(f"argument {name!r}: {values.dtype} value {example} has no float64 of "
                        "the same value; convert it explicitly if rounding is meant")


def _column(value, name):
    """`value` as an ndarray whose dtype converts to float64 exactly."""
    if type(value) is not np.ndarray:
        if isinstance(value, np.ma.MaskedArray):
            raise TypeError(f"argument {name!r}: a masked array's masked elements have no value; "
                            "pass value.filled(...) instead")
        value = np.asarray(value)
    dtype = value.dtype
    if dtype != _DOUBLE:
        if dtype.kind not in "biuf" or not np.can_cast(dtype, _DOUBLE, "safe"):
            raise TypeError(f"argument {name!r}: {dtype} does not convert safely to float64")
        if dtype.kind in "iu" and dtype.itemsize >= 8:
            _check_exact(value, name)
    return value


def _exact_scalars(args):
    """The arguments as floats when each is a float, an int that a double
    holds exactly or a float64 0-d array; None otherwise."""
    values = []
    for value in args:
        kind = type(value)
        if kind in _FLOAT_TYPES:
            values.append(value)
        elif kind is int and -_EXACT_INTEGERS <= value <= _EXACT_INTEGERS:
            values.append(float(value))
        elif kind is np.ndarray and value.shape == () and value.dtype == _DOUBLE:
            values.append(value.item())
        else:
            return None
    return values


def _checked_out(out, shape):
    """`out` (an array, or a tuple of one, as numpy takes it) when it can
    receive a result of `shape`."""
    if isinstance(out, tuple):
        if len(out) != 1:
            raise ValueError(f"out must be one array or a tuple of one, not {len(out)}")
        out = out[0]
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.dtype != _DOUBLE:
        raise TypeError(f"out must have dtype float64, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}; the arguments broadcast to {shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    return out


def _address(array):
    """The address of a C-contiguous array's first element (by the buffer
    protocol where the array is writable: a third of the time of
    array.ctypes.data)."""
    try:
        return ctypes.addressof(ctypes.c_char.from_buffer(array))
    except (TypeError, ValueError):
        return array.ctypes.data


class Function:
    """A plug-in's function, loaded by plugfunctions.load().

    Call it with one value per argument, by position or by name; each may be
    anything numpy turns into an array of a type that converts exactly to
    float64.  The arguments are broadcast to one shape and the result is a
    new float64 array of that shape, or, given out=, written into that
    float64 array of the shape, which is returned (it may be one of the
    arguments; an argument named "out" keeps the name instead).  A failing
    point raises EvaluationError (out then holds the points before it; the
    rest of it is unspecified).
    """

    def __init__(self, path, identifier, names, source, description, library, exports, given):
        self._path = path
        # Where it was loaded from, whatever folder an unpickling process is in.
        self._absolute = os.path.abspath(path)
        self._identifier = identifier
        self._id_bytes = identifier.encode()
        self._names = names
        self._count = len(names)
        self._source = source
        self._description = description
        self._library = library  # keeps the library loaded
        self._eval = exports["eval"]
        self._last_error = exports["getLastError"]
        self._ready_eval = _READY_EVAL(ctypes.cast(self._eval, ctypes.c_void_p).value)
        self._pack = struct.Struct(f"={self._count}d").pack_into
        # One-point blocks, one per thread calling at once (eval runs
        # without the GIL): taken and given back by list.pop and
        # list.append, each atomic.
        self._scalar_blocks = []
        # Pointer arrays for _call_arrays, one per thread calling at once
        # (eval runs without the GIL), taken and given back by list.pop and
        # list.append, each atomic.
        self._pointer_arrays = []
        self._given = given
        positions = {}
        for position, name in enumerate(names):
            positions[name] = None if name in positions else position
        self._positions = positions

    identifier = property(lambda self: self._identifier, doc="The function identifier asked for.")
    arguments = property(lambda self: self._names, doc="The argument names, in call order.")
    path = property(lambda self: self._path, doc="The library's path, as given to load().")
    absolute_path = property(lambda self: self._absolute,
                             doc="The library's absolute path when it was loaded (pickled).")
    argument_source = property(lambda self: self._source,
                               doc="Where the argument names and count were found.")
    description = property(lambda self: self._description,
                           doc="The library's own Description, or None if it carries none.")
    address = property(
        lambda self: ctypes.cast(self._eval, ctypes.c_void_p).value,
        doc="The address of the library's eval, for code that calls it directly "
        "(numba, cffi, C); valid while this Function lives.")
    signature = property(
        lambda self: EVAL_PROTOTYPE,
        doc="eval's C signature as a ctypes prototype, every pointer as void *: "
        "signature(address) is a ctypes function that numba's nopython mode can call.")

    def __repr__(self):
        return (f"<plugfunctions.Function {self._identifier}({', '.join(self._names)}) "
                f"from {self._path}>")

    def __reduce__(self):
        # In another process (a worker in another folder, say) the library
        # is loaded again from its absolute path.
        return (_unpickle, (self._absolute, ) + self._given)

    def _call_arrays(self, args, out):
        """The call evaluated when every argument is a float64 ndarray,
        C-contiguous and aligned, all of one shape of more than _SMALL_BLOCK
        points (and at most an int's count), and out is None or such an array
        of that shape, writable and overlapping no argument other than
        exactly: the arrays as they are, a pointer array from a pool.
        Returns the outputs, eval's result, the shape and the point count, or
        _MISSING for any other call, which the general path then takes."""
        shape = None
        for value in args:
            if type(value) is not np.ndarray or value.dtype is not _DOUBLE:
                return _MISSING
            flags = value.flags
            if not (flags.c_contiguous and flags.aligned):
                return _MISSING
            if shape is None:
                shape = value.shape
            elif value.shape != shape:
                return _MISSING
        if shape is None:
            return _MISSING
        points = args[0].size
        if points <= _SMALL_BLOCK or points > _BLOCK_LIMIT:
            return _MISSING
        addresses = [_address(value) for value in args]
        if out is None:
            outputs = np.empty(shape, _DOUBLE)
            output = _address(outputs)
        else:
            if type(out) is not np.ndarray or out.dtype is not _DOUBLE or out.shape != shape:
                return _MISSING
            flags = out.flags
            if not (flags.writeable and flags.c_contiguous and flags.aligned):
                return _MISSING
            outputs, output = out, _address(out)
            size = 8 * points
            for at in addresses:
                # eval reads a point's arguments before it writes its
                # output, so only the very same elements are safe in place.
                if at != output and at < output + size and output < at + size:
                    return _MISSING
        count = self._count
        try:
            pointers = self._pointer_arrays.pop()
        except IndexError:
            pointers = (ctypes.c_void_p * count)()
        for k, at in enumerate(addresses):
            pointers[k] = at
        result = self._eval(self._id_bytes, count, pointers, None, points, output)
        self._pointer_arrays.append(pointers)
        return outputs, result, shape, points

    def _bind(self, args, kwargs):
        count = self._count
        if len(args) > count:
            raise TypeError(f"{self._identifier}() takes {count} argument"
                            f"{'' if count == 1 else 's'} but {len(args)} were given")
        values = list(args) + [_MISSING] * (count - len(args))
        for key, value in kwargs.items():
            position = self._positions.get(key, -1)
            if position is None:
                raise TypeError(f"{self._identifier}() has more than one argument named {key!r}; "
                                "pass it by position")
            if position < 0:
                raise TypeError(f"{self._identifier}() got an unexpected keyword argument {key!r}")
            if values[position] is not _MISSING:
                raise TypeError(f"{self._identifier}() got multiple values for argument {key!r}")
            values[position] = value
        missing = [repr(self._names[k]) for k, value in enumerate(values) if value is _MISSING]
        if missing:
            raise TypeError(f"{self._identifier}() missing {len(missing)} argument"
                            f"{'' if len(missing) == 1 else 's'}: {', '.join(missing)}")
        return values

    def _columns(self, args, kwargs):
        """The arguments as arrays whose dtypes convert exactly to float64,
        and the shape they broadcast to."""
        if kwargs or len(args) != self._count:
            args = self._bind(args, kwargs)
        columns = [_column(value, name) for value, name in zip(args, self._names)]
        shapes = [column.shape for column in columns]
        if not shapes:
            return columns, ()
        if shapes.count(shapes[0]) == len(shapes):
            return columns, shapes[0]
        try:
            return columns, np.broadcast_shapes(*shapes)
        except ValueError:
            listed = ", ".join(f"{name} {shape}" for name, shape in zip(self._names, shapes))
            raise ValueError(f"{self._identifier}(): the arguments' shapes do not broadcast "
                             f"together: {listed}") from None

    __call__ = _point_call(None)

    def _call(self, args, kwargs):
        """The call of any arguments: __call__'s but for a point of scalars."""
        out = None
        # An argument named "out" keeps its name; out= is then not taken.
        if "out" in kwargs and "out" not in self._positions:
            out = kwargs.pop("out")
        if not kwargs and len(args) == self._count:
            called = self._call_arrays(args, out)
            if called is not _MISSING:
                outputs, result, shape, points = called
                if result != 1:
                    raw = _read_message(self._last_error())
                    self._fail(list(args), outputs, 0, points, shape, raw)
                return outputs
        columns, shape = self._columns(args, kwargs)
        if out is not None:
            out = _checked_out(out, shape)
        count = self._count
        points = 1
        for extent in shape:
            points *= extent
        if points <= _SMALL_BLOCK:
            # Copying a few points into one buffer costs less than finding
            # the address of each argument's array.
            block = np.empty((count + 1, ) + shape, _DOUBLE)
            for k, column in enumerate(columns):
                block[k] = column
            outputs = block[count, ...]
            if points == 0:
                return outputs if out is None else out
            # (Faster than block.ctypes.data; the buffer is our own and writable.)
            base = ctypes.addressof(ctypes.c_char.from_buffer(block))
            size = 8 * points
            pointers = (ctypes.c_void_p * count)(*range(base, base + size * count, size))
            if self._eval(self._id_bytes, count, pointers, None, points, base + size * count) != 1:
                raw = _read_message(self._last_error())
                self._fail([block[k, ...] for k in range(count)], outputs, 0, points, shape, raw)
            if out is None:
                return outputs
            out[...] = outputs
            return out

        for k, column in enumerate(columns):
            if column.shape != shape:
                column = np.broadcast_to(column, shape)
            flags = column.flags
            if column.dtype != _DOUBLE or not flags.c_contiguous or not flags.aligned:
                column = np.ascontiguousarray(column, dtype=_DOUBLE)
            columns[k] = column
        if out is not None and out.flags.c_contiguous and out.flags.aligned:
            outputs = out
        else:
            outputs = np.empty(shape, _DOUBLE)
        output = _address(outputs)
        addresses = [_address(column) for column in columns]
        if outputs is out:
            size = 8 * points
            for k, address in enumerate(addresses):
                # eval reads a point's arguments before it writes its
                # output, so only the very same elements are safe in place.
                if address != output and address < output + size and output < address + size:
                    columns[k] = columns[k].copy()
                    addresses[k] = _address(columns[k])
        self._evaluate_blocks(columns, addresses, outputs, output, points, shape)
        if out is None or outputs is out:
            return outputs
        out[...] = outputs
        return out

    def _evaluate_blocks(self, columns, addresses, outputs, output, points, shape):
        """Evaluates contiguous float64 columns into `outputs` in blocks
        that eval's int count can hold."""
        count = self._count
        first = 0
        while first < points:
            block = min(points - first, _BLOCK_LIMIT)
            offset = 8 * first
            pointers = (ctypes.c_void_p * count)(*[address + offset for address in addresses])
            if self._eval(self._id_bytes, count, pointers, None, block, output + offset) != 1:
                # Read at once: the slot is the library's, shared by every caller.
                raw = _read_message(self._last_error())
                self._fail(columns, outputs, first, block, shape, raw)
            first += block

    def _fail(self, columns, outputs, first, block, shape, raw):
        """Finds the point at which the block from `first` failed and raises.

        The first call wrote into uninitialised memory, so which elements it
        wrote cannot be told; the block is evaluated again into outputs set
        to a value no computation gives.  eval stops at its first failing
        point: the elements behind it stay untouched, and the failing one is
        untouched (a check before the computation) or holds the rejected
        value (the output check); one single-point call tells these apart.
        (Filling every output beforehand would cost a third of the time of
        the fastest plug-ins on every successful call.)
        """
        flat = outputs.reshape(-1)
        bits = flat.view(np.uint64)
        end = first + block
        bits[first:end] = _UNTOUCHED
        count = self._count
        addresses = [column.ctypes.data for column in columns]

        def call(start, points):
            pointers = (ctypes.c_void_p * count)(*[a + 8 * start for a in addresses])
            return self._eval(self._id_bytes, count, pointers, None, points,
                              flat.ctypes.data + 8 * start) == 1

        message = None if raw is None else raw.decode("utf-8", "backslashreplace")
        if call(first, block):
            raise EvaluationError(message, None, flat[:0].copy(), shape, raw)
        unwritten = end
        for start in range(first, end, 1 << 16):
            found = np.flatnonzero(bits[start:min(end, start + (1 << 16))] == _UNTOUCHED)
            if found.size:
                unwritten = start + int(found[0])
                break
        if unwritten == first:
            index = first
        else:
            last = unwritten - 1
            kept = bits[last]
            last_fails = not call(last, 1)
            bits[last] = kept
            index = last if last_fails or unwritten == end else unwritten
        raise EvaluationError(message, index, flat[:index].copy(), shape, raw)


# Function's subclasses by argument count, each with its own __call__.
_COUNTED_TYPES = {}


def _function_type(count):
    """Function, or for a count up to _UNROLLED its subclass whose __call__
    is written for the count."""
    if count > _UNROLLED:
        return Function
    kind = _COUNTED_TYPES.get(count)
    if kind is None:
        kind = _COUNTED_TYPES.setdefault(
            count,
            type(Function.__name__, (Function, ), {
                "__call__": _point_call(count),
                "__module__": Function.__module__,
                "__qualname__": Function.__qualname__,
                "__doc__": Function.__doc__,
            }))
    return kind


def _accepts(function, identifier, count):
    """Whether eval takes `count` arguments: a zero-point call succeeds
    exactly when the identifier and the count are right.  The contract lets
    it pass null inputs; valid ones keep a careless library from crashing."""
    zero = ctypes.c_double(0.0)
    inputs = (ctypes.c_void_p * max(count, 1))(*([ctypes.addressof(zero)] * count))
    untouched = ctypes.c_double(0.0)
    return function(identifier, count, inputs, None, 0, ctypes.addressof(untouched)) == 1


def _says(message):
    return f' (it says "{_escaped(message)}")' if message is not None else ""


def _unpickle(path, identifier, arguments):
    """The function of a pickle: loaded again from the absolute path it was
    loaded from, which must hold the library here too."""
    if not os.path.exists(path):
        raise OSError(f"cannot load {path}: no such file (a pickled function is loaded again "
                      "from the absolute path it was loaded from; the library must be there "
                      "where it is unpickled)")
    return load(path, identifier, arguments)


def load(path, identifier=None, arguments=None):
    """Loads the plug-in library at `path` and returns its function.

    `identifier`: the function identifier to ask for; by default the file
    name without its suffix, as plughost takes it (its --id).  A library's
    description does not choose it: a renamed file needs identifier=.
    `arguments`: the argument count, or a sequence of names; by default the
    names from the library's description, else arg0, arg1, ... with the
    count stated by its wrong-count message.

    Raises OSError with the loader's reason when the library does not load
    or lacks one of the four exports, and ValueError when the argument count
    cannot be found or is refused.
    """
    given = (identifier, arguments)
    name = os.fsdecode(os.fspath(path))
    library, exports = _loader.open_library(name)
    evaluate = exports["eval"]
    evaluate.restype = ctypes.c_int
    evaluate.argtypes = [
        ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
        ctypes.c_void_p
    ]
    last_error = exports["getLastError"]
    last_error.restype = ctypes.c_void_p
    last_error.argtypes = []

    description, problem = None, None
    try:
        description = _description.read_description(name)
    except _description.DescriptionError as error:
        problem = str(error)

    # The identifier as plughost takes it: given, else the file name's stem.
    stem = os.path.splitext(os.path.basename(name))[0]
    if identifier is None:
        identifier = stem
    if not isinstance(identifier, str) or "\0" in identifier:
        raise TypeError("identifier must be a str without NUL characters")
    id_bytes = identifier.encode()
    # The description serves when eval takes its identifier and count.
    described = description is not None and identifier == description.identifier and _accepts(
        evaluate, id_bytes, len(description.arguments))
    if description is not None and not described:
        problem = (f"the description is for {description.identifier}"
                   if given[0] is not None and identifier != description.identifier else
                   f"eval does not take the description's identifier {description.identifier} "
                   f"with {len(description.arguments)} arguments")
    if (given[0] is None and description is not None and description.identifier != identifier
            and not _accepts(evaluate, id_bytes, len(description.arguments))
            and _accepts(evaluate, description.identifier.encode(),
                         len(description.arguments))):
        # A renamed file: said as plughost says it.
        raise ValueError(f"{os.path.basename(name)} does not answer to the identifier "
                         f'"{identifier}"{_says(_read_message(last_error()))}; the file name '
                         f"or identifier= must be the function's identifier (its description "
                         f'names "{description.identifier}")')

    names, source = None, None
    if arguments is not None:
        if isinstance(arguments, int) and not isinstance(arguments, bool):
            names = tuple(f"arg{k}" for k in range(arguments)) if arguments >= 0 else None
            count = arguments
        elif isinstance(arguments, (str, bytes)):
            raise TypeError("arguments must be a count or a sequence of names, not a string")
        else:
            names = tuple(arguments)
            count = len(names)
            if not all(isinstance(n, str) and n for n in names):
                raise TypeError("argument names must be non-empty strings")
        if not 0 <= count <= _LARGEST_COUNT:
            raise ValueError(f"arguments must be between 0 and {_LARGEST_COUNT}")
        if not _accepts(evaluate, id_bytes, count):
            raise ValueError(f"{identifier} does not take {count} argument"
                             f"{'' if count == 1 else 's'}"
                             f"{_says(_read_message(last_error()))}")
        source = "given"
        given = (given[0], arguments if isinstance(arguments, int) else names)
    elif described:
        names = tuple(argument.name for argument in description.arguments)
        source = "from the library's description"

    if names is None:
        # A negative count is wrong for every function and a zero-point call
        # reads no input: this only provokes the wrong-count message.
        untouched = ctypes.c_double(0.0)
        failed = evaluate(id_bytes, -1, None, None, 0, ctypes.addressof(untouched)) != 1
        raw = _read_message(last_error()) if failed else None
        message = None if raw is None else raw.decode("utf-8", "replace")
        count = _count_from_message(message)
        if count is None or count > _LARGEST_COUNT or not _accepts(evaluate, id_bytes, count):
            hint = "" if given[0] is not None else (
                " (and identifier=ID if the file name is not the function identifier)")
            raise ValueError(f"cannot tell how many arguments {identifier} takes{_says(raw)}"
                             f"; pass arguments=N{hint}")
        names = tuple(f"arg{k}" for k in range(count))
        source = f'from the message "{_escaped(raw)}"'
        if problem:
            source += f" (not from the library's description: {problem})"
    return _function_type(len(names))(name, identifier, names, source, description, library,
                                      exports, given)
