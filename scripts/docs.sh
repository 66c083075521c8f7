#!/usr/bin/env bash
# Builds the Python API reference (Sphinx, read from the installed package)
# into build/docs/html, with every warning an error. Run after
# scripts/install_python.sh (scripts/test.sh installs the package too).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
root="$(pwd)"
# Sphinx and the optional adapters' libraries (their modules are documented
# from their imports) go into a directory of their own, put first on the
# path of this run only: the interpreter's own packages (which may pin
# other versions of docutils and the like) stay as they are. pip may
# report that the directory's docutils differs from what an installed
# package pins: that package keeps its own.
deps="$root/build/docs/deps"
"$PYTHON" -m pip install -q --upgrade --target "$deps" \
  "sphinx>=7,<9" "prometheus_client>=0.17" "opentelemetry-api>=1.20"
# Built from outside the source tree so that `import corvane` finds the
# installed package (with its extension), not python/corvane.
cd "$(mktemp -d)"
PYTHONPATH="$deps${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m sphinx -b html -W --keep-going -q \
  -d "$root/build/docs/doctrees" "$root/docs" "$root/build/docs/html"
echo "docs: $root/build/docs/html/index.html"
