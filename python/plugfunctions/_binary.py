"""Reading a shared library's file without loading it: one named section of
an ELF or PE file, and the DLL names a PE file imports.

Every offset and size comes from the file, so each is checked against the
file's size before it is used, and nothing larger than a set bound is read:
a damaged or hostile file gives a reason, never a huge read or an exception
other than BinaryFormatError.
"""

import os
import platform
import struct
import sys

# Bounds on what is read from a file of unknown origin.
_LARGEST_SECTION_COUNT = 65535
_LARGEST_NAME_TABLE = 1 << 20
_LARGEST_NAME = 4096
_LARGEST_IMPORT_COUNT = 4096


class BinaryFormatError(ValueError):
    """The file is not an ELF or PE library, or its headers are damaged."""


class _File:
    def __init__(self, handle):
        self._handle = handle
        handle.seek(0, os.SEEK_END)
        self.size = handle.tell()

    def read(self, offset, size, what):
        if offset < 0 or size < 0 or offset > self.size or size > self.size - offset:
            raise BinaryFormatError(f"{what} lies outside the file")
        self._handle.seek(offset)
        data = self._handle.read(size)
        if len(data) != size:
            raise BinaryFormatError(f"{what} cannot be read")
        return data

    def unpack(self, layout, offset, what):
        return struct.unpack(layout, self.read(offset, struct.calcsize(layout), what))

    def text(self, offset, what, largest=_LARGEST_NAME):
        """The NUL-terminated text at `offset`, at most `largest` bytes."""
        room = min(largest + 1, self.size - offset) if 0 <= offset <= self.size else -1
        data = self.read(offset, max(room, 0), what)
        end = data.find(b"\0")
        if end < 0:
            raise BinaryFormatError(f"{what} has no end")
        return data[:end]


def _elf_section(file, name):
    ident = file.read(0, 16, "the ELF header")
    if ident[4] not in (1, 2) or ident[5] not in (1, 2):
        raise BinaryFormatError("unknown ELF class or byte order")
    wide = ident[4] == 2
    order = "<" if ident[5] == 1 else ">"
    if wide:
        shoff, shentsize, shnum, shstrndx = file.unpack(order + "40xQ10xHHH", 0, "the ELF header")
        entry = order + "IIQQQQIIQQ"
    else:
        shoff, shentsize, shnum, shstrndx = file.unpack(order + "32xI10xHHH", 0, "the ELF header")
        entry = order + "IIIIIIIIII"
    if shoff == 0:
        return None  # no section headers at all
    if shentsize != struct.calcsize(entry):
        raise BinaryFormatError("unexpected ELF section header size")

    def header(index):
        fields = file.unpack(entry, shoff + index * shentsize, "an ELF section header")
        # name, type, offset, size, link
        return fields[0], fields[1], fields[4], fields[5], fields[6]

    # More than 0xff00 sections, or a name table index beyond that, are kept
    # in section 0 (the ELF extended numbering).
    if shnum == 0 or shstrndx == 0xFFFF:
        _, _, _, size0, link0 = header(0)
        shnum = size0 if shnum == 0 else shnum
        shstrndx = link0 if shstrndx == 0xFFFF else shstrndx
    if shnum > _LARGEST_SECTION_COUNT:
        raise BinaryFormatError("too many ELF sections")
    if shstrndx >= shnum:
        raise BinaryFormatError("no ELF section name table")
    _, _, names_offset, names_size, _ = header(shstrndx)
    if names_size > _LARGEST_NAME_TABLE:
        raise BinaryFormatError("ELF section name table too large")
    names = file.read(names_offset, names_size, "the ELF section name table")
    wanted = name.encode()
    for index in range(shnum):
        name_at, kind, offset, size, _ = header(index)
        end = names.find(b"\0", name_at)
        if name_at >= len(names) or end < 0 or names[name_at:end] != wanted:
            continue
        return (None, size) if kind == 8 else (offset, size)  # SHT_NOBITS: nothing in the file
    return None


class _Pe:
    def __init__(self, file):
        self.file = file
        (pe_offset,) = file.unpack("<I", 0x3C, "the DOS header")
        if file.read(pe_offset, 4, "the PE signature") != b"PE\0\0":
            raise BinaryFormatError("no PE signature")
        coff = pe_offset + 4
        self.section_count, optional_size = file.unpack("<2xH12xH2x", coff, "the COFF header")
        optional = coff + 20
        self.sections = optional + optional_size
        self.optional = optional
        self.optional_size = optional_size

    def section_headers(self):
        for index in range(self.section_count):
            yield self.file.unpack("<8sIIII", self.sections + 40 * index, "a PE section header")

    def offset_of(self, rva, headers_size):
        for _, virtual_size, address, raw_size, raw_offset in self.section_headers():
            if address <= rva < address + max(virtual_size, raw_size):
                if rva - address >= raw_size:
                    raise BinaryFormatError("an import lies in zero-filled memory")
                return raw_offset + (rva - address)
        if rva < headers_size:
            return rva
        raise BinaryFormatError("an import lies outside every section")

    def imports(self):
        (magic,) = self.file.unpack("<H", self.optional, "the PE optional header")
        if magic not in (0x10B, 0x20B):
            raise BinaryFormatError("unknown PE optional header")
        plus = magic == 0x20B
        (headers_size,) = self.file.unpack("<I", self.optional + 60, "the PE optional header")
        (directory_count,) = self.file.unpack(
            "<I", self.optional + (108 if plus else 92), "the PE optional header")
        if directory_count < 2:
            return []
        rva, size = self.file.unpack(
            "<II", self.optional + (112 if plus else 96) + 8, "the PE import directory entry")
        if rva == 0 or size == 0:
            return []
        names = []
        at = rva
        while True:
            lookup, name, thunks = self.file.unpack(
                "<I8xII", self.offset_of(at, headers_size), "a PE import descriptor")
            if lookup == 0 and name == 0 and thunks == 0:
                return names
            if len(names) >= _LARGEST_IMPORT_COUNT:
                raise BinaryFormatError("too many PE imports")
            text = self.file.text(self.offset_of(name, headers_size), "a PE import name")
            names.append(text.decode("utf-8", "replace"))
            at += 20


def _pe_section(file, name):
    wanted = name.encode().ljust(8, b"\0")
    pe = _Pe(file)
    for section_name, virtual_size, _, raw_size, raw_offset in pe.section_headers():
        if section_name == wanted:
            # Raw data is padded to the file alignment: the virtual size,
            # where set, is the section's own length.
            return raw_offset, min(virtual_size, raw_size) if virtual_size else raw_size
    return None


def read_section(path, name, largest):
    """The bytes of the section `name` of the ELF or PE file at `path`, or
    None when the file has no such section.  Raises BinaryFormatError when
    the file is neither, is damaged, or the section is larger than
    `largest` bytes (then nothing of it is read)."""
    with open(path, "rb") as handle:
        file = _File(handle)
        magic = file.read(0, 4, "the file's first bytes") if file.size >= 4 else b""
        if magic == b"\x7fELF":
            found = _elf_section(file, name)
        elif magic[:2] == b"MZ":
            found = _pe_section(file, name)
        else:
            raise BinaryFormatError("neither an ELF nor a PE file")
        if found is None:
            return None
        offset, size = found
        if size > largest:
            raise BinaryFormatError(f"section {name} is {size} bytes, more than {largest}")
        if offset is None:
            return b""
        return file.read(offset, size, f"section {name}")


def pe_imports(path):
    """The DLL names that the PE file at `path` imports, in table order."""
    with open(path, "rb") as handle:
        file = _File(handle)
        if file.size < 64 or file.read(0, 2, "the DOS header") != b"MZ":
            raise BinaryFormatError("not a PE file")
        return _Pe(file).imports()


# The kind of library a file holds, from its headers, as plughost names it
# (loader/description_reader.cpp, libraryKind): the same words and the same
# advice, so that a refused file reads the same in both.
_ELF_PROCESSORS = {62: "x86-64", 183: "aarch64", 3: "32-bit x86", 40: "32-bit ARM", 243: "RISC-V"}
_PE_PROCESSORS = {0x8664: "x64", 0x14c: "32-bit x86", 0xaa64: "ARM64"}


def _here():
    machine = platform.machine().lower()
    arm = machine in ("aarch64", "arm64")
    return (183, 0xaa64, "aarch64") if arm else (62, 0x8664, "x86-64")


def foreign_library_problem(head, name):
    """The message for a file whose first bytes `head` are those of a library
    for another system or processor, or None."""
    windows = sys.platform == "win32"
    elf_here, pe_here, processor_here = _here()
    if len(head) >= 20 and head[:4] == b"\x7fELF":
        machine = struct.unpack_from("<H", head, 18)[0]
        wide = head[4] == 2
        processor = _ELF_PROCESSORS.get(machine, f"machine {machine}")
        if not wide and machine not in (3, 40):
            processor = "32-bit " + processor
        if not windows and wide and machine == elf_here:
            return None
        if windows:
            advice = "check it with plughost on Linux"
        elif machine in (62, 183):
            advice = f"check it with the {processor} plughost" + (
                " (e.g. under qemu-aarch64)" if machine == 183 else "")
        else:
            advice = f"this plughost loads {processor_here} libraries only"
        return f"{name} is a Linux {processor} shared library: {advice}"
    if len(head) < 64 or head[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", head, 0x3c)[0]
    if offset + 24 > len(head) or head[offset:offset + 4] != b"PE\0\0":
        return None
    machine, = struct.unpack_from("<H", head, offset + 4)
    characteristics, = struct.unpack_from("<H", head, offset + 22)
    dll = bool(characteristics & 0x2000)
    processor = _PE_PROCESSORS.get(machine, f"machine {machine}")
    if windows and dll and machine == pe_here:
        return None
    if not windows:
        advice = ("check it with plughost.exe, e.g. under Wine" if machine == 0x8664
                  else f"check it with a plughost.exe for {processor}")
    elif not dll:
        advice = "a plug-in is a DLL"
    else:
        advice = f"this plughost loads {processor_here} DLLs only"
    return f"{name} is a Windows {processor}{' DLL' if dll else ' program, not a DLL'}: {advice}"
