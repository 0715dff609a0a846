"""The peak memory that ``probe`` and ``compare`` report, from real runs through the SQLite3
ODBC driver: measured in a run of its own after the timed ones, so never below the bound
buffers it holds, however many runs of the same way came before it.

Measured in the process of the timed runs, such a figure read 0 whenever an allocator kept the
pages an earlier run had freed: the ceiling's runs after the search's of the same way, four
workers after two.
"""

from __future__ import annotations

import pytest
from support.realdb import ORDERS, ORDERS_SMALL

import vexal
from vexal.measure import reader_process, readers

# The probe and the comparison measure in child interpreters that import the native modules.
pytestmark = pytest.mark.python_child

# ORDERS holds a text column that the driver bounds at 65,536 bytes a value: a block of 64 rows
# binds 4 MiB, above what an interpreter's noise could stand in for, and below the 32 MiB up to
# which glibc serves a block freed before from its heap instead of pages of its own. Measured
# in the process of the timed runs, every run of the ceiling's way read 0.
BLOCK = 64


def test_the_ceiling_and_a_reader_report_the_memory_of_a_run_of_their_own(sqlite_db):
    result = vexal.compare(
        sqlite_db.table_name(ORDERS),
        conn_str=sqlite_db.conn_str,
        readers=["pyodbc"],
        block_sizes=[BLOCK],
        repeat=2,
    )

    ceiling = result.ceiling
    assert ceiling.buffer_bytes > 4 * 2**20
    # The ceiling's way ran again and again in the measuring process before its memory run.
    assert len(ceiling.runs) >= 3
    assert ceiling.peak_rss_bytes >= ceiling.buffer_bytes
    document = result.to_dict()
    figures = document["ceiling"]
    assert figures["buffer_bytes"] == ceiling.buffer_bytes
    assert figures["peak_rss_bytes"] == dict.fromkeys(
        ["median", "min", "max"], ceiling.peak_rss_bytes
    )
    # The timed runs carry no memory figure: the one they would give is not theirs alone.
    assert all("peak_rss_bytes" not in run for run in figures["runs"])
    # The other ways of the search have their buffers, and no memory run.
    others = [way for way in document["search"] if way["strategy"] != figures["strategy"]]
    assert others
    for way in others:
        assert way["buffer_bytes"] > 0 and way["peak_rss_bytes"] is None, way["label"]

    [pyodbc] = result.readers
    assert pyodbc.skipped is None and pyodbc.peak_unmeasured is None
    # pyodbc holds 100,000 rows of Python objects: well above an interpreter's noise.
    assert pyodbc.peak_rss_bytes > 16 * 2**20
    reader = document["readers"]["pyodbc"]
    assert reader["peak_rss_bytes"]["median"] == pyodbc.peak_rss_bytes
    assert all("peak_rss_bytes" not in run for run in reader["runs"])


def test_every_worker_count_reports_at_least_one_connections_buffers(sqlite_db):
    # Four workers after two in one process: the threads' heaps the two left behind would hold
    # the four's buffers.
    result = vexal.probe(
        sqlite_db.table_name(ORDERS),
        conn_str=sqlite_db.conn_str,
        block_sizes=[BLOCK],
        workers=[2, 4],
        repeat=2,
    )

    one_connection = result.ceiling.buffer_bytes
    assert result.ceiling.peak_rss_bytes >= one_connection
    for workers, point in result.parallel.items():
        assert point.buffer_bytes == workers * one_connection
        # Each worker holds its buffers while it fetches; the fastest may be done before the
        # slowest has bound its own, so only one worker's are sure to be counted at once.
        assert point.peak_rss_bytes >= one_connection, (workers, point.peak_rss_bytes)


def test_a_failed_memory_run_leaves_the_readers_timed_figures_and_says_why(sqlite_db):
    source = readers.Source(sqlite_db.conn_str, "SQLite", "main", ORDERS_SMALL.name)
    timed = reader_process.run_reader(readers.Choice("pyodbc"), source, 1, 60)
    assert timed.skipped is None

    # Too short a time for an interpreter to start: the memory run's process is ended.
    outcome = reader_process.reader_peak_memory(timed, source, 0.001)

    assert outcome.peak_rss_bytes is None and outcome.peak_rss is None
    assert outcome.peak_unmeasured.startswith("timed out after 0.001 s")
    assert (outcome.skipped, outcome.rows, outcome.runs) == (None, timed.rows, timed.runs)
