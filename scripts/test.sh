#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh, then the test tools: scripts/install-tools.sh),
# builds with warnings as errors, checks the naming convention and runs every test; then the
# sanitizer runs and the fuzz targets (scripts/test-hardened.sh). Every phase prints how long it
# took, and the run ends with one line of them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
jobs="${ZEDORED_JOBS:-$(nproc)}"

install() {
  bash scripts/install-deps.sh
  bash scripts/install-tools.sh
}
ciBuild() {
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j"$jobs"
}

phase "deps install" install
phase "ci build" ciBuild
phase "names check" bash scripts/check-names.sh build/ci
phase "ci tests" ctest --preset ci
bash scripts/test-hardened.sh
