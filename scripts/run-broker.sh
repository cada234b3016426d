#!/usr/bin/env bash
# Builds what the broker needs in the release tree (the broker, and the TDS
# agent and test server once they are part of the build) and starts the
# request broker in the foreground with the sample rulebook (beside the
# bundled TDS test server as its demo database), from the top of
# the source tree so that the rulebook's relative paths (the agent program)
# resolve. The log goes to build/release/tnvrqb.log and, in the foreground,
# to standard error. Further arguments are broker options, e.g. +loglevel 7
# or +debug.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=release
cd "$root"
bash scripts/deps.sh
NINJA_FLAGS="${NINJA_FLAGS:-} tnvrqb" bash scripts/build.sh "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo
for t in tdsagent tdstestserver; do
  if ninja -C "build/$tree" -t query "$t" >/dev/null 2>&1; then
    ninja -C "build/$tree" ${NINJA_FLAGS:-} "$t"
  fi
done
# The bundled TDS test server stands in for a database server: a demo
# database on 127.0.0.1:14330, where the sample rulebook's agent connects.
server="build/$tree/testsupport/tdsserver/tdstestserver"
if [ -x "$server" ]; then
  mkdir -p "build/$tree/demo"
  "$server" --port 14330 --db "build/$tree/demo" -D demo --default-db demo \
    --log "build/$tree/demo/requests.log" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
fi
"build/$tree/broker/tnvrqb" +foreground +configfile "$root/samples/tnvrqb.ini" \
  +logfile "$root/build/$tree/tnvrqb.log" "$@"
