"""The count a wrong-count message states, by the rule the C++ loader and
the kit follow: the table of messages is the one their tests read."""
import os

from conftest import SOURCE_DIR


def _table():
    path = os.path.join(SOURCE_DIR, "tests", "fixtures", "count_messages.txt")
    with open(path, encoding="utf-8") as table:
        for line in table.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            count, _, message = line.partition("\t")
            yield (None if count == "-" else int(count)), message


def test_every_message_of_the_table_states_its_count():
    from plugfunctions import _function
    cases = list(_table())
    assert cases
    for count, message in cases:
        assert _function._count_from_message(message) == count, message
    assert _function._count_from_message(None) is None
