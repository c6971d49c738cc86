#!/usr/bin/env bash
# Installs what the tests need beyond building and running, when missing: GoogleTest, clang-tidy
# (the naming check), nginx and openssl (the TLS edge in front of the mock provider, the rolling
# restart), curl (the API document's and README's examples), python3-h2 (the misbehaving HTTP/2
# provider of the fault tests), redis-server (the shared plan cache's store, which the cache tests
# start on their own ports and sockets), prometheus (promtool
# and the server the metrics tests scrape with), systemd (its unit check), clang 14 with its
# runtimes (the fuzz targets), Node.js and npm; then the npm tooling
# pinned in package-lock.json (API lint, schema validation, YAML) into node_modules/ unless it is
# already current. scripts/install-deps.sh keeps the daemons these bring from starting.
set -euo pipefail
cd "$(dirname "$0")/.."
tools=(libgtest-dev clang-tidy openssl curl prometheus clang-14 libclang-rt-14-dev python3-h2 redis-server)
# Programs that may come from elsewhere than these Debian packages are looked up by name.
command -v node >/dev/null && command -v npm >/dev/null || tools+=(nodejs npm)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || tools+=(nginx)
command -v systemd-analyze >/dev/null || tools+=(systemd)
bash scripts/install-deps.sh "${tools[@]}"
# npm ci leaves its own copy of the lock in node_modules: newer than ours means installed.
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
