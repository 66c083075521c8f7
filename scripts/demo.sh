#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs corvane, then
# ingests a real, redundant corpus that every Debian machine has (the
# package documentation under /usr/share/doc, where many packages ship the
# same licence texts) into a fresh store, and shows what deduplication
# saved and the store's health.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install_python.sh
CORPUS="${1:-/usr/share/doc}"
STORE="build/demo-store"
rm -rf "$STORE"
echo "== corvane ingest $CORPUS (normalizing whitespace)"
"${PYTHON:-python3}" -m corvane --db "$STORE" --normalize whitespace ingest "$CORPUS"
echo
echo "== corvane health"
"${PYTHON:-python3}" -m corvane --db "$STORE" health
