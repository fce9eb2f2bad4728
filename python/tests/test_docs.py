"""The examples of docs/python.md, run as they stand: every python block in
order, in one namespace, in a folder where build/release/plugins holds the
built plug-ins.  A `print(...)  # text` line must print that text."""

import contextlib
import io
import os
import re
import subprocess
import sys

import numpy as np

from conftest import PLUGIN_DIR, SOURCE_DIR

PAGE = os.path.join(SOURCE_DIR, "docs", "python.md")


def _blocks():
    with open(PAGE, encoding="utf-8") as page:
        return re.findall(r"^```python\n(.*?)^```", page.read(), re.S | re.M)


def _normal(text):
    text = " ".join(text.split())
    return text.replace("[ ", "[").replace(" ]", "]")


def test_the_examples_run_and_print_what_they_say(tmp_path, monkeypatch):
    os.makedirs(tmp_path / "build" / "release")
    os.symlink(PLUGIN_DIR, tmp_path / "build" / "release" / "plugins")
    monkeypatch.chdir(tmp_path)
    blocks = _blocks()
    assert len(blocks) >= 8
    namespace = {"__name__": "docs_python"}
    for number, block in enumerate(blocks, start=1):
        expected = [line.split("  # ", 1)[1] for line in map(str.strip, block.splitlines())
                    if line.startswith("print(") and "  # " in line]
        if "LocalCluster" in block:
            # Worker processes: a script of its own, as a user runs it (in
            # this process the cluster's processes would outlive the test).
            run = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True,
                                 timeout=100, check=True)
            printed = run.stdout.splitlines()
        else:
            output = io.StringIO()
            with contextlib.redirect_stdout(output):
                exec(compile(block, f"{PAGE} block {number}", "exec"), namespace)
            printed = output.getvalue().splitlines()
        assert [_normal(line) for line in printed] == [_normal(text) for text in expected], block
    # What the examples leave behind.
    assert os.path.getsize("helium.png") > 10_000
    helium = namespace["helium"]
    written = np.memmap("heat.bin", dtype=np.float64, mode="r")
    read = np.memmap("T.bin", dtype=np.float64, mode="r")
    assert np.array_equal(written.view(np.uint64), helium(read).view(np.uint64))
