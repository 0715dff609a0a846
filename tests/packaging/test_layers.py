"""The package's layers: what may import what.

Read from the source with ``ast``, every import counted wherever it stands (at the top, inside
a function, under ``TYPE_CHECKING``), so that a lazy import cannot hide a dependency:

- the library never imports the command line: only ``vexal.cli`` itself and ``python -m
  vexal`` do;
- the library's packages stand in layers, and each imports only the layers below it;
- no module imports itself back through others (no import cycles).
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import vexal

PACKAGE = Path(vexal.__file__).resolve().parent

# The library's packages, lowest first. Modules directly in vexal/ (the native modules,
# ``errors``, ``shapes``, ``dask``, the driver registry and the pyarrow check) are the ground
# floor, which every layer may import.
LAYERS = ("schema", "files", "databases", "measure", "endpoint")
COMMAND_LINE = "cli"
# The modules besides the command line's own that may import it: ``python -m vexal``.
COMMAND_ENTRY_POINTS = {"vexal.__main__"}


def _module_name(path: Path) -> str:
    parts = ["vexal", *path.relative_to(PACKAGE).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES = {_module_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def _imported(module: str, path: Path) -> set[str]:
    """The vexal modules (or packages) that ``module`` imports."""
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parents = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                base = ".".join(parents + ([node.module] if node.module else []))
            for alias in node.names:
                # `from vexal.measure import readers` imports the module readers.
                name = f"{base}.{alias.name}"
                found.add(name if name in MODULES else base)
    return {name for name in found if name == "vexal" or name.startswith("vexal.")}


IMPORTS = {module: _imported(module, path) for module, path in MODULES.items()}


PARTS = {*LAYERS, COMMAND_LINE}


def _part(module: str) -> str | None:
    """The package of vexal/ a module belongs to, or None for the ground floor."""
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in PARTS else None


def test_every_package_of_vexal_has_its_place_in_the_layers():
    packages = {path.parent.name for path in PACKAGE.glob("*/__init__.py")}
    assert packages == PARTS


def test_nothing_outside_the_command_line_imports_it():
    offenders = [
        f"{module} imports {imported}"
        for module, imported_modules in IMPORTS.items()
        if _part(module) != COMMAND_LINE and module not in COMMAND_ENTRY_POINTS
        for imported in imported_modules
        if _part(imported) == COMMAND_LINE
    ]
    assert offenders == []


@pytest.mark.parametrize("layer", LAYERS)
def test_a_layer_imports_only_the_layers_below_it(layer):
    below = set(LAYERS[: LAYERS.index(layer)])
    offenders = [
        f"{module} imports {imported}"
        for module, imported_modules in IMPORTS.items()
        if _part(module) == layer
        for imported in imported_modules
        if _part(imported) not in {None, layer, *below}
    ]
    assert offenders == []


def test_no_module_imports_itself_back_through_others():
    # Tarjan's strongly connected components over the module graph: any with two or more
    # modules is a cycle.
    index: dict[str, int] = {}
    lowest: dict[str, int] = {}
    stack: list[str] = []
    cycles = []

    def visit(module: str) -> None:
        index[module] = lowest[module] = len(index)
        stack.append(module)
        for imported in IMPORTS[module]:
            if imported not in IMPORTS:
                continue  # a native module
            if imported not in index:
                visit(imported)
                lowest[module] = min(lowest[module], lowest[imported])
            elif imported in stack:
                lowest[module] = min(lowest[module], index[imported])
        if lowest[module] == index[module]:
            component = []
            while not component or component[-1] != module:
                component.append(stack.pop())
            if len(component) > 1:
                cycles.append(sorted(component))

    for module in IMPORTS:
        if module not in index:
            visit(module)
    assert cycles == []
