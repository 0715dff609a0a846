"""Value types for command-line options: argparse calls them on the text given and turns an
``argparse.ArgumentTypeError`` into a one-line usage error naming the option."""

from __future__ import annotations

import argparse
import re

MAX_SEED = 2**64 - 1
DEFAULT_SEED = 42
DEFAULT_NULL_FRACTION = 0.0


# 1,000,000 and 1_000_000 both read as one million; "1,2" is not a number.
_THOUSANDS = re.compile(r"[+-]?\d{1,3}(,\d{3})+")


def _whole_number(text: str) -> int:
    try:
        return int(text.replace(",", "") if _THOUSANDS.fullmatch(text.strip()) else text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def positive_int(text: str) -> int:
    """A whole number of at least 1."""
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {text!r}")
    return value


def seed(text: str) -> int:
    """A generator seed: a whole number from 0 to 2**64 - 1."""
    value = _whole_number(text)
    if not 0 <= value <= MAX_SEED:
        raise argparse.ArgumentTypeError(f"must be from 0 to {MAX_SEED}, not {text!r}")
    return value


def fraction(text: str) -> float:
    """A number from 0.0 to 1.0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 <= value <= 1.0:  # also false for NaN
        raise argparse.ArgumentTypeError(f"must be from 0.0 to 1.0, not {text!r}")
    return value


def positive_seconds(text: str) -> float:
    """A number of seconds above 0, and finite."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return value


_SIZE = re.compile(r"(?P<number>\d+(?:\.\d+)?)\s*(?P<unit>[KMGT]i?B|B)?", re.IGNORECASE)
_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12}
_UNITS.update({"KIB": 2**10, "MIB": 2**20, "GIB": 2**30, "TIB": 2**40})


def byte_size(text: str) -> int:
    """A number of bytes of at least 1: ``4096``, ``512MiB``, ``8 GiB``, ``1.5GB``."""
    match = _SIZE.fullmatch(text.strip())
    if match is None:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a size (bytes, or a number with KB, MB, GB, KiB, MiB or GiB)"
        )
    value = int(float(match["number"]) * _UNITS[(match["unit"] or "").upper()])
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte, not {text!r}")
    return value


def positive_int_list(text: str) -> list[int]:
    """A comma-separated list of whole numbers of at least 1, such as ``64,1024,8192``."""
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers")
    return [positive_int(item) for item in items]


def add_seed_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--seed",
        metavar="S",
        type=seed,
        default=DEFAULT_SEED,
        help=f"generator seed (default {DEFAULT_SEED})",
    )


def add_generator_options(parser: argparse.ArgumentParser) -> None:
    """--seed and --null-fraction, as every command that generates rows takes them."""
    add_seed_option(parser)
    parser.add_argument(
        "--null-fraction",
        metavar="F",
        type=fraction,
        default=DEFAULT_NULL_FRACTION,
        help=f"share of null values, 0.0 to 1.0 (default {DEFAULT_NULL_FRACTION})",
    )


def add_follow_symlinks_option(parser: argparse.ArgumentParser) -> None:
    """--follow-symlinks, as every command that writes files takes it."""
    parser.add_argument(
        "--follow-symlinks",
        action="store_true",
        help="where an output path is a symbolic link, write the file it leads to, keeping "
        "the link (default: refuse the link)",
    )
