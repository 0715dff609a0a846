"""The charts of probe, compare and report, for tables of every width: checked from
matplotlib's own layout that every text is inside the figure and covers no other text, that
the title says what was measured and the key holds what is too long for the bars."""

from __future__ import annotations

import itertools
import warnings

import pytest
from support import result_documents

from vexal.cli import plots
from vexal.measure import results

pytest.importorskip("matplotlib")

SHAPES = list(result_documents.SHAPES.items())


def _figures(columns):
    probe = result_documents.probe_document(columns)
    compare = result_documents.compare_document(columns, served_by=True)
    documents = [probe, compare, result_documents.compare_document(columns, repeat=5)]
    labels = ["probe.json", "compare.json", "compare-of-another-day.json"]
    report_figure = plots.report_figure(results.Report(documents, labels))
    return {
        "probe": plots.probe_figure(probe),
        "compare": plots.compare_figure(compare),
        "report": report_figure,
    }


def _undrawn_ticks(figure) -> set[int]:
    """The tick labels matplotlib keeps but does not draw: those of ticks beyond the axis's
    view, which a locator may place there, and every one of axes turned off."""
    undrawn = set()
    for axes in figure.axes:
        for axis in (axes.xaxis, axes.yaxis):
            if not axes.axison:
                undrawn.update(map(id, [*axis.get_majorticklabels(), axis.label]))
            low, high = sorted(axis.get_view_interval())
            margin = (high - low) * 1e-9
            for location, label in zip(axis.get_majorticklocs(), axis.get_majorticklabels()):
                if not low - margin <= location <= high + margin:
                    undrawn.add(id(label))
    return undrawn


def _texts(figure):
    """Every text the figure shows, with its box in pixels, once it is drawn."""
    from matplotlib.text import Text

    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    undrawn = _undrawn_ticks(figure)
    return [
        (text.get_text(), text.get_window_extent(renderer))
        for text in figure.findobj(Text)
        if text.get_visible() and text.get_text().strip() and id(text) not in undrawn
    ]


@pytest.mark.parametrize("shape, columns", SHAPES, ids=[f"a table of {s}" for s, _ in SHAPES])
def test_no_text_leaves_a_chart_or_covers_another(shape, columns):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a layout matplotlib could not make warns
        figures = _figures(columns)
    for name, figure in figures.items():
        box = figure.bbox
        texts = _texts(figure)
        for text, extent in texts:
            inside = extent.x0 >= box.x0 - 1 and extent.x1 <= box.x1 + 1
            inside = inside and extent.y0 >= box.y0 - 1 and extent.y1 <= box.y1 + 1
            assert inside, f"{name} chart: {text!r} leaves the figure ({extent} of {box})"
        for (one, a), (other, b) in itertools.combinations(texts, 2):
            assert not a.overlaps(b), f"{name} chart: {one!r} covers {other!r}"
        plots._pyplot().close(figure)


def test_titles_name_what_was_measured_and_the_key_holds_the_long_words():
    probe = result_documents.probe_document(result_documents.LINEITEM, served_by=True)
    compare = result_documents.compare_document(result_documents.WIDE)
    shown = {}
    for name, figure in (
        ("probe", plots.probe_figure(probe)),
        ("compare", plots.compare_figure(compare)),
    ):
        shown[name] = " ".join(" ".join(text.split()) for text, _ in _texts(figure))
        plots._pyplot().close(figure)
    assert "dbo.lineitem, 6,001,215 rows" in shown["probe"]
    assert "vexal endpoint 0.1.0 (as Microsoft SQL Server 16.00.4135)" in shown["probe"]
    assert "2027-01-02" in shown["probe"] and "Microsoft SQL Server" in shown["compare"]
    assert "the ceiling: block 4,096 rows;" in shown["probe"]
    for name, reason in result_documents.SKIPPED.items():
        assert f"{name} skipped: {reason}" in shown["compare"]
    # Rates are ticked in a short form, never as a run of digits.
    assert "1.2M" in shown["compare"] or "1.5M" in shown["compare"]
    assert "1,200,000" not in shown["compare"]


@pytest.mark.parametrize(
    "value, text",
    [(950, "950"), (12_345, "12.3K"), (1_200_000, "1.2M"), (3_450_000_000, "3.45G"), (0, "0")],
    ids=["hundreds", "thousands", "millions", "billions", "zero"],
)
def test_rates_are_ticked_short(value, text):
    assert plots.compact(value) == text
