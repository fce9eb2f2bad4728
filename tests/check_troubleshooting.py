#!/usr/bin/env python3
"""Holds docs/troubleshooting.md and the sources that print error lines
against each other, both ways, so that the page cannot drift from the tool.

"quoted": every line the page quotes is one the sources print.

A quoted line is the text in backticks in the first column of the page's
tables.  Its variable parts are left out: upper-case placeholders (FILE,
LIB, N...), "..." and any other text in double quotes (a file's or a
plug-in's words), numbers, and \\xHH escapes.  Each fixed fragment that
remains must occur in one string literal of plughost/, loader/, contract/
or python/plugfunctions/, adjacent literals joined as the compiler joins
them; a fragment never spans a value put in at run time.

"printed": every message the sources print is quoted on the page.  The
messages are found where they are made: C++ throw statements, the error
types' constructions and writes to stderr in plughost/ and loader/, and the
module's raise statements.  From there the literals of what the message is
built from are taken: the functions it calls (two calls deep, a function
in a file the caller includes), the assignments of its local variables and,
for a parameter, what the function's callers pass; BUILDERS names what
reaches a message only through an object.  Each run of two or more words
between the message's values must be in a backticked text of the page;
NOT_USER_ERRORS lists, with the reason, what is not an error line.

Usage: check_troubleshooting.py SOURCE_DIR [quoted|printed]
"""

import ast
import io
import pathlib
import re
import sys
import tokenize

PLACEHOLDERS = {"FILE", "LIB", "ID", "F", "PATH", "MESSAGE", "R", "C", "N", "M", "I", "J", "X",
                "Y", "A", "B", "DIR", "DTYPE", "SECONDS", "x"}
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
        for text in re.findall(r"`([^`]+)`", cell):
            yield text.replace("\\|", "|")


def fragments(line):
    """The fixed parts of a quoted line: the text between its values."""
    line = re.sub(r'"[^"]*"', GAP, line)
    line = re.sub(r"'\w+'|libX\.so|\\x[0-9a-fA-F]{2}|0x[0-9a-fA-F]+|\.\.\.", GAP, line)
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


# ---------------------------------------------------------------------------
# The other direction: every message the sources print is on the page.

ERROR_TYPES = {"UsageError", "InputError", "LoadError", "PluginFault", "invalid_argument",
               "logic_error", "length_error", "runtime_error"}
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
                 "decltype", "static_assert", "throw", "new", "delete", "else", "case", "do"}
OPENING, CLOSING = "([{", ")]}"


def cpp_tokens(text):
    """C++ source as (kind, text) tokens: "str" for a run of adjacent
    string literals (escapes resolved), "id" for a name or number, "op" for
    any other character; comments and character literals dropped."""
    tokens, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) or (c == "#" and _line_start(text, i)):
            # A preprocessor line is no code that prints; #error is the compiler's.
            while True:
                end = text.find("\n", i)
                end = n if end < 0 else end
                if c != "#" or text[end - 1:end] != "\\":
                    break
                i = end + 1
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == "'":
            end = i + 1
            while end < n and text[end] != "'":
                end += 2 if text[end] == "\\" else 1
            i = end + 1
        elif c == '"' or (c == "R" and text.startswith('R"', i) and not _word_char(text, i - 1)):
            if c == "R":
                delimiter_end = text.index("(", i + 2)
                closing = ")" + text[i + 2:delimiter_end] + '"'
                end = text.index(closing, delimiter_end)
                value, i = text[delimiter_end + 1:end], end + len(closing)
            else:
                end = i + 1
                while end < n and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                value, i = _unescape(text[i + 1:end]), end + 1
            if tokens and tokens[-1][0] == "str":
                tokens[-1] = ("str", tokens[-1][1] + value)
            else:
                tokens.append(("str", value))
        elif c.isspace():
            i += 1
        elif _word_char(text, i):
            end = i
            while end < n and _word_char(text, end):
                end += 1
            tokens.append(("id", text[i:end]))
            i = end
        else:
            two = text[i:i + 2]
            width = 2 if two in ("::", "->") else 1
            tokens.append(("op", text[i:i + width]))
            i += width
    return tokens


def _line_start(text, i):
    return text[text.rfind("\n", 0, i) + 1:i].strip() == ""


def _matching(tokens, i):
    """The index just after the bracket group that opens at tokens[i]."""
    depth = 0
    for j in range(i, len(tokens)):
        kind, value = tokens[j]
        if kind == "op" and value in OPENING:
            depth += 1
        elif kind == "op" and value in CLOSING:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(tokens)


def _statement_end(tokens, i):
    """The index just after the ';' that ends the statement at tokens[i]."""
    j = i
    while j < len(tokens):
        kind, value = tokens[j]
        if kind == "op" and value in OPENING:
            j = _matching(tokens, j)
            continue
        if kind == "op" and (value == ";" or value in CLOSING):
            return j + 1
        j += 1
    return j


def cpp_functions(tokens):
    """Function and lambda bodies by name: name(...) [qualifiers] { ... },
    and name = [...](...) { ... }."""
    functions = {}
    for i, (kind, value) in enumerate(tokens):
        if kind != "id" or value in CONTROL_WORDS or i + 1 >= len(tokens):
            continue
        after = tokens[i + 1]
        if after == ("op", "("):
            if i > 0 and tokens[i - 1] in (("op", "."), ("op", "->")):
                continue
            parameters = (i + 2, _matching(tokens, i + 1) - 1)
            j = parameters[1] + 1
            while j < len(tokens) and (tokens[j][0] == "id" or
                                       tokens[j][1] in ("->", "::", "&", "*", "<", ">")):
                j += 1
            if j < len(tokens) and tokens[j] == ("op", "{"):
                functions.setdefault(value, []).append((j, _matching(tokens, j), parameters))
        elif after == ("op", "=") and i + 2 < len(tokens) and tokens[i + 2] == ("op", "["):
            j = _matching(tokens, i + 2)
            parameters = (j, j)
            if j < len(tokens) and tokens[j] == ("op", "("):
                parameters = (j + 1, _matching(tokens, j) - 1)
                j = parameters[1] + 1
            while j < len(tokens) and tokens[j][0] == "id":
                j += 1  # mutable, noexcept
            if j < len(tokens) and tokens[j] == ("op", "{"):
                functions.setdefault(value, []).append((j, _matching(tokens, j), parameters))
    return functions


def cpp_sites(tokens):
    """The ranges of code that make a message the user sees: throw
    statements, constructions of the error types, and writes to stderr."""
    sites = []
    for i, (kind, value) in enumerate(tokens):
        if kind != "id":
            continue
        if value == "throw":
            sites.append((i, _statement_end(tokens, i)))
        elif value in ERROR_TYPES and i + 1 < len(tokens) and tokens[i + 1][1] in ("(", "{"):
            sites.append((i, _matching(tokens, i + 1)))
        elif value in ("fprintf", "fputs") and i + 1 < len(tokens) and tokens[i + 1] == ("op", "("):
            end = _matching(tokens, i + 1)
            if ("id", "stderr") in tokens[i:end]:
                sites.append((i, end))
    return sites


def _include_closure(path, includes):
    """The stems of the headers `path` includes, directly or through others
    of the sources."""
    by_name = {}
    for source, included in includes.items():
        by_name.setdefault(pathlib.PurePosixPath(source).name, []).extend(included)
    seen, waiting = set(), list(includes[path])
    while waiting:
        name = pathlib.PurePosixPath(waiting.pop()).name
        if name not in seen:
            seen.add(name)
            waiting.extend(by_name.get(name, ()))
    return {pathlib.PurePosixPath(name).stem for name in seen}


def _enclosing(functions, position):
    """The innermost function that holds `position`: its body, its name
    and its parameter list."""
    best, best_name, best_parameters = None, None, None
    for name, ranges in functions.items():
        for start, end, parameters in ranges:
            if start <= position < end and (best is None or start > best[0]):
                best, best_name, best_parameters = (start, end), name, parameters
    return best, best_name, best_parameters


class CppMessages:
    """The literals of every C++ message site, with what they reach: the
    functions it calls (by name: the caller's own file's, else those of the
    files it includes; two calls deep) and its local variables (their
    assignments in the same function, or for a parameter the arguments its
    callers pass)."""

    def __init__(self, units, includes):
        self.units = units  # path -> tokens
        self.includes = {path: _include_closure(path, includes) for path in units}
        self.functions = {path: cpp_functions(tokens) for path, tokens in units.items()}
        self.seen = set()
        self.found = []  # (path, literal)

    def definitions(self, name, caller):
        """The bodies a call of `name` in `caller` may run: the caller's
        own file's functions of that name if it has any, else every file's."""
        own = self.functions[caller].get(name)
        if own:
            return [(caller, body) for body in own]
        return [(path, body) for path, functions in self.functions.items()
                if self.visible(path, caller) for body in functions.get(name, ())]

    def visible(self, path, caller):
        """Whether `caller` may call what `path` defines: it includes the
        header of that name (x.hpp for x.cpp and x_posix.cpp alike)."""
        stem = pathlib.PurePosixPath(path).stem
        return bool({stem, stem.rsplit("_", 1)[0]} & self.includes[caller])

    def take(self, path, start, end, site=True, depth=0):
        """The literals of tokens[start:end], and of what they reach; a
        function's body (site False) is taken whole, so only a message
        site's own variables are followed."""
        if (path, start, end) in self.seen:
            return
        self.seen.add((path, start, end))
        tokens = self.units[path]
        i = start
        while i < end:
            kind, value = tokens[i]
            after = tokens[i + 1] if i + 1 < len(tokens) else ("op", "")
            member = i > 0 and tokens[i - 1] in (("op", "."), ("op", "->"))
            if kind == "id" and value in ("asm", "__asm__"):
                # An instruction's text, not a message.
                while i < end and tokens[i] != ("op", "("):
                    i += 1
                i = _matching(tokens, i)
                continue
            if kind == "str":
                self.found.append((path, value))
            elif kind == "id" and after == ("op", "(") and not member and depth < 2:
                for where, (body_start, body_end, _) in self.definitions(value, path):
                    self.take(where, body_start, body_end, site=False, depth=depth + 1)
            elif kind == "id" and site and not member:
                self.take_assignments(path, value, i)
            i += 1

    def take_assignments(self, path, name, position):
        """What a site's variable holds: its assignments in the site's
        function, or, for a parameter, what the function's callers pass."""
        body, function, parameters = _enclosing(self.functions[path], position)
        if body is None or name[0].isdigit():
            return
        taken = self.take_assigned(path, name, *body)
        if not taken and ("id", name) in self.units[path][parameters[0]:parameters[1]]:
            for where, start, end in self.calls(function, path):
                self.take(where, start, end, site=False, depth=2)  # the literals passed

    def take_assigned(self, path, name, start, end, depth=0, members=False):
        """The statements of tokens[start:end] that assign or append to
        `name` (also as a member when `members`); whether there were any."""
        tokens, taken = self.units[path], False
        for k in range(max(start, 1), min(end, len(tokens) - 2)):
            if tokens[k] != ("id", name) or (tokens[k - 1][1] in (".", "->") and not members):
                continue
            op, following = tokens[k + 1], tokens[k + 2]
            if (op == ("op", "=") and following != ("op", "=")) or (
                    op == ("op", "+") and following == ("op", "=")):
                self.take(path, k, _statement_end(tokens, k), depth=depth)
                taken = True
        return taken

    def calls(self, function, caller):
        """The argument lists of the calls of `function`: in the caller's
        file if it calls it there, else in every file."""
        found = {path: [] for path in self.units}
        for path, tokens in self.units.items():
            for k in range(1, len(tokens) - 1):
                if tokens[k] == ("id", function) and tokens[k + 1] == ("op", "(") and \
                        _enclosing(self.functions[path], k)[0] is not None:
                    found[path].append((path, k + 1, _matching(tokens, k + 1)))
        return found[caller] or [call for where, calls in found.items()
                                 if self.visible(caller, where) for call in calls]

    def take_builder(self, path, name):
        """A function or member that holds a message which reaches a site
        only through an object: its bodies and its assignments, whole."""
        tokens, taken = self.units[path], False
        for start, end, _ in self.functions[path].get(name, ()):
            self.take(path, start, end, site=False)
            taken = True
        return self.take_assigned(path, name, 0, len(tokens), depth=1, members=True) or taken


def _raised_name(node):
    """The exception class a raise's expression names."""
    raised = node.func if isinstance(node, ast.Call) else node
    return getattr(raised, "id", getattr(raised, "attr", None))


def _walk_uncaught(node):
    """ast.walk, but past the raises of exceptions the module catches."""
    waiting = [node]
    while waiting:
        child = waiting.pop()
        if isinstance(child, ast.Raise) and child.exc is not None and \
                _raised_name(child.exc) in CAUGHT_INSIDE:
            continue
        yield child
        waiting.extend(ast.iter_child_nodes(child))


class PythonMessages:
    """The literals of every raise statement of the module, with the
    functions and classes it calls (by name) and the local variables it
    uses (their assignments in the same function)."""

    def __init__(self, modules):
        self.modules = modules  # path -> ast.Module
        self.definitions = {}
        self.parents = {}
        for path, tree in modules.items():
            for node in ast.walk(tree):
                for child in ast.iter_child_nodes(node):
                    self.parents[child] = node
                if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                    self.definitions.setdefault(node.name, []).append((path, node))
        self.seen = set()
        self.found = []  # (path, literal)

    def sites(self):
        for path, tree in self.modules.items():
            for node in ast.walk(tree):
                if isinstance(node, ast.Raise) and node.exc is not None:
                    yield path, node.exc

    def take(self, path, node, site=True, depth=0):
        if id(node) in self.seen:
            return
        self.seen.add(id(node))
        for child in _walk_uncaught(node):
            if isinstance(child, ast.JoinedStr):
                parts = child.values
                self.found.append((path, "".join(
                    part.value if isinstance(part, ast.Constant) else GAP for part in parts)))
            elif isinstance(child, ast.Constant) and isinstance(child.value, str):
                if not isinstance(self.parents.get(child), (ast.JoinedStr, ast.Expr)):
                    self.found.append((path, child.value))
            elif isinstance(child, ast.Call) and depth < 2:
                function = child.func
                name = function.attr if isinstance(function, ast.Attribute) else getattr(
                    function, "id", None)
                for where, definition in self.definitions.get(name, ()):
                    self.take(where, definition, site=False, depth=depth + 1)
            elif site and isinstance(child, ast.Name):
                self.take_assignments(path, node, child.id)

    def take_assignments(self, path, node, name):
        function = node
        while function is not None and not isinstance(function, ast.FunctionDef):
            function = self.parents.get(function)
        if function is None:
            return
        for child in ast.walk(function):
            targets = (child.targets if isinstance(child, ast.Assign) else
                       [child.target] if isinstance(child, (ast.AugAssign, ast.AnnAssign)) else [])
            if any(isinstance(t, ast.Name) and t.id == name for t in targets) and child.value:
                self.take(path, child.value)


# Messages that reach a message site only through an object (a member set in
# one place and thrown in another, a result passed between threads): each
# such function or member is taken whole, with what it calls.
BUILDERS = [
    ("plughost/isolation.cpp", "message"),  # Outcome: what the child did
    ("plughost/isolation.cpp", "describe"),
    ("plughost/isolation.cpp", "printed"),  # eval's note on a printing plug-in
    ("plughost/isolation.cpp", "broken"),  # a child that garbled its messages
    ("plughost/isolation.cpp", "cause"),
    ("plughost/isolation_posix.cpp", "cause"),  # the signal
    ("plughost/isolation_windows.cpp", "cause"),  # the exception code
    ("plughost/eval_input.cpp", "rowError"),  # a CSV row, thrown by the pipeline
    ("plughost/eval_input.cpp", "emptyRowsError_"),
    ("contract/fp_control.hpp", "describe"),  # the state a plug-in changed
    ("plughost/isolation.cpp", "Watch"),  # a plug-in that forked, told by the child
    ("plughost/child_process_posix.cpp", "error"),  # why no child could be started
    ("plughost/child_process_windows.cpp", "error"),
]

# Messages the sources make that are not error lines a user meets, each with
# the reason.  A fragment listed here is left out wherever it occurs.
NOT_USER_ERRORS = {
    "eval: a block was cut inside a record": "an internal invariant; a bug, not a user's error",
    "a request's body does not have the length its head gives": "an internal invariant; a bug, "
                                                                "not a user's error",
    "block too large for one eval call": "Plugin::eval's precondition for C++ hosts; plughost "
                                         "cuts blocks below it",
    "input shorter than the output block": "Plugin::eval's precondition for C++ hosts",
    "has no attribute": "Python's own AttributeError for a misspelt module attribute",
    "identifier result_unit arguments messages output_check test_yaml": "a namedtuple's fields",
    "from --args": "where the argument count came from, as check and info show it",
    "argument expected": "the wrong-count message's words, which the module reads",
    "arguments expected": "the wrong-count message's words, which the module reads",
    # The parts of a library file named in why its description cannot be
    # read: the module does not raise those, it leaves the description out.
    "the DOS header": "a part of the file named in a reason the module does not raise",
    "the PE signature": "a part of the file named in a reason the module does not raise",
    "the COFF header": "a part of the file named in a reason the module does not raise",
    "the file's first bytes": "a part of the file named in a reason the module does not raise",
}

# Exceptions the module raises and catches itself: a description it cannot
# read is not used, and the reason is in the function's argument_source.
CAUGHT_INSIDE = {"BinaryFormatError", "DescriptionError"}


def printed_literals(root, builders=BUILDERS):
    """The literals of every message that plughost's and the module's
    message sites make, with the file each comes from."""
    units, includes = {}, {}
    for folder in ("plughost", "loader", "contract"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".c"):
                name, text = path.relative_to(root).as_posix(), path.read_text(encoding="utf-8")
                units[name] = cpp_tokens(text)
                includes[name] = re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M)
    cpp = CppMessages(units, includes)
    for path, tokens in units.items():
        # contract/'s own messages are check's verdicts; what plughost
        # prints of it is reached from plughost's sites.
        if not path.startswith("contract/"):
            for start, end in cpp_sites(tokens):
                cpp.take(path, start, end)
    for path, name in builders:
        if not cpp.take_builder(path, name):
            raise SystemExit(f"{path} has no function or member {name} (BUILDERS is stale)")
    modules = {}
    for path in sorted((root / "python" / "plugfunctions").rglob("*.py")):
        modules[path.relative_to(root).as_posix()] = ast.parse(path.read_text(encoding="utf-8"))
    python = PythonMessages(modules)
    for path, node in python.sites():
        if _raised_name(node) not in CAUGHT_INSIDE:
            python.take(path, node)
    return cpp.found + python.found


def message_fragments(literal):
    """The parts of a message literal that a reader would search for: the
    text between its values (printf conversions, f-string fields) of two
    or more words; paths and identifiers are no words."""
    for part in re.split(r"\0|%[-+ #0-9.]*[a-zA-Z]+", literal):
        part = normal(part)
        words = [word for word in part.split(" ") if re.search(r"[A-Za-z]{2}", word)]
        if len(words) >= 2 and not part.startswith("/") and "<" not in part:
            yield part


def page_quotes(page):
    """Every backticked text of the page, pipes unescaped, normalised."""
    return [normal(text.replace("\\|", "|")) for text in re.findall(r"`([^`]+)`", page)]


def undocumented(root, page, builders=BUILDERS):
    """The message fragments of the sources that the page does not quote
    (fragment -> the file that prints it), and how many distinct ones
    were held."""
    quotes = GAP.join(page_quotes(page))
    missing, held = {}, set()
    for path, literal in printed_literals(root, builders):
        for fragment in message_fragments(literal):
            if fragment in NOT_USER_ERRORS:
                continue
            held.add(fragment)
            if fragment not in quotes:
                missing.setdefault(fragment, path)
    return missing, len(held)


def check_printed(root, page):
    """Every message fragment of the sources is quoted on the page."""
    missing, held = undocumented(root, page)
    for fragment, path in sorted(missing.items(), key=lambda item: item[1]):
        print(f"{path} prints {fragment!r}, which docs/troubleshooting.md does not quote")
    if missing or held == 0:
        return 1
    print(f"the {held} message fragments of plughost and the module are on docs/troubleshooting.md")
    return 0


def check_quoted(root, page):
    """Every line the page quotes is printed by the sources."""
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


def main():
    root = pathlib.Path(sys.argv[1])
    direction = sys.argv[2] if len(sys.argv) > 2 else "quoted"
    page = (root / "docs" / "troubleshooting.md").read_text(encoding="utf-8")
    return {"quoted": check_quoted, "printed": check_printed}[direction](root, page)


if __name__ == "__main__":
    sys.exit(main())
