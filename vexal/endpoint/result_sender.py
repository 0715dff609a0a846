"""Sending a statement's answer: its notices, its result set if it has one, and the DONE that
ends it. A result set is COLMETADATA, then the rows, encoded by ``vexal._tds`` a chunk at a
time and sent as each chunk is ready, so that memory stays bounded by a chunk whatever the
table's size and Python never touches a value.

Between chunks the client may have sent ATTENTION (it closed its cursor before the last
row); the rows then stop, and the caller answers the attention.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.compute as pc

from vexal import _tds
from vexal.endpoint import protocol
from vexal.endpoint.channel import Channel
from vexal.endpoint.errors import value_out_of_range
from vexal.endpoint.execution import Outcome
from vexal.endpoint.packets import ConnectionClosed
from vexal.endpoint.queries import Result
from vexal.endpoint.tables import rows_per_batch

# COLMETADATA saying "as before": for a re-execution that asked for no metadata.
NO_METADATA = struct.pack("<BH", protocol.TokenType.COLMETADATA, protocol.NO_METADATA_COLUMNS)


class Attention(Exception):
    """The client sent ATTENTION while rows were being sent."""


@dataclass(frozen=True)
class Faults:
    """A failing or slow server, for testing clients against one. ``cut_after_rows``: the
    connection is dropped after that many rows of a result, as by a server that fails.
    ``pause_before_chunks_s``: the server waits that long before each chunk of a statement's
    rows, as one that reads its tables slowly does; an ATTENTION during the wait is answered
    at once."""

    cut_after_rows: int | None = None
    pause_before_chunks_s: float = 0.0


NO_FAULTS = Faults()


def cut_to_textsize(batch: pa.RecordBatch, columns, textsize: int | None) -> pa.RecordBatch:
    """The batch with each value of its (max) columns cut to ``textsize`` bytes as the
    column's type holds it (SET TEXTSIZE): varchar(max) in one byte a character (its code
    page), nvarchar(max) in two (UTF-16), varbinary(max) in bytes. None cuts nothing."""
    if textsize is None:
        return batch
    arrays = list(batch.columns)
    for index, column in enumerate(columns):
        sql_type = column.sql_type.lower()
        if not sql_type.endswith("(max)"):
            continue
        values = arrays[index]
        if pa.types.is_dictionary(values.type):
            values = values.dictionary_decode()
        if sql_type.startswith("varbinary"):
            arrays[index] = pc.binary_slice(values, 0, textsize)
        else:
            characters = textsize // 2 if sql_type.startswith("nvarchar") else textsize
            arrays[index] = pc.utf8_slice_codeunits(values, 0, characters)
    return pa.RecordBatch.from_arrays(arrays, schema=batch.schema)


def send_result(
    channel: Channel,
    result: Result,
    *,
    metadata: bool = True,
    faults: Faults = NO_FAULTS,
    textsize: int | None = None,
) -> int:
    """Writes the result's tokens into the channel's current message, sending what is
    ready as it goes, and returns the rows sent; the caller adds the DONE that ends it.

    Raises ``Attention`` when the client interrupted it, and SqlError for a value that its
    column's type cannot hold (the rows before it are sent). ``faults`` make it fail or
    slow, for testing clients. ``textsize`` cuts the values of (max) columns (SET
    TEXTSIZE)."""
    encoder = _tds.ResultEncoder(
        result.schema, [(c.name, c.sql_type, c.nullable) for c in result.columns]
    )
    channel.write(encoder.column_metadata() if metadata else NO_METADATA)
    rows = 0
    for batch in result.batches():
        batch = cut_to_textsize(batch, result.columns, textsize)
        # Rows encoded and sent at a time: as many as a generated batch holds (about a
        # megabyte of the usual tables, few enough that an attention is seen soon), fewer
        # for wide rows, so that a connection holds a few megabytes whatever it reads.
        chunk_rows = rows_per_batch(batch.nbytes, batch.num_rows)
        for offset in range(0, batch.num_rows, chunk_rows):
            piece = batch.slice(offset, chunk_rows)
            if (
                faults.pause_before_chunks_s
                and not result.catalogue
                and channel.reader.attention_arrived(wait_s=faults.pause_before_chunks_s)
            ):
                raise Attention
            try:
                channel.write_rows(encoder, piece)
            except OverflowError as error:
                raise value_out_of_range(str(error)) from None
            rows += piece.num_rows
            channel.send_ready()
            if faults.cut_after_rows is not None and rows >= faults.cut_after_rows:
                channel.drop()
                raise ConnectionClosed("the connection was cut in the middle of a result")
            if channel.reader.attention_arrived():
                raise Attention
    return rows


def send_outcome(
    channel: Channel,
    outcome: Outcome,
    *,
    metadata: bool,
    token: int,
    faults: Faults = NO_FAULTS,
    counted: bool = True,
    textsize: int | None = None,
) -> None:
    """Writes a statement's answer, ending in ``token``: DONE for a statement of a batch,
    DONEINPROC for one run by a procedure. The DONE carries the count of rows sent or
    affected, unless ``counted`` is false (SET NOCOUNT ON); ``textsize`` is SET
    TEXTSIZE's. Raises as ``send_result`` does."""
    channel.write(outcome.notices)
    if outcome.result is not None:
        rows = send_result(
            channel, outcome.result, metadata=metadata, faults=faults, textsize=textsize
        )
        if counted:
            channel.write_done(protocol.DONE_COUNT, protocol.COMMAND_SELECT, rows, token=token)
        else:
            channel.write_done(protocol.DONE_FINAL, protocol.COMMAND_SELECT, token=token)
    elif outcome.rows is not None and counted:
        channel.write_done(protocol.DONE_COUNT, outcome.command, outcome.rows, token=token)
    else:
        channel.write_done(protocol.DONE_FINAL, outcome.command, token=token)
