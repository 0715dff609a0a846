"""``vexal report`` end to end, as a separate process, over results files that the tests build
with the code that ``vexal probe`` and ``vexal compare`` write theirs with; no database."""

from __future__ import annotations

import csv
import io
import json
from pathlib import Path

import pytest
from support.cli_run import assert_one_line_error, files_in, png_size, vexal

from vexal.cli.plots import REPORT_WIDTH_PX
from vexal.cli.report import CSV_COLUMNS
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
# The ceiling's way of fetching, in the words of the table.
WAY = "block 1,024 rows; nvarchar column fetched as text, the other typed; prepared statement"


def point(runs_s, peak_mib: float = 8) -> Point:
    measured = Point(Strategy(1024, (("id", "typed"), ("name", "char"))), "block sizes")
    for wall_s in runs_s:
        figures = {"total_rows": ROWS, "fetch_s": wall_s / 4}  # fetch only: four times faster
        cost = {"wall_s": wall_s, "cpu_user_s": 0.5, "cpu_system_s": 0.25}
        measured.runs.append(Run(figures, cost))
    measured.peak_rss_bytes = int(peak_mib * 2**20)
    return measured


def reader(name: str, runs_s) -> ReaderOutcome:
    """A reader that read every row in runs of ``runs_s`` seconds, or was skipped for the
    reason ``runs_s`` when it is text."""
    versions = {name: "1.0"}
    if isinstance(runs_s, str):
        return ReaderOutcome(name, skipped=runs_s, versions=versions)
    runs = tuple({"wall_s": s, "cpu_user_s": 1.0, "cpu_system_s": 0.5} for s in runs_s)
    return ReaderOutcome(name, rows=ROWS, runs=runs, versions=versions, peak_rss_bytes=64 * 2**20)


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


@pytest.fixture(autouse=True)
def wide_table(monkeypatch):
    """A table as wide as its content, so that every row is one line to parse."""
    monkeypatch.setenv("COLUMNS", "1000")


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
    # Below the table its legend, then after a blank line what differs and the gate's lines.
    after = result.stdout.rpartition("┘")[2].strip().partition("\n\n")[2].splitlines()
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

    assert rows["ceiling"] == (False, [WAY] * 2)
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
    assert rows["ceiling"][1] == ["not measured", WAY]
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

    assert png_size(tmp_path / "report.png")[0] == REPORT_WIDTH_PX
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


# ---- changes from the first file, and the gate ---------------------------------------------

# The figures of a file of compare (``results``), and where each is held.
FIGURE_AT = {
    "ceiling": ("ceiling",),
    "reader pyodbc": ("readers", "pyodbc"),
    "reader polars": ("readers", "polars"),
    "2 workers": ("parallel", "by_workers", "2"),
}


def changed(document: dict, factors: dict[str, float]) -> dict:
    """A copy of ``document`` whose figures run ``factors`` times as fast (0.6: 40 % slower),
    every run's rate with the median, so that the spread moves with it; a factor of None
    takes the figure out, as a reader that was skipped."""
    document = json.loads(json.dumps(document))  # as a file holds it: worker counts as text
    for figure, factor in factors.items():
        *parents, last = FIGURE_AT[figure]
        holder = document
        for key in parents:
            holder = holder[key]
        if factor is None:
            holder[last] = {"versions": holder[last]["versions"], "skipped": "not installed"}
            continue
        rates = holder[last]["end_to_end_rows_per_s"]
        holder[last]["end_to_end_rows_per_s"] = {k: v * factor for k, v in rates.items()}
    return document


# Every figure runs at 100,000 rows/s (80,000–125,000) in the first file, so that a factor of
# 0.6 (48,000–75,000) is beyond the spread, 0.9 and 1.5 within it, 1.6 beyond it; at 0.64
# (51,200–80,000) the ranges touch.
FIRST = results(readers={"pyodbc": RUNS_S, "polars": RUNS_S})
FIRST_PROBE = results("probe", workers={1: RUNS_S, 2: RUNS_S})
CHECKED = "ceiling, reader pyodbc, reader polars"


def gate_run(tmp_path: Path, later: dict, percent: object, first: dict = FIRST):
    write(tmp_path, "old.json", first)
    write(tmp_path, "new.json", later)
    result = vexal("report", "old.json", "new.json", "--fail-if-slower", percent, cwd=tmp_path)
    return result, result.stdout.rpartition("┘")[2].strip().partition("\n\n")[2].splitlines()


def checked_line(percent: str, figures: str = CHECKED) -> str:
    return (
        f"checked against old.json, failing slower by more than {percent} % beyond the spread: "
        f"{figures}"
    )


@pytest.mark.parametrize(
    ("first", "factors", "percent", "regressions"),
    [
        pytest.param(FIRST, {"ceiling": 0.6}, "5", ["ceiling"], id="a ceiling 40 % slower fails"),
        pytest.param(
            FIRST,
            {"ceiling": 0.6, "reader pyodbc": 0.5},
            "0",
            ["ceiling", "reader pyodbc"],
            id="every regression is named",
        ),
        pytest.param(
            FIRST_PROBE,
            {"2 workers": 0.6},
            "5",
            ["2 workers"],
            id="a worker count slower fails",
        ),
        pytest.param(
            FIRST, {"ceiling": 0.6}, "40.5", [], id="slower beyond the spread but within PCT"
        ),
        pytest.param(FIRST, {"ceiling": 0.9}, "5", [], id="slower within the spread passes"),
        pytest.param(FIRST, {"ceiling": 0.64}, "5", [], id="ranges that touch are within"),
        pytest.param(FIRST, {"ceiling": 1.6}, "0", [], id="an improvement passes"),
        pytest.param(FIRST, {}, "0", [], id="the same figures pass a gate of 0"),
    ],
)
def test_the_gate_fails_on_a_figure_slower_by_more_than_pct_and_beyond_the_spread(
    tmp_path, first, factors, percent, regressions
):
    result, after = gate_run(tmp_path, changed(first, factors), percent, first)

    figures = CHECKED if first is FIRST else "ceiling, 1 worker, 2 workers"
    assert after[0] == checked_line(percent, figures)
    lines = [line for line in after if line.startswith("regression: ")]
    assert [line.removeprefix("regression: ").split(" −")[0] for line in lines] == regressions
    if regressions:
        message = assert_one_line_error(result, 1)
        assert message == (
            f"vexal: error: {len(regressions)} of {figures.count(',') + 1} figures of new.json "
            f"{'is' if len(regressions) == 1 else 'are'} slower than old.json by more than "
            f"{percent} % and beyond the spread: {', '.join(regressions)}"
        )
    else:
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
        assert after[-1].startswith("no figure of new.json is slower than old.json by more")


def test_a_regression_line_names_the_figure_its_change_and_both_rates(tmp_path):
    result, after = gate_run(tmp_path, changed(FIRST, {"reader pyodbc": 0.6}), "5")
    assert result.returncode == 1
    assert after[1:] == [
        "regression: reader pyodbc −40.0 % slower, beyond spread: "
        "100,000 (80,000–125,000) → 60,000 (48,000–75,000) rows/s"
    ]


def test_figures_in_one_file_only_are_listed_not_failed(tmp_path):
    # polars was skipped in the new run, turbodbc measured only there.
    later = changed(FIRST, {"reader polars": None})
    later["readers"]["turbodbc"] = later["readers"]["pyodbc"]
    result, after = gate_run(tmp_path, later, "5")

    assert result.returncode == 0, result.stderr
    assert after == [
        checked_line("5", "ceiling, reader pyodbc"),
        "in one file only, not checked: reader polars (old.json), reader turbodbc (new.json)",
        "no figure of new.json is slower than old.json by more than 5 % beyond the spread "
        "(2 checked)",
    ]


def test_a_run_of_another_table_has_nothing_in_common_with_the_first(tmp_path):
    later = changed(FIRST, {"ceiling": 0.5})
    later["table"]["name"] = "dbo.customers"
    result, after = gate_run(tmp_path, later, "5")

    assert result.returncode == 0, result.stderr
    assert after[1] == checked_line("5", "none")
    assert after[2].startswith("in one file only, not checked: ceiling (old.json), ")


def test_every_later_file_is_compared_with_the_first_and_the_gate_takes_the_last(tmp_path):
    write(tmp_path, "old.json", FIRST)
    write(tmp_path, "slow.json", changed(FIRST, {"ceiling": 0.6, "reader pyodbc": 0.9}))
    write(tmp_path, "fast.json", changed(FIRST, {"ceiling": 1.6, "reader pyodbc": 1.5}))
    files = ("old.json", "slow.json", "fast.json")

    _, rows, after = report(*files, "--fail-if-slower", "5", cwd=tmp_path)

    assert rows["ceiling / change from the first"][1] == [
        "",
        "−40.0 % slower, beyond spread",
        "+60.0 % faster, beyond spread",
    ]
    assert rows["reader pyodbc / change from the first"][1] == [
        "",
        "−10.0 %, within spread",
        "+50.0 %, within spread",
    ]
    assert after[0] == checked_line("5")


def test_a_figure_the_first_file_lacks_says_so(tmp_path):
    write(tmp_path, "old.json", changed(FIRST, {"reader polars": None}))
    write(tmp_path, "new.json", FIRST)
    _, rows, _ = report("old.json", "new.json", cwd=tmp_path)
    assert rows["reader polars / change from the first"][1] == ["", "not in the first file"]
    assert rows["reader pyodbc / change from the first"][1] == ["", "+0.0 %, within spread"]


# ---- the formats ---------------------------------------------------------------------------

# A regression of the ceiling, a change of pyodbc within the spread, an improvement of polars.
LATER = changed(FIRST, {"ceiling": 0.6, "reader pyodbc": 0.9, "reader polars": 1.6})


@pytest.fixture
def pair(tmp_path) -> Path:
    write(tmp_path, "old.json", FIRST)
    write(tmp_path, "new.json", LATER)
    return tmp_path


def test_csv_has_a_row_per_figure_and_file_with_numbers(pair):
    result = vexal("report", "old.json", "new.json", "--format", "csv", cwd=pair)
    assert result.returncode == 0, result.stderr

    rows = list(csv.DictReader(io.StringIO(result.stdout)))

    assert tuple(rows[0]) == CSV_COLUMNS
    by_key = {(row["figure"], row["file"]): row for row in rows}
    assert len(by_key) == len(rows) == 6
    assert {row["table"] for row in rows} == {"dbo.orders"}
    first = by_key["ceiling", "old.json"]
    assert float(first["median_rows_per_s"]) == 100_000
    assert (float(first["min_rows_per_s"]), float(first["max_rows_per_s"])) == (80_000, 125_000)
    assert (first["change_percent"], first["beyond_spread"]) == ("", "")
    changes = {figure: (float(row["change_percent"]), row["beyond_spread"])
               for (figure, file), row in by_key.items() if file == "new.json"}  # fmt: skip
    assert changes == {
        "ceiling": (-40.0, "true"),
        "reader pyodbc": (-10.0, "false"),
        "reader polars": (60.0, "true"),
    }


def test_json_holds_every_figure_and_the_gate_under_stable_keys(pair):
    result = vexal(
        "report", "old.json", "new.json", "--format", "json", "--fail-if-slower", "5", cwd=pair
    )
    assert "ceiling" in assert_one_line_error(result, 1)

    document = json.loads(result.stdout)

    assert list(document) == ["format", "format_version", "files", "differences", "figures", "gate"]
    assert (document["format"], document["format_version"]) == ("vexal-report", 1)
    assert [file["label"] for file in document["files"]] == ["old.json", "new.json"]
    figures = {figure["figure"]: figure for figure in document["figures"]}
    assert list(figures) == ["ceiling", "reader pyodbc", "reader polars"]
    ceiling = figures["ceiling"]
    assert (ceiling["table"], ceiling["kind"], ceiling["name"]) == ("dbo.orders", "ceiling", None)
    assert figures["reader pyodbc"]["name"] == "pyodbc"
    assert ceiling["end_to_end_rows_per_s"][1] == {"median": 60_000, "min": 48_000, "max": 75_000}
    assert [figures[f]["change_from_first"] for f in figures] == [
        [None, {"percent": -40.0, "beyond_spread": True}],
        [None, {"percent": -10.0, "beyond_spread": False}],
        [None, {"percent": 60.0, "beyond_spread": True}],
    ]
    assert document["gate"] == {
        "fail_if_slower_percent": 5.0,
        "first": "old.json",
        "last": "new.json",
        "checked": ["ceiling", "reader pyodbc", "reader polars"],
        "regressions": ["ceiling"],
        "in_one_file": [],
        "passed": False,
    }


def test_json_without_a_gate_has_none(pair):
    result = vexal("report", "old.json", "new.json", "--format", "json", cwd=pair)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["gate"] is None


def test_markdown_is_a_table_of_the_same_rows_and_the_gate_below_it(pair):
    result = vexal(
        "report", "old.json", "new.json", "--format", "markdown", "--fail-if-slower", "50",
        cwd=pair,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr

    lines = result.stdout.splitlines()
    table = [line for line in lines if line.startswith("|")]
    header, rule, *body = [line.strip("|").split(" | ") for line in table]
    assert [cell.strip() for cell in header] == ["", "old.json", "new.json"]
    assert rule == ["---|---|---"]
    rows = {}
    for cells in body:
        cells = [cell.strip() for cell in cells]
        name = cells[0]
        if not name.startswith("↳ "):
            heading = name
        else:
            name = f"{heading} / {name.removeprefix('↳ ')}"
        rows[name] = cells[1:]
    assert rows["ceiling / rows/s end to end"] == [
        "100,000 (80,000–125,000)",
        "60,000 (48,000–75,000)",
    ]
    assert rows["ceiling / change from the first"] == ["", "−40.0 % slower, beyond spread"]
    assert rows["reader polars / change from the first"] == ["", "+60.0 % faster, beyond spread"]
    assert lines[-2:] == [
        f"- {checked_line('50')}",
        "- no figure of new.json is slower than old.json by more than 50 % beyond the spread "
        "(3 checked)",
    ]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["--fail-if-slower", "-5"],
            "argument --fail-if-slower: must be a per cent of 0 or more, not '-5'",
            id="a negative per cent",
        ),
        pytest.param(
            ["--fail-if-slower", "five"],
            "argument --fail-if-slower: 'five' is not a number",
            id="a per cent that is no number",
        ),
        pytest.param(
            ["--fail-if-slower", "nan"],
            "argument --fail-if-slower: must be a per cent of 0 or more, not 'nan'",
            id="a per cent that is not a number",
        ),
        pytest.param(
            ["--format", "html"],
            "argument --format: invalid choice: 'html'",
            id="an unknown format",
        ),
    ],
)
def test_a_bad_gate_or_format_exits_2_in_one_line(pair, args, message):
    result = vexal("report", "old.json", "new.json", *args, cwd=pair)
    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""


def test_a_gate_needs_two_files(pair):
    result = vexal("report", "old.json", "--fail-if-slower", "5", cwd=pair)
    message = assert_one_line_error(result, 2)
    assert "a gate compares the last file with the first: give two or more" in message
    assert result.stdout == ""
