#!/usr/bin/env bash
# Runs the Python test suite against the installed module, then the C++ unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
export PATH="$PWD/.venv/bin:$PATH"
# The full run includes the slow peer comparisons (bempp-cl compiles its kernels first).
export CORVANE_SLOW_PEERS=1
"$PY" -m pytest -q -rs tests
cmake -S . -B build/cpptests -G Ninja -DCORVANE_TESTS=ON -DPython_EXECUTABLE="$PWD/$PY" >/dev/null
cmake --build build/cpptests --target corvane_cpp_tests >/dev/null
build/cpptests/tests/cpp/corvane_cpp_tests --gtest_brief=1
