#!/usr/bin/env bash
# The main job: builds what is stale, then stores a few documents, some
# identical or differing only in whitespace, and shows what was shared.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build/release/examples/dedup_demo build/demo-store
