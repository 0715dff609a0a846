"""Ending a wait for another session's lock when the command is told to stop.

Python runs a signal's handler (Ctrl-C's KeyboardInterrupt, or the SystemExit that ``vexal``
raises for SIGTERM and SIGHUP) in the main thread, between two bytecodes. While that thread is
inside an ODBC call whose statement waits on the server for a lock, arrow-odbc and the driver
hold it there, and nothing happens until the other session lets go, however long that is.

The C level of Python's signal handling writes the signal's number at once to the file
descriptor given to ``signal.set_wakeup_fd``. A watcher thread, asleep on it until then,
connects to the server on a connection of its own and looks, every ``POLL_S`` seconds, whether
the load's statement waits for a lock, and if so asks the server to cancel it. The ODBC call
then fails, and the main thread, back in Python, runs the pending handler before anything
else: the load unwinds as after any Ctrl-C (its transaction rolled back, a staging table
dropped), with the command's usual exit status. The looking goes on after the signal because
the statement may begin to wait just after it: a signal that arrives as the main thread enters
a native call is handled only once the call returns.

The watcher cancels nothing once Python has run the handler (the handlers of the stopping
signals are wrapped to say so): from then on the main thread runs the rollback and clean-up,
whose statements may wait a moment for a lock too (MariaDB's DROP of a staging table, for the
metadata lock of one of the load's own connections still closing), and must not be cut short.
Before each cancel the watcher looks again that the handler has not run, and the database's
cancel names the statement found waiting as exactly as it can (``Dialect.cancel_lock_wait``).

The other ways considered: arrow-odbc offers no cancel (SQLCancel) on its connections, and
PostgreSQL's lock_timeout polled in a loop would abort the transaction at each timeout, while
arrow-odbc's insert streams batches that cannot be sent again.
"""

from __future__ import annotations

import contextlib
import select
import signal
import socket
import threading
from collections.abc import Callable, Iterator

# The signals that end a command (its Ctrl-C, SIGTERM and a hang-up); others, such as a
# terminal's resize, cancel nothing.
STOPPING_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
# How often, after a stopping signal, the watcher looks whether the load waits for a lock:
# the command ends about this long after the wait begins, at the latest.
POLL_S = 0.2
# What the watcher is sent to end: no signal has the number 0.
_END = 0
# How long the end of the block waits for a watcher under way, which may be connecting.
_WATCHER_JOIN_S = 5.0

# Whether the main thread is still held in the statement during which the signal came.
Held = Callable[[], bool]
# Opens the watcher's connection and gives the call that cancels the load's statement if it
# waits for a lock and, once it is found, ``Held`` still says so.
Cancelling = Callable[[], contextlib.AbstractContextManager[Callable[[Held], None]]]


def _receive(receiver: socket.socket, timeout: float | None) -> tuple[bool, bool]:
    """Waits up to ``timeout`` seconds (None: for ever) for what the socket brings: whether
    the block ended, and whether a stopping signal came."""
    if not select.select([receiver], [], [], timeout)[0]:
        return False, False
    received = receiver.recv(64)
    ended = not received or _END in received
    return ended, any(signum in STOPPING_SIGNALS for signum in received)


def _watch(
    receiver: socket.socket,
    cancelling: Cancelling,
    handled: threading.Event,
    over: threading.Event,
) -> None:
    def held() -> bool:
        return not (handled.is_set() or over.is_set())

    with contextlib.suppress(Exception):  # no connection for cancelling: the wait stays as it is
        stopping = False
        while not stopping:
            ended, stopping = _receive(receiver, None)
            if ended:
                return
        if not held():  # the usual case: the main thread was in Python and is unwinding
            return
        with cancelling() as cancel_if_waiting:
            while held():
                # Such as the statement ending between the look and the cancel.
                with contextlib.suppress(Exception):
                    cancel_if_waiting(held)
                if _receive(receiver, POLL_S)[0]:
                    return


def _noting(handler: Callable, handled: threading.Event) -> Callable:
    def noted(signum: int, frame: object) -> object:
        handled.set()
        return handler(signum, frame)

    return noted


@contextlib.contextmanager
def _handlers_noting(handled: threading.Event) -> Iterator[None]:
    """While the block runs, Python's handlers of the stopping signals (where they are
    Python's: not ignored, nor left to the system) set ``handled`` before they run."""
    previous = {}
    for signum in STOPPING_SIGNALS:
        handler = signal.getsignal(signum)
        if callable(handler):
            previous[signum] = handler
            signal.signal(signum, _noting(handler, handled))
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextlib.contextmanager
def lock_waits_cancelled_on_signals(cancelling: Cancelling) -> Iterator[None]:
    """While the block runs, a thread of its own sleeps until a stopping signal arrives (even
    while the main thread is held in a native call); then, until Python has run the signal's
    handler, it enters ``cancelling()`` and calls what that gives every ``POLL_S`` seconds.

    Outside the main thread (which alone receives signals), or where another wakeup file
    descriptor is set already (an event loop's), the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    receiver, sender = socket.socketpair()
    with receiver, sender:
        sender.setblocking(False)
        previous = signal.set_wakeup_fd(sender.fileno(), warn_on_full_buffer=False)
        if previous != -1:
            signal.set_wakeup_fd(previous)
            yield
            return
        handled, over = threading.Event(), threading.Event()
        watcher = threading.Thread(
            target=_watch,
            args=(receiver, cancelling, handled, over),
            name="lock-wait-watcher",
            daemon=True,
        )
        try:
            with _handlers_noting(handled):
                watcher.start()
                yield
        finally:
            signal.set_wakeup_fd(-1)
            # A watcher still connecting when the join gives up must cancel nothing after it:
            # the session it looks at may be gone, and its id another's.
            over.set()
            with contextlib.suppress(OSError):
                sender.send(bytes([_END]))
            if watcher.is_alive():
                watcher.join(_WATCHER_JOIN_S)
