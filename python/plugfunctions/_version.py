"""The module's version with the commit it comes from, as plughost --version
gives it: VERSION+gCOMMIT (".dirty" after it when tracked files differed
from the commit), or VERSION alone when the commit is unknown.

An installed module (cmake --install, pip install) carries the commit in
_commit.py; one used from a git checkout asks git, once, when __version__
is first read."""

import os
import subprocess

VERSION = "1.0.0"


def commit_of_checkout(folder):
    """The commit of the git checkout holding `folder`, or None."""
    def git(*arguments):
        run = subprocess.run(["git", "-C", folder, *arguments], capture_output=True, text=True,
                             timeout=30, check=False)
        return run.stdout.strip() if run.returncode == 0 else None
    try:
        commit = git("rev-parse", "--short=12", "HEAD")
        if not commit:
            return None
        changes = git("status", "--porcelain", "--untracked-files=no")
    except (OSError, subprocess.SubprocessError):
        return None
    return commit + ".dirty" if changes else commit


def version():
    try:
        from ._commit import COMMIT  # pylint: disable=import-outside-toplevel
    except ImportError:
        COMMIT = commit_of_checkout(os.path.dirname(os.path.abspath(__file__)))
    return VERSION if COMMIT is None else f"{VERSION}+g{COMMIT}"
