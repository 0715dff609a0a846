#!/usr/bin/env bash
# Sets up everything vexal needs on a fresh Debian 12 machine (as root) and
# runs one job. Safe to run any number of times.
#
#   bash run.sh demo [args]   `vexal demo`: generate, load, probe and compare
#   bash run.sh test [args]   run the whole test suite (args go to pytest)
#   bash run.sh sanitize [args]
#                             the whole test suite again, against a build of the
#                             modules and the stand-in driver with AddressSanitizer
#                             and UndefinedBehaviorSanitizer (args go to pytest)
#   bash run.sh valgrind      run tools/memcheck_slice.py under valgrind memcheck
#                             against the normal build; fails on a report from
#                             our libraries
#   bash run.sh setup         only install
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$ROOT"
VENV=$ROOT/.venv
PYTHON=${PYTHON:-python3}

# g++ builds the modules; unixODBC is the driver manager the fetch benchmark
# links against; the PostgreSQL server and the psqlODBC and SQLite ODBC drivers
# are what the test suite measures through besides its own stand-in driver.
SYSTEM_PACKAGES=(g++ unixodbc unixodbc-dev odbc-postgresql libsqliteodbc postgresql)

# install_system_packages [more packages than SYSTEM_PACKAGES]
install_system_packages() {
  local wanted=("${SYSTEM_PACKAGES[@]}" "$@")
  # A pyenv or other non-Debian interpreter brings its own venv module.
  "$PYTHON" -m venv --help >/dev/null 2>&1 || wanted+=(python3-venv)
  local missing=()
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "run.sh: installing system packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# install_python_packages VENV [pip install options for the package build]
install_python_packages() {
  local venv=$1
  shift
  [[ -x "$venv/bin/python" ]] || "$PYTHON" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # Build against the same pyarrow the modules will load at run time.
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4" \
    "pyarrow>=21,<22" cmake ninja
  # Every extra: Dask, the plots, the readers that `vexal compare` measures, the
  # benchmarks' yardsticks.
  "$venv/bin/python" -m pip install -q --no-build-isolation "$@" ".[test,dask,plot,readers,bench]"
}

setup() {
  install_system_packages
  install_python_packages "$VENV"
}

# The sanitized build lives apart from .venv, which keeps the normal build, and
# so does the stand-in driver's (tests/standin.py builds it with VEXAL_SANITIZE=1).
SANITIZE_DIR=$ROOT/build/sanitize
SANITIZE_VENV=$SANITIZE_DIR/venv

setup_sanitize() {
  install_system_packages
  install_python_packages "$SANITIZE_VENV" \
    --config-settings=cmake.define.VEXAL_SANITIZE=ON \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=build/sanitize/cmake
}

# Runs the test suite against the sanitized build. Python is not instrumented,
# so the sanitizer runtimes are preloaded into it (and kept from the programs
# the tests start: tools/pytest_sanitize.py). Any report fails the run: ASan
# ends the process at its first error and UBSan findings are built to be fatal.
# pytest captures at the sys level only, so a report, written straight to file
# descriptor 2 by a process that then exits, reaches the terminal.
sanitize() {
  setup_sanitize
  # CPython frees little at exit by design, so leak checking is off.
  # Arrow's own allocator is not instrumented: with the system pool, the
  # buffers our modules write into come from malloc, which ASan watches.
  env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ARROW_DEFAULT_MEMORY_POOL=system \
    VEXAL_SANITIZE=1 \
    PYTHONPATH="$ROOT/tools" \
    "$SANITIZE_VENV/bin/pytest" -p pytest_sanitize --capture=sys "$@"
}

# A small workload of both modules and the stand-in driver under memcheck, on
# the normal (uninstrumented) build. PYTHONMALLOC=malloc lets valgrind see every
# allocation instead of pymalloc's arenas. The log holds much from CPython,
# numpy and the loader; tools/memcheck_verdict.py fails only on records whose
# stack runs through our libraries.
valgrind_slice() {
  install_system_packages valgrind
  install_python_packages "$VENV"
  local log=$ROOT/build/valgrind/memcheck.log
  mkdir -p "$(dirname "$log")"
  # Build the stand-in outside valgrind; under it, cmake would be measured too.
  "$VENV/bin/python" -c 'import sys; sys.path.insert(0, "tests"); import standin; standin.build_driver()'
  (cd /tmp && PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 \
    --log-file="$log" "$VENV/bin/python" "$ROOT/tools/memcheck_slice.py")
  echo "run.sh: full memcheck log in $log"
  "$VENV/bin/python" "$ROOT/tools/memcheck_verdict.py" "$log"
}

job=${1:-}
shift || true
case "$job" in
  setup) setup ;;
  demo)
    setup
    # Run from outside the source tree so the installed package is imported.
    cd /tmp && exec "$VENV/bin/vexal" demo "$@"
    ;;
  test)
    setup
    exec "$VENV/bin/pytest" "$@"
    ;;
  sanitize) sanitize "$@" ;;
  valgrind) valgrind_slice ;;
  *)
    echo "usage: bash run.sh {demo|test|sanitize|valgrind|setup} [args]" >&2
    exit 2
    ;;
esac
