#!/usr/bin/env bash
# Builds and installs the Python package (incrementally), then runs the
# Python suite against the installed package from outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/install_python.sh
"$PYTHON" -m pip install -q "pytest" "mypy" "hypothesis" "redis>=5" "flask-caching" \
  "prometheus_client>=0.17" "opentelemetry-sdk>=1.20"
root="$(pwd)"
cd "$(mktemp -d)"
"$PYTHON" -m pytest -q "$root/tests/python" -p no:cacheprovider
