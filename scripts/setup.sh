#!/usr/bin/env bash
# Installs what the project needs on a Debian machine, builds and installs the module into
# .venv, and runs the quickstart.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
need=()
for pkg in g++ cmake ninja-build ccache libtbb-dev zlib1g-dev libdeflate-dev libcgal-dev \
           libgtest-dev python3-dev python3-venv gzip \
           openbabel edtsurf mmseqs2 tm-align dssp; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Peers: one at a time, so a package the registry cannot serve only skips its tests.
grep -v '^\s*#' requirements-peers.txt | while read -r peer; do
  [ -n "$peer" ] || continue
  .venv/bin/python -m pip install -q "$peer" >/dev/null 2>&1 || echo "warning: peer $peer not installed" >&2
done
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/quickstart.py
