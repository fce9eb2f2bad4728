"""Function plug-ins from Python: numpy arrays in, numpy arrays out, failures
as exceptions.

    import plugfunctions
    step = plugfunctions.load("plugins/PLUG_ratioStep_v1.so")
    step([2.0, 1.0], [1.0, 0.0])                  # array([0.5, 1. ])
    step(reference=2.0, value=[0.5, 1.0, 3.0])    # broadcast

Any library of the four-export interface works (init, eval, getLastError,
return_test_yaml), on Linux and on Windows: the module is ctypes and numpy
only.  See docs/python.md.
"""

from ._description import Argument, Description, DescriptionError, read_description
from ._function import EvaluationError, Function, load
from ._loader import library_file_name

__all__ = [
    "load", "Function", "EvaluationError", "read_description", "Description", "Argument",
    "DescriptionError", "library_file_name"
]


def __getattr__(name):
    # __version__ is found when first asked for: from a git checkout that
    # runs git, which an import need not wait for.
    if name == "__version__":
        from ._version import version  # pylint: disable=import-outside-toplevel
        globals()["__version__"] = value = version()
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
