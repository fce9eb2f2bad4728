"""The module as a release archive ships it: installed by cmake (into
share/plug_functions/python), then by pip into a virtual environment without
a network, and used from there."""

import os
import subprocess
import sys

from conftest import BUILD_DIR, RATIO, SUFFIX


def test_the_installed_module_installs_with_pip_offline_and_evaluates(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    module = prefix / "share/plug_functions/python"
    for entry in (module / "pyproject.toml", module / "build_backend/plugfunctions_build.py",
                  module / "plugfunctions/__init__.py", module / "plugfunctions/_binary.py",
                  prefix / "share/doc/plug_functions/docs/python.md"):
        assert entry.is_file(), entry
    assert not list(module.glob("**/__pycache__")) and not list(module.glob("tests"))

    # As a user does, with nothing of the source tree on the path.
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / ("Scripts/python.exe" if sys.platform == "win32" else "bin/python"))
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet",
                    str(module)], check=True, env=environment, cwd=tmp_path)
    code = ("import sys, plugfunctions; print(plugfunctions.__file__); "
            "print(plugfunctions.load(sys.argv[1])([2.0, 2.0], [1.0, 0.5])); "
            "print(plugfunctions.__version__)")
    run = subprocess.run([python, "-c", code, str(prefix / "lib/plug_functions/plugins" / (RATIO + SUFFIX))],
                         env=environment, cwd=tmp_path, capture_output=True, text=True, check=True)
    where, values, version = run.stdout.splitlines()
    assert where.startswith(str(venv)) and values == "[0.5     0.84375]"
    # The version of the build it was installed from, as plughost says it.
    assert version == plughost_version()


def plughost_version():
    """The version word of plughost --version (VERSION+gCOMMIT, or VERSION)."""
    said = subprocess.run([os.environ["PLUGHOST"], "--version"], capture_output=True, text=True,
                          check=True).stdout.split()
    assert said[0] == "plughost"
    return said[1]


def test_the_module_of_a_checkout_names_its_commit_as_plughost_does():
    import plugfunctions  # pylint: disable=import-outside-toplevel
    # ".dirty" may come and go between the build and the test run.
    assert plugfunctions.__version__.removesuffix(".dirty") == plughost_version().removesuffix(
        ".dirty")
    assert plugfunctions.__version__.startswith("1.0.0")
