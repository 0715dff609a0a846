"""Small file systems for the tests to fill: a tmpfs mounted on a folder, which holds no more
than its size, so that a write past it fails with "No space left on device" (ENOSPC), as on
a disk that has run full. Mounting needs root; where it is refused the test is skipped."""

from __future__ import annotations

import contextlib
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest


@contextlib.contextmanager
def small_file_system(folder: Path, size: str) -> Iterator[Path]:
    """``folder`` (which must exist, empty) as a file system of ``size`` (``mount``'s form:
    ``2m``) for the block, unmounted afterwards whatever happened."""
    mount = ["mount", "-t", "tmpfs", "-o", f"size={size}", "vexal-test", str(folder)]
    mounted = subprocess.run(mount, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small file system to fill needs root: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        # A process that still has a file open there (a server's) keeps it busy.
        if subprocess.run(["umount", str(folder)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "--lazy", str(folder)], check=True)


def resize(folder: Path, size: str) -> None:
    """Gives the file system mounted on ``folder`` the room of ``size``, its files kept."""
    subprocess.run(["mount", "-o", f"remount,size={size}", str(folder)], check=True)
