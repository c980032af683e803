#!/usr/bin/env bash
# SMS coding figures: PDUs encoded and decoded per second on a mixed corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
"$build/bench/coding_bench"
