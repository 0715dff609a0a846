"""Named table shapes: schemas of well-known tables' columns, for ``vexal.rowsmith`` and for
``vexal generate --shape NAME``.

A shape is a function of the row count that returns a schema in the type-string form, so that
keys that depend on the table's size (lineitem's order keys) grow with it. The tables are
shaped like the ones they are named after, with their columns, types and value ranges and
some of their skew; the values are synthetic, not those of any official data set or its
generator.

- ``lineitem``: the 16 columns of TPC-H's lineitem table.
- ``taxi``: a taxi trip record, of the kind city taxi commissions publish: vendor, pickup and
  dropoff times in one year, passengers, distance, rate code, locations, payment and fares.

    >>> from vexal import rowsmith, shapes
    >>> stream = rowsmith.generate(shapes.shape("lineitem", 1_000_000), 1_000_000)
"""

from __future__ import annotations

from collections.abc import Callable


def lineitem(rows: int) -> dict[str, str]:
    """TPC-H's lineitem: about four lines per order, so the order keys run to rows // 4."""
    orders = max(1, rows // 4)
    money = "decimal(15,2,{})".format
    return {
        "l_orderkey": f"int64(1..{orders})",
        "l_partkey": "int64(1..200000)",
        "l_suppkey": "int64(1..10000)",
        "l_linenumber": "int32(1..7)",
        "l_quantity": money("1..50"),
        "l_extendedprice": money("900.00..104950.00"),
        "l_discount": money("0.00..0.10"),
        "l_tax": money("0.00..0.08"),
        "l_returnflag": "category('R','A','N')",
        "l_linestatus": "category('O','F')",
        "l_shipdate": "date(1992-01-02..1998-12-01)",
        "l_commitdate": "date(1992-01-31..1998-10-31)",
        "l_receiptdate": "date(1992-01-03..1998-12-31)",
        "l_shipinstruct": "category('DELIVER IN PERSON','COLLECT COD','NONE','TAKE BACK RETURN')",
        "l_shipmode": "category('REG AIR','AIR','RAIL','SHIP','TRUCK','MAIL','FOB')",
        "l_comment": "varchar(10..43)",
    }


def taxi(rows: int) -> dict[str, str]:
    """A taxi trip: the same columns at any size (``rows`` is taken for a shape's sake)."""
    year = "2023-01-01T00:00:00..2023-12-31T23:59:59"
    fare = "decimal(10,2,{})".format
    return {
        "vendor_id": "int32(1..2)",
        "pickup_at": f"timestamp({year})",
        "dropoff_at": f"timestamp({year})",
        "passenger_count": "int32(1..6, zipf=1.5)",
        "trip_distance": "float64(0.1..40.0)",
        "rate_code": (
            "category('Standard rate','JFK','Newark','Nassau or Westchester',"
            "'Negotiated fare','Group ride', zipf=2.0)"
        ),
        "store_and_fwd_flag": "category('N','Y', zipf=3.0)",
        "pickup_location_id": "int32(1..265, zipf=1.1)",
        "dropoff_location_id": "int32(1..265, zipf=1.1)",
        "payment_type": "category('Credit card','Cash','No charge','Dispute', zipf=1.5)",
        "fare_amount": fare("2.50..150.00"),
        "extra": fare("0.00..5.00"),
        "mta_tax": fare("0.00..0.50"),
        "tip_amount": fare("0.00..30.00"),
        "tolls_amount": fare("0.00..20.00"),
        "total_amount": fare("3.00..200.00"),
    }


_SHAPES: dict[str, Callable[[int], dict[str, str]]] = {"lineitem": lineitem, "taxi": taxi}


def names() -> list[str]:
    """The shapes' names, in alphabetical order."""
    return sorted(_SHAPES)


def shape(name: str, rows: int) -> dict[str, str]:
    """The schema of shape ``name`` for a table of ``rows`` rows; KeyError for an unknown
    name."""
    return _SHAPES[name](rows)
