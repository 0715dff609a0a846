"""``vexal report`` end to end, as a separate process, over results files that the tests build
with the code that ``vexal probe`` and ``vexal compare`` write theirs with; no database."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from support.cli_run import assert_one_line_error, files_in, png_size, vexal

from vexal.cli.plots import REPORT_SIZE_PX
from vexal.databases.target import Target
from vexal.measure import provenance
from vexal.measure.ceiling import Point, Run, Strategy
from vexal.measure.compare import CompareResult
from vexal.measure.probe import ProbeResult
from vexal.measure.reader_process import ReaderOutcome

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

ROWS = 100_000
# Connect-to-disconnect seconds of three runs: 100,000 rows/s, the median, between 80,000
# and 125,000.
RUNS_S = (1.0, 1.25, 0.8)
DRIVER_MESSAGE = "[unixODBC][Driver Manager]Communication link failure"


def point(runs_s, peak_mib: float = 8) -> Point:
    measured = Point(Strategy(1024, (("id", "typed"), ("name", "char"))), "block sizes")
    for wall_s in runs_s:
        figures = {"total_rows": ROWS, "fetch_s": wall_s / 4}  # fetch only: four times faster
        cost = {"wall_s": wall_s, "cpu_user_s": 0.5, "cpu_system_s": 0.25}
        measured.runs.append(Run(figures, {**cost, "peak_rss_bytes": peak_mib * 2**20}))
    return measured


def reader(name: str, runs_s) -> ReaderOutcome:
    """A reader that read every row in runs of ``runs_s`` seconds, or was skipped for the
    reason ``runs_s`` when it is text."""
    versions = {name: "1.0"}
    if isinstance(runs_s, str):
        return ReaderOutcome(name, skipped=runs_s, versions=versions)
    runs = tuple(
        {"wall_s": s, "cpu_user_s": 1.0, "cpu_system_s": 0.5, "peak_rss_bytes": 64 * 2**20}
        for s in runs_s
    )
    return ReaderOutcome(name, rows=ROWS, runs=runs, versions=versions)


def results(
    command: str = "compare",
    *,
    created: str = "2026-03-02T10:00:00+00:00",
    driver_version: str = "17.10.5.1",
    ceiling_s=RUNS_S,
    readers: dict | None = None,
    workers: dict | None = None,
    repeat: int = 3,
    error: str | None = None,
) -> dict:
    """A results file's document as ``command`` writes it: ``ceiling_s`` the ceiling's run
    times (None: the run ended before it was found), ``readers`` each reader's run times or
    why it was skipped, ``workers`` the run times of each worker count."""
    description = {
        "table": "dbo.orders",
        "columns": [
            {"name": n, "type_name": t, "sql_type": s, "column_size": 10, "decimal_digits": 0}
            for n, t, s in (("id", "int", 4), ("name", "nvarchar", -9))
        ],
        "driver_name": "msodbcsql17.so",
        "driver_version": driver_version,
        "odbc_version": "03.80",
        "dbms_name": "Microsoft SQL Server",
        "dbms_version": "16.00.4135",
    }
    probed = ProbeResult(Target("DSN=x", "dbo", "orders"), description=description)
    probed.ceiling = point(ceiling_s) if ceiling_s else None
    options = {"block_sizes": [1024], "memory_budget_bytes": 2**28, "repeat": repeat}
    if command == "probe":
        probed.parallel = {count: point(runs_s) for count, runs_s in (workers or {}).items()}
        probed.parallel_rows = ROWS
        options |= {"workers": list(workers or ()), "rows": None}
        figures = probed.figures_json()
    else:
        outcomes = [reader(name, runs_s) for name, runs_s in (readers or {}).items()]
        options |= {"workers": None, "rows": None, "readers": list(readers or {})}
        figures = CompareResult(probed, outcomes).figures_json()
    argv = [command, "--conn-str", "DSN=x", "--table", "orders"]
    document = provenance.results_document(
        command, argv, "DSN=x", description, ROWS, options, figures, error
    )
    return {**document, "created_utc": created}


def write(folder: Path, name: str, document: object) -> Path:
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(document) if not isinstance(document, str) else document)
    return path


def table_rows(stdout: str) -> dict[str, tuple[bool, list[str]]]:
    """The printed table by row name, an indented row's behind its heading's ("ceiling / CPU
    s"): whether the row is marked as differing, and its cells."""
    rows: dict[str, tuple[bool, list[str]]] = {}
    heading = ""
    for line in stdout.splitlines():
        cells = line.split("│")[1:-1]
        if not cells:
            continue
        first = cells[0][1:]  # rich pads every cell with a space
        name = first[1:].strip()
        if first.startswith("   "):
            name = f"{heading} / {name}"
        else:
            heading = name
        rows[name] = (first.startswith("≠"), [cell.strip() for cell in cells[1:]])
    return rows


def report(*args: object, cwd: Path) -> tuple[str, dict, list[str]]:
    """Runs ``vexal report args``, which must succeed: its output, its table's rows and the
    lines after the table."""
    result = vexal("report", *args, cwd=cwd)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    after = result.stdout.rpartition("┘")[2].strip().splitlines()
    return result.stdout, table_rows(result.stdout), after


def test_two_runs_side_by_side_with_what_differs_marked(tmp_path):
    # The same reader and table, before and after a new driver (and a larger --repeat).
    write(tmp_path, "monday/compare.json", results(readers={"pyodbc": (2.0, 2.5, 1.6)}))
    tuesday = results(
        created="2026-03-03T09:30:00+00:00",
        driver_version="18.4.1.1",
        ceiling_s=(0.5, 0.4, 0.625),
        readers={"pyodbc": (0.35, 0.4, 0.3)},
        repeat=5,
    )
    tuesday["readers"]["pyodbc"]["versions"] = {"pyodbc": "5.2"}
    write(tmp_path, "tuesday/compare.json", tuesday)

    stdout, rows, after = report("monday/compare.json", "tuesday/compare.json", cwd=tmp_path)

    # Two files of one name are told apart by their paths.
    assert "monday/compare.json" in stdout and "tuesday/compare.json" in stdout
    assert rows["date (UTC)"] == (True, ["2026-03-02T10:00:00+00:00", "2026-03-03T09:30:00+00:00"])
    assert rows["driver version"] == (True, ["17.10.5.1", "18.4.1.1"])
    assert rows["option repeat"] == (True, ["3", "5"])
    for same in ("hostname", "CPU", "OS", "Python", "vexal", "driver", "DBMS version", "table"):
        assert rows[same][0] is False, same
    assert rows["rows"] == (False, ["100,000", "100,000"])
    assert "option block_sizes" not in rows  # of the options, those that differ
    assert after == [
        "≠ differs between the files: date (UTC), driver version, options (repeat), "
        "reader pyodbc versions"
    ]

    assert rows["ceiling"] == (False, ["block 1,024; name as text"] * 2)
    assert rows["ceiling / rows/s end to end"][1] == [
        "100,000 (80,000–125,000)",
        "200,000 (160,000–250,000)",
    ]
    assert rows["ceiling / rows/s fetch only"][1] == [
        "400,000 (320,000–500,000)",
        "800,000 (640,000–1,000,000)",
    ]
    assert rows["ceiling / CPU s"][1] == ["0.75", "0.75"]
    assert rows["ceiling / peak MiB"][1] == ["8.0", "8.0"]
    # The reader is flagged where its median beats every run of that file's ceiling.
    assert rows["reader pyodbc"] == (True, ["pyodbc 1.0", "pyodbc 5.2"])
    assert rows["reader pyodbc / rows/s"][1] == [
        "50,000 (40,000–62,500)",
        "285,714 (250,000–333,333)  ABOVE THE CEILING",
    ]
    assert rows["reader pyodbc / % of ceiling"][1] == ["50", "143"]
    assert rows["reader pyodbc / CPU s"][1] == ["1.5", "1.5"]
    assert rows["reader pyodbc / peak MiB"][1] == ["64.0", "64.0"]


def test_probe_and_compare_files_show_what_each_holds(tmp_path):
    workers = {1: (1.0, 1.0, 1.0), 2: (0.5, 0.5, 0.5)}
    write(tmp_path, "probe.json", results("probe", workers=workers))
    skipped = "the reader's process died (signal 6, SIGABRT)"
    write(tmp_path, "compare.json", results(readers={"pyodbc": RUNS_S, "polars": skipped}))

    _, rows, after = report("probe.json", "compare.json", cwd=tmp_path)

    assert rows["command"] == (True, ["probe", "compare"])
    assert rows["ceiling / rows/s end to end"][1] == ["100,000 (80,000–125,000)"] * 2
    assert rows["parallel connections (wall clock)"][1] == ["ids 1 to 100,000", ""]
    assert rows["parallel connections (wall clock) / 2 workers, rows/s"][1] == ["200,000", ""]
    assert rows["reader pyodbc / rows/s"][1] == ["", "100,000 (80,000–125,000)"]
    assert rows["reader polars"][1] == ["", "polars 1.0"]
    assert rows["reader polars / rows/s"][1] == ["", f"skipped: {skipped}"]
    # Compare records probe's --workers as null: no option of its, so no difference.
    assert not any(name.startswith("option") for name in rows)
    assert after == ["≠ differs between the files: command"]


def test_a_run_that_ended_early_is_shown_with_its_error(tmp_path):
    crashed = "the measuring process died (signal 11, SIGSEGV)"
    write(tmp_path, "probe.json", results("probe", ceiling_s=None, error=crashed))
    no_reader = results(readers={"pyodbc": DRIVER_MESSAGE}, error="no reader produced a figure")
    write(tmp_path, "compare.json", no_reader)

    _, rows, _ = report("probe.json", "compare.json", cwd=tmp_path)

    assert rows["error"] == (False, [crashed, "no reader produced a figure"])
    assert rows["ceiling"][1] == ["not measured", "block 1,024; name as text"]
    assert rows["ceiling / rows/s end to end"][1] == ["", "100,000 (80,000–125,000)"]
    # A driver's message keeps its brackets.
    assert rows["reader pyodbc / rows/s"][1] == ["", f"skipped: {DRIVER_MESSAGE}"]


def test_one_file_alone_has_nothing_marked(tmp_path):
    write(tmp_path, "probe.json", results("probe", workers={4: RUNS_S}))

    _, rows, after = report("probe.json", cwd=tmp_path)

    assert not any(marked for marked, _ in rows.values())
    assert rows["parallel connections (wall clock) / 4 workers, rows/s"][1] == [
        "100,000 (80,000–125,000)"
    ]
    assert after == []


def test_plot_draws_every_file_at_the_fixed_size(tmp_path):
    write(tmp_path, "probe.json", results("probe", workers={1: RUNS_S, 2: RUNS_S}))
    readers = {"pyodbc": RUNS_S, "polars": "not installed"}
    write(tmp_path, "compare.json", results(readers=readers, driver_version="18.4.1.1"))
    write(tmp_path, "early.json", results(ceiling_s=None, error=DRIVER_MESSAGE))

    report("probe.json", "compare.json", "early.json", "--plot", "report.png", cwd=tmp_path)

    assert png_size(tmp_path / "report.png") == REPORT_SIZE_PX
    assert files_in(tmp_path) == {"probe.json", "compare.json", "early.json", "report.png"}


GOOD = "good.json"
FOLDER = object()  # bad.json is a folder


@pytest.mark.parametrize(
    ("content", "message"),
    [
        pytest.param(None, "no results file bad.json", id="missing"),
        pytest.param(FOLDER, "bad.json is a folder", id="folder"),
        pytest.param("ceiling: 100,000 rows/s", "bad.json is not JSON: Expecting value", id="text"),
        pytest.param(b"\xff\xfe\x00", "bad.json is not JSON: it is not UTF-8", id="binary"),
        pytest.param([1, 2], "bad.json is not a vexal results file", id="json-list"),
        pytest.param({"rows": 5}, "bad.json is not a vexal results file", id="other-json"),
        pytest.param(
            {**results(), "format_version": 2},
            "bad.json has format_version 2; this vexal reads 1",
            id="newer-format",
        ),
        pytest.param(
            {**results(), "command": "load"}, 'bad.json holds results of "load"', id="load"
        ),
        pytest.param(
            {k: v for k, v in results().items() if k != "readers"},
            "bad.json is not a whole results file of compare: it lacks readers",
            id="incomplete",
        ),
        pytest.param(
            {**results(), "machine": "vm"}, '"machine" is not an object', id="wrong-shape"
        ),
    ],
)
def test_a_file_that_is_no_results_file_exits_2_naming_it(tmp_path, content, message):
    write(tmp_path, GOOD, results())
    bad = tmp_path / "bad.json"
    if content is FOLDER:
        bad.mkdir()
    elif isinstance(content, bytes):
        bad.write_bytes(content)
    elif content is not None:
        write(tmp_path, bad.name, content)
    before = files_in(tmp_path)

    result = vexal("report", GOOD, "bad.json", "--plot", "report.png", cwd=tmp_path)

    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""
    assert files_in(tmp_path) == before


def test_no_file_is_a_usage_error(tmp_path):
    result = vexal("report", cwd=tmp_path)
    assert "the following arguments are required: FILE.json" in assert_one_line_error(result, 2)


def test_an_unwritable_plot_is_refused_before_any_file_is_read(tmp_path):
    # The file does not exist either: the plot's target is checked first.
    result = vexal("report", "missing.json", "--plot", "no-folder/report.png", cwd=tmp_path)
    message = assert_one_line_error(result, 1)
    assert "cannot write no-folder/report.png: the folder no-folder does not exist" in message
    assert files_in(tmp_path) == set()
