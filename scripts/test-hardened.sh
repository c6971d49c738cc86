#!/usr/bin/env bash
# The suite again under sanitizers, and the fuzz targets: every test under ASan + UBSan, the
# tests that run the service's threads and sockets under TSan, and each fuzz target for a short
# bounded time from its seeds. Each phase prints how long it took (scripts/phases.sh); run on its
# own, it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
jobs="${ZEDORED_JOBS:-$(nproc)}"
[ -n "$phasesOwner" ] && phase "deps install" bash scripts/install-tools.sh

asanRun() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  # The leak checker is on (ASan's default): at the exit of every test binary, and over the whole
  # service in ServiceStop, which starts and stops it in-process; the service's own processes end
  # with _Exit, which it does not see.
  # Checks of files rather than of code (the document's lint, the deployment files) say nothing
  # more under a sanitizer, and the container check rightly refuses a sanitizer's runtime.
  ctest --preset asan -j"$jobs" --timeout 300 \
    -E '^(api_lint|deploy_containerfile|deploy_kubernetes|deploy_systemd)$'
}

tsanRun() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan -j"$jobs" --timeout 300 -L concurrent
}

fuzzRun() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$jobs"
  ctest --preset fuzz -j"$jobs"
}

phase "asan + ubsan tests" asanRun
phase "tsan tests" tsanRun
phase "fuzz" fuzzRun
