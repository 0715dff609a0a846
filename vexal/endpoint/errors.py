"""The errors the endpoint answers with, as SQL Server numbers and words them.

The client's driver turns a message number into a SQLSTATE (208 becomes ``42S02``, most
others ``42000``), so the numbers and texts here are SQL Server's own for the same mistake.
"""

from __future__ import annotations


class SqlError(Exception):
    """A statement or request the endpoint refuses; answered with an ERROR token."""

    def __init__(self, number: int, message: str, *, state: int = 1, severity: int = 16) -> None:
        super().__init__(message)
        self.number = number
        self.message = message
        self.state = state
        self.severity = severity


def invalid_object(name: str) -> SqlError:
    return SqlError(208, f"Invalid object name '{name}'.")


def invalid_column(name: str) -> SqlError:
    return SqlError(207, f"Invalid column name '{name}'.")


def incorrect_syntax(near: str) -> SqlError:
    if not near:
        return SqlError(102, "Incorrect syntax near the end of the statement.")
    return SqlError(102, f"Incorrect syntax near '{near}'.")


def not_supported(what: str) -> SqlError:
    return SqlError(
        40517,
        f"Keyword or statement option '{what}' is not supported in this version of SQL Server.",
    )


def unknown_procedure(name: str) -> SqlError:
    return SqlError(2812, f"Could not find stored procedure '{name}'.", state=62)


def unknown_prepared_handle(handle: object) -> SqlError:
    return SqlError(8179, f"Could not find prepared statement with handle {handle}.", state=4)


def undeclared_variable(name: str) -> SqlError:
    return SqlError(137, f'Must declare the scalar variable "{name}".', state=2, severity=15)


def login_failed(user: str) -> SqlError:
    return SqlError(18456, f"Login failed for user '{user}'.", severity=14)


def cannot_open_database(database: str) -> SqlError:
    return SqlError(
        4060,
        f'Cannot open database "{database}" requested by the login. The login failed.',
        severity=11,
    )


def value_out_of_range(detail: str) -> SqlError:
    return SqlError(8115, f"Arithmetic overflow error: {detail}.")
