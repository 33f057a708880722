#!/usr/bin/env bash
# Installs what the project needs on a Debian machine, builds and installs the module into
# a virtual environment, and runs the quickstart. PYTHON chooses the interpreter (default
# python3), VENV the environment's folder (default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
# swig and the Boost libraries build the vina peer where it has no wheel (CPython 3.13).
need=()
for pkg in g++ cmake ninja-build ccache libtbb-dev zlib1g-dev libdeflate-dev libcgal-dev \
           libgtest-dev python3-dev python3-venv gzip \
           openbabel edtsurf mmseqs2 tm-align dssp \
           swig libboost-thread-dev libboost-serialization-dev libboost-filesystem-dev \
           libboost-program-options-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

PY=${PYTHON:-python3}
VENV=${VENV:-.venv}
# An environment made with another interpreter is made anew, so PYTHON is always what runs.
tag() { "$1" -c 'import sys; print(sys.implementation.cache_tag)'; }
want=$(tag "$PY")
if [ -x "$VENV/bin/python" ] && [ "$(tag "$VENV/bin/python" 2>/dev/null)" != "$want" ]; then
  echo "$VENV was made with another interpreter: making it anew with $PY ($want)" >&2
  rm -rf "$VENV"
fi
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
VPY=$VENV/bin/python
"$VPY" -m pip install -q --upgrade pip
"$VPY" -m pip install -q -r requirements-dev.txt
# Peers: one at a time, so a package the registry cannot serve only skips its tests.
grep -v '^\s*#' requirements-peers.txt | while read -r peer; do
  [ -n "$peer" ] || continue
  "$VPY" -m pip install -q "$peer" >/dev/null 2>&1 || echo "warning: peer $peer not installed" >&2
done
"$VPY" -m pip install -q --no-build-isolation .
"$VPY" examples/quickstart.py
