"""The ``vexal`` command line as a whole: help with examples for every command, ``python -m
vexal`` as the same program, and argparse's own errors as one line with exit status 2."""

import subprocess
import sys

import pytest
from cli_run import assert_one_line_error, vexal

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
