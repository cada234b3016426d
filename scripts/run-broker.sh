#!/usr/bin/env bash
# Builds the project (release tree) and starts the request broker in the
# foreground with the sample rulebook, from the top of the source tree so
# that the rulebook's relative paths (the agent program) resolve. The log
# goes to build/release/tnvrqb.log and, in the foreground, to standard error.
# Further arguments are broker options, e.g. +loglevel 7 or +debug.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/broker/tnvrqb +foreground +configfile "$root/samples/tnvrqb.ini" \
  +logfile "$root/build/release/tnvrqb.log" "$@"
