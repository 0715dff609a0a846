"""Refuses to load the native modules beside a pyarrow of another release series.

Every native module links the libarrow inside the pyarrow it was built against, by its soname,
which changes with every pyarrow series (``libarrow.so.2100`` for 21.0.x, ``libarrow.so.2600``
for 26.0.x). Beside a pyarrow of another series the dynamic loader stops with "libarrow.so.2100:
cannot open shared object file", which tells a user nothing about what to do. So before any of
them is loaded, a finder at the front of ``sys.meta_path`` compares the pyarrow the build
recorded with the installed pyarrow's version, without importing pyarrow, and raises
``ImportError`` with one sentence that names both versions. The build writes both the version
and the list of native modules (``NATIVE_MODULES``) into ``vexal/_arrow_build.py``
(cmake/PyArrow.cmake): the one list of them, which the packaging checks read too.

The check runs in every process that loads the modules, the command line's worker processes
among them, so it stays cheap: the installed version is read from the name of the
``pyarrow-<version>.dist-info`` folder beside the pyarrow package that would be imported
(importlib.metadata, the fallback when there is none, takes longer to import than the check).

The finder finds nothing itself: when the versions agree, or outside a built package (no
``_arrow_build``), it steps aside and the normal import machinery loads the module.
"""

from __future__ import annotations

import importlib
import os
import re
import sys
from importlib.machinery import PathFinder

BUILD_RECORD = "vexal._arrow_build"


def release_series(pyarrow_version: str) -> tuple[str, ...]:
    """Major and minor: the part of the version that names libarrow's soname."""
    return tuple(pyarrow_version.split(".")[:2])


def refusal(module: str, built_against: str, installed: str | None) -> str | None:
    """Why `module`, built against pyarrow `built_against`, cannot load; None when it can."""
    if installed is None:
        return (
            f"{module} was built against pyarrow {built_against}, but no pyarrow is installed; "
            f"install pyarrow {built_against} or reinstall vexal."
        )
    if release_series(installed) == release_series(built_against):
        return None
    return (
        f"{module} was built against pyarrow {built_against} and cannot load with the "
        f"installed pyarrow {installed}; reinstall vexal to build it against pyarrow {installed}."
    )


def build_record():
    """The build's record of its pyarrow and native modules, or None outside a built
    package."""
    try:
        return importlib.import_module(BUILD_RECORD)
    except ModuleNotFoundError as error:
        if error.name != BUILD_RECORD:
            raise
        return None


_DIST_INFO = re.compile(r"pyarrow-(?P<version>[^-]+)\.dist-info")


def installed_pyarrow() -> str | None:
    """The version of the pyarrow that ``import pyarrow`` would load, or None without one."""
    found = PathFinder.find_spec("pyarrow")
    if found is None or not found.submodule_search_locations:
        return None
    site = os.path.dirname(list(found.submodule_search_locations)[0])
    with os.scandir(site) as entries:
        versions = [m["version"] for e in entries if (m := _DIST_INFO.fullmatch(e.name))]
    if len(versions) == 1:
        return versions[0]
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("pyarrow")
    except PackageNotFoundError:
        return None


class PyarrowSeriesCheck:
    """An import finder (``sys.meta_path``) that raises ImportError for a native module that
    cannot load with the installed pyarrow, and finds nothing itself."""

    def find_spec(self, fullname, path, target=None):
        # Only the package's own modules may be native; the record, imported here, is not.
        if not fullname.startswith("vexal.") or fullname == BUILD_RECORD:
            return None
        record = build_record()
        if record is not None and fullname in record.NATIVE_MODULES:
            reason = refusal(fullname, record.PYARROW_VERSION, installed_pyarrow())
            if reason is not None:
                raise ImportError(reason, name=fullname)
        return None


def install() -> None:
    """Puts the check in front of the import machinery, once per interpreter."""
    if not any(isinstance(finder, PyarrowSeriesCheck) for finder in sys.meta_path):
        sys.meta_path.insert(0, PyarrowSeriesCheck())
