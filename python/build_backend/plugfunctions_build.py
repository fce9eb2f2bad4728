"""A build backend for the plugfunctions package that needs nothing beyond
Python's standard library, so that `pip install` works without a network:
the package is pure Python, and its wheel is a zip file of its sources and
a few metadata files (the wheel and core-metadata formats)."""

import base64
import hashlib
import importlib.util
import io
import os
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "plugfunctions"


def _project():
    if tomllib is not None:
        with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as handle:
            return tomllib.load(handle)["project"]
    # The few plain `key = "value"` and `key = ["value"]` lines used here.
    project, inside = {}, False
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith("["):
                inside = line == "[project]"
            elif inside and "=" in line:
                key, value = (part.strip() for part in line.split("=", 1))
                if value.startswith("["):
                    project[key] = [v.strip().strip('"') for v in value[1:-1].split(",") if v.strip()]
                else:
                    project[key] = value.strip('"')
    return project


def _metadata():
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Requires-Dist: {requirement}" for requirement in project.get("dependencies", [])]
    return project, "\n".join(lines) + "\n"


def _sources():
    folder = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            yield f"{_PACKAGE}/{name}", os.path.join(folder, name)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _wheel(directory, files):
    project, metadata = _metadata()
    stem = f"{project['name']}-{project['version']}"
    info = f"{stem}.dist-info"
    wheel_name = f"{stem}-py3-none-any.whl"
    entries = list(files) + [
        (f"{info}/METADATA", metadata.encode()),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: plugfunctions_build\n"
                          b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
    ]
    record = [_record_line(name, data) for name, data in entries] + [f"{info}/RECORD,,"]
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(name, data)
        wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def _commit_file():
    """plugfunctions/_commit.py for a wheel built from a git checkout, where
    the folder has none (an installed copy has one already)."""
    if os.path.exists(os.path.join(_ROOT, _PACKAGE, "_commit.py")):
        return []
    spec = importlib.util.spec_from_file_location(
        "plugfunctions_version", os.path.join(_ROOT, _PACKAGE, "_version.py"))
    version = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(version)
    commit = version.commit_of_checkout(_ROOT)
    text = f'"""Written when the module is installed: the commit it comes from."""\nCOMMIT = {commit!r}\n'
    return [(f"{_PACKAGE}/_commit.py", text.encode())]


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for name, path in _sources():
        with open(path, "rb") as handle:
            files.append((name, handle.read()))
    return _wheel(wheel_directory, files + _commit_file())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts this folder on sys.path.
    return _wheel(wheel_directory, [(f"{_PACKAGE}_editable.pth", (_ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    stem = f"{project['name']}-{project['version']}"
    name = f"{stem}.tar.gz"
    _, metadata = _metadata()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for relative in ["pyproject.toml", "build_backend/plugfunctions_build.py"] + [
                n for n, _ in _sources()]:
            sdist.add(os.path.join(_ROOT, relative), arcname=f"{stem}/{relative}")
        info = tarfile.TarInfo(f"{stem}/PKG-INFO")
        data = metadata.encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return name
