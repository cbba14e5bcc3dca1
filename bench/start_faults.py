#!/usr/bin/env python3
"""Starts that survive a database losing or holding some of its write replies.

Usage (loopback only):
  bench/start_faults.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--starts N] [--lose P] [--hold P] [--hold-for S] [--hold-first S]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn is started N times (40) with
MONGO_CONNECT_TIMEOUT=2s behind a loopback proxy (db_peers.FaultProxy) that carries out a share
of the insert and update commands and loses their replies (--lose, 0.025), or holds them
--hold-for seconds (1.5) before carrying them out (--hold, 0.025). With --hold-first S the first
insert of each start (on a new database, the first built-in tool's record) is held S seconds,
then carried out. Starts go in pairs: the first on a new database, the second a restart on the
same one. A start survives when the server listens and answers a listing of its tools 200;
printed per binary: the starts that survived, the built-in tools that a surviving start lists
more than once ("kept twice", over all starts), the exit codes of the others and the last line
each of them logged.
"""
import collections
import json
import re
import tempfile
import time

from db_peers import Client, FaultProxy, db_server_env, each_binary
from loopback_peers import free_port, start_fake_ollama, start_server, stop_server, wait_listening


def listed_twice(port):
    """How many tool names the server's listing holds more than once."""
    status, body = Client(port, "bench").call("GET", "/api/tools?limit=200")
    if status != 200:
        return 0
    names = collections.Counter(t["name"] for t in json.loads(body)["items"] or [])
    return sum(n - 1 for n in names.values() if n > 1)


def start_once(binary, proxy, database, fake):
    """The tool names listed twice when the server came up and answered; else its exit code
    and its last log line."""
    work = tempfile.mkdtemp()
    port = free_port()
    proc = start_server(binary, db_server_env(proxy, database, port, fake, work), work)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            wait_listening(port, 0.2)
            if proc.poll() is None and Client(port, "bench").request("GET", "/api/tools") == 200:
                return listed_twice(port)
        code = proc.poll()
    finally:
        if proc.poll() is None:
            stop_server(proc)
        else:
            proc.server_log.close()
    with open(f"{work}/server.log", errors="replace") as f:
        lines = [l.strip() for l in f if l.strip()]
    return code, (lines[-1] if lines else "")


def bench(label, binary, upstream_port, args):
    fake = start_fake_ollama()
    proxy = FaultProxy(upstream_port, seed=7)
    proxy.faults = {"lose": args.lose, "hold": args.hold}
    proxy.hold_for = args.hold_for
    survived = 0
    twice = 0
    codes = collections.Counter()
    lasts = collections.Counter()
    try:
        for i in range(args.starts):
            database = f"bench_start_{label}_{int(time.time())}_{i // 2}"
            if i % 2:
                database = previous
            previous = database
            proxy.hold_next = args.hold_first if i % 2 == 0 else 0.0
            outcome = start_once(binary, proxy, database, fake)
            proxy.hold_next = 0.0
            if isinstance(outcome, int):
                survived += 1
                twice += outcome
            else:
                codes[outcome[0]] += 1
                lasts[re.sub(r'database \\?"[^"\\]*\\?"', "database …", outcome[1])[:200]] += 1
    finally:
        fake.shutdown()
        proxy.listener.close()
    print(f"{label:10} starts {args.starts}  survived {survived}  kept twice {twice}  "
          f"faults dealt {dict(proxy.seen)}  exit codes {dict(codes)}", flush=True)
    for line, n in lasts.most_common(3):
        print(f"{'':10} {n} x {line}", flush=True)


def options(ap):
    ap.add_argument("--starts", type=int, default=40)
    ap.add_argument("--lose", type=float, default=0.025)
    ap.add_argument("--hold", type=float, default=0.025)
    ap.add_argument("--hold-for", type=float, default=1.5)
    ap.add_argument("--hold-first", type=float, default=0.0)


if __name__ == "__main__":
    each_binary(bench, options)
