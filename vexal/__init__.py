"""vexal: seeded synthetic Arrow data and raw ODBC fetch-throughput measurement.

The work is done by native extension modules:

- ``vexal.rowsmith`` generates reproducible test data as Arrow record batches
  and hands them out zero-copy through the Arrow PyCapsule stream protocol,
  whole (``generate``) or as a lazy stream of any window (``generate_batches``).
- ``vexal._pullprobe`` measures raw ODBC download throughput.
- ``vexal._tds`` encodes the rows of the TDS endpoint (``vexal.endpoint``), which serves
  tables as SQL Server does.

Around them: ``vexal.dask`` (a generated table as a Dask DataFrame) and the
``vexal`` command line (``vexal.cli``).
"""

from vexal import _pyarrow_series

__version__ = "0.1.0"

# Importing a native module beside a pyarrow of another series raises an ImportError that says so.
_pyarrow_series.install()
