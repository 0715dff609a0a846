import sys
from pathlib import Path

# The suite runs with --import-mode=importlib, which leaves sys.path alone. Put only this
# folder on it (not the project root, whose vexal/ lacks the built modules) so that test
# files can import their helper modules.
sys.path.insert(0, str(Path(__file__).resolve().parent))
