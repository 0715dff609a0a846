"""What the tests share and that is no test itself, imported as ``support.<module>`` (the root
conftest.py puts tests/ on the import path; perf/ and tools/ scripts put it there themselves):

- ``standin``: the stand-in for Microsoft's SQL Server ODBC driver (its C++ in ``odbc_standin/``),
  built, declared in connection strings and read back through its journal;
- ``realdb``: throwaway PostgreSQL and MariaDB servers and a SQLite file, through real drivers;
- ``tds_endpoint``: the TDS endpoint on a free port, read through Microsoft's driver;
  ``tds_wire``: a bare TDS client that reads the endpoint's packets byte by byte;
- ``cli_run``: the installed ``vexal`` command run as a child process, and stopped as users do;
- ``reference_generator``: the pure-Python model of ``vexal.rowsmith.generate``;
  ``rowsmith_helpers``: the kinds and Arrow types of the generator, and reading its batches;
- ``process_status``: this process's threads and resident memory, as the kernel counts them.

The fixtures built on them are in tests/conftest.py.
"""
