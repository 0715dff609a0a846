"""How vexal's work fails, for callers of the library and for the command line alike.

``UsageError`` and ``RunError`` are the two kinds of failure the library raises, each with a
message that is already fit to show: one line, no "Error:" in front. The command line turns
them into its exit codes (2 and 1) and a line ``vexal: error: ...``; a program that calls the
library catches them, or ``VexalError`` for both. Errors of the libraries underneath (ODBC,
Arrow, the operating system) pass through as they are.
"""


class VexalError(Exception):
    """A failure of vexal's own making: a ``UsageError`` or a ``RunError``."""


class UsageError(VexalError, ValueError):
    """A bad argument: the call asks for something that cannot be done (exit 2).

    Raised before anything is written, connected to or changed.
    """


class RunError(VexalError):
    """A failure while running: the arguments were fine, the work failed (exit 1)."""


def one_line(error: BaseException) -> str:
    """The error's message on one line, or its type's name when it has none."""
    text = " ".join(str(error).split())
    return text or type(error).__name__
