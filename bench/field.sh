#!/usr/bin/env bash
# The whole send path (outgoing to sent, tmpfs spool, notifier on) against a bare
# client doing the same AT exchanges on the same simulator: the ratio, engine
# CPU per message and modem exchanges per message.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
exec python3 "$top/bench/handler_bench.py" field "$build"
