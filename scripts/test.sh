#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, checks the naming convention and runs
# every test; then the sanitizer runs and the fuzz targets (scripts/test-hardened.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-tools.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)"
bash scripts/check-names.sh build/ci
ctest --preset ci
bash scripts/test-hardened.sh
