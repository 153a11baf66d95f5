#!/usr/bin/env bash
# Cross-compiles the Windows seams and their tests with mingw-w64 and runs the tests
# under wine, in a wine prefix inside the build folder, with no display and without
# the Mono and Gecko downloads.
#   run-under-wine.sh <source root> <build folder> <version> <build number>
set -euo pipefail
root=$1 build=$2 version=$3 number=$4

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres wine wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-under-wine: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

# A toolchain build of its own: nothing of the host build's compilers or flags.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
cmake -S "$root/platform/windows" -B "$build/mingw" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/platform/windows/mingw-w64.cmake" \
  -DTESSARO_VERSION="$version" -DTESSARO_BUILD_NUMBER="$number" >/dev/null
cmake --build "$build/mingw" -j 2

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine reads the Unix arguments in the locale's character set.
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
trap 'wineserver -w' EXIT
# Without a network where the system allows a namespace of our own (nothing here needs
# one; Mono and Gecko are off above).
isolate=()
if unshare -n true 2>/dev/null; then isolate=(unshare -n); fi
# The arguments are the ones the test of the process's own command line expects.
run_tests() {
  "${isolate[@]}" wine "$build/mingw/tessaro_win32_tests.exe" "Nguyễn Thị Ánh" "日本語" "😀" "a b"
}
log="$build/wine-run.log"
status=0
run_tests 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
# Wine itself now and then fails to come up on a fresh prefix, and then the tests print
# nothing at all. That case, and only that one, is tried once more.
if [ "$status" -ne 0 ] && ! grep -qE '^(PASS|FAIL)' "$log"; then
  echo "run-under-wine: wine exited with $status before any test ran; starting it once more" >&2
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  status=0
  run_tests || status=$?
fi
exit "$status"
