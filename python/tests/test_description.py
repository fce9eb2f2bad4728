"""The description a library carries in its .plugdsc section: read from ELF
and PE files without loading them, and used for the argument names."""

import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

from conftest import RATIO, SOURCE_DIR, fixture, plugin, same_bits

KINETIC = "PLUG_describedKinetic_v1"
VALID = (b"plugin-description 1\n"
         b"identifier PLUG_ratioStep_v1\n"
         b"result 1\n"
         b"argument reference|1|-10|10\n"
         b"argument value|1||\n"
         b"message Unknown function\n"
         b"output-check no\n"
         b"test-yaml PLUG_ratioStep_v1\n")


def test_a_compiled_in_description_gives_names_units_and_ranges(plugfunctions):
    d = plugfunctions.read_description(fixture(KINETIC))
    assert d.identifier == KINETIC and d.result_unit == "J"
    assert d.arguments == (("mass", "kg", 0.0, 100.0), ("speed", "m/s", -50.0, 50.0))
    assert d.messages == ("Unknown function", "Two arguments expected", "Mass is negative!",
                          "Output is nan", "Output is inf")
    assert d.output_check is True and d.test_yaml == KINETIC
    f = plugfunctions.load(fixture(KINETIC))
    assert f.arguments == ("mass", "speed") and f.description == d
    assert f.argument_source == "from the library's description"


def test_a_library_without_a_description_has_none(plugfunctions, tmp_path):
    plain = tmp_path / "plain.so"
    shutil.copy(plugin(RATIO), plain)
    subprocess.run(["objcopy", "--remove-section", ".plugdsc", str(plain)], check=True)
    assert plugfunctions.read_description(plain) is None


def _with_section(tmp_path, data, name="PLUG_ratioStep_v1.so"):
    """A copy of the ratio step library with `data` as its .plugdsc section,
    in a new folder: a loaded library's file must not change."""
    folder = tmp_path / f"copy{len(list(tmp_path.iterdir()))}"
    folder.mkdir()
    library = folder / name
    shutil.copy(plugin(RATIO), library)
    text = folder / "description.bin"
    text.write_bytes(data)
    subprocess.run(["objcopy", "--remove-section", ".plugdsc", str(library)], check=True)
    subprocess.run(["objcopy", "--add-section", f".plugdsc={text}", str(library)], check=True)
    return library


@pytest.mark.parametrize("data, names", [
    (VALID, ("reference", "value")),
    (VALID.replace(b"\n", b"\r\n"), ("reference", "value")),
    (VALID + b"\0argument garbage\n", ("reference", "value")),
    (VALID.rstrip(b"\n"), ("reference", "value")),
    (VALID.replace(b"result 1\n", b"\nfuture-key anything at all\n\n"), ("reference", "value")),
    (VALID.replace(b"value|1||", b"value|m\xc2\xb3|-1e+300|inf"), ("reference", "value")),
])
def test_a_valid_description_names_the_arguments(plugfunctions, tmp_path, data, names):
    library = _with_section(tmp_path, data)
    assert plugfunctions.read_description(library).identifier == RATIO
    f = plugfunctions.load(library)
    assert f.arguments == names and f.argument_source == "from the library's description"
    assert same_bits(f(reference=2.0, value=1.0), 0.5)


@pytest.mark.parametrize("data, reason", [
    (VALID.replace(b"description 1", b"description 2"), 'line 1 is not "plugin-description 1"'),
    (b"\n" + VALID, 'line 1 is not "plugin-description 1"'),
    (VALID.replace(b"identifier PLUG_ratioStep_v1\n", b""), "no identifier line"),
    (VALID + b"identifier PLUG_ratioStep_v1\n", "more than one identifier line"),
    (VALID.replace(b"identifier PLUG_ratioStep_v1", b"identifier "), "identifier is empty"),
    (VALID.replace(b"value|1||", b"value|1|"), "line 5: an argument needs 4 fields"),
    (VALID.replace(b"value|1||", b"value|1|||"), "line 5: an argument needs 4 fields"),
    (VALID.replace(b"value|1||", b"|1||"), "line 5: '' is not an argument name"),
    (VALID.replace(b"value|1||", b"va lue|1||"), "line 5: 'va lue' is not an argument name"),
    (VALID.replace(b"value|1||", b"a,b|1||"), "line 5: 'a,b' is not an argument name"),
    (VALID.replace(b"value|1||", b"a\tb|1||"), "is not an argument name"),
    (VALID.replace(b"value|1||", b"value|1|1,5|2"), "line 5: '1,5' is not a number"),
    (VALID.replace(b"value|1||", b"value|1|0x1g|2"), "'0x1g' is not a number"),
    (VALID.replace(b"value|1||", b"value|1|+0x1p+0|2"), "'+0x1p+0' is not a number"),
    (VALID.replace(b"value|1||", b"value|1|0x1p+1024|2"), "outside the range of a double"),
    (VALID.replace(b"value|1||", b"value|1| 1|2"), "' 1' is not a number"),
    (VALID.replace(b"value|1||", b"value|1|1e999|2"), "outside the range of a double"),
    (VALID.replace(b"result 1", b"result \xff"), "not UTF-8"),
    (VALID + b"message " + b"x" * 70000 + b"\n", "more than 65536"),
])
def test_an_invalid_description_gives_its_reason_and_the_count_message_serves(
        plugfunctions, tmp_path, data, reason):
    library = _with_section(tmp_path, data)
    with pytest.raises(plugfunctions.DescriptionError, match=None) as caught:
        plugfunctions.read_description(library)
    assert reason in str(caught.value)
    f = plugfunctions.load(library)
    assert f.arguments == ("arg0", "arg1") and f.description is None
    assert f.argument_source == (f'from the message "Two arguments expected" (not from the '
                                 f"library's description: {caught.value})")


def test_the_size_bound_is_65536_bytes(plugfunctions, tmp_path):
    data = VALID + b"message " + b"x" * (65536 - len(VALID) - 9) + b"\n"
    assert len(data) == 65536
    assert plugfunctions.read_description(_with_section(tmp_path, data)).identifier == RATIO
    with pytest.raises(plugfunctions.DescriptionError, match="65537 bytes, more than 65536"):
        plugfunctions.read_description(_with_section(tmp_path, data + b"\n"))


def test_a_renamed_file_needs_its_identifier_as_in_plughost(plugfunctions, tmp_path):
    # The identifier is the file name's stem unless given, as plughost's --id.
    library = _with_section(tmp_path, VALID, name="renamed.so")
    with pytest.raises(ValueError) as caught:
        plugfunctions.load(library)
    assert str(caught.value) == (
        'renamed.so does not answer to the identifier "renamed" (it says "Unknown function"); '
        "the file name or identifier= must be the function's identifier (its description "
        'names "PLUG_ratioStep_v1")')
    if os.environ.get("PLUGHOST"):
        run = subprocess.run([os.environ["PLUGHOST"], "eval", str(library), "--sweep", "1:1:1",
                              "--set", "value=0"], capture_output=True, text=True, check=False)
        assert run.stderr == f"plughost: {caught.value}".replace("identifier=", "--id") + "\n"
    f = plugfunctions.load(library, identifier=RATIO)
    assert f.identifier == RATIO and f.arguments == ("reference", "value")


def test_a_description_that_eval_contradicts_is_not_used(plugfunctions, tmp_path):
    other = _with_section(tmp_path, VALID.replace(b"_ratioStep_", b"_other_"))
    f = plugfunctions.load(other)
    assert f.identifier == RATIO and f.arguments == ("arg0", "arg1")
    assert ("eval does not take the description's identifier PLUG_other_v1 with 2 arguments"
            in f.argument_source)
    three = _with_section(tmp_path, VALID + b"argument third|||\n")
    g = plugfunctions.load(three)
    assert g.arguments == ("arg0", "arg1")
    assert "identifier PLUG_ratioStep_v1 with 3 arguments" in g.argument_source
    # An identifier asked for that is not the description's.
    with pytest.raises(ValueError, match='cannot tell how many arguments PLUG_x_v1 takes'):
        plugfunctions.load(_with_section(tmp_path, VALID), identifier="PLUG_x_v1")
    h = plugfunctions.load(_with_section(tmp_path, VALID, name="other.so"), identifier=RATIO)
    assert h.arguments == ("reference", "value")


# Small ELF and PE files made here, for the layouts no library of this
# build has (32-bit, big-endian, extended section numbering, PE).


def _elf(sections, wide=True, little=True, extended=False):
    """An ELF file holding `sections` [(name, type, data)] and a name table."""
    order = "<" if little else ">"
    names = [name for name, _, _ in sections] + [".shstrtab"]
    table = b"\0"
    name_offsets = []
    for name in names:
        name_offsets.append(len(table))
        table += name.encode() + b"\0"
    header_size = 64 if wide else 52
    blobs, offset = [], header_size
    for _, kind, data in sections + [(".shstrtab", 3, table)]:
        blobs.append((offset, data))
        offset += 0 if kind == 8 else len(data)
    shoff = offset
    entry = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")
    count, strndx = len(sections) + 2, len(sections) + 1
    headers = struct.pack(entry, 0, 0, 0, 0, 0, count if extended else 0,
                          strndx if extended else 0, 0, 0, 0)
    for index, (_, kind, data) in enumerate(sections + [(".shstrtab", 3, table)]):
        headers += struct.pack(entry, name_offsets[index], kind, 0, 0, blobs[index][0], len(data),
                               0, 0, 1, 0)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if little else 2, 1]) + bytes(9)
    layout = order + ("HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH")
    header = ident + struct.pack(layout, 3, 62, 1, 0, 0, shoff, 0, header_size, 0, 0,
                                 len(headers) // count, 0 if extended else count,
                                 0xFFFF if extended else strndx)
    body = b"".join(data for (_, kind, data) in sections + [(".shstrtab", 3, table)]
                    if kind != 8)
    return header + body + headers


@pytest.mark.parametrize("wide, little, extended", [(True, True, False), (False, True, False),
                                                    (True, False, False), (False, False, True),
                                                    (True, True, True)])
def test_elf_layouts(plugfunctions, tmp_path, wide, little, extended):
    path = tmp_path / "library.so"
    path.write_bytes(_elf([(".text", 1, b"\x90" * 16), (".plugdsc", 1, VALID + b"\0\0")], wide,
                          little, extended))
    assert plugfunctions.read_description(path).arguments[0].name == "reference"
    path.write_bytes(_elf([(".plugdsc", 8, VALID)], wide, little, extended))  # no bits in the file
    with pytest.raises(plugfunctions.DescriptionError, match="line 1"):
        plugfunctions.read_description(path)
    path.write_bytes(_elf([(".plugdsd", 1, VALID)], wide, little, extended))
    assert plugfunctions.read_description(path) is None


@pytest.mark.parametrize("damage, reason", [
    (lambda b: b[:40], "lies outside the file"),
    (lambda b: b[:-10], "lies outside the file"),
    (lambda b: b[:62] + b"\x09\x00" + b[64:], "no ELF section name table"),
    (lambda b: b[:4] + b"\x03" + b[5:], "unknown ELF class"),
    (lambda b: b[:58] + b"\x41\x00" + b[60:], "unexpected ELF section header size"),
    (lambda b: b"\x7fELG" + b[4:], "neither an ELF nor a PE file"),
    (lambda b: b"", "neither an ELF nor a PE file"),
])
def test_a_damaged_file_gives_a_reason(plugfunctions, tmp_path, damage, reason):
    path = tmp_path / "library.so"
    path.write_bytes(damage(_elf([(".plugdsc", 1, VALID)])))
    with pytest.raises(plugfunctions.DescriptionError, match=reason):
        plugfunctions.read_description(path)


def test_an_unreadable_file_gives_a_reason(plugfunctions, tmp_path):
    with pytest.raises(plugfunctions.DescriptionError, match="cannot read the file"):
        plugfunctions.read_description(tmp_path / "missing.so")


def _pe(sections, imports=()):
    """A PE32+ file with `sections` [(name, data, virtual size)] and, if
    `imports` is not empty, an .idata section importing those DLLs."""
    alignment = 0x200
    count = len(sections) + (1 if imports else 0)
    headers_size = -(-(64 + 4 + 20 + 240 + 40 * count) // alignment) * alignment
    table, raw, offset = b"", b"", headers_size
    import_rva = 0
    if imports:
        rva = 0x1000 * (len(sections) + 1)
        descriptors = b""
        strings = b""
        strings_at = 20 * (len(imports) + 1)
        for name in imports:
            descriptors += struct.pack("<IIIII", rva, 0, 0, rva + strings_at + len(strings), rva)
            strings += name.encode() + b"\0"
        data = descriptors + bytes(20) + strings
        sections = sections + [(".idata", data, len(data))]
        import_rva = rva
    for index, (name, data, virtual) in enumerate(sections):
        padded = data + bytes(-len(data) % alignment)
        table += struct.pack("<8sIIIIIIHHI", name.encode(), virtual, 0x1000 * (index + 1),
                             len(padded), offset, 0, 0, 0, 0, 0x40000040)
        raw += padded
        offset += len(padded)
    dos = bytearray(64)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<HHIIIHH", 0x8664, count, 0, 0, 0, 240, 0x2022)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 60, headers_size)
    struct.pack_into("<I", optional, 108, 16)
    struct.pack_into("<II", optional, 120, import_rva, 40 if imports else 0)
    headers = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + table
    return headers + bytes(headers_size - len(headers)) + raw


@pytest.mark.parametrize("virtual, ends", [(len(VALID), True), (0, True), (len(VALID) - 2, False)])
def test_pe_section_raw_data_is_cut_at_its_virtual_size(plugfunctions, tmp_path, virtual, ends):
    path = tmp_path / "library.dll"
    path.write_bytes(_pe([(".text", b"\xc3", 1), (".plugdsc", VALID, virtual)],
                         ["KERNEL32.dll", "msvcrt.dll"]))
    d = plugfunctions.read_description(path)
    assert d.test_yaml == ("PLUG_ratioStep_v1" if ends else "PLUG_ratioStep_v")
    from plugfunctions import _binary
    assert _binary.pe_imports(path) == ["KERNEL32.dll", "msvcrt.dll"]


def test_pe_size_bound_and_absence(plugfunctions, tmp_path):
    path = tmp_path / "library.dll"
    path.write_bytes(_pe([(".plugdsc", VALID + bytes(70000), 70000)]))
    with pytest.raises(plugfunctions.DescriptionError, match="70000 bytes, more than 65536"):
        plugfunctions.read_description(path)
    path.write_bytes(_pe([(".plugds", VALID, len(VALID))]))
    assert plugfunctions.read_description(path) is None
    path.write_bytes(_pe([(".plugdsc", VALID, len(VALID))])[:300])
    with pytest.raises(plugfunctions.DescriptionError, match="outside the file"):
        plugfunctions.read_description(path)


MINGW = shutil.which("x86_64-w64-mingw32-gcc")


@pytest.mark.skipif(MINGW is None, reason="no MinGW-w64 compiler (g++-mingw-w64-x86-64-posix)")
def test_a_dll_built_by_mingw_carries_its_description(plugfunctions, tmp_path):
    dll = tmp_path / "PLUG_windowsKinetic_v1.dll"
    subprocess.run([
        MINGW, "-shared", "-O2", "-o", str(dll), "-DFIXTURE_IDENTIFIER=\"PLUG_windowsKinetic_v1\"",
        "-I", os.path.join(SOURCE_DIR, "plugin_api"),
        os.path.join(SOURCE_DIR, "python", "tests", "fixtures", "described_plugin.c")
    ], check=True)
    d = plugfunctions.read_description(dll)
    assert d.identifier == "PLUG_windowsKinetic_v1"
    assert [a.name for a in d.arguments] == ["mass", "speed"]
    from plugfunctions import _binary
    assert "KERNEL32.dll" in _binary.pe_imports(dll)


def test_the_reader_reads_no_more_than_it_must(plugfunctions, tmp_path, monkeypatch):
    # A huge section is refused from its header, without reading it.
    path = tmp_path / "library.so"
    path.write_bytes(_elf([(".plugdsc", 1, VALID + bytes(200000))]))
    reads = []
    real_open = open

    class Counting:
        def __init__(self, handle):
            self.handle = handle

        def read(self, size=-1):
            reads.append(size)
            return self.handle.read(size)

        def __getattr__(self, name):
            return getattr(self.handle, name)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.handle.close()

    from plugfunctions import _binary
    monkeypatch.setattr(_binary, "open", lambda *a: Counting(real_open(*a)), raising=False)
    with pytest.raises(plugfunctions.DescriptionError, match="more than 65536"):
        plugfunctions.read_description(path)
    assert max(reads) < 1000


# The kit writes ranges in hexadecimal, exactly; libraries built before carry
# decimal text, which reads to the same doubles.
@pytest.mark.parametrize("hex_text, decimal_text, value", [
    ("0x0p+0", "0", 0.0),
    ("-0x0p+0", "-0", -0.0),
    ("-0x1.4p+3", "-10", -10.0),
    ("0x1.999999999999ap-4", "0.1", 0.1),
    ("0x0.0000000000001p-1022", "5e-324", 5e-324),
    ("0x0.fffffffffffffp-1022", "2.225073858507201e-308", 2.225073858507201e-308),
    ("0x1p-1022", "2.2250738585072014e-308", 2.2250738585072014e-308),
    ("0x1.fffffffffffffp+1023", "1.7976931348623157e+308", 1.7976931348623157e+308),
    ("-0x1.7e43c8800759cp+996", "-1e+300", -1e300),
])
def test_range_numbers_read_exactly_in_either_notation(plugfunctions, tmp_path, hex_text,
                                                       decimal_text, value):
    for text in (hex_text, decimal_text):
        line = f"value|1|{text}|{text}".encode()
        library = _with_section(tmp_path, VALID.replace(b"value|1||", line))
        minimum, maximum = plugfunctions.read_description(library).arguments[1][2:]
        assert same_bits(minimum, value) and same_bits(maximum, value), text


def test_the_built_plugins_ranges_read_as_their_descriptors(plugfunctions):
    d = plugfunctions.read_description(plugin(RATIO))
    assert [(a.minimum, a.maximum) for a in d.arguments] == [(2.0, 4.0), (-3.0, 3.0)]
    band = plugfunctions.read_description(plugin("PLUG_bandRelax_v1"))
    assert same_bits(band.arguments[4].minimum, 0.1) and band.arguments[0].minimum == -10.0


def test_descriptions_are_numbers_as_floats(plugfunctions, tmp_path):
    library = _with_section(tmp_path, VALID.replace(b"value|1||", b"value|1|-0|5e-324"))
    minimum, maximum = plugfunctions.read_description(library).arguments[1][2:]
    assert same_bits(minimum, -0.0) and same_bits(maximum, 5e-324)
    assert np.signbit(minimum)


AARCH64 = shutil.which("aarch64-linux-gnu-gcc")


@pytest.mark.skipif(AARCH64 is None, reason="no aarch64 cross compiler (g++-aarch64-linux-gnu)")
def test_an_aarch64_library_carries_its_description(plugfunctions, tmp_path):
    # Read, not loaded: no aarch64 Python runs here.
    library = tmp_path / "PLUG_armKinetic_v1.so"
    subprocess.run([
        AARCH64, "-shared", "-fPIC", "-O2", "-o", str(library),
        "-DFIXTURE_IDENTIFIER=\"PLUG_armKinetic_v1\"", "-I", os.path.join(SOURCE_DIR, "plugin_api"),
        os.path.join(SOURCE_DIR, "python", "tests", "fixtures", "described_plugin.c"), "-lm"
    ], check=True)
    d = plugfunctions.read_description(library)
    assert d.identifier == "PLUG_armKinetic_v1" and d.arguments[1].unit == "m/s"
