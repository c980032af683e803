#!/usr/bin/env bash
# AT exchanges per second through put_command against the simulated modem (pty and TCP).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
CD2_SOURCE_DIR="$top" "${BUILD_DIR:?}/bench/modem_bench" "${1:-2000}"
