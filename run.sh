#!/usr/bin/env bash
# Sets up everything vexal needs on a fresh Debian 12 machine (as root) and
# runs one job. Safe to run any number of times.
#
#   bash run.sh demo [args]   generate data and show what the package does
#   bash run.sh test [args]   run the whole test suite (args go to pytest)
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

install_system_packages() {
  local wanted=("${SYSTEM_PACKAGES[@]}")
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

install_python_packages() {
  [[ -x "$VENV/bin/python" ]] || "$PYTHON" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  # Build against the same pyarrow the modules will load at run time.
  "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4" \
    "pyarrow>=21,<22" cmake ninja
  "$VENV/bin/python" -m pip install -q --no-build-isolation ".[test]"
}

setup() {
  install_system_packages
  install_python_packages
}

job=${1:-}
shift || true
case "$job" in
  setup) setup ;;
  demo)
    setup
    # Run from outside the source tree so the installed package is imported.
    cd /tmp && exec "$VENV/bin/python" -m vexal "$@"
    ;;
  test)
    setup
    exec "$VENV/bin/pytest" "$@"
    ;;
  *)
    echo "usage: bash run.sh {demo|test|setup} [args]" >&2
    exit 2
    ;;
esac
