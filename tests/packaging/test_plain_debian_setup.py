"""`bash run.sh setup` on a plain Debian 12, whose python3 has no headers and no ensurepip.

This machine has both (python3.X-dev and python3.X-venv), so the tests take them away in a
private mount namespace (`unshare -m`): /usr, /var and /etc are overlays there, whose writes
land in a folder of the test's, and Debian's packages of the headers and of ensurepip are
removed inside them, files and dpkg records alike. The machine itself never changes. In that
plain Debian, a copy of the project gets a venv with no pip, as the old run.sh left one behind
when ensurepip was missing, and `bash run.sh setup` runs twice: the first run has to install
the headers and the venv support, make the venv again and build, the second to pass as it is.

It takes minutes (apt-get, then the whole build with the system's python3), runs in
`bash run.sh test` and is left out of the other jobs (marker plain_debian). It skips only
where a private mount namespace or an overlay cannot be made, or the system is no Debian.
"""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from vexal import _arrow_build

pytestmark = pytest.mark.plain_debian

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_PYTHON = Path("/usr/bin/python3")
OVERLAID = ("/usr", "/var", "/etc")
# A root shell's PATH on Debian: no pyenv, no venv.
PLAIN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SETUP_TIMEOUT_S = 1800

HAS_HEADERS = (
    "import os, sysconfig; print(os.path.exists(sysconfig.get_paths()['include'] + '/Python.h'))"
)
HAS_ENSUREPIP = "import importlib.util; print(importlib.util.find_spec('ensurepip') is not None)"


@dataclass
class PlainDebian:
    layers: Path  # upper and work folders of the overlays
    project: Path  # the copy of the project that is set up
    python_version: str  # of the system's python3, "3.11"
    # What the plain Debian lacked before set-up: "headers", "ensurepip", "venv pip".
    before: dict = field(default_factory=dict)
    setup_runs: list = field(default_factory=list)

    def run(self, command: str, timeout: float = 120) -> subprocess.CompletedProcess:
        """Runs a bash command as root of the plain Debian, with a root shell's environment."""
        mounts = "".join(
            f"mount -t overlay overlay -o lowerdir={d},upperdir={self.layers}{d}/upper,"
            f"workdir={self.layers}{d}/work {d}\n"
            for d in OVERLAID
        )
        environment = {
            "PATH": PLAIN_PATH,
            "HOME": os.environ.get("HOME", "/root"),
            "LANG": "C.UTF-8",
        }
        environment.update({k: v for k, v in os.environ.items() if k.lower().endswith("_proxy")})
        return subprocess.run(
            [
                "unshare",
                "--mount",
                "--propagation",
                "private",
                "bash",
                "-c",
                f"set -euo pipefail\n{mounts}cd {shlex.quote(str(self.project))}\n{command}",
            ],
            env=environment,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    def python_says(self, code: str) -> str:
        result = self.run(f"python3 -c {shlex.quote(code)}")
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()


def debian_python_parts(version: str) -> list[str]:
    """The packages that bring the system python3's headers and ensurepip."""
    return [
        "python3-dev",
        "libpython3-dev",
        f"python{version}-dev",
        f"libpython{version}-dev",
        "python3-venv",
        f"python{version}-venv",
    ]


def why_not_here() -> str | None:
    if os.geteuid() != 0:
        return "a private mount namespace and apt-get need root"
    if not (SYSTEM_PYTHON.exists() and shutil.which("apt-get") and shutil.which("dpkg")):
        return "not a Debian system with its own python3"
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is missing"
    with tempfile.TemporaryDirectory(prefix="vexal-overlay-probe-") as probe:
        for name in ("lower", "upper", "work", "merged"):
            os.mkdir(f"{probe}/{name}")
        result = subprocess.run(
            [
                "unshare",
                "--mount",
                "--propagation",
                "private",
                "mount",
                "-t",
                "overlay",
                "overlay",
                "-o",
                f"lowerdir={probe}/lower,upperdir={probe}/upper,workdir={probe}/work",
                f"{probe}/merged",
            ],
            capture_output=True,
            text=True,
        )
    if result.returncode != 0:
        return f"no overlay in a private mount namespace here: {result.stderr.strip()}"
    return None


def copy_project(destination: Path) -> None:
    """The project as it is on disk, tracked or not, without builds and caches."""
    shutil.copytree(
        ROOT,
        destination,
        ignore=shutil.ignore_patterns(
            ".git", ".venv", "build", "dist", "__pycache__", "*.egg-info", ".*_cache", ".hypothesis"
        ),
    )


@pytest.fixture(scope="module")
def plain_debian():
    reason = why_not_here()
    if reason:
        pytest.skip(reason)
    version = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    base = Path(tempfile.mkdtemp(prefix="vexal-plain-debian-"))
    try:
        for directory in OVERLAID:
            (base / "layers" / directory.lstrip("/") / "upper").mkdir(parents=True)
            (base / "layers" / directory.lstrip("/") / "work").mkdir(parents=True)
        copy_project(base / "project")
        debian = PlainDebian(base / "layers", base / "project", version)
        # Make it plain: Debian's packages of the headers and ensurepip go, and a venv is
        # left without pip, as `python3 -m venv` leaves one when ensurepip is missing.
        parts = " ".join(debian_python_parts(version))
        made_plain = debian.run(
            f"DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq {parts} >/dev/null\n"
            "python3 -m venv .venv >/dev/null 2>&1 || true\n"
            "test -x .venv/bin/python",
            timeout=600,
        )
        assert made_plain.returncode == 0, made_plain.stdout + made_plain.stderr
        debian.before = {
            "headers": debian.python_says(HAS_HEADERS),
            "ensurepip": debian.python_says(HAS_ENSUREPIP),
            "venv pip": debian.run(".venv/bin/python -m pip --version").returncode == 0,
        }
        for _ in range(2):
            debian.setup_runs.append(debian.run("bash run.sh setup", timeout=SETUP_TIMEOUT_S))
        yield debian
    finally:
        shutil.rmtree(base, ignore_errors=True)


def output(run: subprocess.CompletedProcess) -> str:
    return f"exit {run.returncode}\n{run.stdout[-4000:]}\n{run.stderr[-4000:]}"


def test_the_namespace_is_a_plain_debian(plain_debian):
    assert plain_debian.before == {"headers": "False", "ensurepip": "False", "venv pip": False}
    # ...and the machine outside it keeps what it has.
    assert Path(f"/usr/include/python{plain_debian.python_version}/Python.h").exists()


def test_first_setup_installs_headers_and_venv_support_and_remakes_the_venv(plain_debian):
    first = plain_debian.setup_runs[0]
    assert first.returncode == 0, output(first)
    version = plain_debian.python_version
    assert (
        f"installing system packages: python{version}-dev python{version}-venv" in first.stdout
    ), output(first)
    assert "has no pip; making it again" in first.stdout, output(first)
    assert plain_debian.python_says(HAS_HEADERS) == "True"
    assert plain_debian.python_says(HAS_ENSUREPIP) == "True"


def test_the_set_up_venv_has_pip_and_the_built_modules(plain_debian):
    python = plain_debian.project / ".venv" / "bin" / "python"
    imports = "import " + ", ".join(_arrow_build.NATIVE_MODULES)
    result = plain_debian.run(f"{python} -m pip --version\ncd / && {python} -c '{imports}'")
    assert result.returncode == 0, output(result)


def test_a_later_setup_passes_and_installs_nothing(plain_debian):
    second = plain_debian.setup_runs[1]
    assert second.returncode == 0, output(second)
    assert "installing system packages" not in second.stdout, output(second)
    assert "making it again" not in second.stdout, output(second)
