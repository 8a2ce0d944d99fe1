#!/usr/bin/env bash
# Host memory over a full install: the resident set (VmRSS of /proc/<pid>/status) of zarn-setup
# in its window mode (the loopback shell) idle before the install, its peak while the install
# runs (sampled every 20 ms), right after the run ended, and idle again a few seconds later. The
# install is the real one: the carried script under pwsh against the local HTTPS runtime host,
# started through the shell's command endpoint as the page's start button does; no page is
# connected, so the shell keeps every event in its replay history meanwhile.
# Budget (design): idle < 20 MiB. Run from the repository root after the bench preset build.
#
# Settings: ZARN_SETUP (default build/bench/zarn-setup, else build/zarn-setup),
# ZARN_BENCH_BUNDLE_SIZE (default: the generator's small bundle).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
export PATH="$HOME/.dotnet/tools:$PATH"

SETUP=${ZARN_SETUP:-}
if [[ -z "$SETUP" ]]; then
  SETUP="$ROOT/build/bench/zarn-setup"
  [[ -x "$SETUP" ]] || SETUP="$ROOT/build/zarn-setup"
fi
[[ -x "$SETUP" ]] || { echo "install_memory.sh: $SETUP is missing (./run bench builds it)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/zarn-bench-memory.XXXXXX)
HOST_PID=
SETUP_PID=
cleanup() {
  for pid in "$SETUP_PID" "$HOST_PID"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

bundle_args=()
[[ -n "${ZARN_BENCH_BUNDLE_SIZE:-}" ]] && bundle_args=(--total-size "$ZARN_BENCH_BUNDLE_SIZE")
python3 tools/make_bundle.py --out "$WORK/www" "${bundle_args[@]}" >/dev/null

# Port 443 is shared with other test runs; the host waits for its turn.
python3 tools/runtime_host.py --root "$WORK/www" --quiet --parent-pid $$ >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
CA=
for _ in $(seq 1 1800); do
  CA=$(sed -n 's/^RUNTIME_HOST_CA //p' "$WORK/host.out")
  [[ -n "$CA" ]] && break
  kill -0 "$HOST_PID" 2>/dev/null || { cat "$WORK/host.err" >&2; exit 1; }
  sleep 0.5
done
[[ -n "$CA" ]] || { echo "install_memory.sh: the runtime host did not become ready" >&2; exit 1; }

# The resident set in KiB, or nothing once the process is gone.
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status" 2>/dev/null || true; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

ZARN_HOME="$WORK/home" SSL_CERT_FILE="$CA" "$SETUP" --no-open >"$WORK/setup.out" 2>"$WORK/setup.err" &
SETUP_PID=$!
URL=
for _ in $(seq 1 600); do
  URL=$(sed -n 's/^ZARN_SHELL_URL //p' "$WORK/setup.out")
  [[ -n "$URL" ]] && break
  kill -0 "$SETUP_PID" 2>/dev/null || { cat "$WORK/setup.err" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$URL" ]] || { echo "install_memory.sh: zarn-setup printed no address" >&2; exit 1; }
PORT=$(sed 's|^http://127\.0\.0\.1:\([0-9]*\)/.*|\1|' <<<"$URL")
TOKEN=${URL##*token=}
call() {
  local body='{}'
  [[ $# -ge 2 ]] && body=$2
  curl -s -b "zarn_shell_$PORT=$TOKEN" -H "Origin: http://127.0.0.1:$PORT" -H 'Content-Type: application/json' \
    --data-binary "$body" "http://127.0.0.1:$PORT/ipc/$1"
}

sleep 2
IDLE=$(rss_kib "$SETUP_PID")

call start_bootstrap '{"args":{"commit":null,"branch":null,"include_desktop":true,"zarn_home":null}}' >/dev/null
PEAK=$IDLE
START=$(date +%s.%N)
next_poll=0
for i in $(seq 1 60000); do
  now=$(rss_kib "$SETUP_PID")
  [[ -n "$now" ]] && ((now > PEAK)) && PEAK=$now
  if ((i >= next_poll)); then
    next_poll=$((i + 25))
    STATUS=$(call get_bootstrap_status)
    grep -q '"running":false' <<<"$STATUS" && break
  fi
  sleep 0.02
done
END=$(date +%s.%N)
AFTER=$(rss_kib "$SETUP_PID")
sleep 3
SETTLED=$(rss_kib "$SETUP_PID")

grep -q '"completed":true' <<<"$STATUS" || { echo "install_memory.sh: the install did not complete: $STATUS" >&2; exit 1; }
printf 'zarn-setup resident memory (%s)\n' "$SETUP"
printf '  idle before the install : %s\n' "$(mib "$IDLE")"
printf '  peak during the install : %s (install took %.1f s)\n' "$(mib "$PEAK")" "$(awk -v a="$START" -v b="$END" 'BEGIN { print b - a }')"
printf '  right after the install : %s\n' "$(mib "$AFTER")"
printf '  idle 3 s later          : %s\n' "$(mib "$SETTLED")"
if ((IDLE < 20 * 1024 && SETTLED < 20 * 1024)); then
  echo "  budget idle < 20 MiB    : met"
else
  echo "  budget idle < 20 MiB    : MISSED"
fi
