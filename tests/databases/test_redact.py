"""Secrets masked where they stand: the value of a secret attribute, in a connection string, a
command line recorded in a results file and a driver's message that quotes either; the rest of
the text as it was, however short or common the password."""

from __future__ import annotations

import re

import pytest
from support.cli_run import assert_one_line_error, vexal
from support.realdb import ORDERS_SMALL

from vexal.databases.redact import redact
from vexal.measure.provenance import command_line

PASSWORDS = pytest.mark.parametrize(
    "password",
    ["x", "e", "postgres", "Vx9-a_much=longer!password-of-40-chars.."],
    ids=["one letter x", "one letter e", "the user name", "forty characters"],
)
assert len("Vx9-a_much=longer!password-of-40-chars..") == 40

CONN_STR = "Driver={PostgreSQL Unicode};Servername=db;UID=postgres;PWD=<pw>;Database=bench"
MASKED = "Driver={PostgreSQL Unicode};Servername=db;UID=postgres;PWD=***;Database=bench"

# (text, the text redacted); <pw> stands for the password.
TEXTS = {
    "the connection string": (CONN_STR, MASKED),
    "the password last": ("Driver=d;UID=u;PWD=<pw>", "Driver=d;UID=u;PWD=***"),
    "a key in any case, spaces around =": (
        "Driver=d;password = <pw> ;UID=u",
        "Driver=d;password = *** ;UID=u",
    ),
    "a braced value with ; and }} inside": (
        "Driver=d;PWD={<pw>;x}}y};UID=u",
        "Driver=d;PWD=***;UID=u",
    ),
    "a braced value that never closes": ("Driver=d;PWD={<pw>;x", "Driver=d;PWD=***"),
    "other secret attributes": (
        "AccessToken=<pw>;KeyStoreSecret={<pw>};Auth_Client_Secret=<pw>;ApiKey=<pw>;ProxyPwd=<pw>",
        "AccessToken=***;KeyStoreSecret=***;Auth_Client_Secret=***;ApiKey=***;ProxyPwd=***",
    ),
    "attributes that hold no secret, whatever their value": (
        "UID=<pw>;Database=<pw>;Authentication=ActiveDirectoryPassword",
        "UID=<pw>;Database=<pw>;Authentication=ActiveDirectoryPassword",
    ),
    "a message that quotes the connection string": (
        f"[unixODBC]invalid connection string '{CONN_STR}' (attribute 7)",
        f"[unixODBC]invalid connection string '{MASKED}' (attribute 7)",
    ),
    "a message that quotes the attribute": (
        "unknown attribute PWD=<pw> at offset 42",
        "unknown attribute PWD=*** at offset 42",
    ),
    "another value after a secret key, masked to the end of the pair": (
        "the string had PWD=zz-other then UID=u; and more",
        "the string had PWD=***; and more",
    ),
    "a message whose words hold the password's letters": (
        'SQLExecute failed: ERROR: relation "public.nothere" does not exist',
        'SQLExecute failed: ERROR: relation "public.nothere" does not exist',
    ),
    "a message that names the user": (
        'FATAL:  password authentication failed for user "postgres"',
        'FATAL:  password authentication failed for user "postgres"',
    ),
    "the password alone, quoted as no attribute": (
        "login as '<pw>' refused",
        "login as '<pw>' refused",
    ),
}


@PASSWORDS
@pytest.mark.parametrize(("text", "expected"), TEXTS.values(), ids=TEXTS.keys())
def test_a_secret_is_masked_where_it_stands_and_nowhere_else(password, text, expected):
    conn_str = CONN_STR.replace("<pw>", password)
    redacted = redact(text.replace("<pw>", password), conn_str)
    assert redacted == expected.replace("<pw>", password)


# (the words after "vexal", the words recorded); <cs> stands for the connection string.
COMMAND_LINES = {
    "the connection string a word of its own": (
        ["probe", "--conn-str", "<cs>", "--table", "t"],
        ["vexal", "probe", "--conn-str", MASKED, "--table", "t"],
    ),
    "the connection string after --conn-str=": (
        ["compare", "--conn-str=<cs>", "--table", "t"],
        ["vexal", "compare", f"--conn-str={MASKED}", "--table", "t"],
    ),
    "other words that hold the password's letters": (
        ["probe", "--conn-str", "<cs>", "--table", "<pw>", "--json", "<pw>.json"],
        ["vexal", "probe", "--conn-str", MASKED, "--table", "<pw>", "--json", "<pw>.json"],
    ),
}


@PASSWORDS
@pytest.mark.parametrize(("argv", "expected"), COMMAND_LINES.values(), ids=COMMAND_LINES.keys())
def test_a_recorded_command_line_masks_the_password_in_place(password, argv, expected):
    conn_str = CONN_STR.replace("<pw>", password)
    words = [word.replace("<cs>", conn_str).replace("<pw>", password) for word in argv]
    assert command_line(words, conn_str) == [word.replace("<pw>", password) for word in expected]


# ---- real drivers ----------------------------------------------------------------------------


@pytest.mark.python_child
def test_a_driver_message_stays_whole_with_a_one_letter_password(postgres_db, tmp_path):
    # The server trusts local logins: the password is sent and not needed.
    conn_str = f"{postgres_db.conn_str};PWD=e"
    result = vexal(
        "probe", "--conn-str", conn_str, "--table", "public.nothere", "--repeat", "1",
        "--block-sizes", "64", cwd=tmp_path,
    )  # fmt: skip

    message = assert_one_line_error(result, 1)
    assert 'relation "public.nothere" does not exist' in message
    assert "***" not in message


@pytest.mark.python_child
def test_a_failed_login_shows_no_password(mariadb_db, tmp_path):
    wrong = "Wrong-password-of-forty-characters-7f3a9"
    conn_str = re.sub(r"PWD=[^;]*", f"PWD={wrong}", mariadb_db.conn_str)
    result = vexal(
        "compare", "--conn-str", conn_str, "--table", mariadb_db.table_name(ORDERS_SMALL),
        "--repeat", "1", "--block-sizes", "64", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    message = assert_one_line_error(result, 1)
    assert "Access denied for user" in message
    assert wrong not in result.stdout + result.stderr
    for written in tmp_path.iterdir():
        assert wrong.encode() not in written.read_bytes()
