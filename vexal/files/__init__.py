"""Files of generated tables: the formats by name (``formats``), reading and writing them with
pyarrow (``arrow_files``), windows of one table written as part files here or in worker
processes (``part_files``), the manifest that proves a folder of them whole (``manifest``),
text forms of byte columns (``text_forms``), and files that appear whole or not at all
(``atomic``).

Import the module you need; this package imports none of them.
"""
