"""Writing windows of one generated table into files, here or in worker processes.

A part is a window of consecutive rows of the one table ``generate(schema, rows, seed,
null_fraction)``; every part is written the same wherever it is written, so part files made
by one run, by worker processes or on different machines are the same files. Each part
written gives its record (``PartRecord``: its size and sha256 among them), which the folder's
manifest keeps (``manifest``).

Worker processes are started fresh (spawn) and import this module, not the command line;
what writing needs (pyarrow, the generator, the file writers) ``write_file`` imports when it
runs, so a worker loads only that.
"""

from __future__ import annotations

import contextlib
import hashlib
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


# The most part files one table is split into: more files in one folder slow down every
# file system and reader that lists it, and the folder's manifest holds an entry for each.
MAX_PARTS = 100_000


def part_window(part: int, parts: int, rows: int) -> tuple[int, int]:
    """First row and row count of part ``part`` (0-based) of ``parts``: consecutive windows
    whose sizes differ by at most one row, the same on every machine."""
    first = part * rows // parts
    return first, (part + 1) * rows // parts - first


def part_file_name(part: int, parts: int, file_format: str) -> str:
    digits = max(5, len(str(parts - 1)))  # so that file-name order is row order
    return f"part-{part:0{digits}d}{formats.EXTENSIONS[file_format]}"


@dataclass(frozen=True)
class PartLayout:
    """How the table is split into part files: ``parts`` windows (``part_window``), each
    written to its file (``part_file_name``) in one format and codec."""

    parts: int
    file_format: str
    codec: str
    batch_rows: int

    def file_name(self, part: int) -> str:
        return part_file_name(part, self.parts, self.file_format)

    def job(self, table: Table, part: int, path: Path) -> FileJob:
        """Part ``part`` written to ``path`` (its file, or a temporary name for it)."""
        first, count = part_window(part, self.parts, table.rows)
        return FileJob(path, first, count, self.file_format, self.codec, self.batch_rows)


@dataclass(frozen=True)
class PartRecord:
    """A part file as it was written: its name, its window of the table, its size and the
    sha256 of its bytes, which the folder's manifest keeps (``manifest``)."""

    name: str
    first_row: int
    rows: int
    bytes: int
    sha256: str


def file_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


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


def write_part(
    table: Table, layout: PartLayout, part: int, path: Path, on_rows: Callable[[int], None]
) -> PartRecord:
    """Writes part ``part`` of the table to ``path`` (see ``write_file``) and returns its
    record, which names it by its file name in the folder."""
    job = layout.job(table, part, path)
    write_file(table, job, on_rows)
    return PartRecord(
        layout.file_name(part), job.first_row, job.row_count, path.stat().st_size, file_sha256(path)
    )


def write_parts(
    table: Table, layout: PartLayout, folder: Path, workers: int, bar
) -> list[PartRecord]:
    """Writes every part into ``folder``, here or in ``workers`` processes; their records in
    part order."""
    workers = min(workers, layout.parts)
    if workers == 1:
        return [
            write_part(table, layout, part, folder / layout.file_name(part), bar.advance)
            for part in range(layout.parts)
        ]
    records = write_in_workers(table, layout, folder, workers, bar)
    return sorted(records, key=lambda record: record.first_row)


class WorkerFailure(Exception):
    """A worker process's traceback, shown with --debug under the error it caused."""


# The signals a whole process group receives from its terminal (Ctrl-C, a hang-up), which
# workers leave to this process, and those this process defers while the workers start.
WORKER_BLOCKED_SIGNALS = {signal.SIGINT, signal.SIGHUP}
DEFERRED_SIGNALS = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)

# Progress is sent at most this often: often enough for a bar, and few wake-ups of the
# parent, which shares the cores with the workers.
REPORT_INTERVAL_S = 0.1


def _worker(
    table: Table, layout: PartLayout, folder: Path, parts: range, connection: Connection
) -> None:
    """A worker process: writes its parts into the folder, sends ("rows", n) now and then and
    ("written", record) after each part over its pipe, then ("finished",) or ("error", text,
    traceback). It never sees Ctrl-C or a hang-up (see ``write_in_workers``): the parent ends
    it."""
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

    name = ""
    try:
        for part in parts:
            name = layout.file_name(part)
            record = write_part(table, layout, part, folder / name, report)
            connection.send(("written", record))
    except Exception as error:
        connection.send(("error", f"{error} (writing {name})", traceback.format_exc()))
        return
    connection.send(("rows", unreported))
    connection.send(("finished",))


def write_in_workers(
    table: Table, layout: PartLayout, folder: Path, workers: int, bar
) -> list[PartRecord]:
    """Writes the parts into ``folder`` in ``workers`` processes, part k by worker k mod
    ``workers``, and returns their records as they came. Each worker works out its own parts,
    so that no list of every part is made, however many there are. Any failure, or Ctrl-C,
    SIGTERM or SIGHUP in this process, ends all workers before it is raised.

    Each worker has a pipe of its own to this process, written from its writing thread: a
    multiprocessing queue would add a feeder thread to every worker, contending with the
    writing for the GIL at every message. A pipe whose worker has ended reads as closed."""
    context = multiprocessing.get_context("spawn")  # no fork of a process with Arrow's threads
    pipes = [context.Pipe(duplex=False) for _ in range(workers)]
    processes = [
        context.Process(
            target=_worker,
            args=(table, layout, folder, range(k, layout.parts, workers), pipes[k][1]),
            daemon=True,
        )
        for k in range(workers)
    ]
    started = []
    records: list[PartRecord] = []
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
                elif message[0] == "written":
                    records.append(message[1])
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
    return records
