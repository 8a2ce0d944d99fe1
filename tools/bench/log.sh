#!/usr/bin/env bash
# Diagnostic log: records per second on the caller's thread while the sink is fast, throttled
# or stalled. The throttled and stalled rates staying near the discarding one shows that a
# slow disk never slows the caller. Run from the repository root after the bench preset build.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec build/bench/zarn_bench --benchmark_filter='^BM_LogRecord_' --benchmark_min_time=1 "$@"
