"""Schemas of generated tables as people write them: text and JSON files (``parsing``), the
items of inline text (``type_strings``), and what bounds each text column (``text_bounds``).

Import the module you need; this package imports none of them, so that asking for one does
not load the generator.
"""
