"""How a command ends other than by finishing.

``UsageError`` and ``RunError`` are the two kinds of failure a command reports, each with its
exit code; a command raises one of them with a message that is already fit to show: one
line, no "Error:" in front (the command line adds ``vexal: error:``).
"""


class UsageError(Exception):
    """A bad argument: the command line asks for something that cannot be done (exit 2).

    Raised before anything is written, connected to or changed.
    """


class RunError(Exception):
    """A failure while running: the arguments were fine, the work failed (exit 1)."""
