"""Nodes in a test's own folder that an output may not replace, each with the end of the
message that refuses it, and a snapshot that tells whether any of them changed.

A character device with /dev/null's numbers, a block device with a loop device's (never
opened), a FIFO (never opened: opening one blocks), a bound unix socket, and symbolic links
to a file (``real``), to nothing, and to a folder (``real/notes.txt``)."""

from __future__ import annotations

import os
import socket
import stat
from pathlib import Path


def make_character_device(path: Path) -> None:
    os.mknod(path, stat.S_IFCHR | 0o666, os.stat("/dev/null").st_rdev)


def make_block_device(path: Path) -> None:
    os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 255))  # a loop device's numbers


def make_socket(path: Path) -> None:
    # A unix socket's path is limited to about 100 bytes: bind it by its name under a short
    # path to its folder, the folder's open descriptor in /proc.
    folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(f"/proc/self/fd/{folder}/{path.name}")
    finally:
        os.close(folder)


def make_link_to_file(path: Path) -> None:
    (path.parent / "real").write_text("mine")
    path.symlink_to("real")


def make_dangling_link(path: Path) -> None:
    path.symlink_to("real")


def make_link_to_folder(path: Path) -> None:
    (path.parent / "real").mkdir()
    (path.parent / "real" / "notes.txt").write_text("mine")
    path.symlink_to("real")


def link_refusal(path: Path) -> str:
    real = path.parent / "real"
    return f"it is a symbolic link (to {real}); give the real path, or --follow-symlinks"


# name: (how to make it at a path, the end of the message that refuses it)
NODES = {
    "character-device": (make_character_device, lambda path: "it is a character device"),
    "block-device": (make_block_device, lambda path: "it is a block device"),
    "fifo": (os.mkfifo, lambda path: "it is a FIFO"),
    "socket": (make_socket, lambda path: "it is a socket"),
    "link-to-file": (make_link_to_file, link_refusal),
    "dangling-link": (make_dangling_link, link_refusal),
    "link-to-folder": (make_link_to_folder, link_refusal),
}


def entries(folder: Path) -> list[Path]:
    """Every entry below ``folder``, hidden ones included; links are not looked through."""
    found = []
    for parent, folders, files in os.walk(folder):
        found += [Path(parent, name) for name in folders + files]
    return sorted(found)


def snapshot(folder: Path) -> dict[str, tuple]:
    """What every entry below ``folder`` is: its kind, inode, device numbers and size, where a
    link leads, a file's text."""
    state = {}
    for entry in entries(folder):
        info = os.lstat(entry)
        kind = stat.S_IFMT(info.st_mode)
        if stat.S_ISLNK(info.st_mode):
            extra = os.readlink(entry)
        elif stat.S_ISREG(info.st_mode):
            extra = entry.read_text()
        else:
            extra = None
        state[entry.relative_to(folder).as_posix()] = (
            kind,
            info.st_ino,
            info.st_rdev,
            info.st_size,
            extra,
        )
    return state
