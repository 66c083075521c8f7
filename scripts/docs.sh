#!/usr/bin/env bash
# Builds the Python API reference (Sphinx, read from the installed package)
# into build/docs/html, with every warning an error. Run after
# scripts/install_python.sh (scripts/test.sh installs the package too).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# The optional adapters are documented from their modules, which import
# their libraries.
"$PYTHON" -m pip install -q "sphinx>=7,<9" "prometheus_client>=0.17" "opentelemetry-api>=1.20"
root="$(pwd)"
# Built from outside the source tree so that `import corvane` finds the
# installed package (with its extension), not python/corvane.
cd "$(mktemp -d)"
"$PYTHON" -m sphinx -b html -W --keep-going -q -d "$root/build/docs/doctrees" \
  "$root/docs" "$root/build/docs/html"
echo "docs: $root/build/docs/html/index.html"
