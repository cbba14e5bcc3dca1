#!/usr/bin/env bash
# Chat streaming through the real kuvo-ai over the WebSocket, next to a bare Boost.Beast relay
# (kuvo_bench_ws_relay) doing the same work: for each session count, a fresh server, one chat
# message per session, and a fake Ollama inside kuvo_ws_load answering each with CHUNKS pieces
# as fast as it can. Prints frames per second, the median and p99 delay from the fake writing a
# piece to the client reading it, pieces lost, the server's CPU time per relayed piece, its peak
# thread count, and its resident memory (idle, peak, and after the sessions closed). The two
# servers take turns, ROUNDS times, so a change in machine load hits both alike.
#
#   bench/ws_throughput.sh [BUILD_DIR]          (default: build/meas under the repository)
#
# Settings from the environment: SESSIONS (1,100,1000), CHUNKS (200), CLIENT_THREADS (4),
# TIMEOUT (120 s per round), ROUNDS (3).
#
# Build first:
#   cmake -S . -B build/meas -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BENCH=ON
#   cmake --build build/meas -j4 --target kuvo-ai kuvo_ws_load kuvo_bench_ws_relay
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/meas}
[[ -d $BUILD ]] || { echo "ws_throughput: no build folder $BUILD" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
KUVO=$BUILD/cmd/server/kuvo-ai
RELAY=$BUILD/bench/kuvo_bench_ws_relay
LOAD=$BUILD/bench/kuvo_ws_load
SESSIONS=${SESSIONS:-1,100,1000}
CHUNKS=${CHUNKS:-200}
CLIENT_THREADS=${CLIENT_THREADS:-4}
TIMEOUT=${TIMEOUT:-120}
ROUNDS=${ROUNDS:-3}

for bin in "$KUVO" "$RELAY" "$LOAD"; do
  [[ -x $bin ]] || { echo "ws_throughput: $bin is not built" >&2; exit 1; }
done

# Each session holds a socket in the client, one in the fake Ollama and two in the server (the
# client's and the one to Ollama); both processes inherit this limit.
max_sessions=$(tr ',' '\n' <<<"$SESSIONS" | sort -n | tail -1)
need=$((4 * max_sessions + 256))
hard=$(ulimit -Hn)
if [[ $hard != unlimited && $hard -lt $need ]]; then
  echo "ws_throughput: $max_sessions sessions need ulimit -n >= $need, the hard limit is $hard" >&2
  exit 1
fi
ulimit -n "$hard"

echo "== machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "ulimit -n $(ulimit -n)"
echo "== $CHUNKS pieces per message, sessions $SESSIONS"
for round in $(seq 1 "$ROUNDS"); do
  for server in kuvo-ai relay; do
    bin=$KUVO
    [[ $server == relay ]] && bin=$RELAY
    echo "-- round $round: $server"
    "$LOAD" --server "$bin" --sessions "$SESSIONS" --chunks "$CHUNKS" \
      --threads "$CLIENT_THREADS" --timeout "$TIMEOUT"
  done
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
