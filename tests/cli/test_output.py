"""What the commands show through rich: text from drivers, files and users appears as it is,
brackets included, never taken for console markup."""

import io

from vexal.cli import output

# A driver's version in brackets, as MariaDB Connector/ODBC puts it in its messages, and text
# that is valid rich markup.
BRACKETED = "[ma-3.1.15] [bold]x[/bold] [unixODBC][Driver Manager]"


def test_a_table_shows_its_text_as_it_is(capsys):
    output.print_table(f"from {BRACKETED}", [f"note {BRACKETED}", "rows"], [[BRACKETED, 1234]])

    shown = capsys.readouterr().out
    assert f"from {BRACKETED}" in shown  # the title
    assert f"note {BRACKETED}" in shown  # a column name
    assert f"│ {BRACKETED} " in shown  # a cell


class _Terminal(io.StringIO):
    """Standard error as a terminal, so that the progress bar is drawn into it."""

    def isatty(self) -> bool:
        return True


def test_a_progress_bar_shows_its_description_as_it_is(monkeypatch):
    terminal = _Terminal()
    monkeypatch.setattr("sys.stderr", terminal)
    monkeypatch.setenv("COLUMNS", "200")

    with output.progress(f"loading {BRACKETED}", 10) as bar:
        bar.advance(10)

    assert f"loading {BRACKETED}" in terminal.getvalue()


def test_off_a_terminal_a_wide_table_wraps_to_100_columns_and_keeps_its_figures_whole(
    capsys, monkeypatch
):
    monkeypatch.delenv("COLUMNS", raising=False)
    way = "block 4,096 rows; uuid, float and bigint columns fetched as text; direct execution"
    spread = "1,394,010 (1,330,646–1,463,711)"
    rows = [
        [f"{way} {number}", spread, spread, 0.9, f"a note of {number} " * 4] for number in range(3)
    ]

    output.print_table("a title", ["way", "end to end", "fetch only", "CPU s", "note"], rows)
    output.print_legend(["a legend line that runs on " * 8])

    lines = capsys.readouterr().out.splitlines()
    assert max(map(len, lines)) <= output.OFF_TERMINAL_WIDTH
    # A figure's spread goes below it, whole; neither is cut.
    assert sum(line.count("│ 1,394,010 ") for line in lines) == 6
    assert sum(line.count("(1,330,646–1,463,711)") for line in lines) == 6
    assert "…" not in "".join(lines)


def test_a_table_too_wide_for_its_figures_grows_wider_than_the_terminal_rather_than_cut_one(
    capsys, monkeypatch
):
    monkeypatch.setenv("COLUMNS", "60")
    spread = "1,394,010 (1,330,646–1,463,711)"
    rows = [["ceiling on 3 connections (parallel_pullprobe)", spread, spread, "a note"]]

    output.print_table(None, ["reader", "end to end", "fetch only", "note"], rows)

    text = capsys.readouterr().out
    assert text.count("(1,330,646–1,463,711)") == 2
    assert "…" not in text
