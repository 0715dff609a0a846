"""Keeping a connection string's secrets out of what vexal shows and writes.

A connection string may hold a password (``PWD=...``) or another secret, so no message,
table, JSON file or plot carries it. ``redact`` masks a secret where it stands: as the value
of a secret attribute, ``KEY=value`` or ``KEY={value}``, wherever such a pair appears, in the
connection string itself, in a word of a command line, or in a driver's message that quotes
the connection string or the attribute. It masks nothing else: a password's letters inside
other words stay as they are, since masking every occurrence of a short or common password
(``e``, ``postgres``) garbles messages and spells the password out by its gaps.

A secret attribute is one whose key, case-insensitively, holds one of ``SECRET_KEY_PARTS``:

- ``pwd``, ``password``, ``passwd``, ``passphrase``: ``PWD``, ``Password``, ``ProxyPwd``,
  ``SSLKeyStorePwd``, ``priv_key_file_pwd``;
- ``secret``, ``token``, ``key``, ``credential``: ``KeyStoreSecret``, ``ClientSecret``,
  ``AccessToken``, ``RefreshToken``, ``ApiKey``, ``SecretKey``, ``Credentials``. A few such
  keys name a file or an id instead (``SSLKey``, ``KeyStorePrincipalId``): hiding a path
  costs less than showing a key that was not foreseen.

``UID`` is none (a user name is no secret, and drivers name it in their messages), nor is
``Authentication``: its values name a way of logging in (``SqlPassword``,
``ActiveDirectoryPassword``), while the password itself stands in ``PWD``.
"""

from __future__ import annotations

import re

from vexal.databases.connection_strings import attributes

MASK = "***"

SECRET_KEY_PARTS = (
    "pwd",
    "password",
    "passwd",
    "passphrase",
    "secret",
    "token",
    "key",
    "credential",
)

# A key and its "=": a name that starts where a word starts, so that no part of a longer word
# is taken for one.
_KEY = re.compile(r"(?<!\w)(?P<key>[A-Za-z_]\w*)[ \t]*=[ \t]*")
# Where an unbraced value of unknown length ends: at the next attribute or the end of the line.
_PLAIN_VALUE_END = re.compile(r"[;\r\n]|\Z")
# What may follow a known secret value in a message: the end of the pair, of a word or of a
# quotation.
_AFTER_VALUE = re.compile(r"[;\s'\"`)\]}>]|\Z")


def is_secret_key(key: str) -> bool:
    """Whether an attribute of this key holds a secret (see the module's docstring)."""
    lowered = key.lower()
    return any(part in lowered for part in SECRET_KEY_PARTS)


def _secret_values(conn_str: str) -> list[str]:
    """The secret values of the connection string, as written and as the driver reads them
    (braces removed, ``}}`` as ``}``), longest first."""
    values = set()
    for attribute in attributes(conn_str):
        if is_secret_key(attribute.key):
            values.add(attribute.value)
            values.add(conn_str[attribute.start : attribute.end].split("=", 1)[1].strip())
    return sorted(filter(None, values), key=len, reverse=True)


def _braced_end(text: str, start: int) -> int:
    """The end of the braced value that opens at ``start`` (``}}`` stands for ``}``); the end
    of the line when its brace never closes."""
    position = start + 1
    while position < len(text):
        if text[position] == "}":
            if text.startswith("}}", position):
                position += 2
                continue
            return position + 1
        if text[position] in "\r\n":
            return position
        position += 1
    return position


def _value_end(text: str, start: int, known: list[str]) -> int:
    """Where the value that begins at ``start`` ends. A braced one ends at its closing brace;
    one of the connection string's own secrets, where it ends; any other, as a connection
    string's value does, at ``;`` (or the end of the line)."""
    if text.startswith("{", start):
        return _braced_end(text, start)
    for value in known:
        if text.startswith(value, start) and _AFTER_VALUE.match(text, start + len(value)):
            return start + len(value)
    return _PLAIN_VALUE_END.search(text, start).start()


def redact(text: str, conn_str: str = "") -> str:
    """The text with the value of every secret attribute in it replaced by ``***``.
    ``conn_str`` is the connection string the text may quote: where one of its secret values
    follows a secret key, exactly that much is masked, and the message after it kept."""
    known = _secret_values(conn_str)
    pieces = []
    kept_from = 0
    position = 0
    while (match := _KEY.search(text, position)) is not None:
        position = match.end()
        if not is_secret_key(match["key"]):
            continue
        end = _value_end(text, position, known)
        if end > position:
            pieces += [text[kept_from:position], MASK]
            kept_from = end
        position = end
    pieces.append(text[kept_from:])
    return "".join(pieces)
