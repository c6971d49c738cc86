#!/usr/bin/env bash
# Installs what the contract and deployment tests run besides the build: Node.js and npm, nginx
# and systemd from Debian when missing, then the npm tooling pinned in package-lock.json (API
# lint, schema validation, YAML) into node_modules/ unless it is already current.
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
command -v node >/dev/null && command -v npm >/dev/null || extra+=(nodejs npm)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || extra+=(nginx-light)
command -v systemd-analyze >/dev/null || extra+=(systemd)
[ ${#extra[@]} -eq 0 ] || bash scripts/install-deps.sh "${extra[@]}"
# npm ci leaves its own copy of the lock in node_modules: newer than ours means installed.
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
