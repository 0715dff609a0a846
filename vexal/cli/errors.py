"""How a command ends other than by finishing.

``UsageError`` and ``RunError`` are the two kinds of failure a command reports, each with its
exit code; a command raises one of them with a message that is already fit to show: one
line, no "Error:" in front (the command line adds ``vexal: error:``). ``AbandonedCall`` is
how Ctrl-C, SIGTERM or SIGHUP ends a command while a native call it cannot stop still runs.
"""


class UsageError(Exception):
    """A bad argument: the command line asks for something that cannot be done (exit 2).

    Raised before anything is written, connected to or changed.
    """


class RunError(Exception):
    """A failure while running: the arguments were fine, the work failed (exit 1)."""


class AbandonedCall(BaseException):
    """Ctrl-C, SIGTERM or SIGHUP came while a native call that cannot be stopped ran in a
    thread of its own. ``stop`` is the KeyboardInterrupt or SystemExit. The process must end
    at once (``os._exit``): the interpreter's normal exit would tear down the libraries that
    the call is still using."""

    def __init__(self, stop: BaseException) -> None:
        super().__init__(stop)
        self.stop = stop
