#!/usr/bin/env bash
# CPU time of one idle pass of the modem handler loop (SIM check, status poll,
# no work), measured on the real engine against the simulated modem.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
exec python3 "$top/bench/handler_bench.py" idle "$build"
