"""Failures: the failing point, the outputs before it and the message, and
libraries that do not load."""

import os
import platform
import pickle
import shutil
import subprocess

import numpy as np
import pytest

from conftest import HELIUM, NAMES, RATIO, SUFFIX, broken, fixture, plugin, same_bits

RNG = np.random.default_rng(7)
KINETIC = "PLUG_describedKinetic_v1"


def _helium(points, at, bad):
    column = RNG.uniform(0, 300, points)
    column[at] = bad
    return [column]


def _ratio(points, at, bad):
    reference, value = RNG.uniform(1, 10, points), RNG.uniform(-20, 20, points)
    reference[at] = bad
    return [reference, value]


def _kinetic(points, at, bad):
    mass, speed = RNG.uniform(0, 100, points), RNG.uniform(-50, 50, points)
    mass[at], speed[at] = bad
    return [mass, speed]


# (library, make the columns, the failing value, message, whether the
# failing value stays in its element)
FAILURES = [
    (HELIUM, _helium, -1.0, "T is negative!"),  # a check before the computation
    (HELIUM, _helium, 1e308, "Output is nan"),  # the output check
    (RATIO, _ratio, np.nan, "Output is nan"),
    (KINETIC, _kinetic, (-2.0, 1.0), "Mass is negative!"),
    (KINETIC, _kinetic, (1e300, 1e10), "Output is inf"),
]


def _path(identifier):
    return fixture(identifier) if identifier == KINETIC else plugin(identifier)


@pytest.mark.parametrize("identifier, make, bad, message", FAILURES)
@pytest.mark.parametrize("points", [1, 5, 256, 1000, 100_000])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_the_failing_point_and_the_outputs_before_it(plugfunctions, direct, identifier, make, bad,
                                                     message, points, where):
    at = {"first": 0, "middle": points // 2, "last": points - 1}[where]
    columns = make(points, at, bad)
    f = plugfunctions.load(_path(identifier))
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f(*columns)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.message == message and error.index == at
    ok, expected, direct_message = direct(identifier, _path(identifier))(*columns)
    assert ok == 0 and direct_message == message
    assert error.partial.dtype == np.float64 and error.partial.shape == (at, )
    assert same_bits(error.partial, expected[:at])
    assert str(error) == f"row {at + 1} (index {at}): {message}"


@pytest.mark.parametrize("at", [0, 999, 1000, 1001, 2499])
def test_the_failing_point_of_a_split_block(plugfunctions, direct, monkeypatch, at):
    from plugfunctions import _function
    monkeypatch.setattr(_function, "_BLOCK_LIMIT", 1000)
    columns = _helium(2500, at, -5.0)
    f = plugfunctions.load(plugin(HELIUM))
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f(*columns)
    assert caught.value.index == at and caught.value.message == "T is negative!"
    assert same_bits(caught.value.partial, direct(HELIUM)(*columns)[1][:at])


def test_the_failing_point_in_a_broadcast_shape_is_a_flat_index(plugfunctions):
    f = plugfunctions.load(plugin(RATIO))
    reference = np.array([[1.0], [2.0], [np.nan]])  # broadcast against 4 values
    value = np.array([0.5, 1.0, 1.5, 2.0])
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f(reference, value)
    error = caught.value
    assert error.index == 8 and error.shape == (3, 4)
    assert same_bits(error.partial, f(reference[:2], value).reshape(-1))
    assert str(error) == "row 9 (index (2, 0)): Output is nan"
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f(np.nan, 1.0)
    assert caught.value.index == 0 and str(caught.value) == "row 1: Output is nan"


@pytest.mark.skipif(not os.environ.get("PLUGHOST"), reason="PLUGHOST (the built plughost) not set")
@pytest.mark.parametrize("identifier, make, bad, message", FAILURES[:3])
def test_the_message_reads_like_plughosts_row_message(plugfunctions, identifier, make, bad,
                                                      message, tmp_path):
    columns = make(6, 3, bad)
    lines = [",".join(NAMES[identifier])]
    lines += [",".join(repr(float(c[i])) for c in columns) for i in range(6)]
    run = subprocess.run([os.environ["PLUGHOST"], "eval", plugin(identifier), "-"],
                         input="\n".join(lines) + "\n", capture_output=True, text=True)
    assert run.returncode == 1
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        plugfunctions.load(plugin(identifier))(*columns)
    assert run.stderr == f"row 4: {message}\n"
    assert str(caught.value) == f"row 4 (index 3): {message}"
    assert len(run.stdout.splitlines()) == 1 + len(caught.value.partial)


def test_a_message_is_printed_as_one_line_and_kept_as_given(plugfunctions):
    f = plugfunctions.load(broken("control_message"))
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f([1.0, -1.0])
    assert caught.value.message == "x is negative\n\x1b[2Jcleared"
    assert str(caught.value) == "row 2 (index 1): x is negative\\x0a\\x1b[2Jcleared"


def test_points_that_fail_only_once_leave_the_failing_point_unknown(plugfunctions):
    f = plugfunctions.load(fixture("PLUG_flakyKinetic_v1"))
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f([1.0, 2.0], [1.0, 1.0])
    assert caught.value.index is None and caught.value.message == "Mass is negative!"
    assert caught.value.partial.shape == (0, )
    assert "the failing point is not known" in str(caught.value)


def test_errors_and_functions_survive_pickling(plugfunctions):
    f = plugfunctions.load(plugin(HELIUM))
    with pytest.raises(plugfunctions.EvaluationError) as caught:
        f([3.0, 4.0, -1.0])
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (copy.message, copy.index, str(copy)) == ("T is negative!", 2, str(caught.value))
    assert same_bits(copy.partial, caught.value.partial)
    g = pickle.loads(pickle.dumps(f))
    assert g.path == f.path and g.arguments == f.arguments and same_bits(g(5.0), f(5.0))
    named = plugfunctions.load(plugin(HELIUM), arguments=(name for name in ["kelvin"]))
    assert pickle.loads(pickle.dumps(named)).arguments == ("kelvin", )


# (library, the OSError's text)
LOAD_FAILURES = [
    ("no_such_library.so", "cannot load no_such_library.so: no such file"),
    (broken("missing_dependency"),
     f"cannot load {broken('missing_dependency')}: it needs libgone.so, which is not found "
     "(libgone.so: cannot open shared object file: No such file or directory)"),
    (broken("missing_eval"), f"{broken('missing_eval')} does not export eval"),
    (os.path.abspath(__file__),
     f"cannot load {os.path.abspath(__file__)}: {os.path.abspath(__file__)}: invalid ELF header"),
]


@pytest.mark.parametrize("path, text", LOAD_FAILURES)
def test_a_library_that_does_not_load_is_an_os_error_with_the_loaders_reason(
        plugfunctions, path, text):
    with pytest.raises(OSError) as caught:
        plugfunctions.load(path)
    assert str(caught.value) == text


@pytest.mark.skipif(not os.environ.get("PLUGHOST"), reason="PLUGHOST (the built plughost) not set")
def test_the_missing_dependency_is_named_as_plughost_names_it(plugfunctions):
    run = subprocess.run([os.environ["PLUGHOST"], "info", broken("missing_dependency")],
                         capture_output=True, text=True)
    with pytest.raises(OSError) as caught:
        plugfunctions.load(broken("missing_dependency"))
    assert run.returncode == 2 and run.stderr == f"plughost: {caught.value}\n"


def _foreign_headers():
    """File heads of libraries for other systems and processors, as the
    loaders' headers give them (name, bytes)."""
    def elf(machine, wide=True):
        head = bytearray(512)
        head[:7] = b"\x7fELF" + bytes([2 if wide else 1, 1, 1])
        head[16] = 3
        head[18:20] = machine.to_bytes(2, "little")
        return bytes(head)

    def pe(machine, characteristics):
        head = bytearray(512)
        head[:2] = b"MZ"
        head[0x3c] = 0x80
        head[0x80:0x86] = b"PE\0\0" + machine.to_bytes(2, "little")
        head[0x80 + 22:0x80 + 24] = characteristics.to_bytes(2, "little")
        return bytes(head)

    here_arm = platform.machine().lower() in ("aarch64", "arm64")
    return [("x64.dll", pe(0x8664, 0x2022)), ("arm64.dll", pe(0xaa64, 0x2022)),
            ("program.dll", pe(0x8664, 0x0022)), ("x86.dll", pe(0x14c, 0x2102)),
            ("other.so", elf(62 if here_arm else 183)), ("x86.so", elf(3, wide=False)),
            ("riscv.so", elf(243)), ("arm32.so", elf(40, wide=False))]


@pytest.mark.skipif(not os.environ.get("PLUGHOST"), reason="PLUGHOST (the built plughost) not set")
def test_a_file_that_is_no_library_here_is_refused_in_plughosts_words(plugfunctions, tmp_path):
    # The table of kinds is plughost's: every refusal before loading reads
    # the same in both (plughost prefixes "plughost: ").
    cases = []
    for name, head in _foreign_headers():
        (tmp_path / name).write_bytes(head)
        cases.append(str(tmp_path / name))
    (tmp_path / "folder.so").mkdir()
    (tmp_path / "text.so").write_text("not a library\n")
    cases += [str(tmp_path / "folder.so"), str(tmp_path / "missing.so"), str(tmp_path / "text.so"),
              broken("missing_dependency")]
    for path in cases:
        run = subprocess.run([os.environ["PLUGHOST"], "eval", path, "--sweep", "1:1:1"],
                             capture_output=True, text=True, check=False)
        with pytest.raises(OSError) as caught:
            plugfunctions.load(path)
        assert run.returncode == 2, path
        assert run.stderr == f"plughost: {caught.value}\n", path


def test_a_pickled_function_loads_from_its_absolute_path_in_any_folder(plugfunctions, tmp_path,
                                                                     monkeypatch):
    folder = tmp_path / "here"
    folder.mkdir()
    shutil.copy(plugin(RATIO), folder / (RATIO + SUFFIX))
    monkeypatch.chdir(folder)
    f = plugfunctions.load(RATIO + SUFFIX)
    data = pickle.dumps(f)
    assert f.path == RATIO + SUFFIX and f.absolute_path == str(folder / (RATIO + SUFFIX))
    monkeypatch.chdir(tmp_path)  # a worker elsewhere
    g = pickle.loads(data)
    assert g.path == str(folder / (RATIO + SUFFIX)) and same_bits(g(2.0, 1.0), f(2.0, 1.0))
    os.remove(folder / (RATIO + SUFFIX))
    with pytest.raises(OSError) as caught:
        pickle.loads(data)
    assert str(caught.value) == (
        f"cannot load {folder / (RATIO + SUFFIX)}: no such file (a pickled function is loaded "
        "again from the absolute path it was loaded from; the library must be there where it "
        "is unpickled)")


def test_the_identifier_and_the_count_can_be_given(plugfunctions, tmp_path):
    # Without its description, which would give the identifier.
    renamed = tmp_path / "ratio.so"
    shutil.copy(plugin(RATIO), renamed)
    subprocess.run(["objcopy", "--remove-section", ".plugdsc", str(renamed)], check=True)
    with pytest.raises(ValueError, match='cannot tell how many arguments ratio takes '
                       r'\(it says "Unknown function"\); pass arguments=N \(and identifier=ID'):
        plugfunctions.load(renamed)
    f = plugfunctions.load(renamed, identifier=RATIO)
    assert f.identifier == RATIO and len(f.arguments) == 2 and f.path == str(renamed)
    g = plugfunctions.load(renamed, RATIO, ("r", "v"))
    assert g.arguments == ("r", "v") and g.argument_source == "given"
    assert same_bits(g(v=1.0, r=2.0), f(2.0, 1.0))
    assert plugfunctions.load(renamed, RATIO, 2).arguments == ("arg0", "arg1")
    with pytest.raises(ValueError, match=r'PLUG_ratioStep_v1 does not take 3 arguments '
                       r'\(it says "Two arguments expected"\)'):
        plugfunctions.load(renamed, RATIO, 3)
    with pytest.raises(TypeError):
        plugfunctions.load(renamed, RATIO, "reference")


@pytest.mark.parametrize("message, count", [
    ("One argument expected", 1), ("Two arguments expected", 2), ("Six arguments expected", 6),
    ("Zero arguments expected", 0), ("Twelve arguments expected", 12),
    ("3 arguments expected", 3), ("1 argument expected", 1), ("One arguments expected", None),
    ("Two argument expected", None), ("Thirteen arguments expected", None),
    ("-1 arguments expected", None), ("Two arguments expected!", None), ("Unknown function", None),
    ("", None), (None, None), ("٣ arguments expected", None)
])
def test_the_count_is_read_from_the_wrong_count_message(message, count):
    from plugfunctions import _function
    assert _function._count_from_message(message) == count


def test_a_crash_in_eval_ends_only_a_worker_process(plugfunctions):
    # No protection inside the process; a worker process is the cheap one.
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool
    f = plugfunctions.load(broken("crash_in_eval"))
    with ProcessPoolExecutor(1) as pool:
        with pytest.raises(BrokenProcessPool):
            pool.submit(f, [1.0, 2.0]).result()


def test_paths_with_spaces_and_non_ascii_letters(plugfunctions, tmp_path):
    folder = tmp_path / "Übungen mit Plug-ins"
    folder.mkdir()
    library = folder / "Verhältnis Schritt.so"
    shutil.copy(plugin(RATIO), library)
    f = plugfunctions.load(library, identifier=RATIO)
    assert f.path == str(library) and same_bits(f(2.0, 1.0), 0.5)
    with pytest.raises(OSError, match="cannot load .*fehlt.so: no such file"):
        plugfunctions.load(folder / "fehlt.so")
