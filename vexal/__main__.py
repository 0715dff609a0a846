"""``python -m vexal`` is the ``vexal`` command."""

import sys

from vexal.cli import main

if __name__ == "__main__":
    sys.exit(main())
