#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs them all at once, each for the
# same bounded time, starting from its committed seeds in
# fuzz/corpus/<target>/. Fails on any finding (a crash, a sanitizer report,
# a leak, a failed check, a slow or memory-hungry input) and names the
# targets that had one. New corpus entries go to a scratch folder, so the
# committed seeds stay small; a finding is saved under <build>/findings/.
#
# Usage: scripts/fuzz.sh [seconds per target (60)] [build folder (build/fuzz)]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build/fuzz}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

cmake --preset fuzz -B "${build}" >/dev/null
cmake --build "${build}" -j "${jobs}"

scratch=$(mktemp -d)
# The targets still running, by name; stopped if this script ends early.
declare -A pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
  rm -rf "${scratch}"
}
trap cleanup EXIT
findings="${build}/findings"
mkdir -p "${findings}"

# Memory limits per target. The image-read target reads under a 16 MB
# memory budget, checked from each header before the reader allocates, so it
# needs no more room than the others.
limits() {
  echo "-rss_limit_mb=2048"
}

targets=(fuzz_render fuzz_lifecycle fuzz_image_read)
targets+=(fuzz_clip_read)
targets+=(fuzz_image_write)
targets+=(fuzz_options)
targets+=(fuzz_settings)

# Every target runs side by side, each in a process of its own for the same
# time, all started together; then each is waited for and its result told.
# (Each may take up to its -rss_limit_mb, 2 GB: 14 GB for all seven at once.)
status=0
failed=()
for target in "${targets[@]}"; do
  binary="${build}/bin/${target}"
  if [[ ! -x "${binary}" ]]; then
    echo "== ${target}: not built" >&2
    failed+=("${target} (not built)")
    status=1
    continue
  fi
  seeds="fuzz/corpus/${target#fuzz_}"
  mkdir -p "${scratch}/${target}"
  log="${build}/${target}.log"
  "${binary}" "${scratch}/${target}" "${seeds}" \
    -max_total_time="${seconds}" -timeout=10 $(limits "${target}") \
    -print_final_stats=1 -artifact_prefix="${findings}/${target}-" >"${log}" 2>&1 &
  pids[${target}]=$!
done
echo "== ${#pids[@]} targets side by side, ${seconds} s each"

for target in "${targets[@]}"; do
  [[ -n "${pids[${target}]:-}" ]] || continue  # not built
  log="${build}/${target}.log"
  result=0
  wait "${pids[${target}]}" || result=$?
  unset "pids[${target}]"
  if (( result == 0 )); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}")
    echo "== ${target}: ${runs:-?} executions, no finding"
  else
    echo "== ${target}: FINDING (log: ${log}):" >&2
    grep -E 'ERROR|SUMMARY|fuzz_[a-z_]+:|Test unit written|runtime error' "${log}" | head -20 >&2 || tail -30 "${log}" >&2
    failed+=("${target}")
    status=1
  fi
done
if (( ${#failed[@]} > 0 )); then
  echo "== failed: ${failed[*]}" >&2
fi
exit "${status}"
