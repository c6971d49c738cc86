#!/usr/bin/env bash
# Installs what building and running need (scripts/install-deps.sh, only what is missing), builds
# the optimised binary and runs the service (PORT, default 8090).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target zedored
exec ./build/release/services/zedored/zedored
