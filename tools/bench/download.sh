#!/usr/bin/env bash
# Benchmark of the windows-bundle-download stage's heavy steps over loopback HTTPS, on a
# generated offline bundle of a few hundred MiB served by the local runtime host:
#   - the stage's stream copy (Receive-OfficialRuntimeFile) against curl -s -o;
#   - the stage's SHA-256 verification (Get-ZarnFileSha256) against sha256sum.
# Budgets (design): both at least 0.9x the reference tool. Prints the ratios, best of N rounds.
#
# Settings: ZARN_BENCH_BUNDLE_SIZE (default 384M), ZARN_BENCH_ROUNDS (default 3),
# ZARN_INSTALL_SCRIPT (default build/bench/install.ps1, else build/install.ps1).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
export PATH="$HOME/.dotnet/tools:$PATH"

ENGINE=${ZARN_INSTALL_SCRIPT:-}
if [[ -z "$ENGINE" ]]; then
  ENGINE="$ROOT/build/bench/install.ps1"
  [[ -f "$ENGINE" ]] || ENGINE="$ROOT/build/install.ps1"
fi
[[ -f "$ENGINE" ]] || { echo "download.sh: the joined engine $ENGINE is missing (./run bench builds it)" >&2; exit 1; }
SIZE=${ZARN_BENCH_BUNDLE_SIZE:-384M}
ROUNDS=${ZARN_BENCH_ROUNDS:-3}

WORK=$(mktemp -d /tmp/zarn-bench-download.XXXXXX)
HOST_PID=
cleanup() {
  if [[ -n "$HOST_PID" ]] && kill -0 "$HOST_PID" 2>/dev/null; then
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "download.sh: generating a $SIZE bundle" >&2
python3 tools/make_bundle.py --out "$WORK/www" --total-size "$SIZE" >/dev/null
MANIFEST="$WORK/www/runtime/releases/1.0.6/manifest.json"
read -r BUNDLE_URL BUNDLE_SIZE BUNDLE_SHA < <(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["downloads"]["windows_offline_bundle"]
print(b["url"], b["size"], b["sha256"].lower())' "$MANIFEST")

# Port 443 is shared with other test runs; the host waits for its turn.
python3 tools/runtime_host.py --root "$WORK/www" --quiet --parent-pid $$ >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
CA=
for _ in $(seq 1 1200); do
  CA=$(sed -n 's/^RUNTIME_HOST_CA //p' "$WORK/host.out")
  [[ -n "$CA" ]] && grep -q '^RUNTIME_HOST_READY ' "$WORK/host.out" && break
  kill -0 "$HOST_PID" 2>/dev/null || { cat "$WORK/host.err" >&2; exit 1; }
  sleep 0.5
done
[[ -n "$CA" ]] || { echo "download.sh: the runtime host did not become ready" >&2; exit 1; }

echo "download.sh: $ROUNDS rounds on $BUNDLE_URL ($BUNDLE_SIZE bytes)" >&2
SSL_CERT_FILE="$CA" pwsh -NoProfile -File tools/bench/download.ps1 -Engine "$ENGINE" -Url "$BUNDLE_URL" \
  -Size "$BUNDLE_SIZE" -Sha256 "$BUNDLE_SHA" -CaFile "$CA" -WorkDir "$WORK" -Rounds "$ROUNDS"
