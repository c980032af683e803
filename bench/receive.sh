#!/usr/bin/env bash
# The receive path: 1,000 messages preloaded into the simulated modem read,
# written as files and deleted, per reading method (messages per second, CPU
# time of the engine per message).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
CD2_SOURCE_DIR="$top" "${BUILD_DIR:?}/bench/receive_bench" "${1:-1000}"
