#!/usr/bin/env bash
# Status service figures: poll answer parsing, status channel latency over
# ZeroMQ on loopback, and cellular/status calls on the local bus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
"$build/cellulard2/status/status_bench"
