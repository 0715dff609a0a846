"""Property tests of pullprobe over arbitrary table names and connection strings.

The stand-in driver's journal (support/standin.py) shows what reached the driver: the connection
strings it was handed and the statement texts it was asked to run. The table-name gate must
let through only plain one- and two-part identifiers and put nothing else into a statement;
the packet-size completion must follow its rule for whatever string the caller gives.

The oracles work on the bytes the module sees (a ``str`` arrives as UTF-8). Identifier bytes
are ASCII letters, digits and the underscore: no byte above 127 is a letter in the C or a
UTF-8 locale. Exception texts quote a name with NUL and bytes that are not UTF-8 as \\xNN.
"""

from __future__ import annotations

import string

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.standin import Table

from vexal._pullprobe import pullprobe

ORDERS = Table("dbo.orders", 3, [("id", "int"), ("name", "varchar(8)")])

IDENTIFIER_BYTES = frozenset((string.ascii_letters + string.digits + "_").encode())

# The journal is reset by hand for every example; the fixture's own reset and its check for
# leaked handles bracket the whole test.
journalled = settings(
    max_examples=200,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def plain_identifier(part: bytes) -> bool:
    return bool(part) and not part[:1].isdigit() and all(b in IDENTIFIER_BYTES for b in part)


def qualified(raw: bytes) -> bytes | None:
    """The name the statement should carry, or None for a name that must be refused."""
    if plain_identifier(raw):
        return b"dbo." + raw
    schema, dot, table = raw.partition(b".")
    if dot and plain_identifier(schema) and plain_identifier(table):
        return raw
    return None


def refusal(raw: bytes) -> str:
    """The refusal's text: the name with NUL and bytes that are not UTF-8 written as \\xNN."""
    return "Invalid table identifier: " + raw.decode("utf-8", "backslashreplace").replace(
        "\0", "\\x00"
    )


def check_refused(name, raw: bytes, call) -> None:
    expected = refusal(raw)
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == expected, name


# ---- table names ---------------------------------------------------------------------------

identifiers = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,12}", fullmatch=True)
two_part = st.builds(lambda s, t: f"{s}.{t}", identifiers, identifiers)

# What may slip into a name: separators, quoting, comment starts, white space, NUL, non-ASCII
# letters and digits (Unicode calls them alphanumeric, C does not), a leading digit.
INTRUDERS = [
    ".",
    " ",
    "\t",
    "\n",
    "\0",
    ";",
    "'",
    '"',
    "[",
    "]",
    "`",
    "-",
    "--",
    "/*",
    "#",
    "@",
    "$",
    "(",
    ")",
    ",",
    "*",
    "=",
    "\u00e9",
    "\u00df",
    "\u0661",
    "\u00b2",
    "\uff41",
    "\U0001d41a",
    "0",
    "9",
]


@st.composite
def disturbed(draw, names) -> str:
    """A valid name with something inserted or put in place of one character."""
    name = draw(names)
    intruder = draw(st.sampled_from(INTRUDERS))
    at = draw(st.integers(0, len(name)))
    if draw(st.booleans()) and at < len(name):
        return name[:at] + intruder + name[at + 1 :]
    return name[:at] + intruder + name[at:]


table_names = st.one_of(
    identifiers,
    two_part,
    disturbed(identifiers),
    disturbed(two_part),
    st.builds(lambda a, b, c: f"{a}.{b}.{c}", identifiers, identifiers, identifiers),
    st.sampled_from(["", ".", "..", "dbo.", ".orders", "dbo.orders", "_", "_._", "1", "a.1"]),
    st.sampled_from(["orders\0", "\0", "a\0b", "dbo.\0x", "a.b\0.c", "\0\u00e9"]),
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=16),
)


@journalled
@given(name=table_names)
def test_names_are_checked_before_any_connection(standin, name):
    standin.reset_logs()
    raw = name.encode("utf-8")
    conn_str = standin.connection_string([ORDERS])
    call = lambda: pullprobe(conn_str, name, [])  # noqa: E731
    if qualified(raw) is None:
        check_refused(name, raw, call)
    else:
        assert call() == {}
    assert standin.connection_strings() == []


@journalled
@given(raw=st.one_of(table_names.map(lambda n: n.encode("utf-8")), st.binary(max_size=12)))
def test_names_given_as_bytes_are_checked_byte_by_byte(standin, raw):
    standin.reset_logs()
    conn_str = standin.connection_string([ORDERS])
    call = lambda: pullprobe(conn_str, raw, [])  # noqa: E731
    if qualified(raw) is None:
        check_refused(raw, raw, call)
    else:
        assert call() == {}
    assert standin.connection_strings() == []


@journalled
@given(name=table_names)
def test_only_plain_names_reach_the_statement(standin, name):
    standin.reset_logs()
    raw = name.encode("utf-8")
    target = qualified(raw)
    if target is None:
        conn_str = standin.connection_string([ORDERS])
        check_refused(name, raw, lambda: pullprobe(conn_str, name, [4]))
        assert standin.connection_strings() == []
        assert standin.statements() == []
        return
    conn_str = standin.connection_string([Table(target.decode(), 2)])
    result = pullprobe(conn_str, name, [4])
    assert list(result) == [4]
    assert result[4]["total_rows"] == 2
    assert standin.statements() == ["SELECT * FROM " + target.decode()]


# ---- connection strings --------------------------------------------------------------------

# Words whose keys unixODBC or the stand-in act on; extra text must not spell them.
RESERVED_WORDS = ("driver", "dsn", "savefile", "table", "faults")

# Spellings of the packet-size keyword, right and wrong: mixed case, blanks (which the rule
# ignores), tabs (which it does not), look-alikes that only Unicode case mapping would lower onto
# ASCII (Kelvin sign, long s, fullwidth letters), an extra letter, a missing "=".
SPACERS = ["", "", " ", "  ", "\t"]
LOOKALIKES = {"k": "\u212a", "s": "\u017f", "p": "\uff50", "e": "\uff25"}


@st.composite
def packet_size_keys(draw) -> str:
    # At most one look-alike per key, so that it alone decides whether the key counts.
    swapped = draw(st.sampled_from([None, None, None, *LOOKALIKES]))
    letters = []
    for c in "packetsize":
        if c == swapped:
            letters.append(LOOKALIKES[c])
        else:
            letters.append(c.upper() if draw(st.booleans()) else c)
        letters.append(draw(st.sampled_from(SPACERS)))
    key = "".join(letters) + draw(st.sampled_from(["", "", "s", "_"]))
    equals = draw(st.sampled_from(["=", "=", " =", "= ", "\t=", "", "==", ":"]))
    return key + equals + draw(st.sampled_from(["4096", "", "16384", "x", "{1;2}"]))


FRAGMENTS = [" ", "\t", "=", ";", ";;", "{", "}", "}}", "x", "App=", "Server=h", "\u00e9"]

extra_text = (
    st.lists(
        st.one_of(
            packet_size_keys(),
            st.sampled_from(FRAGMENTS),
            st.text(
                st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"),
                max_size=12,
            ),
        ),
        max_size=5,
    )
    .map("".join)
    .filter(lambda text: not any(word in text.lower() for word in RESERVED_WORDS))
)

# Plain pairs before the driver's own: no braces, which could swallow the Driver keyword.
leading_pairs = st.lists(
    st.tuples(
        st.sampled_from(["Server", "Database", "UID", "App", "Packet Size", "PACKETSIZE", "x"]),
        st.text(alphabet=string.ascii_letters + string.digits + " .=-_", max_size=8),
    ),
    max_size=3,
).map(lambda pairs: "".join(f"{key}={value};" for key, value in pairs))


def completed(conn_str: str) -> str:
    """The string the driver should receive for ``conn_str``."""
    if b"packetsize=" in conn_str.encode("utf-8").lower().replace(b" ", b""):
        return conn_str
    separator = ";" if conn_str and not conn_str.endswith(";") else ""
    return conn_str + separator + "PacketSize=16384"


@journalled
@given(
    leading=leading_pairs,
    separator=st.sampled_from([";", "; ", ";;"]),
    trailing=extra_text,
)
def test_packet_size_completion_holds_for_any_string(standin, leading, separator, trailing):
    standin.reset_logs()
    conn_str = leading + standin.connection_string([ORDERS]) + separator + trailing
    result = pullprobe(conn_str, "orders", [2])
    assert result[2]["total_rows"] == 3
    assert standin.connection_strings() == [completed(conn_str)]


@journalled
@given(key=packet_size_keys(), separator=st.sampled_from([";", "; ", ";;"]))
def test_one_keyword_spelling_decides_the_completion(standin, key, separator):
    # Only this key can name a packet size here, so its spelling alone decides.
    standin.reset_logs()
    conn_str = standin.connection_string([ORDERS]) + separator + key
    pullprobe(conn_str, "orders", [2])
    assert standin.connection_strings() == [completed(conn_str)]
