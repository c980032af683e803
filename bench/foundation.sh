#!/usr/bin/env bash
# Foundation figures: configuration read, log line, locked move, hook run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
"$build/cellulard2/foundation/foundation_bench"
