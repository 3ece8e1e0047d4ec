#!/usr/bin/env bash
# Runs COMMAND while z90sim serves COM<first> to COM<first + 2> of the Wine
# prefix that scripts/windows made (it maps COMn to $WINEPREFIX/z90sim/comn):
#   COM<first>      a unit
#   COM<first + 1>  a unit that never answers
#   COM<first + 2>  a unit whose line goes away after it sent 300 bytes
#   COM<first + 3>  no device
# usage: with_units.sh Z90SIM FIRST -- COMMAND [ARGS...]
set -euo pipefail
sim=$1 first=$2
shift 3
if [ -z "${WINEPREFIX:-}" ] || ! grep -qs 'z90sim/com' "$WINEPREFIX/system.reg"; then
  echo "with_units.sh: no Wine prefix with the COM ports mapped; run scripts/windows" >&2
  exit 1
fi
links=$WINEPREFIX/z90sim
mkdir -p "$links"
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT
serve() {
  local com=$1
  shift
  rm -f "$links/com$com"
  "$sim" --no-pacing "$@" --link "$links/com$com" >"$links/com$com.log" 2>&1 &
  pids+=($!)
}
serve "$first"
serve $((first + 1)) --silent-after 0
serve $((first + 2)) --disconnect-after-bytes 300
rm -f "$links/com$((first + 3))"
for com in "$first" $((first + 1)) $((first + 2)); do
  for _ in $(seq 100); do [ -e "$links/com$com" ] && break; sleep 0.05; done
  [ -e "$links/com$com" ] || { echo "with_units.sh: z90sim did not serve COM$com" >&2; exit 1; }
done
ADQ32_TEST_COM=$first "$@"
