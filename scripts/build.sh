#!/usr/bin/env bash
# build.sh <tree> [cmake options...]: configures and builds build/<tree>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$1; shift
cmake -S "$root" -B "$root/build/$tree" -G Ninja "$@" >/dev/null
ninja -C "$root/build/$tree" ${NINJA_FLAGS:-}
