"""A TDS endpoint: a server on loopback that speaks TDS 7.4 as SQL Server does and serves
vexal-generated tables, and tables clients load into it, so that SQL Server's own ODBC driver
can be tested and measured where no SQL Server runs.

It answers what vexal's probe and the readers it compares send (``SELECT * FROM t``, ranges of
a table's first column, ``WHERE 1 = 0``, ``MAX(id)``) and what ``vexal load`` sends (CREATE and
DROP TABLE, parameter arrays of INSERT, INSERT ... SELECT, sp_rename), as SQL batches or
through the system procedures drivers call (``sp_prepexec``, ``sp_execute``, ...),
transaction-manager requests and attentions; anything else gets SQL Server's error for it.
Rows are encoded by the native module ``vexal._tds``.

- ``tables``, ``loaded_tables``, ``registry``: the served tables, generated or loaded, and
  their registry
- ``workspace``: one connection's uncommitted changes to them
- ``transaction_log``: what every connection's uncommitted rows may take together
- ``server``: ``Endpoint``, the listener and a thread per connection
- ``session``: one connection, login to close
- ``login``, ``packets``, ``channel``, ``tokens``: the protocol's pieces
- ``tls``: encryption, agreed in PRELOGIN or TLS first, and the server's certificate
- ``sql_tokens``, ``sql_text``, ``statements``, ``select_syntax``, ``session_options``,
  ``change_statements``: parsing a batch into its statements
- ``execution``, ``queries``, ``constants``, ``catalog``, ``result_sender``: running them and
  sending their answers
- ``parameter_arrays``, ``conversions``: inserted values, read and converted column by column
- ``rpc``, ``procedures``, ``transactions``, ``type_info``: the other requests
"""

from vexal.endpoint.channel import Latency
from vexal.endpoint.registry import TableRegistry
from vexal.endpoint.result_sender import Faults
from vexal.endpoint.server import Endpoint
from vexal.endpoint.tables import Column, GeneratedTable, ServedTable
from vexal.endpoint.tls import Encryption, ServerCertificate

__all__ = [
    "Column",
    "Encryption",
    "Endpoint",
    "Faults",
    "GeneratedTable",
    "Latency",
    "ServedTable",
    "ServerCertificate",
    "TableRegistry",
]
