"""parallel_pullprobe against the stand-in driver: id ranges, figures and failing workers.

Workers run at once, so the driver's journal holds their statements in no particular order;
the tests compare them sorted. A worker's fault is aimed at it by the lower bound of its id
range (``fault@a`` in support/standin.py).
"""

import pytest
from support.standin import PREFIX, Table

from vexal._pullprobe import parallel_pullprobe

pytestmark = pytest.mark.usefixtures("standin")

ORDERS = Table("dbo.orders", 10, [("id", "int"), ("name", "nvarchar(20)"), ("placed", "date")])

RESULT_KEYS = ["num_workers", "total_rows", "block_size", "total_s", "fetch_s", "rows_per_s"]


def ranges(statements: list[str]) -> list[tuple[int, int]]:
    """The (lower, upper) id bounds of range statements, sorted."""
    prefix = "SELECT * FROM dbo.orders WHERE id >= "
    bounds = []
    for statement in statements:
        assert statement.startswith(prefix), statement
        lower, upper = statement[len(prefix) :].split(" AND id <= ")
        bounds.append((int(lower), int(upper)))
    return sorted(bounds)


@pytest.mark.parametrize(
    ("total_rows", "workers", "expected_ranges", "fetched"),
    [
        (10, 1, [(1, 10)], 10),
        (10, 3, [(1, 3), (4, 6), (7, 10)], 10),
        (10, 4, [(1, 2), (3, 4), (5, 6), (7, 10)], 10),
        # Fewer rows than workers: width 0, so all but the last get the empty range 1 to 0.
        (2, 4, [(1, 0), (1, 0), (1, 0), (1, 2)], 2),
        (0, 2, [(1, 0), (1, 0)], 0),
        # Width -5 / 2 rounds toward zero to -2; the bounds are written with their signs.
        (-5, 2, [(-1, -5), (1, -2)], 0),
    ],
)
def test_workers_split_the_ids_into_ranges(standin, total_rows, workers, expected_ranges, fetched):
    conn_str = standin.connection_string([ORDERS])
    result = parallel_pullprobe(conn_str, "orders", total_rows, [workers])
    assert ranges(standin.statements()) == expected_ranges
    assert result[workers]["total_rows"] == fetched


def test_statement_text_of_each_range(standin):
    parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [3])
    assert sorted(standin.statements()) == [
        "SELECT * FROM dbo.orders WHERE id >= 1 AND id <= 3",
        "SELECT * FROM dbo.orders WHERE id >= 4 AND id <= 6",
        "SELECT * FROM dbo.orders WHERE id >= 7 AND id <= 10",
    ]


def test_two_part_name_is_kept_in_range_statements(standin):
    table = Table("sales.Orders", 4)
    parallel_pullprobe(standin.connection_string([table]), "sales.Orders", 4, [2])
    assert sorted(standin.statements()) == [
        "SELECT * FROM sales.Orders WHERE id >= 1 AND id <= 2",
        "SELECT * FROM sales.Orders WHERE id >= 3 AND id <= 4",
    ]


def test_result_entries_keys_types_and_figures(standin):
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [1, 2, 3, 4])
    assert list(result) == [1, 2, 3, 4]
    for workers, figures in result.items():
        assert list(figures) == RESULT_KEYS
        assert [type(figures[key]) for key in RESULT_KEYS] == [int, int, int, float, float, float]
        assert (figures["num_workers"], figures["total_rows"]) == (workers, 10)
        assert figures["block_size"] == 512
        assert 0.0 < figures["fetch_s"] <= figures["total_s"]
        assert figures["rows_per_s"] == figures["total_rows"] / figures["total_s"]
    # One connection per worker, each completed with the packet size.
    assert len(standin.connection_strings()) == 1 + 2 + 3 + 4
    assert set(standin.packet_sizes()) == {"16384"}


def test_block_size_reaches_every_worker(standin):
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [3], 2)
    assert result[3]["block_size"] == 2
    assert [a for a in standin.attributes() if a.startswith("stmt 27=")] == ["stmt 27=2"] * 3


def test_total_rows_counts_the_rows_actually_fetched(standin):
    # ids cover 1 to 10; ranges beyond them fetch nothing, and ids past total_rows are not read.
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 25, [2, 5])
    assert (result[2]["total_rows"], result[5]["total_rows"]) == (10, 10)
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 6, [2])
    assert result[2]["total_rows"] == 6


def test_zero_workers_open_no_connection(standin):
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [0], 64)
    figures = result[0]
    assert list(figures) == RESULT_KEYS
    assert (figures["num_workers"], figures["total_rows"], figures["block_size"]) == (0, 0, 64)
    assert figures["total_s"] >= 0.0
    assert (figures["fetch_s"], figures["rows_per_s"]) == (0.0, 0.0)
    assert standin.connection_strings() == []


def test_repeated_worker_count_is_measured_again_and_kept_once(standin):
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [2, 0, 1, 2])
    assert list(result) == [2, 0, 1]
    assert result[2]["num_workers"] == 2
    assert len(standin.connection_strings()) == 2 + 1 + 2


def test_no_worker_counts_means_no_connection(standin):
    assert parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, []) == {}
    assert standin.connection_strings() == []


def test_negative_worker_count_raises_value_error_and_discards_earlier_figures(standin):
    with pytest.raises(ValueError):
        parallel_pullprobe(standin.connection_string([ORDERS]), "orders", 10, [1, -1, 2])
    assert len(standin.connection_strings()) == 1


# ---- failing workers ---------------------------------------------------------------------------

FETCH_FAILED_IN_WORKER_1 = (
    f"bench: SQLFetch failed: [08S01] {PREFIX}Injected fetch failure (block 2)"
)
EXECUTE_FAILED = f"bench: SQLExecute failed: [HY000] {PREFIX}Injected execute failure"


@pytest.mark.parametrize(
    ("faults", "message"),
    [
        pytest.param(["execute@1"], EXECUTE_FAILED, id="first-worker"),
        pytest.param(["execute@7"], EXECUTE_FAILED, id="last-worker"),
        pytest.param(
            ["fetch:2:error@4"],
            "bench: SQLFetch failed (no diagnostics (SQL_ERROR))",
            id="middle-worker-bare-error",
        ),
        # Worker 2 fails at once, worker 1 only after a slow block: the lowest-numbered failing
        # worker is reported, not the first to fail.
        pytest.param(
            ["delay:100@4", "fetch:2@4", "execute@7"],
            FETCH_FAILED_IN_WORKER_1,
            id="lowest-numbered-not-earliest",
        ),
    ],
)
def test_failing_worker_raises_after_all_workers_finish(standin, faults, message):
    conn_str = standin.connection_string([ORDERS], faults=faults)
    with pytest.raises(RuntimeError) as raised:
        parallel_pullprobe(conn_str, "orders", 10, [3])
    assert str(raised.value) == message
    # Every worker ran its statement; the `standin` fixture then checks no handle is left.
    assert len(standin.statements()) == 3


def test_failing_worker_count_discards_the_figures_of_earlier_counts(standin):
    # One worker reads 1 to 10 and succeeds; of three workers the one from 7 fails.
    conn_str = standin.connection_string([ORDERS], faults=["execute@7"])
    with pytest.raises(RuntimeError) as raised:
        parallel_pullprobe(conn_str, "orders", 10, [1, 3, 2])
    assert str(raised.value) == EXECUTE_FAILED
    assert len(standin.connection_strings()) == 1 + 3


def test_table_without_id_column_fails_every_worker(standin):
    table = Table("dbo.orders", 10, [("name", "varchar(40)")])
    with pytest.raises(RuntimeError) as raised:
        parallel_pullprobe(standin.connection_string([table]), "orders", 10, [4])
    assert str(raised.value) == (
        f"bench: SQLExecute failed: [42S22] {PREFIX}Invalid column name 'id'."
    )


def test_worker_that_cannot_connect_is_reported(standin):
    conn_str = standin.connection_string([ORDERS], faults=["connect:2"])
    with pytest.raises(RuntimeError) as raised:
        parallel_pullprobe(conn_str, "orders", 10, [4])
    assert str(raised.value) == (
        "OdbcConnection: SQLDriverConnect failed: "
        f"[08001] {PREFIX}Injected connect failure (record 1 of 2); "
        f"[08001] {PREFIX}Injected connect failure (record 2 of 2)"
    )
    assert len(standin.connection_strings()) == 4
