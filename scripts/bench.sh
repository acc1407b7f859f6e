#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks, which end with a summary
# of the ratios (kernel / copy, render / copy, render speedup / control
# speedup per thread count). Extra arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter='kernel/ChangePixel8'
#   scripts/bench.sh --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
# (repeated and interleaved runs: the medians are then comparable even when
# the machine's speed drifts during the run).
# HUEVANE_BENCH_PHOTO picks another photograph; BUILD_DIR another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/release}"
cmake --preset release -B "${build}" >/dev/null
cmake --build "${build}" --target huevane_bench huevane
exec "${build}/bin/huevane_bench" "$@"
