#!/usr/bin/env bash
# Requests per second of GET /api/health on loopback: kuvo-ai (at LOG_LEVEL=warn and at the
# default info) next to a bare Boost.Beast server that answers the very same response. All run
# on this machine in the same run, driven by wrk with the same settings, in alternating rounds so
# a change in machine load hits every contender alike; the median round is reported, with the
# server's CPU time per request (user plus system, from /proc) next to it.
#
# A third contender, kuvo-ai's HTTP layer alone with a canned handler (kuvo_bench_http_bare),
# splits the gap into the HTTP layer's share and the application's (routing, identity, CORS,
# logging). DECOMPOSE=1 adds the Beast server with kuvo-ai's worker hand-off and with its
# deadline timers put back one at a time, to weigh those two.
#
#   bench/http_throughput.sh [BUILD_DIR]          (default: build/meas under the repository)
#
# Settings from the environment: WRK_THREADS (2), WRK_CONNS (64), WRK_DURATION (10s),
# ROUNDS (3), WARMUP (2s), DECOMPOSE (0). Needs wrk, curl and python3 (the stand-in for Ollama).
# BEFORE=OTHER_BUILD_DIR adds that build's kuvo-ai at the default info level ("before-info"), to
# weigh a change side by side; several builds, separated by spaces and each LABEL=DIR or DIR, add
# one contender each (named "before-LABEL", or "before-1", "before-2"... in their order). SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 4 and 6-7) pin the
# servers and wrk, so that every server gets the same single core.
#
# Build first:
#   cmake -S . -B build/meas -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BENCH=ON
#   cmake --build build/meas -j4 --target kuvo-ai kuvo_bench_beast_baseline kuvo_bench_http_bare
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/meas}
# The servers start in folders of their own, so the build folder must not stay relative.
[[ -d $BUILD ]] || { echo "http_throughput: no build folder $BUILD" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
KUVO=$BUILD/cmd/server/kuvo-ai
BASELINE=$BUILD/bench/kuvo_bench_beast_baseline
BARE=$BUILD/bench/kuvo_bench_http_bare
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}
WRK_DURATION=${WRK_DURATION:-10s}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-2s}
DECOMPOSE=${DECOMPOSE:-0}
BEFORE=${BEFORE:-}
SERVER_CPUS=${SERVER_CPUS:-}
WRK_CPUS=${WRK_CPUS:-}
pin() {  # cpus command... -> becomes the command, under taskset when cpus is set; call it only
          # in a subshell (a background job or a command substitution), so the pid is the server's
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
SERVER_PIN=()  # the same for a command that env runs
[[ -z $SERVER_CPUS ]] || SERVER_PIN=(taskset -c "$SERVER_CPUS")
# kuvo-ai's pool sizes (ServerOptions::io_threads and worker_threads, which the API server leaves
# at their defaults).
IO_THREADS=${IO_THREADS:-2}
WORKERS=${WORKERS:-32}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "http_throughput: $tool is missing" >&2; exit 1; }
done
for bin in "$KUVO" "$BASELINE" "$BARE"; do
  [[ -x $bin ]] || { echo "http_throughput: $bin is not built" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/kuvo-http-bench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_health() {  # url
  for _ in $(seq 1 300); do
    if [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]]; then return 0; fi
    sleep 0.1
  done
  echo "http_throughput: $1 did not answer 200 within 30 s" >&2
  return 1
}

# A stand-in for Ollama that knows one model; kuvo-ai only asks it for /api/tags here.
OLLAMA_PORT=$(free_port)
cat >"$TMP/ollama_stub.py" <<'EOF'
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TAGS = (b'{"models":[{"name":"bench","model":"bench","size":1,'
        b'"modified_at":"2026-01-01T00:00:00Z"}]}')

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/api/tags":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(TAGS)))
            self.end_headers()
            self.wfile.write(TAGS)
        else:
            self.send_error(404)
    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
python3 "$TMP/ollama_stub.py" "$OLLAMA_PORT" &
PIDS+=($!)

start_kuvo() {  # level [binary [name]] -> sets KUVO_PORT (not a subshell: the pid must reach PIDS)
  local level=$1 bin=${2:-$KUVO} name=${3:-kuvo-$1} port dir
  port=$(free_port)
  dir=$TMP/$name
  mkdir -p "$dir"
  # The request log goes to a file, as it would to a journal or a terminal in real use.
  (cd "$dir" && exec env -i PATH=/usr/bin:/bin HOME="$dir" \
      HTTP_ADDR=127.0.0.1:$port \
      OLLAMA_BASE_URL=http://127.0.0.1:$OLLAMA_PORT OLLAMA_MODEL=bench \
      MONGO_ENABLED=false MEMORY_ENABLED=false \
      SETTINGS_PATH="$dir/settings.json" AUDIT_LOG_PATH="$dir/audit.log" \
      LOG_LEVEL=$level "${SERVER_PIN[@]}" "$bin" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  PIDS+=($!)
  KUVO_PORT=$port
  KUVO_PID=$!
}

start_kuvo warn
PORT_WARN=$KUVO_PORT
PID_WARN=$KUVO_PID
start_kuvo info
PORT_INFO=$KUVO_PORT
PID_INFO=$KUVO_PID
wait_health "http://127.0.0.1:$PORT_WARN/api/health"
wait_health "http://127.0.0.1:$PORT_INFO/api/health"
read -r -a BEFORE_BUILDS <<<"$BEFORE"
BEFORE_NAMES=()
declare -A BEFORE_PORT BEFORE_PID
for i in "${!BEFORE_BUILDS[@]}"; do
  entry=${BEFORE_BUILDS[$i]}
  dir=${entry#*=}
  if [[ $entry == *=* ]]; then
    name=before-${entry%%=*}
  elif ((${#BEFORE_BUILDS[@]} == 1)); then
    name=before-info
  else
    name=before-$((i + 1))
  fi
  [[ -x $dir/cmd/server/kuvo-ai ]] || { echo "http_throughput: no kuvo-ai in $dir" >&2; exit 1; }
  start_kuvo info "$(cd "$dir" && pwd)/cmd/server/kuvo-ai" "$name"
  BEFORE_NAMES+=("$name")
  BEFORE_PORT[$name]=$KUVO_PORT
  BEFORE_PID[$name]=$KUVO_PID
  wait_health "http://127.0.0.1:$KUVO_PORT/api/health"
done

# The baseline answers exactly what kuvo-ai answered (a keep-alive HTTP/1.1 request, as wrk's).
curl -s -i --raw "http://127.0.0.1:$PORT_WARN/api/health" >"$TMP/health.http"
start_beast() {  # extra flags -> sets BEAST_PORT
  BEAST_PORT=$(free_port)
  pin "$SERVER_CPUS" "$BASELINE" --addr "127.0.0.1:$BEAST_PORT" --response "$TMP/health.http" \
    --threads "$IO_THREADS" "$@" &
  PIDS+=($!)
  BEAST_PID=$!
  wait_health "http://127.0.0.1:$BEAST_PORT/api/health"
}
start_beast
PORT_BASE=$BEAST_PORT
PID_BASE=$BEAST_PID
PORT_BARE=$(free_port)
pin "$SERVER_CPUS" "$BARE" --addr "127.0.0.1:$PORT_BARE" --response "$TMP/health.http" \
  --io-threads "$IO_THREADS" --workers "$WORKERS" &
PIDS+=($!)
PID_BARE=$!
wait_health "http://127.0.0.1:$PORT_BARE/api/health"

NAMES=(baseline kuvo-http-bare kuvo-warn kuvo-info)
declare -A PORTS=([baseline]=$PORT_BASE [kuvo-http-bare]=$PORT_BARE [kuvo-warn]=$PORT_WARN
                  [kuvo-info]=$PORT_INFO)
declare -A SPID=([baseline]=$PID_BASE [kuvo-http-bare]=$PID_BARE [kuvo-warn]=$PID_WARN
                 [kuvo-info]=$PID_INFO)
for name in "${BEFORE_NAMES[@]}"; do
  NAMES+=("$name")
  PORTS[$name]=${BEFORE_PORT[$name]}
  SPID[$name]=${BEFORE_PID[$name]}
done
if [[ $DECOMPOSE == 1 ]]; then
  start_beast --pool "$WORKERS"
  PORTS[beast+pool]=$BEAST_PORT
  SPID[beast+pool]=$BEAST_PID
  start_beast --deadlines
  PORTS[beast+deadlines]=$BEAST_PORT
  SPID[beast+deadlines]=$BEAST_PID
  start_beast --pool "$WORKERS" --deadlines
  PORTS[beast+pool+deadl]=$BEAST_PORT
  SPID[beast+pool+deadl]=$BEAST_PID
  NAMES+=(beast+pool beast+deadlines beast+pool+deadl)
fi

# Same bytes apart from the clock: Date, and "time"/"uptimeSeconds" in the body.
mask() {
  sed -E 's/^(Date: ).*/\1<now>/I; s/"uptimeSeconds":[0-9]+/"uptimeSeconds":N/;
          s/"time":"[^"]*"/"time":T/'
}
for name in "${NAMES[@]}"; do
  curl -s -i --raw "http://127.0.0.1:${PORTS[$name]}/api/health" >"$TMP/answer.http"
  if ! diff <(mask <"$TMP/health.http") <(mask <"$TMP/answer.http") >/dev/null; then
    echo "http_throughput: the answer of $name differs from kuvo-ai's:" >&2
    diff <(mask <"$TMP/health.http") <(mask <"$TMP/answer.http") >&2 || true
    exit 1
  fi
done
echo "== the answer every server sends ($(wc -c <"$TMP/health.http") bytes)"
sed 's/\r$//' "$TMP/health.http"
echo
echo

echo "== machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== wrk -t$WRK_THREADS -c$WRK_CONNS -d$WRK_DURATION, $ROUNDS rounds;" \
  "$IO_THREADS network threads, $WORKERS handler threads"

cpu_ticks() {  # pid -> user + system CPU time of the process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}
TICK=$(getconf CLK_TCK)

run_wrk() {  # port duration pid -> prints "rps non2xx p50 p99 cpu-us-per-request"
  local out rps bad before after n
  before=$(cpu_ticks "$3")
  out=$(pin "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$2" --latency \
    "http://127.0.0.1:$1/api/health")
  after=$(cpu_ticks "$3")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  local p50 p99 cpu
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu=$(awk -v t="$((after - before))" -v hz="$TICK" -v n="$n" \
    'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')
  echo "$rps ${bad:-0} $p50 $p99 $cpu"
}

for name in "${NAMES[@]}"; do run_wrk "${PORTS[$name]}" "$WARMUP" "${SPID[$name]}" >/dev/null; done

declare -A RPS CPU
printf '%-6s %-18s %14s %10s %10s %10s %12s\n' round server req/s p50 p99 non-2xx 'CPU us/req'
for round in $(seq 1 "$ROUNDS"); do
  for name in "${NAMES[@]}"; do
    read -r rps bad p50 p99 cpu <<<"$(run_wrk "${PORTS[$name]}" "$WRK_DURATION" "${SPID[$name]}")"
    printf '%-6s %-18s %14s %10s %10s %10s %12s\n' "$round" "$name" "$rps" "$p50" "$p99" "$bad" \
      "$cpu"
    RPS[$name]="${RPS[$name]:-} $rps"
    CPU[$name]="${CPU[$name]:-} $cpu"
  done
done

median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
range() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR] = $1} END {print "[" v[1] ".." v[NR] "]"}'
}
BASE=$(median "${RPS[baseline]}")
echo
echo "== median req/s [range] (ratio to the Beast baseline), median CPU us per request [range]"
for name in "${NAMES[@]}"; do
  m=$(median "${RPS[$name]}")
  ratio=$(awk -v a="$m" -v b="$BASE" 'BEGIN {printf "%.3f", a / b}')
  printf '%-18s %12s %-24s %s   %8s %s\n' "$name" "$m" "$(range "${RPS[$name]}")" "$ratio" \
    "$(median "${CPU[$name]}")" "$(range "${CPU[$name]}")"
done
echo "== request log lines written: warn $(wc -l <"$TMP/kuvo-warn/stdout.log")," \
  "info $(wc -l <"$TMP/kuvo-info/stdout.log")"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
