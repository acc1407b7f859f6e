#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and tests every
# configuration. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Each Linux configuration through its workflow preset (CMakePresets.json):
# configure, build, test.
for preset in debug release asan tsan; do
  echo "== ${preset}"
  cmake --workflow --preset "${preset}"
done

# The Windows DLL, cross-built and tested under Wine in a throwaway prefix
# inside the build tree (the path the windows presets use). One persistent
# wineserver serves the whole stage, so that each test program starts in
# milliseconds instead of seconds. The release build above provides the
# Linux digests the DLL's output is compared with.
echo "== windows"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="${PWD}/build/windows/wineprefix" WINEDEBUG=-all
cmake --preset windows >/dev/null
mkdir -p "${WINEPREFIX}"
"${wineserver}" -k 2>/dev/null || true
"${wineserver}" -p
trap '"${wineserver}" -k 2>/dev/null || true' EXIT
# The first program of a server session starts Wine's services, which keep
# its output streams open as long as the server runs: start them here with
# a log file (this also creates the prefix on first use, slowly and
# noisily), so that no test's output pipe is held open.
"${wine}" wineboot </dev/null >>"${WINEPREFIX}.log" 2>&1
cmake --build --preset windows
ctest --preset windows
"${wineserver}" -k
trap - EXIT

# Fuzzing: every target at once, each for about a minute from its committed
# seeds; any finding fails the suite.
echo "== fuzz"
bash scripts/fuzz.sh 60
