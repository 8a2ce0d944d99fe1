#!/usr/bin/env bash
# Forwarding throughput of the PowerShell runner (src/powershell/runner_bench.cpp): a script
# prints 1,000,000 lines; the runner sends each to the window (a shell that serialises every
# payload), to the diagnostic log (bounded writer, file on disk) and into the capture. The
# same script with its output sent to /dev/null is the reference. Two producers: /bin/sh with
# seq (the host's own cost) and PowerShell 7 (start-up included).
# Budget (design): at least 200,000 lines/s forwarded.
#
# Settings: ZARN_BENCH_BINARY (default build/bench/zarn_bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$HOME/.dotnet/tools:$PATH"
BENCH=${ZARN_BENCH_BINARY:-build/bench/zarn_bench}
[[ -x "$BENCH" ]] || { echo "runner.sh: $BENCH is missing (./run bench builds it)" >&2; exit 1; }

OUT=$(mktemp /tmp/zarn-bench-runner.XXXXXX.json)
trap 'rm -f "$OUT"' EXIT
"$BENCH" --benchmark_filter='^Runner/' --benchmark_out="$OUT" --benchmark_out_format=json >/dev/null

python3 - "$OUT" <<'PY'
import json, sys
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"load average at start: {json.load(open(sys.argv[1]))['context'].get('load_avg', ['?'])}")
for producer, label in (("pwsh:0", "sh (seq)"), ("pwsh:1", "PowerShell 7")):
    fwd = runs.get(f"Runner/forward/{producer}")
    ref = runs.get(f"Runner/dev_null/{producer}")
    if not fwd or not ref:
        continue
    rate = fwd["lines_per_s"]
    print(f"runner forwarding, {label}: {rate:,.0f} lines/s "
          f"(main thread CPU {fwd['cpu_time']:.0f} ms per 1M lines, log lines dropped {fwd['log_lines_dropped']:.0f}); "
          f"/dev/null {ref['lines_per_s']:,.0f} lines/s; ratio {rate / ref['lines_per_s']:.3f}; "
          f"budget 200,000 lines/s: {'met' if rate >= 200000 else 'NOT met'}")
PY
