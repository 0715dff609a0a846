"""Measuring how fast rows leave a database: the raw ODBC ceiling and its search (``ceiling``),
the measuring child process of the native probe (``probe_process`` starts it, ``probe_child``
runs in it), the readers compared with the ceiling (``readers``, ``reader_process`` and
``reader_child``), what a call costs (``process_cost``), medians with their spread
(``spread``), what describes a results file (``provenance``), and results files read back,
their figures compared (``results``).

Import the module you need; this package imports none of them, so that a child process loads
only what it measures with.
"""
