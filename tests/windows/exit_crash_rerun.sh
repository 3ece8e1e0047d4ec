#!/usr/bin/env bash
# Runs a GoogleTest program under Wine (COMMAND ends with the program and
# takes GoogleTest's options after it). Wine's loader now and then dies of a
# signal while a program that has finished is on its way out; when that
# happens after the program's own report says that every test passed, the
# program runs once more and that run decides. A failed test, a crash before
# the report is written, or a second crash fails as it stands.
# usage: exit_crash_rerun.sh NAME -- COMMAND [ARGS...]
set -uo pipefail
name=$1
shift 2
report=exit-crash-$name.xml
rm -f "$report"
"$@" --gtest_output="xml:$report"
status=$?
if [ "$status" -gt 128 ] && [ -s "$report" ] &&
  grep -Eq '<testsuites tests="[1-9][0-9]*" failures="0" disabled="[0-9]+" errors="0"' "$report"; then
  echo "exit_crash_rerun.sh: $name ended by signal $((status - 128)) after all its tests passed; running it again" >&2
  rm -f "$report"
  "$@"
  status=$?
fi
rm -f "$report"
exit "$status"
