#!/usr/bin/env bash
# Self-calibration scans of the largest scan list through a line that drops,
# flips and inserts bytes, checked against the simulator's own fault counts.
# usage: fault_soak.sh Z90SIM FAULT_SOAK SCANS RATE SEED [DEADLINE]
# The run is ended after DEADLINE seconds (default 600), so a library that
# hangs fails the soak instead of outlasting it.
set -euo pipefail
sim=$(realpath "$1") soak=$(realpath "$2") scans=$3 rate=$4 seed=$5 deadline=${6:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Steady inputs, so a reading that changed can only be a flipped bit.
set +e
timeout --kill-after=5 "$deadline" "$sim" --no-pacing --scan-speed 1000 --seed "$seed" --drop "$rate" --corrupt "$rate" --insert "$rate" \
  --input 0=1000 --input 1=1100 --input 2=1200 --input 3=1300 --input 4=1400 --input 5=1500 \
  -- "$soak" --scans "$scans" >out.txt 2>err.txt
status=$?
set -e
cat out.txt err.txt
[ "$status" -ne 124 ] || { echo "fault_soak still running after $deadline s"; exit 1; }
[ "$status" -eq 0 ] || { echo "fault_soak failed (status $status)"; exit 1; }

field() { awk -v k="$1" 'index($0, k) == 1 { print $(NF - n) }' n="${2:-0}" out.txt; }
changed=$(awk '/^framed, a reading changed/ { print $5 }' out.txt)
endwrong=$(awk '/^end byte wrong/ { print $4 }' out.txt)
errors=$(awk '/^GetOneScan error code/ { s += $5 } END { print s + 0 }' out.txt)
read -r dropped corrupted inside inserted < <(sed -nE \
  's/.*faults: ([0-9]+) dropped, ([0-9]+) corrupted \(([0-9]+) of them inside readings\), ([0-9]+) inserted.*/\1 \2 \3 \4/p' err.txt)
echo "unit: $dropped dropped, $corrupted flipped ($inside inside readings), $inserted inserted"
echo "host: $changed readings changed, $endwrong end bytes wrong, $errors scans reported"
# Every flip inside a reading shows as one changed reading, and every other
# fault costs at most one scan the host saw and reported.
[ "$changed" -le "$inside" ] || { echo "more changed readings than flips inside readings"; exit 1; }
outside=$((dropped + inserted + corrupted - inside))
[ $((endwrong + errors)) -le "$outside" ] || { echo "more damaged scans than faults outside readings"; exit 1; }
echo "figures add up"
