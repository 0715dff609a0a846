"""How vexal's TDS endpoint names itself, and how a client tells it from SQL Server.

Microsoft's driver reports the endpoint's DBMS as "Microsoft SQL Server", as it reports SQL
Server's, and the login carries SQL Server's version number, which drivers parse. Its
``@@VERSION`` names it instead: it begins with ``ENDPOINT_PRODUCT`` and vexal's version, where
SQL Server's begins "Microsoft SQL Server". Results files record what served the data from it.
"""

from __future__ import annotations

ENDPOINT_PRODUCT = "vexal TDS endpoint"
# The endpoint's name in results files, tables and plots, where a real server's is null.
SERVED_BY_NAME = "vexal endpoint"


def served_by(version_text: str) -> dict[str, str] | None:
    """What a server's @@VERSION says of it: ``{"name": "vexal endpoint", "version": V}``,
    with the vexal version V that served it, when it is vexal's endpoint; None for any other
    server (SQL Server's begins "Microsoft SQL Server"), and for no text at all."""
    if not version_text.startswith(f"{ENDPOINT_PRODUCT} "):
        return None
    served_version = version_text[len(ENDPOINT_PRODUCT) + 1 :].split(",", 1)[0].strip()
    return {"name": SERVED_BY_NAME, "version": served_version}
