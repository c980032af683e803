#!/usr/bin/env bash
# The send path: 1,000 files through outgoing -> checks -> queue -> handler ->
# sent with the simulator answering at once (messages per second, engine CPU
# time per message), and the time from a file's close in the outgoing
# directory to its AT+CMGS with the notifier on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
exec python3 "$top/bench/handler_bench.py" send "$build"
