"""Property tests of ``generate`` over arbitrary and hostile arguments.

Every call either returns exactly one batch whose values equal the pure-Python model
(support/reference_generator.py) or raises exactly the documented exception of the first failing
check, in the order rows, null_fraction, the schema's items in dictionary order, then the
empty schema. Argument conversion (pybind11) comes before all of them.

The oracle here works on the bytes the module sees: a ``str`` arrives as its UTF-8 encoding,
type strings are lowered byte by byte with C's ``tolower`` (ASCII letters only, so
``bytes.lower`` models it, not ``str.lower``). Exception texts quote the caller's bytes with NUL
and bytes that are not UTF-8 written as \\xNN, so that the documented exception always arrives;
exported field names travel as C strings, so consumers see them up to their first NUL.
"""

from __future__ import annotations

import math

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from support import reference_generator as ref
from support.rowsmith_helpers import ACCEPTED_TYPE_STRINGS, ARROW_TYPES, physical_values, read_batch

from vexal.rowsmith import generate

KIND_OF = {spelling.encode(): kind for spelling, kind in ACCEPTED_TYPE_STRINGS.items()}

UNKNOWN_TYPE_TAIL = (
    "'.  Supported: int8, int16, int32, int64, uint8\u2013uint64, bool, float32, float64, "
    "string, date, time, timestamp, duration, binary, uuid, serial"
)

INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1

# Characters that Unicode case mapping or normalisation relates to an ASCII letter, while C's
# tolower leaves their bytes alone: long s, dotless i, dotted capital I, Kelvin sign.
LOOKALIKES = {"s": "\u017f", "i": "\u0131\u0130", "k": "\u212a"}


def lookalikes(c: str) -> str:
    """Non-ASCII stand-ins for one ASCII character: its fullwidth form, and any of the above."""
    return chr(ord(c) - 0x21 + 0xFF01) + LOOKALIKES.get(c.lower(), "")


# ---- the oracle ----------------------------------------------------------------------------


class Uncastable(Exception):
    """Marks a schema key or value that pybind11 cannot convert to a byte string."""


def as_bytes(item) -> bytes:
    """The byte string pybind11 makes of a schema key or value."""
    if isinstance(item, str):
        try:
            return item.encode("utf-8")
        except UnicodeEncodeError:
            raise Uncastable from None
    if isinstance(item, (bytes, bytearray)):
        return bytes(item)
    raise Uncastable


def c_text(raw: bytes) -> str | None:
    """A field name as consumers of the stream see it: up to the first NUL, as UTF-8; None when
    that is not valid UTF-8."""
    try:
        return raw.split(b"\0", 1)[0].decode("utf-8")
    except UnicodeDecodeError:
        return None


def quoted(raw: bytes) -> str:
    """Caller bytes as an exception text quotes them."""
    return raw.decode("utf-8", "backslashreplace").replace("\0", "\\x00")


# A parameter error: the message names the column, "column '<name>': ...".
COLUMN_ERROR = object()

# The suffixes the strategies below put after a type name that give a text column with
# parameters; any other name with parentheses is a parameter error naming the column.
SHAPED_TEXT = {
    (b"varchar", b"(10)"): ref.Text(0, 10),
    (b"nvarchar", b"(10)"): ref.Text(0, 10, wide=True),
    (b"nchar", b"(10)"): ref.Text(10, 10, wide=True),
    (b"varchar", b"(max)"): ref.Text(0, 32768),
    (b"nvarchar", b"(max)"): ref.Text(0, 16384, wide=True),
}


def shaped_kind(spelled: bytes):
    """The model of a known type name with parentheses, COLUMN_ERROR, or None if the name
    before the parentheses is no type."""
    name, parenthesis, arguments = spelled.partition(b"(")
    if not parenthesis or name.lower() not in KIND_OF:
        return None
    return SHAPED_TEXT.get((name.lower(), b"(" + arguments.lower()), COLUMN_ERROR)


def first_failure(schema: dict, rows: int, null_fraction: float):
    """(exception type, message or None) of the first failing check, or the parsed columns."""
    if rows < 1:
        return ValueError, "rows must be positive"
    if not 0.0 <= null_fraction <= 1.0:
        return ValueError, "null_fraction must be in [0.0, 1.0]"
    columns = []
    for key, value in schema.items():
        try:
            name = as_bytes(key)
            spelled = as_bytes(value)
        except Uncastable:
            return RuntimeError, None
        kind = KIND_OF.get(spelled.lower()) or shaped_kind(spelled)
        if kind is COLUMN_ERROR:
            return ValueError, "column '" + quoted(name) + "': "
        if kind is None:
            return ValueError, "Unknown column type: '" + quoted(spelled) + UNKNOWN_TYPE_TAIL
        columns.append((name, kind))
    if not columns:
        return ValueError, "schema must have at least one column"
    return columns


def string_column(name: bytes, rows: int) -> tuple[list[bytes], list[bytes]]:
    """The values of a string column formatted in full, and cut to the 127 bytes that fit the
    formatting area; which of the two long names get is the implementation's choice."""
    head = name.split(b"\0", 1)[0]
    full = [head + b"_%07d" % i for i in range(rows)]
    return full, [value[:127] for value in full]


def column_values(array: pa.Array) -> list:
    if pa.types.is_string(array.type):
        # Read as bytes: a value cut to 127 bytes may end inside a UTF-8 sequence.
        return array.view(pa.binary()).to_pylist()
    return physical_values(array)


def check_outcome(schema: dict, rows: int, seed: int, null_fraction: float) -> None:
    """Call generate and hold the outcome against the oracle."""
    expected = first_failure(schema, rows, null_fraction)
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as raised:
            generate(schema, rows, seed, null_fraction)
        if error is RuntimeError:
            # pybind11's cast error; its wording beyond this is pybind11's own.
            assert str(raised.value).startswith("Unable to cast Python instance")
        elif message is not None and message.startswith("column '"):
            assert type(raised.value) is ValueError
            assert str(raised.value).startswith(message)
        elif message is not None:
            assert type(raised.value) is ValueError
            assert str(raised.value) == message
        return

    assert rows <= 64, "the oracle compares whole columns only for small row counts"
    batch = read_batch(generate(schema, rows, seed, null_fraction))
    assert batch.num_rows == rows
    assert batch.num_columns == len(expected)
    model = ref.generate(
        [(name.decode("utf-8"), kind) for name, kind in expected], rows, seed, null_fraction
    )
    for index, ((name, kind), modelled) in enumerate(zip(expected, model)):
        field = batch.schema.field(index)
        assert field.name == c_text(name)
        assert field.type == (pa.utf8() if isinstance(kind, ref.Text) else ARROW_TYPES[kind])
        assert field.nullable
        values = column_values(batch.column(index))
        if isinstance(kind, ref.Text):
            assert values == [None if v is None else v.encode() for v in modelled]
        elif kind == "string":
            full, cut = string_column(name, rows)
            nulls = [value is None for value in modelled]
            assert values in (
                [None if null else v for v, null in zip(full, nulls)],
                [None if null else v for v, null in zip(cut, nulls)],
            )
        else:
            assert values == modelled, f"column {index} ({kind})"


# ---- strategies ----------------------------------------------------------------------------

# Text that encodes to UTF-8: any code point but the surrogates, NUL and controls included.
encodable_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)


@st.composite
def mixed_case(draw, text: str) -> str:
    flips = draw(st.lists(st.booleans(), min_size=len(text), max_size=len(text)))
    return "".join(c.upper() if flip else c for c, flip in zip(text, flips))


@st.composite
def spelled_as(draw, text: str):
    """A type string or name as str, bytes or bytearray (bytes kinds carry its UTF-8)."""
    form = draw(st.sampled_from(["str", "bytes", "bytearray"]))
    if form == "str":
        return text
    raw = text.encode("utf-8")
    return raw if form == "bytes" else bytearray(raw)


@st.composite
def type_string_text(draw) -> str:
    """A type name as a caller might get it right or wrong; the oracle decides which."""
    name = draw(st.sampled_from(sorted(ACCEPTED_TYPE_STRINGS)).flatmap(mixed_case))
    how = draw(
        st.sampled_from(
            ["as is", "prefix", "suffix", "insert", "lookalike", "lookalike", "truncate", "text"]
        )
    )
    if how == "prefix":
        return draw(st.sampled_from([" ", "\t", "\0", "\u00a0", "x"])) + name
    if how == "suffix":
        return name + draw(st.sampled_from([" ", "\0", "(10)", "(max)", "2", "s", "\u00e9"]))
    if how == "insert":
        at = draw(st.integers(0, len(name)))
        return name[:at] + draw(st.sampled_from(["\0", " ", "\u00e9", "_", "8"])) + name[at:]
    if how == "lookalike":
        at = draw(st.integers(0, len(name) - 1))
        return name[:at] + draw(st.sampled_from(lookalikes(name[at]))) + name[at + 1 :]
    if how == "truncate":
        return name[: draw(st.integers(0, len(name) - 1))]
    if how == "text":
        return draw(encodable_text)
    return name


valid_type_values = (
    st.sampled_from(sorted(ACCEPTED_TYPE_STRINGS)).flatmap(mixed_case).flatmap(spelled_as)
)
any_type_values = st.one_of(
    type_string_text().flatmap(spelled_as),
    # Bytes that are not UTF-8: never a type name, and the message cannot reach Python.
    st.binary(max_size=6).map(lambda raw: b"\xff" + raw),
)

column_names = st.one_of(
    encodable_text,
    st.sampled_from(["", "id", "\0", "a\0b", "\u00e9t\u00e9", "\U0001f600"]),
    # Long names: the value text outgrows the formatting area from 120 bytes of name on.
    st.text(alphabet="ab\u00e9\u20ac", min_size=100, max_size=160),
    st.text(min_size=200, max_size=400, alphabet=st.characters(blacklist_categories=("Cs",))),
)
name_keys = st.one_of(column_names, column_names.map(lambda n: n.encode("utf-8")))

uncastable = st.one_of(
    st.integers(),
    st.none(),
    st.floats(allow_nan=False),
    st.tuples(st.integers()),
    st.text(min_size=1, max_size=3).map(lambda t: t + "\ud800"),
)

valid_rows = st.integers(1, 24)
bad_rows = st.one_of(st.integers(-(2**63), 0), st.sampled_from([0, -1, -(2**63)]))
seeds = st.one_of(
    st.integers(0, UINT64_MAX), st.sampled_from([0, 1, 42, 43, UINT64_MAX - 1, UINT64_MAX])
)

valid_fractions = st.one_of(
    st.floats(0.0, 1.0, allow_subnormal=True),
    st.sampled_from(
        [0.0, -0.0, 1.0, 5e-324, 2.0**-1074, 2.0**-54, 2.0**-53, 0.5, math.nextafter(1.0, 0.0)]
    ),
    st.sampled_from([0, 1]),  # integers convert to 0.0 and 1.0
)
bad_fractions = st.one_of(
    st.sampled_from(
        [
            math.nan,
            -math.nan,
            math.inf,
            -math.inf,
            -5e-324,
            math.nextafter(1.0, 2.0),
            1.0000001,
            -0.1,
            2.0,
            -1,
        ]
    ),
    st.floats(min_value=1.0, exclude_min=True),
    st.floats(max_value=0.0, exclude_max=True),
)

valid_schemas = st.lists(st.tuples(name_keys, valid_type_values), min_size=1, max_size=5).map(dict)

relaxed = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---- properties ----------------------------------------------------------------------------


@relaxed
@given(schema=valid_schemas, rows=valid_rows, seed=seeds, null_fraction=valid_fractions)
def test_valid_calls_give_the_modelled_batch(schema, rows, seed, null_fraction):
    check_outcome(schema, rows, seed, null_fraction)


@relaxed
@given(
    items=st.lists(
        st.tuples(
            st.one_of(name_keys, uncastable),
            st.one_of(valid_type_values, any_type_values, uncastable),
        ),
        max_size=5,
    ),
    rows=st.one_of(valid_rows, bad_rows, st.just(INT64_MAX)),
    seed=seeds,
    null_fraction=st.one_of(valid_fractions, bad_fractions),
)
def test_any_call_gives_the_modelled_batch_or_the_first_documented_error(
    items, rows, seed, null_fraction
):
    schema = dict(items)
    # The largest row count is only tried where an earlier check must stop the call: a call
    # that got past them would try to build the whole batch.
    assume(rows != INT64_MAX or isinstance(first_failure(schema, rows, null_fraction), tuple))
    check_outcome(schema, rows, seed, null_fraction)


@settings(relaxed, max_examples=400)
@given(
    schema=st.lists(st.tuples(name_keys, any_type_values), min_size=1, max_size=3).map(dict),
    rows=valid_rows,
    null_fraction=valid_fractions,
)
def test_type_strings_are_matched_on_ascii_lowered_bytes(schema, rows, null_fraction):
    # rows and null_fraction always pass here, so every call gets to the type strings.
    check_outcome(schema, rows, 42, null_fraction)


@relaxed
@given(
    schema=st.one_of(st.just({}), valid_schemas),
    rows=st.one_of(
        valid_rows,
        bad_rows,
        st.integers(min_value=2**63),
        st.integers(max_value=-(2**63) - 1),
        st.floats(allow_nan=True),
    ),
    seed=st.one_of(seeds, st.integers(max_value=-1), st.integers(min_value=2**64), st.floats()),
    null_fraction=st.one_of(valid_fractions, bad_fractions),
)
def test_unconvertible_integers_are_type_errors_before_any_check(schema, rows, seed, null_fraction):
    rows_converts = isinstance(rows, int) and -(2**63) <= rows <= INT64_MAX
    seed_converts = isinstance(seed, int) and 0 <= seed <= UINT64_MAX
    if rows_converts and seed_converts:
        check_outcome(schema, rows, seed, null_fraction)
        return
    with pytest.raises(TypeError):
        generate(schema, rows, seed, null_fraction)
    with pytest.raises(TypeError):
        generate(schema, rows=rows, seed=seed, null_fraction=null_fraction)


@st.composite
def one_lookalike(draw) -> str:
    """An accepted type name with one character swapped for a non-ASCII stand-in."""
    name = draw(st.sampled_from(sorted(ACCEPTED_TYPE_STRINGS)).flatmap(mixed_case))
    at = draw(st.sampled_from([i for i, c in enumerate(name) if c.lower() in LOOKALIKES] or [0]))
    return name[:at] + draw(st.sampled_from(lookalikes(name[at]))) + name[at + 1 :]


@relaxed
@given(type_string=one_lookalike().flatmap(spelled_as), rows=valid_rows)
def test_non_ascii_stand_ins_never_name_a_type(type_string, rows):
    check_outcome({"c": type_string}, rows, 42, 0.0)
