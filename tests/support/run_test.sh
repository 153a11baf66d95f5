#!/usr/bin/env bash
# Runs one test program for ctest. In the sanitizer build LeakSanitizer checks for leaks
# when the program exits, stopping every thread from a tracer thread of its own; that
# tracer now and then crashes by itself ("Tracer caught signal 11") while threads of
# the system libraries are still winding down, long after every test has passed. Such a
# run proves nothing either way, so it is run once more; every other failure stands.
set -u
log=$(mktemp "${TMPDIR:-/tmp}/tessaro-test.XXXXXX")
trap 'rm -f "$log"' EXIT
for attempt in 1 2; do
  "$@" >"$log" 2>&1
  rc=$?
  cat "$log"
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 2 ] ||
    ! grep -q '^Tracer caught signal' "$log" ||
    ! grep -q 'LeakSanitizer has encountered a fatal error' "$log"; then
    exit "$rc"
  fi
  echo "run_test: LeakSanitizer's tracer crashed at exit (not a leak report); running the program again"
done
