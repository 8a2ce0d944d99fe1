#!/usr/bin/env bash
# Benchmark of the installer page's progress screen in Debian's headless chromium: the log
# panel open on 2,000 lines while log events arrive through the page's own intake at 50 per
# second (budget: no dropped frame), and the cost of one update on its own.
# Settings: ZARN_BENCH_PAGE_RATE (events per second, default 50), ZARN_BENCH_PAGE_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node ui/dev/bench-page.mjs "${ZARN_BENCH_PAGE_RATE:-50}" "${ZARN_BENCH_PAGE_SECONDS:-10}"
