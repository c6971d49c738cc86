#!/usr/bin/env bash
# Checks the naming convention (.clang-tidy: readability-identifier-naming) over every source file
# of the ci build. Usage: scripts/check-names.sh [build-dir], after the build has configured.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
[ -f "$build/compile_commands.json" ] || { echo "check-names: configure $build first" >&2; exit 2; }
tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"
files='^.*/(services|tests|tools|bench)/.*\.cpp$'
jobs="${CHECK_NAMES_JOBS:-6}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
if ! "$tidy" -p "$build" -j "$jobs" -quiet "$files" >"$out" 2>&1; then
  grep -E 'error:|warning:' "$out" | sort -u >&2 || cat "$out" >&2
  echo "check-names: names off the convention (see .clang-tidy)" >&2
  exit 1
fi
echo "check-names: every name follows the convention"
