#!/usr/bin/env python3
"""What clients that ask for a long list of workflow runs and never read it make kuvo-ai hold.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && \
    bench/unread_answers.py [--runs N | --workflows N] [--clients N] kuvo-ai [kuvo-ai ...]'

With --workflows, the long list is the saved workflows instead: `workflows` of about 600 KB each
are saved and the clients ask for GET /api/workflows?limit=200 (another user for ?limit=1).

Each binary in turn (a baseline and a candidate side by side, say), on the in-memory stores:
stores `runs` (400) long runs as bench/workflow_list_memory.py makes them, then measures, side by
side in one run, another user's GET /api/workflows/runs?limit=1 while nothing else happens and
while `clients` (24) connections have asked for GET /api/workflows/runs?limit=1000 and read
nothing of it (their receive window kept at 64 KiB). Printed: the size of the long answer (read
once in full beforehand), how far the server's resident memory (VmRSS) and its peak (VmHWM, reset
just before) rose once those connections settled, that rise per connection, and the other user's
request times (median and slowest of 20) quiet and during.
"""
import os
import socket
import statistics
import sys
import time
import urllib.request

from workflow_list_memory import make_runs, reset_peak
from workflow_memory import call, start_server, status_kb

LONG = "/api/workflows/runs?limit=1000"
SHORT = "/api/workflows/runs?limit=1"


def make_workflows(base, n):
    """Saves n workflows of about 600 KB each (40 transform nodes with 15,000-character
    templates); what they are and how long it took."""
    nodes = [{"id": "in", "type": "input"}]
    edges = []
    for i in range(40):
        nodes.append({"id": f"t{i}", "type": "transform",
                      "config": {"template": f"{{{{prev}}}} {i} " + "x" * 14000}})
        edges.append({"from": nodes[-2]["id"], "to": f"t{i}"})
    nodes.append({"id": "out", "type": "output"})
    edges.append({"from": nodes[-2]["id"], "to": "out"})
    t0 = time.monotonic()
    for i in range(n):
        status, body = call(base, "POST", "/api/workflows",
                            {"name": f"Akış {i}", "nodes": nodes, "edges": edges})
        if status != 201:
            raise SystemExit(f"saving a workflow answered {status}: {body}")
    return {f"{n} workflows of 42 nodes"}, time.monotonic() - t0


def timed_gets(base, n=20):
    """Times of n GETs of another user's short list, in ms."""
    times = []
    for _ in range(n):
        req = urllib.request.Request(base + SHORT, headers={"X-Kuvo-User": "diger"})
        t0 = time.monotonic()
        with urllib.request.urlopen(req, timeout=120) as r:
            r.read()
        times.append((time.monotonic() - t0) * 1000)
    return times


def settle(pid, limit_s=90):
    """Waits until the server's RSS has moved less than 1 MiB for 3 s (at most limit_s)."""
    last = status_kb(pid, "VmRSS")
    still = 0
    t0 = time.monotonic()
    while still < 6 and time.monotonic() - t0 < limit_s:
        time.sleep(0.5)
        now = status_kb(pid, "VmRSS")
        still = still + 1 if abs(now - last) < 1024 else 0
        last = now
    return time.monotonic() - t0


def bench(binary, runs, workflows, clients):
    p, base, fake, _ = start_server(binary)
    port = int(base.rsplit(":", 1)[1])
    if workflows:
        steps, took = make_workflows(base, workflows)
    else:
        steps, took = make_runs(base, runs)
    with urllib.request.urlopen(base + LONG, timeout=300) as r:
        answer = len(r.read())
    print(f"binary {binary}: {workflows or runs} of {sorted(steps)} stored in {took:.1f} s; "
          f"GET {LONG} answers {answer / 1048576:.1f} MiB")

    quiet = timed_gets(base)
    time.sleep(1)
    rss0 = status_kb(p.pid, "VmRSS")
    reset_peak(p.pid)
    socks = []
    for _ in range(clients):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {LONG} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        socks.append(s)
    waited = settle(p.pid)
    during = timed_gets(base)
    rss1 = status_kb(p.pid, "VmRSS")
    hwm = status_kb(p.pid, "VmHWM")
    for s in socks:
        s.close()
    time.sleep(2)
    rss2 = status_kb(p.pid, "VmRSS")
    rise = rss1 - rss0
    peak = hwm - rss0
    print(f"  {clients} unread listings (settled in {waited:.1f} s): RSS {rss0 / 1024:.1f} -> "
          f"{rss1 / 1024:.1f} MiB, rise {rise / 1024:.1f} MiB ({rise / clients:.0f} KiB each), "
          f"peak rise {peak / 1024:.1f} MiB ({peak / clients:.0f} KiB each); "
          f"RSS 2 s after they left {rss2 / 1024:.1f} MiB")
    print(f"  another user's GET {SHORT}: quiet median {statistics.median(quiet):.1f} ms, "
          f"slowest {max(quiet):.1f} ms; during median {statistics.median(during):.1f} ms, "
          f"slowest {max(during):.1f} ms")
    p.terminate()
    p.wait(timeout=30)
    fake.shutdown()


def main():
    args = sys.argv[1:]
    global LONG, SHORT
    runs, workflows, clients = 400, 0, 24
    while args[:1] in (["--runs"], ["--workflows"], ["--clients"]):
        if args[0] == "--runs":
            runs = int(args[1])
        elif args[0] == "--workflows":
            workflows = int(args[1])
            LONG, SHORT = "/api/workflows?limit=200", "/api/workflows?limit=1"
        else:
            clients = int(args[1])
        args = args[2:]
    for binary in args:
        bench(os.path.abspath(binary), runs, workflows, clients)


if __name__ == "__main__":
    main()
