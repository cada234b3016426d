#!/usr/bin/env bash
# Builds the project and starts the request broker in the foreground with the
# sample rulebook. Until the broker program exists this builds everything and
# says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ! -x build/release/broker/tnvrqb ]; then
  echo "Built everything; the broker program (tnvrqb) is not part of this build yet."
  exit 0
fi
exec build/release/broker/tnvrqb +foreground +configfile "$root/samples/tnvrqb.ini"
