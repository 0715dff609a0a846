"""vexal: seeded synthetic Arrow data and raw ODBC fetch-throughput measurement.

The work is done by native extension modules:

- ``vexal.rowsmith`` generates reproducible test data as Arrow record batches
  and hands them out zero-copy through the Arrow PyCapsule stream protocol.
"""

from vexal import _pyarrow_series

__version__ = "0.1.0"

# Importing a native module beside a pyarrow of another series raises an ImportError that says so.
_pyarrow_series.install()
