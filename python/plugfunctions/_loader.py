"""Opening a plug-in through the operating system's loader, as a modelling
host does, and stating the loader's reason when it refuses the library: on
Linux dlerror's text, on Windows the system's message for the error code,
and in both the library that a missing dependency names."""

import ctypes
import os
import stat
import sys

from . import _binary

WINDOWS = sys.platform == "win32"
SUFFIX = ".dll" if WINDOWS else ".so"
EXPORTS = ("init", "eval", "getLastError", "return_test_yaml")


def library_file_name(identifier):
    """The platform's file name of a plug-in: its identifier plus .so or .dll."""
    return identifier + SUFFIX


if WINDOWS:
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.LoadLibraryW.restype = ctypes.c_void_p
    _kernel32.LoadLibraryW.argtypes = [wintypes.LPCWSTR]
    _kernel32.LoadLibraryExW.restype = ctypes.c_void_p
    _kernel32.LoadLibraryExW.argtypes = [wintypes.LPCWSTR, ctypes.c_void_p, wintypes.DWORD]
    _kernel32.FreeLibrary.argtypes = [ctypes.c_void_p]
    _kernel32.GetModuleFileNameW.restype = wintypes.DWORD
    _kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, wintypes.LPWSTR, wintypes.DWORD]
    _kernel32.GetSystemDirectoryW.restype = wintypes.UINT
    _kernel32.GetSystemDirectoryW.argtypes = [wintypes.LPWSTR, wintypes.UINT]
    _kernel32.SetErrorMode.restype = wintypes.UINT
    _kernel32.SetErrorMode.argtypes = [wintypes.UINT]
    _kernel32.GetErrorMode.restype = wintypes.UINT
    _kernel32.GetErrorMode.argtypes = []

    _ERROR_MOD_NOT_FOUND = 126
    _DONT_RESOLVE_DLL_REFERENCES = 0x1
    # No dialog box for a damaged library or a missing dependency.
    _QUIET = 0x0001 | 0x0002 | 0x8000  # FAILCRITICALERRORS, NOGPFAULTERRORBOX, NOOPENFILEERRORBOX

    def _system_message(code, file):
        text = ctypes.FormatError(code).rstrip("\r\n.")
        return text.replace("%1", file, 1) if text else f"error {code}"

    def _locate(name):
        """Where the loader finds the DLL `name` (mapped, not initialised,
        at once released): its path, "" if unknown, None if not found."""
        module = _kernel32.LoadLibraryExW(name, None, _DONT_RESOLVE_DLL_REFERENCES)
        if not module:
            return None
        buffer = ctypes.create_unicode_buffer(32768)
        length = _kernel32.GetModuleFileNameW(module, buffer, len(buffer))
        _kernel32.FreeLibrary(module)
        return buffer.value if 0 < length < len(buffer) else ""

    def _is_system_library(path):
        buffer = ctypes.create_unicode_buffer(260)
        length = _kernel32.GetSystemDirectoryW(buffer, len(buffer))
        if not 0 < length < len(buffer):
            return False
        return os.path.normcase(os.path.dirname(path)) == os.path.normcase(buffer.value)

    def _missing_dependency(library, depth, visited):
        """The first DLL in the import tree of `library` that the loader
        cannot find: "b.dll", or "a.dll, which needs b.dll"."""
        try:
            dependencies = _binary.pe_imports(library)
        except (_binary.BinaryFormatError, OSError):
            return None
        found = []
        for dependency in dependencies:
            location = _locate(dependency)
            if location is None:
                return dependency
            found.append(location)
        for dependency, location in zip(dependencies, found):
            key = dependency.lower()
            if depth <= 0 or not location or _is_system_library(location) or key in visited:
                continue
            visited.add(key)
            inner = _missing_dependency(location, depth - 1, visited)
            if inner:
                return f"{dependency}, which needs {inner}"
        return None

    def _open(name):
        # LoadLibrary wants backslashes, and an explicit folder keeps it from
        # searching the DLL path for a bare file name.
        file = name.replace("/", "\\")
        if not os.path.dirname(file):
            file = ".\\" + file
        mode = _kernel32.GetErrorMode()
        _kernel32.SetErrorMode(mode | _QUIET)
        module = _kernel32.LoadLibraryW(file)
        code = ctypes.get_last_error()
        _kernel32.SetErrorMode(mode)
        if not module:
            reason = _system_message(code, name)
            # The system's text for a missing import is the one for a
            # missing file, and does not say which: find it.
            if code == _ERROR_MOD_NOT_FOUND and os.path.isfile(file):
                missing = _missing_dependency(file, 8, set())
                if missing:
                    reason = f"it needs {missing}, which is not found ({reason})"
            raise OSError(f"cannot load {name}: {reason}")
        return ctypes.CDLL(file, handle=module)

else:

    def _open(name):
        # An explicit path keeps dlopen from searching; RTLD_LOCAL keeps the
        # same-named exports of different plug-ins apart.
        file = name if "/" in name else "./" + name
        try:
            return ctypes.CDLL(file, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        except OSError as error:
            reason = str(error) or "unknown reason"
        # glibc names the library it could not open first; when that is not
        # the file itself, it is a library the file needs.
        end = reason.find(": cannot open shared object file")
        if end >= 0 and reason[:end] not in (file, name):
            reason = f"it needs {reason[:end]}, which is not found ({reason})"
        raise OSError(f"cannot load {name}: {reason}")


_IRREGULAR = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a pipe (FIFO)"),
              (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket"))


def refusal(name):
    """plughost's message for a file that is no library to load here (none,
    a folder or other irregular file, a library for another system or
    processor), or None: the same words as plughost's loader."""
    try:
        mode = os.stat(name).st_mode
    except FileNotFoundError:
        return f"cannot load {name}: no such file"
    except OSError:
        return None  # the loader says why
    if not stat.S_ISREG(mode):
        kind = next((kind for test, kind in _IRREGULAR if test(mode)), "not a regular file")
        return f"cannot load {name}: it is {kind}, not a library file"
    try:
        with open(name, "rb") as handle:
            head = handle.read(4096)
    except OSError:
        return f"cannot load {name}: the file cannot be read"
    return _binary.foreign_library_problem(head, name)


def open_library(name):
    """The loaded library `name` (a path) and its four exports; OSError with
    plughost's message, or the loader's reason, when it does not load or
    lacks an export."""
    problem = refusal(name)
    if problem:
        raise OSError(problem)
    library = _open(name)
    missing = []
    functions = {}
    for export in EXPORTS:
        try:
            functions[export] = library[export]
        except AttributeError:
            missing.append(export)
    if missing:
        raise OSError(f"{name} does not export {', '.join(missing)}")
    return library, functions
