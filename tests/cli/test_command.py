"""The ``vexal`` command line as a whole: help with examples for every command, ``python -m
vexal`` as the same program, ``--version``, and argparse's own errors as one line with exit
status 2."""

import contextlib
import os
import pty
import subprocess
import sys
import threading
from importlib.metadata import version

import pytest
from support.cli_run import VEXAL, assert_one_line_error, vexal

from vexal import _arrow_build
from vexal.cli import COMMANDS

# Every test runs the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_help_with_examples(tmp_path, command):
    result = vexal(command, "--help", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "examples:" in result.stdout and f"vexal {command} " in result.stdout


def test_python_m_vexal_is_the_same_command(tmp_path):
    module = subprocess.run(
        [sys.executable, "-m", "vexal", "--help"], cwd=tmp_path, capture_output=True, text=True
    )
    assert module.returncode == 0
    assert module.stdout == vexal("--help", cwd=tmp_path).stdout


@pytest.mark.parametrize("args", [["--version"], ["--quiet", "--version"]])
def test_version_is_the_installed_distributions(tmp_path, args):
    result = vexal(*args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"vexal {version('vexal')}\n"


def test_version_loads_no_command_and_no_native_module(tmp_path):
    # Asking for the version must stay instant: no command module, and so none of the
    # libraries they load.
    slow = [*(f"vexal.cli.{name}" for name in COMMANDS), *_arrow_build.NATIVE_MODULES]
    slow += ["pyarrow", "arrow_odbc", "rich"]
    program = (
        "import sys\n"
        "from vexal.cli import main\n"
        "assert main(['--version']) == 0\n"
        f"print(sorted(set({slow!r}) & set(sys.modules)))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"vexal {version('vexal')}", "[]"]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param([], "the following arguments are required: COMMAND", id="no-command"),
        pytest.param(["frobnicate"], "invalid choice: 'frobnicate'", id="unknown-command"),
        pytest.param(["generate", "--rows"], "expected one argument", id="missing-value"),
        pytest.param(
            ["generate", "id:serial", "-n", "1", "-o", "x", "--bogus"], "unrecognized", id="bogus"
        ),
    ],
)
def test_usage_errors_are_one_line(tmp_path, args, message):
    assert message in assert_one_line_error(vexal(*args, cwd=tmp_path), 2)
    assert list(tmp_path.iterdir()) == []


def on_a_terminal(*args: object, cwd) -> tuple[subprocess.CompletedProcess, str]:
    """Runs ``vexal args`` with standard error on a pseudo-terminal, as in a shell; its result
    (standard output captured) and everything written to the terminal."""
    leader, follower = pty.openpty()
    written = bytearray()

    def drain() -> None:  # the terminal must be read while the command draws on it
        with contextlib.suppress(OSError):  # EIO once the command has closed its end
            while chunk := os.read(leader, 65536):
                written.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        result = subprocess.run(
            [VEXAL, *map(str, args)], cwd=cwd, stdout=subprocess.PIPE, stderr=follower, text=True
        )
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    return result, written.decode(errors="replace")


@pytest.mark.parametrize("quiet", [False, True])
@pytest.mark.parametrize("parts", [1, 2])  # with 2, the rows are counted in worker processes
def test_a_terminal_shows_a_progress_bar_unless_quiet(tmp_path, quiet, parts):
    args = ["generate", "id:serial,s:string", "-n", 300_000, "-o", "t", "--parts", parts]
    args += ["--batch-rows", 1000, *(["--quiet"] if quiet else [])]
    result, terminal = on_a_terminal(*args, cwd=tmp_path)

    assert result.returncode == 0, terminal
    assert result.stdout.startswith("Wrote 300,000 rows")  # the bar never reaches stdout
    if quiet:
        assert terminal == ""
    else:
        assert "generating" in terminal and "300000/300000" in terminal
