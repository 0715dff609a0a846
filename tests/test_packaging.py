"""The installed package: the native modules load on their own and use pyarrow's own libarrow."""

import json
import os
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
