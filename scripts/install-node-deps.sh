#!/usr/bin/env bash
# Installs Node.js and npm from Debian when missing, then the tooling pinned in package-lock.json
# (API lint, contract and deployment tests) into node_modules/, unless it is already current.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/install-deps.sh nodejs npm
fi
# npm ci leaves its own copy of the lock in node_modules: newer than ours means installed.
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
