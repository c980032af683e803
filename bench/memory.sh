#!/usr/bin/env bash
# Private memory of each engine process after 10,000 messages (BENCH_MEMORY_FILES).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
exec python3 "$top/bench/handler_bench.py" memory "$build"
