"""pytest plugin for `bash run.sh sanitize`: the test run's own process keeps the sanitizer runtime.

run.sh starts pytest with the AddressSanitizer and UBSan runtimes in LD_PRELOAD, because
CPython is not instrumented and ASan must be loaded before anything else. Programs the tests
start (PostgreSQL's initdb, pg_ctl and psql, cmake and the compiler) must not inherit it:
PostgreSQL hangs at start-up with the ASan runtime preloaded. So the variable is dropped
from this process's environment as soon as pytest starts; the runtime stays loaded here.
When the suite runs in several processes (pytest-xdist), the process that hands out the
tests keeps the variable for the processes it starts, which run the tests; each of them
then drops it for the programs its tests start.

A child Python that imports the sanitized modules would need the runtime preloaded itself
(loaded later, as the modules' dependency, its allocator meets memory it did not allocate).
Tests that start such children (Dask workers, the command line run as a program) are marked
`python_child` and skipped here; `bash run.sh test` runs them, and the native code they
reach is exercised in-process by the rest of the suite. So are the plain-Debian set-up tests
(`plain_debian`), which build and import an unsanitized copy of the project.
"""

import os

import pytest


def pytest_configure(config: pytest.Config) -> None:
    runs_tests_itself = hasattr(config, "workerinput") or not config.getoption("numprocesses", 0)
    if runs_tests_itself:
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
        if item.get_closest_marker("python_child") is not None:
            item.add_marker(skip)
        elif item.get_closest_marker("plain_debian"):
            item.add_marker(plain_debian)
