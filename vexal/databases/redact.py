"""Keeping a connection string's secrets out of what vexal shows and writes.

A connection string may hold a password (``PWD=...``), so no message, table, JSON file or plot
carries it. Messages that come from drivers and libraries pass through ``redact`` first, in
case one of them echoes what it was given.
"""

from __future__ import annotations

import re

# Connection-string keys whose values are secrets; a value may be braced to hold ";".
_SECRET_VALUES = re.compile(
    r"(?:^|;)\s*(?:pwd|password)\s*=\s*(?:\{([^}]*)\}|([^;]*))", re.IGNORECASE
)


def redact(text: str, conn_str: str) -> str:
    """The text with the connection string and its password values replaced by ``***``."""
    secrets = [conn_str]
    for match in _SECRET_VALUES.finditer(conn_str):
        secrets.append(match[1] if match[1] is not None else match[2])
    for secret in sorted(filter(None, (s.strip() for s in secrets)), key=len, reverse=True):
        text = text.replace(secret, "***")
    return text
