"""vexal: seeded synthetic Arrow data and raw ODBC fetch-throughput measurement.

The work is done by native extension modules:

- ``vexal.rowsmith`` generates reproducible test data as Arrow record batches
  and hands them out zero-copy through the Arrow PyCapsule stream protocol,
  whole (``generate``) or as a lazy stream of any window (``generate_batches``).
- ``vexal._pullprobe`` measures raw ODBC download throughput.
- ``vexal._tds`` encodes the rows of the TDS endpoint (``vexal.endpoint``), which serves
  tables as SQL Server does.

What the commands do, from Python: ``vexal.load`` (create a table and fill it),
``vexal.probe`` (the raw ODBC ceiling of a table) and ``vexal.compare`` (readers against
it); each returns a result whose ``to_dict()`` is the command's results document, and
raises ``vexal.errors.UsageError`` or ``RunError`` where the command would fail.
``vexal.sweep_staging`` drops the staging tables that ended loads left, as ``vexal load
--sweep`` does; ``vexal.report`` puts results documents side by side and compares their
figures, as a gate where asked.

Around them: ``vexal.endpoint`` (a TDS endpoint on loopback), ``vexal.dask`` (a generated
table as a Dask DataFrame) and the ``vexal`` command line (``vexal.cli``).
"""

from vexal import _pyarrow_series

__version__ = "0.1.0"

# Importing a native module beside a pyarrow of another series raises an ImportError that says so.
_pyarrow_series.install()

# The functions of the commands, each imported when first used: importing vexal stays cheap
# for the processes that need only a native module (the measuring children, the workers of
# a parted generate).
_COMMAND_FUNCTIONS = {
    "load": "vexal.databases.load",
    "probe": "vexal.measure.probe",
    "compare": "vexal.measure.compare",
    "sweep_staging": "vexal.databases.load",
    "report": "vexal.measure.results",
}
__all__ = ["compare", "load", "probe", "report", "sweep_staging"]


def __getattr__(name: str):
    if name in _COMMAND_FUNCTIONS:
        import importlib

        return getattr(importlib.import_module(_COMMAND_FUNCTIONS[name]), name)
    raise AttributeError(f"module 'vexal' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *_COMMAND_FUNCTIONS])
