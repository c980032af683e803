#!/usr/bin/env bash
# Main-process CPU per message with 100, 1,000 and 10,000 waiting files.
set -euo pipefail
"${BUILD_DIR:?}/bench/pickup_bench" "${1:-200}"
