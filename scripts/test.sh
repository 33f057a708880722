#!/usr/bin/env bash
# Runs the Python test suite against the module installed in the environment VENV (default
# .venv, made by scripts/setup.sh), then the C++ unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=$(cd "${VENV:-.venv}" && pwd)
PY=$VENV/bin/python
export PATH="$VENV/bin:$PATH"
tag=$("$PY" -c 'import sys; print(sys.implementation.cache_tag)')
echo "Tests on $("$PY" -c 'import platform, sys; print(platform.python_implementation(), platform.python_version(), "from", sys.base_prefix)') ($VENV)"
# The full run includes the slow peer comparisons (bempp-cl compiles its kernels first).
export CORVANE_SLOW_PEERS=1
"$PY" -m pytest -q -rs tests
# One build folder per interpreter: CMake keeps the Python it was configured with.
build=build/cpptests-$tag
cmake -S . -B "$build" -G Ninja -DCORVANE_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$build" --target corvane_cpp_tests >/dev/null
"$build"/tests/cpp/corvane_cpp_tests --gtest_brief=1
