"""pytest plugin for `bash run.sh sanitize`: the test run's own process keeps the sanitizer runtime.

run.sh starts pytest with the AddressSanitizer and UBSan runtimes in LD_PRELOAD, because
CPython is not instrumented and ASan must be loaded before anything else. Programs the tests
start (PostgreSQL's initdb, pg_ctl and psql, cmake and the compiler) must not inherit it:
PostgreSQL hangs at start-up with the ASan runtime preloaded. So the variable is dropped
from this process's environment as soon as pytest starts; the runtime stays loaded here.

A child Python that imports the sanitized modules would need the runtime preloaded itself,
so the one test that starts such a child is skipped; the normal test run covers it. So are
the plain-Debian set-up tests, which build and import an unsanitized copy of the project.
"""

import os

import pytest

# Tests whose child interpreter imports the sanitized modules.
NEEDS_PRELOADED_CHILD = {
    "test_packaging.py::test_modules_load_pyarrows_libarrow_without_library_path",
}


def pytest_configure(config: pytest.Config) -> None:
    os.environ.pop("LD_PRELOAD", None)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    skip = pytest.mark.skip(
        reason="its child interpreter would import the sanitized modules without the "
        "sanitizer runtime preloaded; covered by `bash run.sh test`"
    )
    plain_debian = pytest.mark.skip(
        reason="sets up and builds an unsanitized copy of the project; `bash run.sh test` runs it"
    )
    for item in items:
        if item.nodeid.split("/")[-1] in NEEDS_PRELOADED_CHILD:
            item.add_marker(skip)
        elif item.get_closest_marker("plain_debian"):
            item.add_marker(plain_debian)
