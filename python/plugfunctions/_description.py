"""The description a plug-in built by the kit carries in its own file: the
text of its `.plugdsc` section, read without loading the library."""

import collections
import math
import re

from . import _binary

SECTION = ".plugdsc"
LARGEST = 65536

Argument = collections.namedtuple("Argument", "name unit minimum maximum")
Argument.__doc__ = """One argument: its name, unit (may be empty) and ordinary
range (minimum and maximum, None where the description gives none)."""


class Description(
        collections.namedtuple(
            "Description", "identifier result_unit arguments messages output_check test_yaml")):
    """What a plug-in says about its function: `identifier`, `result_unit`
    (None if not given), `arguments` (a tuple of Argument, in call order),
    `messages` (a tuple of the texts it can return), `output_check` (True,
    False or None if not given) and `test_yaml` (None if not given)."""


class DescriptionError(ValueError):
    """The library's description section is there but cannot be used; the
    text says why."""


# A C-locale decimal number, or an infinity or NaN as the C library writes it.
_NUMBER = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|nan)")
# The hexadecimal notation the kit writes ranges in ("-0x1.8p+1", "%a").
_HEX_NUMBER = re.compile(r"-?0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _number(text, line_number):
    if text == "":
        return None
    if _HEX_NUMBER.fullmatch(text):
        try:
            return float.fromhex(text)
        except OverflowError:
            raise DescriptionError(
                f"line {line_number}: {text!r} is outside the range of a double") from None
    if not _NUMBER.fullmatch(text):
        raise DescriptionError(f"line {line_number}: {text!r} is not a number")
    value = float(text)
    if math.isinf(value) and not text.lstrip("+-").startswith("inf"):
        raise DescriptionError(f"line {line_number}: {text!r} is outside the range of a double")
    return value


def _argument(value, line_number):
    fields = value.split("|")
    if len(fields) != 4:
        raise DescriptionError(
            f"line {line_number}: an argument needs 4 fields (NAME|UNIT|MIN|MAX), "
            f"not {len(fields)}")
    name, unit, minimum, maximum = fields
    if not name or "," in name or " " in name or _CONTROL.search(name):
        raise DescriptionError(f"line {line_number}: {name!r} is not an argument name")
    return Argument(name, unit, _number(minimum, line_number), _number(maximum, line_number))


def parse(data):
    """The Description in `data`, the bytes of the section (the text ends at
    the first NUL).  Raises DescriptionError with the reason when it is not
    a valid description."""
    if len(data) > LARGEST:
        raise DescriptionError(f"the description is {len(data)} bytes, more than {LARGEST}")
    end = data.find(b"\0")
    if end >= 0:
        data = data[:end]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DescriptionError(f"the description is not UTF-8 (byte {error.start})") from None
    lines = [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]
    if lines[0] != "plugin-description 1":
        raise DescriptionError('line 1 is not "plugin-description 1"')
    identifiers, results, arguments, messages, checks, yamls = [], [], [], [], [], []
    for number, line in enumerate(lines[1:], start=2):
        if line == "":
            continue
        key, _, value = line.partition(" ")
        if key == "identifier":
            identifiers.append(value)
        elif key == "result":
            results.append(value)
        elif key == "argument":
            arguments.append(_argument(value, number))
        elif key == "message":
            messages.append(value)
        elif key == "output-check":
            checks.append(value)
        elif key == "test-yaml":
            yamls.append(value)
        # Other keys belong to later versions of the format.
    if not identifiers:
        raise DescriptionError("the description has no identifier line")
    if len(identifiers) > 1:
        raise DescriptionError("the description has more than one identifier line")
    if not identifiers[0]:
        raise DescriptionError("the description's identifier is empty")
    return Description(identifier=identifiers[0],
                       result_unit=results[0] if results else None,
                       arguments=tuple(arguments),
                       messages=tuple(messages),
                       output_check={"yes": True, "no": False}.get(checks[0]) if checks else None,
                       test_yaml=yamls[0] if yamls else None)


def read_description(path):
    """The Description carried by the library at `path`, or None when its
    file has no description section.  Raises DescriptionError when the file
    cannot be read as an ELF or PE library or the section is not a valid
    description (the text says why).  The library is not loaded."""
    try:
        data = _binary.read_section(path, SECTION, LARGEST)
    except _binary.BinaryFormatError as error:
        raise DescriptionError(str(error)) from None
    except OSError as error:
        raise DescriptionError(f"cannot read the file: {error.strerror or error}") from None
    return None if data is None else parse(data)
