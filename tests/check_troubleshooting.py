#!/usr/bin/env python3
"""Holds every error line that docs/troubleshooting.md quotes against the
sources that print it, so that the page cannot drift from the tool.

A quoted line is the text in backticks in the first column of the page's
tables.  Its variable parts are left out: upper-case placeholders (FILE,
LIB, N...), "..." and any other text in double quotes (a file's or a
plug-in's words), numbers, and \\xHH escapes.  Each fixed fragment that
remains must occur in one string literal of plughost/, loader/, contract/
or python/plugfunctions/, adjacent literals joined as the compiler joins
them; a fragment never spans a value put in at run time.

Usage: check_troubleshooting.py SOURCE_DIR
"""

import io
import pathlib
import re
import sys
import tokenize

PLACEHOLDERS = {"FILE", "LIB", "ID", "F", "PATH", "MESSAGE", "R", "C", "N", "M", "I", "X", "Y",
                "SECONDS", "x"}
# What a value put in at run time leaves in the joined literals.
GAP = "\0"


def cpp_literals(text):
    """The string literals of C++ source, each run of adjacent literals
    joined, with escapes resolved as far as messages use them."""
    literals, current, i, n = [], None, 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "'":
            end = i + 1
            while end < n and text[end] != "'":
                end += 2 if text[end] == "\\" else 1
            i = end + 1
            current = _end_run(literals, current)
        elif c == '"' or (c == "R" and text.startswith('R"', i) and not _word_char(text, i - 1)):
            if c == "R":
                delimiter_end = text.index("(", i + 2)
                closing = ")" + text[i + 2:delimiter_end] + '"'
                end = text.index(closing, delimiter_end)
                value = text[delimiter_end + 1:end]
                i = end + len(closing)
            else:
                end = i + 1
                while end < n and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                value = _unescape(text[i + 1:end])
                i = end + 1
            current = (current or "") + value
        elif c.isspace():
            i += 1
        else:
            current = _end_run(literals, current)
            i += 1
    _end_run(literals, current)
    return literals


def _word_char(text, i):
    return i >= 0 and (text[i].isalnum() or text[i] == "_")


def _end_run(literals, current):
    if current is not None:
        literals.append(current)
    return None


def _unescape(body):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def python_literals(text):
    """The string literals of Python source, adjacent ones joined; an
    f-string's replacement fields become gaps."""
    literals, current = [], None
    for token in tokenize.generate_tokens(io.StringIO(text).readline):
        if token.type == tokenize.STRING:
            current = (current or "") + _python_string(token.string)
        elif token.type in (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT):
            continue
        else:
            current = _end_run(literals, current)
    _end_run(literals, current)
    return literals


def _python_string(token):
    prefix = re.match(r"[A-Za-z]*", token).group(0).lower()
    body = token[len(prefix):]
    quote = body[:3] if body[:3] in ('"""', "'''") else body[0]
    body = body[len(quote):-len(quote)]
    if "f" in prefix:
        body = re.sub(r"(?<!\{)\{(?!\{)[^{}]*\}", GAP, body)
        body = body.replace("{{", "{").replace("}}", "}")
    return body if "r" in prefix else _unescape(body)


def source_literals(root):
    for folder in ("plughost", "loader", "contract"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".c"):
                yield from cpp_literals(path.read_text(encoding="utf-8"))
    for path in sorted((root / "python" / "plugfunctions").rglob("*.py")):
        yield from python_literals(path.read_text(encoding="utf-8"))


def quoted_lines(page):
    """The backticked texts of the first column of each table row."""
    for line in page.splitlines():
        if not line.startswith("| ") or line.startswith("| line |"):
            continue
        cell = re.split(r"(?<!\\)\|", line[1:])[0]
        yield from re.findall(r"`([^`]+)`", cell)


def fragments(line):
    """The fixed parts of a quoted line: the text between its values."""
    line = re.sub(r'"[^"]*"', GAP, line)
    line = re.sub(r"'\w+'|libX\.so|\\x[0-9a-fA-F]{2}|\.\.\.", GAP, line)
    line = re.sub(r"(?<![\w.-])[0-9][0-9.]*(?![\w-])", GAP, line)
    words = re.split(r"(\s+|[(),:;=]|\0)", line)
    line = "".join(GAP if w in PLACEHOLDERS else w for w in words)
    for part in line.split(GAP):
        part = normal(part)
        # A word between values says too little to be held.
        if len(re.findall(r"[A-Za-z]{2,}", part)) >= 2:
            yield part


def normal(text):
    """Spaces collapsed, punctuation at the ends dropped."""
    return " ".join(text.split()).strip(" :;,()")


class Sources:
    """The literals of the sources.  A fragment is printed by them when it
    lies within one literal, or when it is put together as the code puts a
    message together around its values: the end of one literal, whole
    literals, then the start of another."""

    def __init__(self, literals):
        parts = [normal(part) for literal in literals for part in literal.split(GAP)]
        parts = [part for part in parts if part]
        self.text = GAP.join(parts)
        self.wholes, self.starts, self.ends = set(parts), set(), set()
        for part in parts:
            words = part.split(" ")
            for k in range(1, len(words)):
                self.starts.add(normal(" ".join(words[:k])))
                self.ends.add(normal(" ".join(words[k:])))

    def prints(self, fragment):
        if fragment in self.text:
            return True
        words = fragment.split(" ")
        # reach[i]: words[:i] is put together from literals.
        reach = [True] + [False] * len(words)
        for i in range(len(words)):
            if not reach[i]:
                continue
            for j in range(i + 1, len(words) + 1):
                piece = normal(" ".join(words[i:j]))
                fits = piece in self.wholes or (i == 0 and piece in self.ends) or (
                    j == len(words) and piece in self.starts)
                reach[j] = reach[j] or fits
        return reach[-1]


# Lines the page quotes that the system writes, not this project's code:
# the dynamic loader's reasons (dlerror) after "cannot load FILE: FILE:".
SYSTEM_WORDS = {"file too short", "invalid ELF header"}


def main():
    root = pathlib.Path(sys.argv[1])
    page = (root / "docs" / "troubleshooting.md").read_text(encoding="utf-8")
    sources = Sources(source_literals(root))
    missing, held = [], 0
    for line in quoted_lines(page):
        for fragment in fragments(line):
            if fragment in SYSTEM_WORDS:
                continue
            held += 1
            if not sources.prints(fragment):
                missing.append((fragment, line))
    for fragment, line in missing:
        print(f"docs/troubleshooting.md quotes `{line}`, but no source prints {fragment!r}")
    if missing or held == 0:
        return 1
    print(f"the {held} fixed parts of the lines docs/troubleshooting.md quotes are in the sources")
    return 0


if __name__ == "__main__":
    sys.exit(main())
