"""Diagnostic text that is not clean UTF-8 still reaches Python as the RuntimeError's text.

SQLGetDiagRec hands the benchmark at most 511 bytes of a message, which can cut a character
in two, and a driver may send bytes of another encoding. Such bytes are written as \\xNN, as
Python's "backslashreplace" shows them, instead of turning the error into a UnicodeDecodeError.
"""

import pytest
from support.standin import CUT_UTF8_MESSAGE, PREFIX, Table

from vexal._pullprobe import parallel_pullprobe, pullprobe

ORDERS = Table("dbo.orders", 10, [("id", "int")])
MESSAGE_BYTES = 511  # what a 512-byte buffer holds besides the terminator

RUNS = [
    pytest.param(lambda cs: pullprobe(cs, "orders", [4]), id="pullprobe"),
    pytest.param(lambda cs: parallel_pullprobe(cs, "orders", 10, [2]), id="parallel"),
]


def as_python_shows(raw: bytes) -> str:
    return raw.decode("utf-8", errors="backslashreplace")


@pytest.mark.parametrize(
    ("fault", "message"),
    [
        pytest.param(
            "execute:not-utf8",
            f"{PREFIX}Injected execute failure (caf\\xe9 in Latin-1)",
            id="latin-1",
        ),
        # The cut leaves the first byte of an é at the end.
        pytest.param(
            "execute:cut-utf8",
            as_python_shows(CUT_UTF8_MESSAGE.encode()[:MESSAGE_BYTES]),
            id="character-cut-in-two",
        ),
    ],
)
@pytest.mark.parametrize("run", RUNS)
def test_driver_message_is_quoted_like_caller_text(standin, fault, message, run):
    with pytest.raises(RuntimeError) as raised:
        run(standin.connection_string([ORDERS], faults=[fault]))
    assert message.endswith(("(caf\\xe9 in Latin-1)", "é\\xc3"))
    assert str(raised.value) == f"bench: SQLExecute failed: [HY000] {message}"


# One of the two lengths puts the 511-byte cut of unixODBC's "Can't open lib" message inside a
# two-byte character, whatever the length of the folder's path.
@pytest.mark.parametrize("odd", ["", "x"], ids=["even", "odd"])
@pytest.mark.parametrize("run", RUNS)
def test_driver_manager_message_about_a_long_non_ascii_path(tmp_path, odd, run):
    driver = tmp_path / "no_such_dir" / (odd + "é" * 300 + ".so")
    with pytest.raises(RuntimeError) as raised:
        run(f"Driver={driver}")
    assert str(raised.value).startswith(
        "OdbcConnection: SQLDriverConnect failed: [01000] [unixODBC][Driver Manager]"
        f"Can't open lib '{tmp_path}"
    )
