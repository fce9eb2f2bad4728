#!/usr/bin/env python3
"""What check_troubleshooting.py's "printed" direction finds in small
source trees: the messages it must ask the page for, however the code puts
them together, and the text it must leave alone.

Usage: check_troubleshooting_test.py
"""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_troubleshooting as checker  # noqa: E402

# Each case: the files of a tree, the fragments the page must quote, and
# text of the same tree that is no message and must not be asked for.
CASES = [
    ("a literal thrown as it stands",
     {"plughost/a.cpp": 'void f(int n) { if (n) throw UsageError("--frob needs a value"); }'},
     {"--frob needs a value"}, set()),
    ("the words between the values, each run of two or more words",
     {"plughost/a.cpp": 'void f(std::string x) {\n'
                        '  throw InputError("cannot frob " + x + " today; frob " + x + " later");\n'
                        '}'},
     {"cannot frob", "today; frob"}, {"later"}),
    ("a local variable assigned and appended to before the throw",
     {"plughost/a.cpp": 'void f(bool b) {\n'
                        '  std::string why = "the frob broke";\n'
                        '  if (b) why += " twice over";\n'
                        '  std::string unrelated = "not a message at all";\n'
                        '  throw LoadError(why);\n'
                        '}'},
     {"the frob broke", "twice over"}, {"not a message at all"}),
    ("a parameter: the literals the callers pass",
     {"plughost/a.cpp": 'void fail(const std::string &what) { throw InputError("row: " + what); }\n'
                        'void g() { fail("quote inside a field"); }\n'
                        'void h() { other("some other words"); }'},
     {"quote inside a field"}, {"some other words"}),
    ("a helper in an included header, and one of the same name not included",
     {"plughost/a.cpp": '#include "why.hpp"\n'
                        'void f() { throw UsageError(reason() + " (see the help)"); }',
      "loader/why.hpp": 'inline std::string reason() { return "the helper reason"; }',
      "plughost/elsewhere.cpp": 'std::string reason() { return "an unrelated reason"; }'},
     {"the helper reason", "see the help"}, {"an unrelated reason"}),
    ("printf to stderr, its conversions as values; stdout is output, not an error",
     {"plughost/a.cpp": 'void f(const char *x) {\n'
                        '  std::fprintf(stderr, "plughost: note: %s was odd here\\n", x);\n'
                        '  std::printf("%s rows were written\\n", x);\n'
                        '}'},
     {"plughost: note", "was odd here"}, {"rows were written"}),
    ("comments, asm text and preprocessor lines are no messages",
     {"plughost/a.cpp": '#error "this platform is not known"\n'
                        '// throw UsageError("a commented out message");\n'
                        'void f() { asm volatile("mrs %0, fpcr" : "=r"(x)); '
                        'throw UsageError("a real message"); }'},
     {"a real message"}, {"a commented out message", "mrs", "this platform is not known"}),
    ("a Python raise with an f-string, and the helper it calls",
     {"python/plugfunctions/a.py": 'def _says(x):\n'
                                   '    return f" (it says {x})"\n'
                                   'def f(x):\n'
                                   '    raise ValueError(f"cannot frob {x} today{_says(x)}")\n'},
     {"cannot frob", "it says"}, set()),
    ("a Python exception the module catches itself is no error line",
     {"python/plugfunctions/a.py": 'class DescriptionError(ValueError):\n'
                                   '    """A description that cannot be read."""\n'
                                   'def f():\n'
                                   '    raise DescriptionError("line 1 is not right")\n'
                                   'def g(problem):\n'
                                   '    message = f"{problem} is a real error"\n'
                                   '    raise OSError(message)\n'},
     {"is a real error"}, {"line 1 is not right", "A description that cannot be read"}),
]


def tree(directory, files):
    root = pathlib.Path(directory)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


def page_quoting(fragments):
    return "| line | cause | fix |\n|---|---|---|\n" + "".join(
        f"| `{fragment}` | a cause | a fix |\n" for fragment in sorted(fragments))


class PrintedMessages(unittest.TestCase):
    def test_each_message_is_asked_for_and_nothing_else(self):
        for name, files, required, left_alone in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                root = tree(directory, files)
                missing, _ = checker.undocumented(root, "", builders=[])
                self.assertEqual(set(missing), required)
                self.assertFalse(left_alone & set(missing))
                missing, held = checker.undocumented(root, page_quoting(required), builders=[])
                self.assertEqual(missing, {})
                self.assertEqual(held, len(required))

    def test_a_member_set_in_one_place_is_asked_for_when_named_a_builder(self):
        files = {"plughost/a.cpp": 'void Child::read() { broken = "garbled its messages"; }\n'
                                   'void f(const Child &c) { throw PluginFault{c.what()}; }'}
        with tempfile.TemporaryDirectory() as directory:
            root = tree(directory, files)
            self.assertEqual(checker.undocumented(root, "", builders=[])[0], {})
            missing, _ = checker.undocumented(root, "", builders=[("plughost/a.cpp", "broken")])
            self.assertEqual(set(missing), {"garbled its messages"})
            with self.assertRaises(SystemExit):
                checker.undocumented(root, "", builders=[("plughost/a.cpp", "renamed")])


if __name__ == "__main__":
    unittest.main()
