#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the Python
# tests against it (by hand; not part of CI, it is slow).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
cmake -S . -B build/asan -G Ninja -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/asan
# libstdc++ must come in with the sanitizer runtime, or the first C++ exception aborts.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Test files given as arguments limit the run; by default the whole suite runs.
PYTHONPATH=build/asan "$PY" -m pytest -q -p no:cacheprovider "${@:-tests}"
