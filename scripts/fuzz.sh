#!/usr/bin/env bash
# fuzz.sh [seconds]: runs every libFuzzer target of build/fuzz for a bounded
# time, seeded from <subsystem>/fuzz/corpus/<target>/ when that folder exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
while IFS= read -r bin; do
  name=$(basename "$bin")
  seeds=$(find "$root" -path "$root/build" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  mkdir -p "$work/$name"
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work/$name"/
  echo "-- $name (${secs}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    status=1
  fi
done < <(find "$root/build/fuzz" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort)
exit $status
