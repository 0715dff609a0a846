"""Writing windows of one generated table into files, here or in worker processes.

A part is a window of consecutive rows of the one table ``generate(schema, rows, seed,
null_fraction)``; every part is written the same wherever it is written, so part files made
by one run, by worker processes or on different machines are the same files.

Worker processes are started fresh (spawn) and import this module, not the command line;
what writing needs (pyarrow, the generator, the file writers) ``write_file`` imports when it
runs, so a worker loads only that.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from multiprocessing import resource_tracker
from multiprocessing.connection import Connection, wait
from pathlib import Path

from vexal.errors import RunError
from vexal.files import formats

# ---- what to write -------------------------------------------------------------------------


@dataclass(frozen=True)
class Table:
    """The one dataset every part is a window of: generate(schema, rows, seed, null_fraction)."""

    schema: dict[str, str]
    rows: int
    seed: int
    null_fraction: float


@dataclass(frozen=True)
class FileJob:
    """One file to write: rows [first_row, first_row + row_count) of the table."""

    path: Path
    first_row: int
    row_count: int
    file_format: str
    codec: str
    batch_rows: int


def part_window(part: int, parts: int, rows: int) -> tuple[int, int]:
    """First row and row count of part ``part`` (0-based) of ``parts``: consecutive windows
    whose sizes differ by at most one row, the same on every machine."""
    first = part * rows // parts
    return first, (part + 1) * rows // parts - first


def part_file_name(part: int, parts: int, file_format: str) -> str:
    digits = max(5, len(str(parts - 1)))  # so that file-name order is row order
    return f"part-{part:0{digits}d}{formats.EXTENSIONS[file_format]}"


# ---- writing -------------------------------------------------------------------------------


def write_file(table: Table, job: FileJob, on_rows: Callable[[int], None]) -> None:
    """Streams the job's window of the table into a new file at ``job.path``, batch by
    batch; ``on_rows`` hears of every batch written."""
    import pyarrow as pa

    from vexal import rowsmith
    from vexal.files import arrow_files

    stream = rowsmith.generate_batches(
        table.schema,
        table.rows,
        table.seed,
        table.null_fraction,
        batch_rows=job.batch_rows,
        first_row=job.first_row,
        row_count=job.row_count,
    )
    reader = pa.RecordBatchReader.from_stream(stream)
    writer = arrow_files.open_writer(job.path, job.file_format, reader.schema, job.codec)
    try:
        for batch in reader:
            writer.write(batch)
            on_rows(batch.num_rows)
    except BaseException:
        with contextlib.suppress(Exception):
            writer.close()
        raise
    writer.close()


class WorkerFailure(Exception):
    """A worker process's traceback, shown with --debug under the error it caused."""


# The signals a whole process group receives from its terminal (Ctrl-C, a hang-up), which
# workers leave to this process, and those this process defers while the workers start.
WORKER_BLOCKED_SIGNALS = {signal.SIGINT, signal.SIGHUP}
DEFERRED_SIGNALS = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)

# Progress is sent at most this often: often enough for a bar, and few wake-ups of the
# parent, which shares the cores with the workers.
REPORT_INTERVAL_S = 0.1


def _worker(table: Table, files: list[FileJob], connection: Connection) -> None:
    """A worker process: writes its files and sends ("rows", n) now and then over its pipe,
    then ("finished",) or ("error", text, traceback). It never sees Ctrl-C or a hang-up (see
    ``write_in_workers``): the parent ends it."""
    parent = os.getppid()
    unreported = 0
    last_report = time.monotonic()

    def report(rows: int) -> None:
        nonlocal unreported, last_report
        if os.getppid() != parent:  # the parent was killed: nobody will use these files
            raise SystemExit(1)
        unreported += rows
        if time.monotonic() - last_report >= REPORT_INTERVAL_S:
            connection.send(("rows", unreported))
            unreported, last_report = 0, time.monotonic()

    try:
        for job in files:
            write_file(table, job, report)
    except Exception as error:
        connection.send(("error", f"{error} (writing {job.path.name})", traceback.format_exc()))
        return
    connection.send(("rows", unreported))
    connection.send(("finished",))


def write_in_workers(table: Table, files: list[FileJob], workers: int, bar) -> None:
    """Writes the files in ``workers`` processes, the k-th file by worker k mod ``workers``.
    Any failure, or Ctrl-C, SIGTERM or SIGHUP in this process, ends all workers before it is
    raised.

    Each worker has a pipe of its own to this process, written from its writing thread: a
    multiprocessing queue would add a feeder thread to every worker, contending with the
    writing for the GIL at every message. A pipe whose worker has ended reads as closed."""
    context = multiprocessing.get_context("spawn")  # no fork of a process with Arrow's threads
    pipes = [context.Pipe(duplex=False) for _ in range(workers)]
    processes = [
        context.Process(target=_worker, args=(table, files[k::workers], pipes[k][1]), daemon=True)
        for k in range(workers)
    ]
    started = []
    try:
        # Ctrl-C and a closed terminal, which reach the whole process group, are this
        # process's to handle. The workers start with them blocked (a blocked signal stays
        # blocked across fork and exec), so that one in the middle of their start-up cannot
        # print a traceback, and a hang-up cannot end them behind this process's back; they
        # end when this process terminates them. This process defers a signal that comes
        # meanwhile until they have all started, then takes it as it would have: the mask
        # alone does not hold it back, since another thread (the progress bar's) may receive
        # it, and an interrupted start leaves a child reading half of what it was sent.
        #
        # The first spawn also starts multiprocessing's resource tracker, which unblocks
        # SIGINT and SIGTERM in this thread once the tracker is running, so the workers would
        # start with Ctrl-C open after all: the tracker is started before the mask is set.
        resource_tracker.ensure_running()
        received: list[int] = []
        previous_handlers = {
            signum: signal.signal(signum, lambda signum, _: received.append(signum))
            for signum in DEFERRED_SIGNALS
        }
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, WORKER_BLOCKED_SIGNALS)
        try:
            for process in processes:
                process.start()
                started.append(process)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            for signum, handler in previous_handlers.items():
                signal.signal(signum, handler)
        for _, sending_end in pipes:
            sending_end.close()  # the worker holds its own copy; this one would hide its end
        if received:
            signal.raise_signal(received[0])  # now its own handler runs
        running = {receiving_end: process for (receiving_end, _), process in zip(pipes, processes)}
        while running:
            for receiving_end in wait(list(running)):
                try:
                    message = receiving_end.recv()
                except EOFError:  # the worker ended without a word
                    process = running[receiving_end]
                    process.join()
                    raise RunError(
                        f"a worker process ended with exit code {process.exitcode}"
                    ) from None
                if message[0] == "rows":
                    bar.advance(message[1])
                elif message[0] == "finished":
                    del running[receiving_end]
                else:
                    raise RunError(message[1]) from WorkerFailure(message[2])
    finally:
        for process in started:
            if process.is_alive():
                process.terminate()
        for process in started:
            process.join()
        for receiving_end, sending_end in pipes:
            receiving_end.close()
            sending_end.close()
