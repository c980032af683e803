#!/usr/bin/env bash
# The concatenation storage: seconds per arriving part with 250 and 1,000
# parts of sets that never complete waiting, and the peak memory.
set -euo pipefail
"${BUILD_DIR:?}/bench/concat_bench" "${1:-50}"
