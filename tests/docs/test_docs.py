"""The Markdown of README.md and docs/ against the code it describes.

- Every command of the parser has its page ``docs/commands/<name>.md``, and every such page a
  command; a page's ``## Options`` section has an entry for each of its command's arguments
  and options, and none for one the command lacks. An entry is a bullet that starts with the
  option strings in code spans (``- `-n ROWS`, `--rows ROWS`: ...``); it names every choice
  of its option in a code span, and its default in a code span after the word "default".
- The examples marked ``<!-- test -->`` on the line before their fenced block run: ``sh``
  blocks with bash and the installed ``vexal`` first on PATH, ``python`` blocks with this
  interpreter, the blocks of one page in order in one temporary folder.
- Every relative link names a file that exists, and its ``#anchor`` a heading of that file;
  ``docs/index.md`` links every page of docs/.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest
from support.cli_run import VEXAL

from vexal.cli import build_parser

# The project's root: the folder above this file that holds pyproject.toml.
ROOT = next(
    folder for folder in Path(__file__).resolve().parents if (folder / "pyproject.toml").is_file()
)
DOCS = ROOT / "docs"
COMMAND_PAGES = DOCS / "commands"
COMMANDS_INDEX = COMMAND_PAGES / "index.md"
MARKDOWN_FILES = [ROOT / "README.md", *sorted(DOCS.rglob("*.md"))]

EXAMPLE_TIMEOUT_S = 120


def shown(path: Path) -> str:
    return path.relative_to(ROOT).as_posix()


def without_code_blocks(text: str) -> str:
    """The text with its fenced blocks blanked out (their lines kept, empty)."""
    lines, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return "\n".join(lines)


# ---- every command and option has an entry -------------------------------------------------


@dataclass(frozen=True)
class Entry:
    """One bullet of a page's ``## Options`` section: the option strings (or argument names)
    its leading code spans name, and its whole text."""

    names: tuple[str, ...]
    text: str


_ENTRY_HEAD = re.compile(r"- ((?:`[^`]+`(?:, )?)+)")
_CODE_SPAN = re.compile(r"`([^`]+)`")


def option_entries(page: Path) -> list[Entry]:
    """The entries of the page's ``## Options`` section; a bullet runs on over the indented
    lines below it."""
    lines = without_code_blocks(page.read_text(encoding="utf-8")).splitlines()
    assert "## Options" in lines, f"{shown(page)} has no '## Options' section"
    start = lines.index("## Options") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("#")), len(lines))
    bullets: list[list[str]] = []
    for line in lines[start:end]:
        if line.startswith("- "):
            bullets.append([line])
        elif line.startswith("  ") and bullets:
            bullets[-1].append(line)
    entries = []
    for bullet in bullets:
        head = _ENTRY_HEAD.match(bullet[0])
        assert head, f"{shown(page)}: an option entry must start with code spans: {bullet[0]!r}"
        names = tuple(span.split()[0] for span in _CODE_SPAN.findall(head[1]))
        entries.append(Entry(names, " ".join(line.strip() for line in bullet)))
    return entries


def documented_actions(parser: argparse.ArgumentParser) -> list[argparse.Action]:
    """The arguments and options a page documents: all but --help and the subcommands."""
    return [
        action
        for action in parser._actions
        if not isinstance(action, (argparse._HelpAction, argparse._SubParsersAction))
    ]


def action_names(action: argparse.Action) -> list[str]:
    """``-n``, ``--rows`` for an option; ``SCHEMA`` for an argument."""
    return list(action.option_strings) or [action.metavar or action.dest]


def default_forms(default: object) -> set[str]:
    """How a page may write an option's default: ``65536`` or ``65,536``, ``600`` for 600.0."""
    if default is None or isinstance(default, bool) or default is argparse.SUPPRESS:
        return set()
    if isinstance(default, int):
        return {str(default), f"{default:,}"}
    if isinstance(default, float):
        return {repr(default), f"{default:g}"}
    return {str(default)}


def entry_problems(action: argparse.Action, entry: Entry) -> list[str]:
    """What the entry of ``action`` lacks: a choice, or the default."""
    spans = set(_CODE_SPAN.findall(entry.text))
    name = "/".join(action_names(action))
    problems = [
        f"{name}: the choice {choice!r} is not named"
        for choice in action.choices or ()
        if str(choice) not in spans
    ]
    forms = default_forms(action.default)
    if forms:
        after_default = entry.text.partition("default")[2]
        if "default" not in entry.text or not (forms & set(_CODE_SPAN.findall(after_default))):
            problems.append(f"{name}: its default {action.default!r} is not given")
    return problems


def subparsers_of(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    (subcommands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    return dict(subcommands.choices)


PARSER = build_parser()
COMMAND_PARSERS = subparsers_of(PARSER)


def test_every_command_has_a_page_and_every_page_a_command():
    pages = {page.stem for page in COMMAND_PAGES.glob("*.md")} - {"index"}
    without_page = sorted(set(COMMAND_PARSERS) - pages)
    assert not without_page, f"commands without a page in docs/commands/: {without_page}"
    without_command = sorted(pages - set(COMMAND_PARSERS))
    assert not without_command, f"pages in docs/commands/ of no command: {without_command}"


@pytest.mark.parametrize(
    ("page", "parser"),
    [(COMMANDS_INDEX, PARSER)]
    + [(COMMAND_PAGES / f"{name}.md", parser) for name, parser in COMMAND_PARSERS.items()],
    ids=lambda value: shown(value) if isinstance(value, Path) else "",
)
def test_a_page_documents_every_option_of_its_command(page, parser):
    if not page.is_file():
        pytest.skip(f"{shown(page)} is missing, which the test above reports")
    entries = option_entries(page)
    entry_of = {name: entry for entry in entries for name in entry.names}
    actions = documented_actions(parser)
    names = {name for action in actions for name in action_names(action)}
    problems = [f"{name}: no entry" for name in sorted(names) if name not in entry_of]
    problems += [
        f"{name}: an entry, but the command has no such option"
        for entry in entries
        for name in entry.names
        if name not in names
    ]
    problems += [
        problem
        for action in actions
        if action_names(action)[0] in entry_of
        for problem in entry_problems(action, entry_of[action_names(action)[0]])
    ]
    assert not problems, f"{shown(page)}:\n" + "\n".join(problems)


# ---- the marked examples run ---------------------------------------------------------------


_MARKED_EXAMPLE = re.compile(r"^<!-- test -->\n```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def marked_examples(page: Path) -> list[tuple[str, str]]:
    """(language, code) of each marked example of the page, in order."""
    return _MARKED_EXAMPLE.findall(page.read_text(encoding="utf-8"))


def run_example(language: str, code: str, folder: Path) -> subprocess.CompletedProcess:
    if language == "sh":
        # The installed vexal, as a user who activated the environment would run it.
        path = f"{Path(VEXAL).parent}{os.pathsep}{os.environ.get('PATH', '')}"
        argv = ["bash", "-e", "-o", "pipefail", "-c", code]
        env = {**os.environ, "PATH": path}
    elif language == "python":
        argv, env = [sys.executable, "-c", code], None
    else:
        raise AssertionError(f"a marked example must be sh or python, not {language!r}")
    return subprocess.run(
        argv,
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=EXAMPLE_TIMEOUT_S,
        stdin=subprocess.DEVNULL,
    )


PAGES_WITH_EXAMPLES = [page for page in MARKDOWN_FILES if marked_examples(page)]


def test_examples_are_marked():
    # The examples below run: a marker that stopped matching would run nothing, silently.
    marked = sum(
        page.read_text(encoding="utf-8").splitlines().count("<!-- test -->")
        for page in MARKDOWN_FILES
    )
    assert marked == sum(len(marked_examples(page)) for page in PAGES_WITH_EXAMPLES)


@pytest.mark.python_child
@pytest.mark.parametrize("page", PAGES_WITH_EXAMPLES, ids=shown)
def test_the_marked_examples_of_a_page_run(page, tmp_path):
    for number, (language, code) in enumerate(marked_examples(page), start=1):
        result = run_example(language, code, tmp_path)
        assert result.returncode == 0, (
            f"{shown(page)}, example {number} ({language}) exited with {result.returncode}:\n"
            f"{code}\n--- standard output ---\n{result.stdout[-3000:]}\n"
            f"--- standard error ---\n{result.stderr[-3000:]}"
        )


# ---- the links lead somewhere --------------------------------------------------------------


_LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def links(page: Path) -> list[str]:
    """The targets of the page's Markdown links, outside code."""
    text = _CODE_SPAN.sub("", without_code_blocks(page.read_text(encoding="utf-8")))
    return _LINK.findall(text)


def heading_anchors(page: Path) -> set[str]:
    """The anchors GitHub gives the page's headings: lower case, punctuation dropped, blanks
    as hyphens, and a repeated one numbered."""
    anchors: set[str] = set()
    for line in without_code_blocks(page.read_text(encoding="utf-8")).splitlines():
        heading = re.match(r"#{1,6} (.*)", line)
        if not heading:
            continue
        anchor = re.sub(r"[^\w\- ]", "", heading[1].strip().lower()).replace(" ", "-")
        numbered, count = anchor, 0
        while numbered in anchors:
            count += 1
            numbered = f"{anchor}-{count}"
        anchors.add(numbered)
    return anchors


@pytest.mark.parametrize("page", MARKDOWN_FILES, ids=shown)
def test_relative_links_lead_to_files_and_headings(page):
    broken = []
    for target in links(page):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in heading_anchors(linked):
            broken.append(f"{target}: no such heading in {shown(linked)}")
    assert not broken, f"{shown(page)}:\n" + "\n".join(broken)


def test_the_docs_index_links_every_page():
    index = DOCS / "index.md"
    linked = {(index.parent / target.partition("#")[0]).resolve() for target in links(index)}
    unlisted = [shown(page) for page in MARKDOWN_FILES[1:] if page != index and page not in linked]
    assert not unlisted, f"pages that docs/index.md does not link: {unlisted}"
