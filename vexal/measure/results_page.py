"""Results files as one self-contained HTML page: the figures side by side, the charts, what
differs between the files, every file's provenance and every run. The page fetches nothing:
its style is inline, its charts are SVG elements in it, it has no script, and its
Content-Security-Policy forbids any fetch, so that it opens the same from a mail, a CI
artefact or a folder with no network.

Every text from a file (a driver's message, a table's name, a command line) is escaped: a
file is data, never markup. The charts come from the caller as SVG text (the command line
draws them with matplotlib), so that this module needs nothing but the standard library.
"""

from __future__ import annotations

import html
import json
import os
from collections.abc import Mapping, Sequence

from vexal.files.atomic import atomic_output
from vexal.measure import plain_words, provenance, results
from vexal.measure.results import Report
from vexal.measure.spread import Spread

# No fetch of any kind; inline style only. The charts are inline SVG, which needs no source.
POLICY = "default-src 'none'; style-src 'unsafe-inline'"
STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 1250px;
       padding: 0 1em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.2em; margin-top: 2em; } h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top;
         overflow-wrap: anywhere; }
th { background: #f3f3f3; }
tbody th { white-space: nowrap; }
td.number { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
tr.differs th:first-child::before { content: "≠ "; color: #b00; }
p.legend { color: #555; font-size: 0.92em; margin: 0.2em 0 1em; max-width: 70em; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
.error { color: #b00; } code { font-size: 0.92em; }
"""


def _e(value: object) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def _rate(spread: Spread | None) -> str:
    return spread.text() if spread else ""


def _number(value: object, digits: str = ",.0f") -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return _e(value)
    return format(value, digits)


def _table(head: Sequence[str], rows: Sequence[Sequence[str]], attributes: str = "") -> str:
    """A table of cells given as HTML (escaped already) in ``<td ...>`` or plain text."""
    lines = [f"<table{attributes}><thead><tr>"]
    lines += [f"<th>{_e(name)}</th>" for name in head]
    lines.append("</tr></thead><tbody>")
    for row in rows:
        lines.append("<tr>" + "".join(row) + "</tr>")
    lines.append("</tbody></table>")
    return "\n".join(lines)


def _td(text: object, number: bool = False, **data: object) -> str:
    attributes = "".join(f' data-{key.replace("_", "-")}="{_e(v)}"' for key, v in data.items())
    css = ' class="number"' if number else ""
    return f"<td{css}{attributes}>{_e(text)}</td>"


def _legend(lines: Sequence[str]) -> str:
    return f'<p class="legend">{"<br>".join(_e(line) for line in lines)}</p>' if lines else ""


# ---- the parts of the page -----------------------------------------------------------------


def summary(report: Report) -> str:
    """Every figure of every file, the median (min–max) and its change from the first."""
    tables = {figure.key.table for figure in report.figures}
    head = ["figure", *report.labels]
    rows = []
    for figure in report.figures:
        name = figure.key.label
        if len(tables) > 1:  # figures of other tables are other figures: say whose
            name = f"{figure.key.table}: {name}"
        cells = [f"<th>{_e(name)}</th>"]
        for label, spread, change in zip(report.labels, figure.rates, figure.changes):
            text = _rate(spread) + (f"; {change.text()}" if change else "")
            median = json.dumps(spread.median) if spread else ""
            cells.append(_td(text, True, figure=name, file=label, median=median))
        rows.append(cells)
    documents = report.documents
    lines = plain_words.legend(documents[0])
    if len(documents) > 1:  # how many runs, per file
        lines[2:] = [
            f"{label}: {plain_words.runs_words(d)}." for label, d in zip(report.labels, documents)
        ]
    lines += plain_words.skipped_readers(report.labels, documents)
    for label, document in zip(report.labels, documents):
        note = plain_words.fetch_note(document)
        if note:
            lines.append(f"{label}: {note}" if len(documents) > 1 else note)
    if len(documents) > 1:
        lines.append(
            "A change is the later median's difference from the first file's, in per cent; it "
            "is beyond the spread when the two files' ranges of runs (min to max) do not overlap."
        )
    return _table(head, rows, ' id="summary"') + _legend(lines)


def differences(report: Report) -> str:
    """What differs between the files: each fact and option with its value in every file."""
    documents = report.documents
    if len(documents) < 2:
        return "<p>One file: nothing to compare it with.</p>"
    rows = []
    for fact in results.differing_facts(documents):
        values = [fact.show(fact.value(d)) for d in documents]
        rows.append([f"<th>{_e(fact.name)}</th>", *(_td(v) for v in values)])
    for name, values in results.differing_options(documents).items():
        shown = ["" if v is results.NOT_AN_OPTION else json.dumps(v) for v in values]
        rows.append([f"<th>option {_e(name)}</th>", *(_td(v) for v in shown)])
    if results.ceiling_ways_differ(documents):
        ways = [plain_words.ceiling_in_words(d) for d in documents]
        rows.append(["<th>the ceiling's way</th>", *(_td(w) for w in ways)])
    for name in results.reader_names(documents):
        if results.reader_versions_differ(documents, name):
            entries = [results.readers_of(d).get(name) for d in documents]
            versions = [results.reader_versions(e) if e else "" for e in entries]
            rows.append([f"<th>reader {_e(name)}</th>", *(_td(v) for v in versions)])
    if not rows:
        return "<p>Nothing that describes the runs differs between the files.</p>"
    return _table(["", *report.labels], rows, ' id="differences"')


def provenance_table(document: Mapping) -> str:
    """What describes one file's run, every fact of ``results.FACTS`` and more."""
    rows = [
        [f"<th>{_e(fact.name)}</th>", _td(fact.show(fact.value(document)))]
        for fact in results.FACTS
    ]
    command_line = document.get("command_line")
    if command_line:
        rows.append(["<th>command line</th>", _td(" ".join(command_line))])
    for name, value in (document.get("options") or {}).items():
        rows.append([f"<th>option {_e(name)}</th>", _td(json.dumps(value))])
    rows.append(
        ["<th>format</th>", _td(f"{document.get('format')} {document.get('format_version')}")]
    )
    return _table(["", "value"], rows, ' class="provenance"')


_RUN_COLUMNS = ("end to end rows/s", "fetch only rows/s", "wall s", "CPU user s", "CPU system s")


def _run_cells(run: Mapping) -> list[str]:
    return [
        _td(_number(run.get("end_to_end_rows_per_s")), True),
        _td(_number(run.get("fetch_rows_per_s")), True),
        _td(_number(run.get("wall_s"), ".4g"), True),
        _td(_number(run.get("cpu_user_s"), ".3g"), True),
        _td(_number(run.get("cpu_system_s"), ".3g"), True),
    ]


def _way_rows(name: str, point: Mapping | None, columns) -> list[list[str]]:
    if not point:
        return []
    way = plain_words.way_in_words(point.get("strategy"), columns)
    if point.get("refused") is not None:
        return [[f"<th>{_e(name)}</th>", _td(way), _td("refused: " + str(point["refused"]))]]
    return [
        [f"<th>{_e(name)}</th>", _td(way), _td(number, True), *_run_cells(run)]
        for number, run in enumerate(point.get("runs") or [], 1)
    ]


def runs(document: Mapping) -> str:
    """Every run of one file: the warm-up, each way of the search, the ceiling, the parallel
    runs, each reader."""
    columns = results.at(document, "table", "columns")
    rows = _way_rows(
        "warm-up (discarded)",
        document.get("warm_up") and {"strategy": None, "runs": [document["warm_up"]]},
        columns,
    )
    for point in document.get("search") or []:
        rows += _way_rows(point.get("stage", ""), point, columns)
    rows += _way_rows("the ceiling", document.get("ceiling"), columns)
    for count, point in results.by_workers(results.parallel_of(document)).items():
        rows += _way_rows(results.workers_label(int(count)), point, columns)
    parts = [_table(["step", "way of fetching", "run", *_RUN_COLUMNS], rows, ' class="runs"')]
    readers = results.readers_of(document)
    if readers:
        reader_rows = []
        for name, entry in readers.items():
            versions = results.reader_versions(entry)
            if entry.get("skipped") is not None:
                reader_rows.append(
                    [
                        f"<th>{_e(name)}</th>",
                        _td(versions),
                        _td("skipped: " + str(entry["skipped"])),
                    ]
                )
                continue
            rows_read = entry.get("rows") or 0
            for number, run in enumerate(entry.get("runs") or [], 1):
                wall = run.get("wall_s")
                rate = rows_read / wall if wall else None
                reader_rows.append(
                    [
                        f"<th>{_e(name)}</th>",
                        _td(versions),
                        _td(number, True),
                        _td(_number(rate), True),
                        _td(_number(wall, ".4g"), True),
                        _td(_number(run.get("cpu_user_s"), ".3g"), True),
                        _td(_number(run.get("cpu_system_s"), ".3g"), True),
                    ]
                )
        head = [
            "reader",
            "versions",
            "run",
            "end to end rows/s",
            "wall s",
            "CPU user s",
            "CPU system s",
        ]
        parts.append(_table(head, reader_rows, ' class="reader-runs"'))
    return "\n".join(parts)


def file_section(label: str, document: Mapping) -> str:
    what = f"{label}: {document.get('command')} of {plain_words.run_title(document)}"
    parts = [f"<h2>{_e(what)}</h2>"]
    if document.get("error"):
        parts.append(f'<p class="error">Ended early: {_e(document["error"])}</p>')
    way = plain_words.ceiling_in_words(document)
    if way:
        parts.append(f"<p>The ceiling: {_e(way)}.</p>")
    for key in ("notes", "warnings"):
        for line in document.get(key) or []:
            parts.append(f"<p>{_e(key[:-1])}: {_e(line)}</p>")
    parts += [
        "<h3>Provenance</h3>",
        provenance_table(document),
        "<h3>Every run</h3>",
        runs(document),
    ]
    parts.append(
        _legend(
            [
                f"{plain_words.END_TO_END}; {plain_words.FETCH_ONLY}.",
                f"{plain_words.runs_words(document)}.",
            ]
        )
    )
    return "\n".join(parts)


def page(report: Report, charts: Sequence[tuple[str, str]] = ()) -> str:
    """The whole page: ``charts`` are (caption, SVG element) pairs."""
    documents = report.documents
    common = plain_words.common_title(documents)
    title = f"vexal results: {common}" if common else "vexal results"
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{_e(POLICY)}">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>",
        f"<h1>{_e(title)}</h1>",
        f"<p>{len(documents)} results file{'s' if len(documents) > 1 else ''}: "
        f"{_e(', '.join(report.labels))}; written by vexal {_e(provenance.vexal_version())}.</p>",
        "<h2>The figures</h2>",
        summary(report),
        "<h2>What differs between the files</h2>",
        differences(report),
    ]
    for caption, svg in charts:
        parts.append(f"<figure>{svg}<figcaption>{_e(caption)}</figcaption></figure>")
    for label, document in zip(report.labels, documents):
        parts.append(file_section(label, document))
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def write_page(
    path: str | os.PathLike,
    report: Report,
    charts: Sequence[tuple[str, str]] = (),
    *,
    follow_symlinks: bool = False,
) -> None:
    """The page written whole or not at all."""
    text = page(report, charts)
    with atomic_output(path, follow_symlinks=follow_symlinks) as temporary:
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)
