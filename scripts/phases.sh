# shellcheck shell=bash
# Sourced by the test scripts. `phase NAME COMMAND...` runs one step of the test command and
# prints how long it took; the outermost script prints, when it ends, one line with every phase
# (a failed one marked) and the total.
if [ -z "${ZEDORED_PHASES:-}" ]; then
  ZEDORED_PHASES="$(mktemp /tmp/zedored-phases.XXXXXX)"
  export ZEDORED_PHASES
  phasesOwner=1
else
  phasesOwner=""
fi
phaseName=""
phaseStart=0
phasesStart=$SECONDS

phase() {
  phaseName="$1"
  phaseStart=$SECONDS
  shift
  echo "phase: $phaseName"
  "$@"
  echo "phase: $phaseName took $((SECONDS - phaseStart)) s"
  echo "$phaseName $((SECONDS - phaseStart)) s" >>"$ZEDORED_PHASES"
  phaseName=""
}

# set -e ends the script inside a phase: the phase is recorded as failed on the way out.
phasesEnd() {
  local rc=$?
  if [ -n "$phaseName" ]; then
    echo "phase: $phaseName failed after $((SECONDS - phaseStart)) s"
    echo "$phaseName FAILED after $((SECONDS - phaseStart)) s" >>"$ZEDORED_PHASES"
  fi
  if [ -n "$phasesOwner" ]; then
    local all
    all="$(paste -sd, "$ZEDORED_PHASES" | sed 's/,/, /g')"
    rm -f "$ZEDORED_PHASES"
    if [ "$rc" -eq 0 ]; then
      echo "phases: ${all:-none}; total $((SECONDS - phasesStart)) s"
    else
      echo "phases: ${all:-none}; total $((SECONDS - phasesStart)) s; exit status $rc"
    fi
  fi
  return "$rc"
}
trap phasesEnd EXIT
