#!/usr/bin/env python3
"""Starts that survive a database losing or holding some of its write replies.

Usage (loopback only):
  bench/start_faults.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--starts N] [--lose P] [--hold P]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn is started N times (40) with
MONGO_CONNECT_TIMEOUT=2s behind a loopback proxy (db_peers.FaultProxy) that carries out a share
of the insert and update commands and loses their replies (--lose, 0.025), or holds them 1.5 s
before carrying them out (--hold, 0.025). Starts go in pairs: the first on a new database, the
second a restart on the same one. A start survives when the server listens and answers a listing
of its tools 200; printed per binary: the starts that survived, the exit codes of the others and
the last line each of them logged.
"""
import collections
import re
import tempfile
import time

from db_peers import Client, FaultProxy, db_server_env, each_binary
from loopback_peers import free_port, start_fake_ollama, start_server, stop_server, wait_listening


def start_once(binary, proxy, database, fake):
    """None when the server came up and answered; else its exit code and its last log line."""
    work = tempfile.mkdtemp()
    port = free_port()
    proc = start_server(binary, db_server_env(proxy, database, port, fake, work), work)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            wait_listening(port, 0.2)
            if proc.poll() is None and Client(port, "bench").request("GET", "/api/tools") == 200:
                return None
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
    survived = 0
    codes = collections.Counter()
    lasts = collections.Counter()
    try:
        for i in range(args.starts):
            database = f"bench_start_{label}_{int(time.time())}_{i // 2}"
            if i % 2:
                database = previous
            previous = database
            failed = start_once(binary, proxy, database, fake)
            if failed is None:
                survived += 1
            else:
                codes[failed[0]] += 1
                lasts[re.sub(r'database \\?"[^"\\]*\\?"', "database …", failed[1])[:200]] += 1
    finally:
        fake.shutdown()
        proxy.listener.close()
    print(f"{label:10} starts {args.starts}  survived {survived}  faults dealt {dict(proxy.seen)}  "
          f"exit codes {dict(codes)}", flush=True)
    for line, n in lasts.most_common(3):
        print(f"{'':10} {n} x {line}", flush=True)


def options(ap):
    ap.add_argument("--starts", type=int, default=40)
    ap.add_argument("--lose", type=float, default=0.025)
    ap.add_argument("--hold", type=float, default=0.025)


if __name__ == "__main__":
    each_binary(bench, options)
