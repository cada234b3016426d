#!/usr/bin/env bash
# Fails when a library includes the header of a library above it. Each
# folder may include the folders listed for it and nothing else of the
# project; tests, benchmarks and fuzz targets are programs, not libraries,
# and may include what they test with.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [foundation]="foundation"
  [datamodel]="foundation datamodel"
  [tnvnet]="foundation datamodel tnvnet"
  [broker/rulebook]="foundation tnvnet/gv.h broker/rulebook"
  [broker]="foundation datamodel tnvnet broker"
  [cursorlib]="foundation datamodel tnvnet cursorlib"
  [agents]="foundation datamodel tnvnet cursorlib agents"
  [drv_odbc]="foundation datamodel tnvnet cursorlib drv_odbc"
  [jdbcbridge]="foundation datamodel tnvnet cursorlib drv_odbc jdbcbridge"
  [tools]="foundation datamodel tnvnet broker/rulebook cursorlib tools"
)
# Known crossings still to be moved down, as "file include".
exceptions=()
# Most specific folder first.
order=(broker/rulebook foundation datamodel tnvnet broker cursorlib agents drv_odbc jdbcbridge tools)

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  inc=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' <<<"${rest#*:}")
  [[ -n $inc && $inc == */* ]] || continue
  owner=""
  for d in "${order[@]}"; do
    if [[ $file == "$d"/* ]]; then owner=$d; break; fi
  done
  [[ -n $owner ]] || continue
  ok=0
  for a in ${allowed[$owner]}; do
    if [[ $inc == "$a" || $inc == "$a"/* ]]; then ok=1; break; fi
  done
  for e in "${exceptions[@]}"; do
    [[ $e == "$file $inc" ]] && ok=1
  done
  # Project headers only: anything else on the include path is a system one.
  top=${inc%%/*}
  [[ -d $top ]] || ok=1
  if [[ $ok -eq 0 ]]; then
    echo "layering: $file:$line includes \"$inc\", which $owner may not use" >&2
    status=1
  fi
done < <(git ls-files -- '*.h' '*.cpp' '*.c' '*.l' '*.y' \
           | grep -vE '/(tests|bench|fuzz)/' \
           | xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' /dev/null)
exit $status
