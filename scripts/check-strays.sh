#!/usr/bin/env bash
# Fails when a program of the given build tree is still running after its
# test suite: a test left a child behind (the suite's processes have had a
# few seconds to go). Lists what it found; kills nothing.
set -euo pipefail
tree=$(cd "${1:?usage: check-strays.sh BUILD_DIR}" && pwd)
sleep 3
status=0
for d in /proc/[0-9]*; do
  exe=$(readlink "$d/exe" 2>/dev/null) || continue
  if [[ $exe == "$tree"/* ]]; then
    echo "stray process ${d#/proc/}: $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)" >&2
    status=1
  fi
done
exit $status
