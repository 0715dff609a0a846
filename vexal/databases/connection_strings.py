"""Reading and changing one attribute of an ODBC connection string.

A connection string is ``key=value`` pairs separated by ``;``. A value in braces may hold
``;`` and ``=``, and ``}}`` inside braces stands for one ``}``. Keys are compared without
regard to case, as drivers compare them. Nothing here knows what any key means.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

# One attribute: its key, then a braced value (with "}}" for "}") or a plain one up to ";".
_ATTRIBUTE = re.compile(
    r"\s*(?P<key>[^=;]*?)\s*=\s*(?P<value>\{(?:[^}]|\}\})*\}|[^;]*?)\s*(?:;|\Z)", re.DOTALL
)


@dataclass(frozen=True)
class Attribute:
    key: str
    value: str  # without its braces, "}}" as "}"
    start: int  # where the pair stands in the connection string, separator excluded
    end: int


def attributes(conn_str: str) -> list[Attribute]:
    """Every ``key=value`` pair in order; text that is no pair (such as ``;;``) is passed by."""
    found = []
    position = 0
    while position < len(conn_str):
        match = _ATTRIBUTE.match(conn_str, position)
        if match is None or match.end() == position:
            # No "=" before the next ";": not a pair. Skip to after that ";".
            separator = conn_str.find(";", position)
            position = len(conn_str) if separator < 0 else separator + 1
            continue
        raw = match["value"]
        value = raw[1:-1].replace("}}", "}") if raw.startswith("{") else raw
        if match["key"]:
            found.append(Attribute(match["key"], value, match.start("key"), match.end("value")))
        position = match.end()
    return found


def find_attribute(conn_str: str, key: str) -> Attribute | None:
    """The first pair whose key is ``key`` (case-insensitively), or None."""
    for attribute in attributes(conn_str):
        if attribute.key.lower() == key.lower():
            return attribute
    return None


def quoted_value(value: str) -> str:
    """The value as it must stand after ``key=``: in braces when it holds a character that
    would end or change it."""
    if any(character in value for character in ";{}=") or value != value.strip():
        return "{" + value.replace("}", "}}") + "}"
    return value


def with_attribute(conn_str: str, key: str, value: str) -> str:
    """The connection string with the first ``key`` pair's value replaced (its key kept as
    written), or the pair added at the end when there is none."""
    attribute = find_attribute(conn_str, key)
    if attribute is None:
        separator = "" if not conn_str.strip() or conn_str.rstrip().endswith(";") else ";"
        return f"{conn_str}{separator}{key}={quoted_value(value)}"
    return (
        f"{conn_str[: attribute.start]}{attribute.key}={quoted_value(value)}"
        f"{conn_str[attribute.end :]}"
    )


def without_attributes(conn_str: str, keys: tuple[str, ...]) -> str:
    """The connection string without any pair whose key is one of ``keys``."""
    unwanted = {key.lower() for key in keys}
    kept = [
        f"{attribute.key}={quoted_value(attribute.value)}"
        for attribute in attributes(conn_str)
        if attribute.key.lower() not in unwanted
    ]
    return ";".join(kept)
