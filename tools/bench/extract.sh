#!/usr/bin/env bash
# Verified extraction against `unzip -q`: one run each, side by side on the same generated
# bundle (1 GiB, 20,000 files, from tools/make_bundle.py), into fresh folders on the same disk.
# Budget: Expand-VerifiedOfflineArchive at least as fast as unzip (ratio unzip/extraction >= 1.0).
#
# The bundle is generated once under build/bench-data/ and reused. The engine is joined afresh
# from scripts/src, so that the figure is always the one of the current sources.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
export PATH="$HOME/.dotnet/tools:$PATH"

DATA=$ROOT/build/bench-data
OUT=$DATA/extract-1g
RELEASE=$OUT/runtime/releases/1.0.6
ARCHIVE=$RELEASE/zarn-windows-x64-1.0.6.zip
ENGINE=$DATA/install.ps1
WORK=$DATA/extract-work

if [[ ! -f $ARCHIVE || ! -f $RELEASE/manifest.json ]]; then
  echo "extract: generating the 1 GiB, 20,000-file bundle (once) ..." >&2
  rm -rf "$OUT"
  python3 tools/make_bundle.py --out "$OUT" --total-size 1G --files 20000 --no-latest >&2
fi
UNPACKED=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["downloads"]["windows_offline_bundle"]["unpacked_size"])' "$RELEASE/manifest.json")
FILES=$(unzip -Z1 "$ARCHIVE" | grep -vc '/$')
cmake -DSRC_DIR=scripts/src -DOUT_FILE="$ENGINE" -DRUNTIME_HOST=localhost -P cmake/join_script.cmake

rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
# Both runs start from an archive in the page cache and no dirty pages of the other run.
cat "$ARCHIVE" >/dev/null
sync

now() { date +%s.%N; }

start=$(now)
unzip -q "$ARCHIVE" -d "$WORK/unzip"
unzip_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
# unzip leaves its files in the page cache; the extraction flushes every file to the disk. The
# time unzip's output then takes to reach the disk is shown for reference (sync flushes the
# whole system, so it is an upper bound).
sync
unzip_sync_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')

# The extraction is timed inside PowerShell (the stage process starts once either way); the
# whole process, PowerShell start-up and script load included, is shown beside it.
cat >"$WORK/extract.ps1" <<'PS1'
param([string]$Engine, [string]$Archive, [string]$Destination, [long]$Size)
$ErrorActionPreference = 'Stop'
. $Engine
$watch = [System.Diagnostics.Stopwatch]::StartNew()
$null = Expand-VerifiedOfflineArchive -ArchivePath $Archive -Destination $Destination `
    -ExpectedRoot 'zarn-windows-x64' -ExpectedUnpackedSize $Size -ReportPostDownloadProgress 6>$null
'{0:F2}' -f $watch.Elapsed.TotalSeconds
PS1
start=$(now)
extract_s=$(pwsh -NoProfile -NonInteractive -File "$WORK/extract.ps1" -Engine "$ENGINE" -Archive "$ARCHIVE" \
  -Destination "$WORK/extract" -Size "$UNPACKED" | tail -n 1)
process_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')

# Contents are the tests' business; here both runs must merely have done the same work.
listing() { (cd "$1" && find . -printf '%y %P %s\n' | LC_ALL=C sort); }
if ! diff -q <(listing "$WORK/unzip") <(listing "$WORK/extract") >/dev/null; then
  echo "extract: the two extractions differ" >&2
  exit 1
fi

ratio=$(awk -v u="$unzip_s" -v e="$extract_s" 'BEGIN { printf "%.2f", u / e }')
verdict=met
awk -v r="$ratio" 'BEGIN { exit !(r < 1.0) }' && verdict="NOT met"
printf 'extract: %s (%s bytes, %s files, %s unpacked bytes), load average %s\n' \
  "${ARCHIVE#"$ROOT"/}" "$(stat -c %s "$ARCHIVE")" "$FILES" "$UNPACKED" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  unzip -q                        %8s s\n' "$unzip_s"
printf '  unzip -q, then sync (reference) %8s s\n' "$unzip_sync_s"
printf '  Expand-VerifiedOfflineArchive   %8s s   (pwsh process with start-up: %s s)\n' "$extract_s" "$process_s"
printf '  ratio unzip/extraction          %8s     budget >= 1.0: %s\n' "$ratio" "$verdict"
