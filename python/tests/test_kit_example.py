"""The example plug-in of examples/, built from the installed kit by the
example.out_of_tree test: its argument names reach the module."""

import glob
import os

import pytest

from conftest import SOURCE_DIR, same_bits

EXAMPLE = os.environ.get("PLUGFUNCTIONS_EXAMPLE", "")


def _kit_describes_plugins():
    for path in glob.glob(os.path.join(SOURCE_DIR, "cmake", "*")) + glob.glob(
            os.path.join(SOURCE_DIR, "plugin_api", "*")):
        with open(path, encoding="utf-8", errors="replace") as file:
            if ".plugdsc" in file.read():
                return True
    return False


def test_the_kit_example_is_named_and_evaluated(plugfunctions):
    assert os.path.isfile(EXAMPLE), f"{EXAMPLE!r}: not built (example.out_of_tree)"
    f = plugfunctions.load(EXAMPLE)
    assert f.identifier == "PLUG_exampleKineticEnergy_v1"
    if _kit_describes_plugins():
        assert f.arguments == ("mass", "speed")
        assert f.argument_source == "from the library's description"
        d = f.description
        assert [(a.name, a.unit) for a in d.arguments] == [("mass", "kg"), ("speed", "m/s")]
        assert same_bits(f(mass=[2.0, 1.0], speed=[3.0, 0.5]), [9.0, 0.125])
    else:
        # A kit that does not describe its plug-ins yet: the count message.
        assert f.arguments == ("arg0", "arg1") and f.description is None
    assert same_bits(f([2.0, 1.0, 0.0], [3.0, 0.5, -7.0]), [9.0, 0.125, 0.0])
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f([2.0, -1.0, 2.0], [1.0, 1.0, 2.0])
    assert (caught.value.index, caught.value.message) == (1, "Mass is negative!")
    assert str(caught.value) == "row 2 (index 1): Mass is negative!"
