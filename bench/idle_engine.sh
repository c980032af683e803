#!/usr/bin/env bash
# CPU of a whole idle engine, every process, over 60 seconds (BENCH_IDLE_SECONDS).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
exec python3 "$top/bench/handler_bench.py" idle-engine "$build"
