"""The HTML page of ``--html``, opened in headless Chromium through WebDriver as a reader's
browser opens it: it renders with no console error and fetches nothing, its tables hold the
figures of the results files, and text from a file is shown as text. A screenshot of it is
left in the test's folder, or in $VEXAL_SCREENSHOTS when set."""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest
from support import result_documents
from support.cli_run import files_in, target_options, vexal
from support.realdb import ORDERS_SMALL

pytestmark = [
    pytest.mark.python_child,
    pytest.mark.skipif(
        shutil.which("chromedriver") is None or shutil.which("chromium") is None,
        reason="needs Debian's chromium and chromium-driver (run.sh setup installs them)",
    ),
]
webdriver = pytest.importorskip("selenium.webdriver")
MARKUP = "<b>not bold</b> & <script>alert(1)</script>"


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1300,2400"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = webdriver.ChromeService(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    yield driver
    driver.quit()


def opened(browser, page: Path, screenshot: str) -> dict:
    """Opens ``page``: its summary cells by (figure, file), the console's errors, what it
    fetched; a screenshot is saved on the way."""
    browser.get(page.as_uri())
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    fetched = browser.execute_script("return performance.getEntriesByType('resource').length")
    folder = Path(os.environ.get("VEXAL_SCREENSHOTS") or page.parent)
    folder.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(folder / screenshot))
    cells = {
        (cell.get_attribute("data-figure"), cell.get_attribute("data-file")): cell
        for cell in browser.find_elements("css selector", "#summary td[data-figure]")
    }
    return {"cells": cells, "errors": errors, "fetched": fetched}


def medians(document: dict) -> dict[str, float]:
    """The end-to-end medians of a results file by figure, as the page's rows name them."""
    figures = {"ceiling": document["ceiling"]["end_to_end_rows_per_s"]["median"]}
    for name, entry in (document.get("readers") or {}).items():
        if entry.get("skipped") is None:
            figures[f"reader {name}"] = entry["end_to_end_rows_per_s"]["median"]
    for count, point in ((document.get("parallel") or {}).get("by_workers") or {}).items():
        figures[f"{count} worker{'' if str(count) == '1' else 's'}"] = point[
            "end_to_end_rows_per_s"
        ]["median"]
    return figures


def test_the_report_page_renders_holds_every_figure_and_shows_file_text_as_text(tmp_path, browser):
    probe = result_documents.probe_document(result_documents.LINEITEM)
    compare = result_documents.compare_document(result_documents.LINEITEM, served_by=True)
    compare["warnings"] = [MARKUP]
    (tmp_path / "probe.json").write_text(json.dumps(probe))
    (tmp_path / "compare.json").write_text(json.dumps(compare))

    result = vexal("report", "probe.json", "compare.json", "--html", "page.html", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    page = opened(browser, tmp_path / "page.html", "report-page.png")
    assert page["errors"] == [] and page["fetched"] == 0
    for label, document in (("probe.json", probe), ("compare.json", compare)):
        for figure, median in medians(document).items():
            cell = page["cells"][figure, label]
            assert json.loads(cell.get_attribute("data-median")) == median
            assert cell.text.startswith(f"{median:,.0f} (")
    body = browser.find_element("tag name", "body").text
    assert MARKUP in body  # escaped: shown as it is, no script ran (no console error above)
    assert "vexal endpoint 0.1.0 (as Microsoft SQL Server 16.00.4135)" in body
    assert "polars skipped: " + result_documents.SKIPPED["polars"] in body
    assert len(browser.find_elements("css selector", "figure svg")) == 3  # side by side, each
    runs = browser.find_elements("css selector", "table.runs tbody tr")
    every_run = sum(len(point.get("runs") or [None]) for point in probe["search"])
    assert len(runs) >= every_run + len(probe["ceiling"]["runs"])


def test_probe_writes_the_page_of_what_it_measured(tmp_path, browser, sqlite_db):
    result = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--repeat", "1", "--block-sizes", "256,1024", "--workers", "1",
        "--json", "probe.json", "--html", "probe.html",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    assert files_in(tmp_path) == {"probe.json", "probe.html"}
    document = json.loads((tmp_path / "probe.json").read_text())
    page = opened(browser, tmp_path / "probe.html", "probe-page.png")
    assert page["errors"] == [] and page["fetched"] == 0
    for figure, median in medians(document).items():
        assert json.loads(page["cells"][figure, "probe.json"].get_attribute("data-median")) == (
            median
        )
