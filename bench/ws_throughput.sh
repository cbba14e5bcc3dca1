#!/usr/bin/env bash
# Chat streaming through the real kuvo-ai over the WebSocket, next to a bare Boost.Beast relay
# (kuvo_bench_ws_relay) doing the same work: for each session count, a fresh server, one chat
# message per session, and a fake Ollama inside kuvo_ws_load answering each with CHUNKS pieces,
# in two modes: burst (all pieces back to back, as fast as it can) and paced (GAP_MS between two
# pieces, as a model streams them). Prints frames per second, the median and p99 delay from the fake writing a
# piece to the client reading it, pieces lost, the server's CPU time per relayed piece, its peak
# thread count, and its resident memory (idle, peak, and after the sessions closed). The
# servers take turns, ROUNDS times, each round starting with the next one in line, so a change
# in machine load hits all alike. At the end, for each mode and session count: every server's
# median CPU time per piece with its range, and the per-round ratio of each kuvo-ai to the relay
# (the median, the range and how many rounds went above RATIO_LIMIT).
#
#   bench/ws_throughput.sh [BUILD_DIR]          (default: build/meas under the repository)
#
# Settings from the environment: SESSIONS (1,100,1000), CHUNKS (200), MODES (burst,paced),
# GAP_MS (10), CLIENT_THREADS (4), TIMEOUT (120 s per round), ROUNDS (3), RATIO_LIMIT (1.2). BEFORE=OTHER_BUILD_DIR adds that
# build's kuvo-ai ("before"), to weigh a change side by side. SERVER_CPUS and LOAD_CPUS
# (taskset lists, e.g. 4-5 and 6-7) pin the servers and the load client.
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
MODES=${MODES:-burst,paced}
GAP_MS=${GAP_MS:-10}
CLIENT_THREADS=${CLIENT_THREADS:-4}
TIMEOUT=${TIMEOUT:-120}
ROUNDS=${ROUNDS:-3}
RATIO_LIMIT=${RATIO_LIMIT:-1.2}
BEFORE=${BEFORE:-}
SERVER_CPUS=${SERVER_CPUS:-}
LOAD_CPUS=${LOAD_CPUS:-}

NAMES=(kuvo-ai relay)
declare -A BIN=([kuvo-ai]=$KUVO [relay]=$RELAY)
if [[ -n $BEFORE ]]; then
  [[ -d $BEFORE ]] || { echo "ws_throughput: no build folder $BEFORE" >&2; exit 1; }
  BIN[before]=$(cd "$BEFORE" && pwd)/cmd/server/kuvo-ai
  NAMES=(kuvo-ai before relay)
fi
LOAD_PIN=()
[[ -z $LOAD_CPUS ]] || LOAD_PIN=(taskset -c "$LOAD_CPUS")
SERVER_PIN=()
[[ -z $SERVER_CPUS ]] || SERVER_PIN=(--server-cpus "$SERVER_CPUS")

for bin in "${BIN[@]}" "$LOAD"; do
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
echo "== $CHUNKS pieces per message, modes $MODES (paced: $GAP_MS ms between pieces)," \
  "sessions $SESSIONS, $ROUNDS rounds;" \
  "servers on CPUs ${SERVER_CPUS:-any}, load client on ${LOAD_CPUS:-any}"
gap_of() { if [[ $1 == paced ]]; then echo "$GAP_MS"; else echo 0; fi; }
# CPU[name/mode/sessions] and RATIO[name/mode/sessions]: one figure per round.
declare -A CPU RATIO
count=${#NAMES[@]}
for round in $(seq 1 "$ROUNDS"); do
  for mode in $(tr ',' ' ' <<<"$MODES"); do
    declare -A THIS=()
    for k in $(seq 0 $((count - 1))); do
      server=${NAMES[$(((round - 1 + k) % count))]}
      echo "-- round $round, $mode: $server"
      out=$("${LOAD_PIN[@]}" "$LOAD" --server "${BIN[$server]}" --sessions "$SESSIONS" \
        --chunks "$CHUNKS" --gap "$(gap_of "$mode")" --threads "$CLIENT_THREADS" \
        --timeout "$TIMEOUT" "${SERVER_PIN[@]}")
      echo "$out"
      # The "CPU us/ch" column of each session count's line.
      while read -r n cpu; do
        CPU[$server/$mode/$n]="${CPU[$server/$mode/$n]:-} $cpu"
        THIS[$server/$n]=$cpu
      done < <(awk '$1 ~ /^[0-9]+$/ {print $1, $9}' <<<"$out")
    done
    for key in "${!THIS[@]}"; do
      server=${key%/*}
      n=${key#*/}
      [[ $server != relay && -n ${THIS[relay/$n]:-} ]] || continue
      RATIO[$server/$mode/$n]="${RATIO[$server/$mode/$n]:-} $(awk -v a="${THIS[$key]}" \
        -v b="${THIS[relay/$n]}" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')"
    done
    unset THIS
  done
done

median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
range() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{v[NR] = $1} END {print "[" v[1] ".." v[NR] "]"}'
}
above() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | awk -v l="$RATIO_LIMIT" '$1 > l {n++} END {print n + 0}'
}
echo
echo "== CPU us per piece: median [range]; ratio to the relay in the same round: median [range]," \
  "rounds above $RATIO_LIMIT"
for mode in $(tr ',' ' ' <<<"$MODES"); do
  for n in $(tr ',' ' ' <<<"$SESSIONS"); do
    for server in "${NAMES[@]}"; do
      key=$server/$mode/$n
      [[ -n ${CPU[$key]:-} ]] || continue
      printf '%-6s %8s %-8s %8s %-18s' "$mode" "$n" "$server" "$(median "${CPU[$key]}")" \
        "$(range "${CPU[$key]}")"
      if [[ -n ${RATIO[$key]:-} ]]; then
        printf ' %6s %-14s %s of %s' "$(median "${RATIO[$key]}")" "$(range "${RATIO[$key]}")" \
          "$(above "${RATIO[$key]}")" "$(wc -w <<<"${RATIO[$key]}")"
      fi
      echo
    done
  done
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
