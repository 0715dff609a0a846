"""The ``vexal`` command: one subcommand per module named in ``COMMANDS``.

Every command module has ``add_parser(subparsers)``, which adds its subcommand with help text
and examples, and ``run(args)``, which does the work. This module parses the command line,
runs the command, and turns what went wrong into an exit code and one line on standard error:

====================================================  ====  ===========================
what happened                                         exit  standard error
====================================================  ====  ===========================
finished                                              0
bad argument (argparse's or ``UsageError``)           2     ``vexal: error: ...``
failure while running (``RunError``, ODBC, OS, ...)   1     ``vexal: error: ...``
Ctrl-C                                                130   ``vexal: error: interrupted``
SIGHUP (the terminal was closed)                      129
SIGTERM                                               143
====================================================  ====  ===========================

``--debug`` adds the traceback in front of the line; ``--quiet`` hides progress bars. Both
may be given before or after the command name. ``--version``, before it, prints ``vexal
<version>`` without importing any command module.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import threading
import traceback
from collections.abc import Sequence

from vexal.errors import UsageError, one_line

# The command modules, imported when the parser is built rather than with this package, and
# only the one a command line names: importing a command's libraries is most of the start-up
# time of a run.
COMMANDS = ("generate", "load", "probe", "compare", "report", "demo", "serve")

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, what shells report for a process ended by Ctrl-C
EXIT_HUNG_UP = 129  # 128 + SIGHUP, what a process gets when its terminal is closed
EXIT_TERMINATED = 143  # 128 + SIGTERM

# The signals that end a command quietly, each with its exit code. A closed terminal is no
# less final than SIGTERM, and leaves no one to read a message.
ENDING_SIGNALS = {signal.SIGHUP: EXIT_HUNG_UP, signal.SIGTERM: EXIT_TERMINATED}


class _StopSignals:
    """Handles Ctrl-C, SIGHUP and SIGTERM, noting each as it arrives. The handlers raise
    (KeyboardInterrupt, SystemExit) and so unwind the command, so that temporary files are
    removed and transactions rolled back. But a native call that a signal interrupts may
    fail with an error of its own that takes the place of the handler's exception (pyodbc's
    connect says "The driver did not supply an error!"): what arrived tells that such a
    failure was the signal's."""

    def __init__(self) -> None:
        self.received: list[int] = []

    def install(self) -> None:
        for signum in ENDING_SIGNALS:
            signal.signal(signum, self._terminate)
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:  # not ignored
            signal.signal(signal.SIGINT, self._interrupt)

    def _terminate(self, signum: int, frame: object) -> None:
        self.received.append(signum)
        raise SystemExit(ENDING_SIGNALS[signum])

    def _interrupt(self, signum: int, frame: object) -> None:
        self.received.append(signum)
        raise KeyboardInterrupt


class _Parser(argparse.ArgumentParser):
    """An argument parser that raises its errors instead of printing usage and exiting, so
    that they reach the user as the same one line as every other error. Help text keeps the
    line breaks of descriptions and examples."""

    def __init__(self, *args, **kwargs) -> None:
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str):
        raise UsageError(message)


def installed_version() -> str:
    """The version of the installed vexal distribution, as pip knows it."""
    # Imported only for --version: importlib.metadata is slow to import.
    from vexal.measure.provenance import vexal_version

    return vexal_version()


class _PrintVersion(argparse.Action):
    """``--version``: prints ``vexal <version>`` and leaves, as --help does."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs) -> None:
        kwargs.update(nargs=0, default=argparse.SUPPRESS)
        super().__init__(option_strings, dest, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        print(f"vexal {installed_version()}")
        parser.exit()


def _add_global_options(parser: argparse.ArgumentParser, *, default: object) -> None:
    parser.add_argument(
        "--quiet", action="store_true", default=default, help="show no progress bar"
    )
    parser.add_argument(
        "--debug",
        action="store_true",
        default=default,
        help="show the traceback of an error, not only its one-line message",
    )


def build_parser(commands: Sequence[str] = COMMANDS) -> argparse.ArgumentParser:
    """The parser of the command line with ``commands``, by default all: only their modules
    are imported, and importing them is most of the start-up time of a run."""
    parser = _Parser(
        prog="vexal",
        description=(
            "Make reproducible test tables, load them into a database, and measure how fast\n"
            "data leaves it through ODBC."
        ),
        epilog="Run `vexal COMMAND --help` for a command's options and examples.",
    )
    _add_global_options(parser, default=False)
    parser.add_argument("--version", action=_PrintVersion, help="show vexal's version and exit")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name in commands:
        command = importlib.import_module(f"vexal.cli.{name}")
        subparser = command.add_parser(subparsers)
        # Given after the command name they land here; SUPPRESS keeps a subcommand that was
        # given none from resetting what the main parser read.
        _add_global_options(subparser, default=argparse.SUPPRESS)
        subparser.set_defaults(run=command.run)
    return parser


def _commands_needed(argv: list[str]) -> Sequence[str]:
    """The commands whose parsers ``argv`` needs: none for ``--version`` among the global
    options, the one that the first other word names, or else (``--help``, a misspelt
    command) all of them."""
    for word in argv:
        if word == "--version":
            return ()
        if word not in ("--quiet", "--debug"):
            return (word,) if word in COMMANDS else COMMANDS
    return COMMANDS


def _report(error: BaseException, debug: bool, message: str | None = None) -> None:
    if debug:
        traceback.print_exception(type(error), error, error.__traceback__)
    print(f"vexal: error: {message or one_line(error)}", file=sys.stderr, flush=True)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: ``sys.argv[1:]``) and returns the exit code."""
    if argv is None:
        argv = sys.argv[1:]
    parser = build_parser(_commands_needed(argv))
    stops = _StopSignals()
    if threading.current_thread() is threading.main_thread():
        stops.install()
    try:
        args = parser.parse_args(argv)
    except UsageError as error:
        _report(error, debug=False)
        return EXIT_USAGE
    except SystemExit as exit_request:  # --help, --version
        return exit_request.code if isinstance(exit_request.code, int) else EXIT_OK
    args.argv = argv  # recorded in results files, as typed
    try:
        args.run(args)
    except UsageError as error:
        _report(error, args.debug)
        return EXIT_USAGE
    except KeyboardInterrupt as interrupt:
        return _interrupted(interrupt, args.debug)
    except BrokenPipeError:
        # The reader of our output went away (`vexal ... | head`): nothing more to say, and
        # Python's own flush at exit must not fail on the closed pipe again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except Exception as error:  # RunError, ODBC and Arrow errors, OSError, ...
        if stops.received:  # the failure of a native call that the signal cut short
            signum = stops.received[0]
            if signum == signal.SIGINT:
                return _interrupted(KeyboardInterrupt(), args.debug)
            return ENDING_SIGNALS[signum]
        _report(error, args.debug)
        return EXIT_FAILURE
    return EXIT_OK


def _interrupted(interrupt: KeyboardInterrupt, debug: bool) -> int:
    # An interruption that could not clean up everything says what it left.
    details = f"; {one_line(interrupt)}" if str(interrupt) else ""
    _report(interrupt, debug, message=f"interrupted{details}")
    return EXIT_INTERRUPTED
