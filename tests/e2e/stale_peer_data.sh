#!/usr/bin/env bash
# A peer runner killed outright (kill -9) leaves its data directory behind, keys and
# credentials included; the next run removes it, and leaves a live runner's alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
TMPDIR=$(mktemp -d)
export TMPDIR
leftovers=()
cleanup() { kill "${leftovers[@]}" 2>/dev/null || true; rm -rf "$TMPDIR"; }
trap cleanup EXIT

# (Output to files: a process left holding the test's output would keep the test open.)
peer/with-peer sh -c 'echo $$ >"$TMPDIR/command.pid"; exec sleep 120' >"$TMPDIR/first.log" 2>&1 &
runner=$!
for _ in $(seq 600); do
  [ -s "$TMPDIR/command.pid" ] && break
  sleep 0.1
done
[ -s "$TMPDIR/command.pid" ] || { echo "the first run did not start"; cat "$TMPDIR/first.log"; exit 1; }
leftovers+=("$(<"$TMPDIR/command.pid")")
killed=$(dirname "$(ls "$TMPDIR"/peer.*/runner.pid)")
kill -KILL "$runner"
wait "$runner" 2>/dev/null || true
[ -f "$killed/enlazor.ini" ] || { echo "the killed run left nothing behind: nothing to test"; exit 1; }

# A directory whose runner is alive: a process whose command line names with-peer.
(exec -a with-peer sleep 120) >/dev/null 2>&1 &
leftovers+=($!)
live=$TMPDIR/peer.live0000
mkdir "$live"
echo "$!" >"$live/runner.pid"

peer/with-peer true
remaining=$(cd "$TMPDIR" && ls -d peer.* 2>/dev/null | tr '\n' ' ')
if [ "$remaining" != "peer.live0000 " ]; then
  echo "after the next run: '$remaining' (expected only the live runner's directory)"
  exit 1
fi
echo "1 passed, 0 failed"
