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
for t in tdsagent tdstestserver tdsclient; do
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
    --log "build/$tree/demo/requests.log" >/dev/null &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
fi
# What runs where, read from the sample rulebook, and how to try it.
ini="$root/samples/tnvrqb.ini"
key() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^;[:space:]]*\).*/\1/p" "$ini" | head -1; }
udp=$(key BrokerPort); tcp=$(key Listen)
cat <<EOT
run-broker: starting
  TDS test server (the demo database server): 127.0.0.1:14330, database demo,
      its requests logged to build/$tree/demo/requests.log
  request broker tnvrqb: UDP port ${udp:-60001} and TCP port ${tcp:-5000} (rulebook samples/tnvrqb.ini),
      log build/$tree/tnvrqb.log and this terminal
  TDS agent tdsagent: started by the broker at the first map request, connects to the
      test server ([TDS Agent] ConnectOptions); its log is /tmp/TDS Agent.<pid>.log
Try it from another terminal (map, SQLGetInfo, a commit, unmap):
  build/$tree/agents/tds/tdsclient -h 127.0.0.1 -p ${tcp:-5000} -d mssql -D demo -u sa
Stop with Ctrl-C.
EOT
"build/$tree/broker/tnvrqb" +foreground +configfile "$root/samples/tnvrqb.ini" \
  +logfile "$root/build/$tree/tnvrqb.log" "$@"
