"""Where the items of an inline SCHEMA end: a column's type string holds commas, colons and
quotes inside its parentheses (``decimal(15,2,0.01..99.99)``, ``category('REG AIR','AIR',
zipf=1.1)``).

``split_outside`` splits text on a separator only where it stands outside parentheses and
quotes. Quotes are single quotes, and count only inside parentheses, where a type's quoted
strings are (so that an apostrophe in a column name is just a character); ``''`` inside
quotes is one quote. What a type means is the generator's to say (``rowsmith.
describe_columns``); nothing here reads a type.
"""

from __future__ import annotations

from vexal.errors import UsageError


def split_outside(text: str, separator: str) -> list[str]:
    """``text`` cut at every ``separator`` outside parentheses and quotes; ``UsageError`` for
    a parenthesis or quote left open, or a closing parenthesis without its opening one."""
    parts, start, depth, quoted = [], 0, 0, False
    for position, character in enumerate(text):
        if quoted:
            quoted = character != "'"  # '' closes and at once opens again: one quote
        elif character == "'" and depth > 0:
            quoted = True
        elif character == "(":
            depth += 1
        elif character == ")":
            if depth == 0:
                raise UsageError(f"{text!r} closes a parenthesis that was never opened")
            depth -= 1
        elif character == separator and depth == 0:
            parts.append(text[start:position])
            start = position + 1
    if quoted:
        raise UsageError(f"{text!r} leaves a quote open")
    if depth:
        raise UsageError(f"{text!r} leaves a parenthesis open")
    parts.append(text[start:])
    return parts
