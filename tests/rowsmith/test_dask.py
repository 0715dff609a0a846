"""vexal.dask: a generated table as a Dask DataFrame, computed on a real two-worker cluster."""

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from support.rowsmith_helpers import CANONICAL_KINDS

from vexal.rowsmith import generate

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")
from vexal.dask import read_rowsmith  # noqa: E402

# The workers are interpreters of their own that import the native modules.
pytestmark = pytest.mark.python_child

ALL_KINDS_SCHEMA = {f"c_{kind}": kind for kind in CANONICAL_KINDS}


@pytest.fixture(scope="module")
def client():
    """Two worker processes on loopback, closed with the module."""
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def generated_table(schema, rows, seed, null_fraction) -> pa.Table:
    return pa.RecordBatchReader.from_stream(generate(schema, rows, seed, null_fraction)).read_all()


@pytest.mark.parametrize(
    "rows, npartitions, null_fraction", [(10_001, 3, 0.2), (5, 5, 0.0), (70_000, 2, 0.0)]
)
def test_partitions_concatenated_equal_generate(client, rows, npartitions, null_fraction):
    frame = read_rowsmith(
        ALL_KINDS_SCHEMA, rows, seed=3, null_fraction=null_fraction, npartitions=npartitions
    )
    assert frame.npartitions == npartitions
    assert frame.divisions[0] == 0 and frame.divisions[-1] == rows - 1
    computed = frame.compute()
    assert list(computed.index) == list(range(rows))
    table = pa.Table.from_pandas(computed, preserve_index=False)
    assert table.equals(generated_table(ALL_KINDS_SCHEMA, rows, 3, null_fraction))


def test_shaped_partitions_concatenated_equal_generate(client):
    schema = {
        "qty": "decimal(15,2,1..50)",
        "key": "int64(1..200000, zipf=1.1)",
        "ship": "date(1992-01-02..1998-12-01)",
        "mode": "category('REG AIR','AIR','RAIL')",
        "comment": "varchar(10..43)",
        "note": {"type": "nvarchar", "length": 8, "null_fraction": 0.5},
    }
    frame = read_rowsmith(schema, 9_001, seed=4, null_fraction=0.1, npartitions=3)
    table = pa.Table.from_pandas(frame.compute(), preserve_index=False)
    assert table.equals(generated_table(schema, 9_001, 4, 0.1))


def test_partitions_are_made_on_the_workers_from_arguments_only(client):
    """The task graph carries the windows and arguments, never generated data."""
    frame = read_rowsmith({"id": "serial", "n": "int64"}, 5_000_000, npartitions=4)
    graph_bytes = len(cloudpickle.dumps(dict(frame.__dask_graph__())))
    assert graph_bytes < 100_000
    lengths = client.compute(frame.map_partitions(len)).result()
    assert list(lengths) == [1_250_000] * 4


def test_to_parquet_writes_a_dataset_that_reads_back_equal(client, tmp_path):
    frame = read_rowsmith(ALL_KINDS_SCHEMA, 20_000, seed=8, null_fraction=0.1, npartitions=4)
    frame.to_parquet(tmp_path / "table", write_index=False)
    back = pq.read_table(tmp_path / "table")
    assert back.equals(generated_table(ALL_KINDS_SCHEMA, 20_000, 8, 0.1))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"rows": 0}, ValueError, "rows must be positive"),
        ({"schema": {"a": "nope"}}, ValueError, "Unknown column type"),
        ({"npartitions": 0}, ValueError, r"npartitions must be in \[1, rows\]"),
        ({"npartitions": 11}, ValueError, r"npartitions must be in \[1, rows\]"),
        ({"npartitions": 2.0}, TypeError, "npartitions must be an int"),
    ],
)
def test_bad_arguments_are_refused_before_any_work(arguments, error, message):
    arguments = {"schema": {"a": "int8"}, "rows": 10, "npartitions": 2, **arguments}
    with pytest.raises(error, match=message):
        read_rowsmith(**arguments)
