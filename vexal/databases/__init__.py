"""Databases as vexal meets them through ODBC: connection strings and their secrets
(``connection_strings``, ``redact``), the table a command works on (``target``), what each
database declares and accepts (``dialects``, and ``driver_catalogue`` for one vexal has not
met), and inserting over several connections at once (``parallel_insert``).

Import the module you need; this package imports none of them.
"""
