"""The installed package: the native modules load on their own and use pyarrow's own libarrow,
require the pyarrow series they were built against, and refuse another one in plain words."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pyarrow
import pytest

# Imports the modules first, before pyarrow has loaded libarrow, and reports which libarrow
# file the process mapped.
PROBE = """
import json
import vexal._pullprobe
import vexal.rowsmith
maps = open("/proc/self/maps").read().split()
print(json.dumps(sorted({path for path in maps if "libarrow.so" in path})))
"""


@pytest.mark.python_child
def test_modules_load_pyarrows_libarrow_without_library_path():
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    result = subprocess.run(
        [sys.executable, "-c", PROBE],
        env=env,
        cwd="/",
        capture_output=True,
        text=True,
        check=True,
    )
    mapped = json.loads(result.stdout)
    pyarrow_dir = Path(pyarrow.__file__).resolve().parent
    assert mapped, "libarrow was not loaded"
    assert all(Path(path).resolve().parent == pyarrow_dir for path in mapped), mapped


def test_type_information_ships_with_the_package():
    import vexal

    package_dir = Path(vexal.__file__).parent
    assert (package_dir / "py.typed").is_file()
    assert (package_dir / "rowsmith.pyi").is_file()
    assert (package_dir / "_pullprobe.pyi").is_file()


def test_the_pyarrow_requirement_names_the_series_built_against():
    from importlib.metadata import requires, version

    from vexal import _arrow_build

    major, minor = _arrow_build.PYARROW_VERSION.split(".")[:2]
    assert version("pyarrow").split(".")[:2] == [major, minor]
    pyarrow_requirements = [r for r in requires("vexal") if r.startswith("pyarrow")]
    assert pyarrow_requirements == [f"pyarrow=={major}.{minor}.*"]


def test_the_installed_pyarrow_is_found_as_its_metadata_names_it():
    from importlib.metadata import version

    from vexal._pyarrow_series import installed_pyarrow

    assert installed_pyarrow() == version("pyarrow")


@pytest.fixture(scope="module")
def beside_another_pyarrow(tmp_path_factory) -> tuple[Path, str]:
    """A throw-away virtual environment holding this build of vexal beside the newest pyarrow
    of another series that has wheels for this Python; its interpreter and that pyarrow's
    version."""
    import vexal
    from vexal import _arrow_build

    venv = tmp_path_factory.mktemp("mismatched") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    python = venv / "bin" / "python"
    site_packages = run_python(python, "import sysconfig; print(sysconfig.get_paths()['purelib'])")
    major, minor = _arrow_build.PYARROW_VERSION.split(".")[:2]
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--only-binary", ":all:"]
        + ["--target", site_packages, f"pyarrow!={major}.{minor}.*"],
        capture_output=True,
        text=True,
    )
    assert install.returncode == 0, install.stderr
    shutil.copytree(
        Path(vexal.__file__).parent,
        Path(site_packages, "vexal"),
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    other = run_python(python, "from importlib.metadata import version; print(version('pyarrow'))")
    return python, other


def run_python(python: Path, code: str) -> str:
    result = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return result.stdout.strip()


@pytest.mark.parametrize("module", ["vexal.rowsmith", "vexal._pullprobe"])
def test_import_beside_another_pyarrow_series_says_so(beside_another_pyarrow, module):
    from vexal import _arrow_build

    python, other = beside_another_pyarrow
    attempt = f"""
import sys
try:
    import {module}
except ImportError as error:
    print(type(error).__name__, error, sep=": ")
    print("pyarrow imported:", "pyarrow" in sys.modules)
"""
    result = subprocess.run([python, "-c", attempt], cwd="/", capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    message, pyarrow_imported = result.stdout.splitlines()
    built = _arrow_build.PYARROW_VERSION
    assert message.startswith(f"ImportError: {module} was built against pyarrow {built} ")
    assert f"installed pyarrow {other};" in message
    assert "reinstall vexal" in message
    assert "cannot open shared object file" not in message
    assert pyarrow_imported == "pyarrow imported: False"
