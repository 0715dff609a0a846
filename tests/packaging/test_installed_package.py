"""The installed package: the native modules load on their own and use pyarrow's own libarrow,
require the pyarrow series they were built against, and refuse another one in plain words."""

import ast
import enum
import importlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pyarrow
import pytest

from vexal import _arrow_build

NATIVE_MODULES = _arrow_build.NATIVE_MODULES

# Imports the modules first, before pyarrow has loaded libarrow, and reports which libarrow
# file the process mapped.
PROBE = f"""
import importlib
import json
for module in {NATIVE_MODULES!r}:
    importlib.import_module(module)
maps = open("/proc/self/maps").read().split()
print(json.dumps(sorted({{path for path in maps if "libarrow.so" in path}})))
"""


def test_the_build_lists_every_native_module_it_installs():
    import vexal

    package_dir = Path(vexal.__file__).parent
    installed = {f"vexal.{path.name.split('.')[0]}" for path in package_dir.glob("*.so")}
    assert installed == set(NATIVE_MODULES)


@pytest.mark.python_child
def test_modules_load_pyarrows_libarrow_without_library_path():
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    result = subprocess.run(
        [sys.executable, "-c", PROBE],
        env=env,
        cwd="/",
        capture_output=True,
        text=True,
        check=True,
    )
    mapped = json.loads(result.stdout)
    pyarrow_dir = Path(pyarrow.__file__).resolve().parent
    assert mapped, "libarrow was not loaded"
    assert all(Path(path).resolve().parent == pyarrow_dir for path in mapped), mapped


def test_type_information_ships_with_the_package():
    import vexal

    package_dir = Path(vexal.__file__).parent
    assert (package_dir / "py.typed").is_file()
    for module in NATIVE_MODULES:
        assert (package_dir / f"{module.split('.')[1]}.pyi").is_file(), module


# ---- stubs --------------------------------------------------------------------------------
#
# A stub's function, class, method or constant is compared with the module's own: the names of
# the parameters in order, which are keyword-only, and the defaults. pybind11 writes a
# function's signature as the first line of its docstring, with the defaults' reprs.

NO_DEFAULT = "no default"


def parameters(arguments: ast.arguments) -> list[tuple[str, str, object]]:
    """(name, kind, default) of each parameter: "positional" or "keyword" kind."""
    positional = [*arguments.posonlyargs, *arguments.args]
    defaults = [NO_DEFAULT] * (len(positional) - len(arguments.defaults))
    defaults += [ast.literal_eval(default) for default in arguments.defaults]
    listed = [(a.arg, "positional", d) for a, d in zip(positional, defaults)]
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        value = NO_DEFAULT if default is None else ast.literal_eval(default)
        listed.append((argument.arg, "keyword", value))
    return listed


def runtime_parameters(function) -> list[tuple[str, str, object]]:
    line = (function.__doc__ or "").splitlines()[0]
    assert line.startswith(f"{function.__name__}("), (function, line)
    (definition,) = ast.parse(f"def {line}: pass").body
    return parameters(definition.args)


def stub_entries(body: list[ast.stmt]) -> dict[str, object]:
    """What a module's or a class's stub declares: functions (their parameters), properties,
    classes (their bases' names and entries), enum members and annotated names."""
    entries: dict[str, object] = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            entries[node.name] = "property" if "property" in decorators else parameters(node.args)
        elif isinstance(node, ast.ClassDef):
            bases = [ast.unparse(base) for base in node.bases]
            entries[node.name] = ("class", bases, stub_entries(node.body))
        elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant):
            entries.update((target.id, "member") for target in node.targets)
        elif isinstance(node, ast.AnnAssign):
            entries[node.target.id] = "attribute"
    return entries


def is_pybind11_function(value) -> bool:
    return type(value).__name__ in ("builtin_function_or_method", "instancemethod")


def runtime_class_entries(cls: type) -> dict[str, object]:
    if issubclass(cls, enum.Enum):
        return dict.fromkeys(cls.__members__, "member")
    entries: dict[str, object] = {}
    for name, value in vars(cls).items():
        dunder = name.startswith("__") and name.endswith("__")
        if name.startswith("_") and not (dunder and is_pybind11_function(value)):
            continue  # pybind11's own helpers, and Python's slots
        if isinstance(value, property):
            entries[name] = "property"
        elif is_pybind11_function(value):
            entries[name] = runtime_parameters(value)
    return entries


def stub_only(entry: object) -> bool:
    """Typing helpers that a stub may declare and the module lacks: a TypedDict."""
    return isinstance(entry, tuple) and entry[1] == ["TypedDict"]


@pytest.mark.parametrize("module_name", NATIVE_MODULES)
def test_each_native_module_matches_its_stub(module_name):
    module = importlib.import_module(module_name)
    stub = Path(module.__file__).with_name(module_name.rpartition(".")[2] + ".pyi")
    declared = stub_entries(ast.parse(stub.read_text()).body)
    for name in (name for name in dir(module) if not name.startswith("_")):
        value = getattr(module, name)
        assert name in declared, f"{module_name}.{name} has no stub entry"
        entry = declared[name]
        if isinstance(value, type):
            assert entry[0] == "class", name
            if issubclass(value, BaseException):
                assert entry[1] == [base.__name__ for base in value.__bases__], name
                continue  # its attributes are set on each instance
            stubbed = {key: item for key, item in entry[2].items() if item != "attribute"}
            assert runtime_class_entries(value) == stubbed, name
        elif is_pybind11_function(value):
            assert runtime_parameters(value) == entry, name
        else:
            assert entry == "attribute", name
    missing = [
        name
        for name, entry in declared.items()
        if not name.startswith("_") and not stub_only(entry) and entry != "member"
        if not hasattr(module, name)
    ]
    assert missing == [], f"the stub declares what {module_name} lacks"


def test_the_pyarrow_requirement_names_the_series_built_against():
    from importlib.metadata import requires, version

    from vexal import _arrow_build

    major, minor = _arrow_build.PYARROW_VERSION.split(".")[:2]
    assert version("pyarrow").split(".")[:2] == [major, minor]
    pyarrow_requirements = [r for r in requires("vexal") if r.startswith("pyarrow")]
    assert pyarrow_requirements == [f"pyarrow=={major}.{minor}.*"]


def test_the_installed_pyarrow_is_found_as_its_metadata_names_it():
    from importlib.metadata import version

    from vexal._pyarrow_series import installed_pyarrow

    assert installed_pyarrow() == version("pyarrow")


@pytest.fixture(scope="module")
def beside_another_pyarrow(tmp_path_factory) -> tuple[Path, str]:
    """A throw-away virtual environment holding this build of vexal beside the newest pyarrow
    of another series that has wheels for this Python; its interpreter and that pyarrow's
    version."""
    import vexal
    from vexal import _arrow_build

    venv = tmp_path_factory.mktemp("mismatched") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    python = venv / "bin" / "python"
    site_packages = run_python(python, "import sysconfig; print(sysconfig.get_paths()['purelib'])")
    major, minor = _arrow_build.PYARROW_VERSION.split(".")[:2]
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--only-binary", ":all:"]
        + ["--target", site_packages, f"pyarrow!={major}.{minor}.*"],
        capture_output=True,
        text=True,
    )
    assert install.returncode == 0, install.stderr
    shutil.copytree(
        Path(vexal.__file__).parent,
        Path(site_packages, "vexal"),
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    other = run_python(python, "from importlib.metadata import version; print(version('pyarrow'))")
    return python, other


def run_python(python: Path, code: str) -> str:
    result = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return result.stdout.strip()


@pytest.mark.parametrize("module", NATIVE_MODULES)
def test_import_beside_another_pyarrow_series_says_so(beside_another_pyarrow, module):
    from vexal import _arrow_build

    python, other = beside_another_pyarrow
    attempt = f"""
import sys
try:
    import {module}
except ImportError as error:
    print(type(error).__name__, error, sep=": ")
    print("pyarrow imported:", "pyarrow" in sys.modules)
"""
    result = subprocess.run([python, "-c", attempt], cwd="/", capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    message, pyarrow_imported = result.stdout.splitlines()
    built = _arrow_build.PYARROW_VERSION
    assert message.startswith(f"ImportError: {module} was built against pyarrow {built} ")
    assert f"installed pyarrow {other};" in message
    assert "reinstall vexal" in message
    assert "cannot open shared object file" not in message
    assert pyarrow_imported == "pyarrow imported: False"
