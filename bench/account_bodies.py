#!/usr/bin/env python3
"""What another address gets while strangers flood the routes that need no account with large
bodies, for one or two kuvo-ai builds side by side in one run.

  bench/account_bodies.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                          [--addresses 1,2,4] [--conns 8] [--kb 1024] [--routes register,login]
                          [--kinds tiny,keys] [--seconds 10] [--quiet 5] [--gap-ms 5]
                          [--server-cpus 0-3] [--client-cpus 4-6] [--probe-cpus 7]

For each build and each number N of --addresses, a fresh server is started with accounts on
(in-memory stores), and the other caller (127.0.0.2) registers an account. Then, on one
keep-alive connection of its own, it asks GET /api/health (answered on the network thread) and
GET /api/auth/me with its token (answered on a request thread) in turn, --gap-ms apart: first
for --quiet seconds with nothing else going on, then for --seconds while N attacker addresses
(bench/loopback_peers.attacker_addresses) each keep --conns keep-alive connections posting bodies
of about --kb KiB, back to back, to the --routes in turn (POST /api/auth/register or
/api/auth/login), with no account: "tiny" a login of an unknown name padded with tiny values
({"username":...,"x":[{},{},...]}), "keys" one of as many small keys ({"k0":0,"k1":0,...}), the
kinds in turn. A connection the server ends is opened again. Printed for each build and N: the
other caller's median, 99th percentile and slowest time of each ask, quiet and under the flood,
the attackers' answers by status, and the server's CPU time over the flood. The other caller's
asks and each attacker address run in processes of their own, so that the time an ask takes is
the server's, not that of a busy interpreter. Loopback only; the server is stopped with SIGTERM
at the end of each run.
"""
import argparse
import collections
import json
import multiprocessing
import os
import socket
import statistics
import threading
import time

from address_pressure import read_reply
from loopback_peers import attacker_addresses, fresh_server, raise_descriptor_limit, side_by_side
from tiny_bodies import flood
from ws_login_frames import cpu_seconds

OTHER = "127.0.0.2"


def tiny_body(size):
    head = b'{"username":"kimse","password":"parola123","x":['
    n = max(1, (size - len(head) - 2) // 3)
    return head + b",".join([b"{}"] * n) + b"]}"


def keys_body(size):
    out, i = [b'{"username":"kimse","password":"parola123"'], 0
    total = len(out[0])
    while total < size - 16:
        key = b',"k%d":0' % i
        out.append(key)
        total += len(key)
        i += 1
    return b"".join(out) + b"}"


KINDS = {"tiny": tiny_body, "keys": keys_body}


def post(path, body, headers=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\n" + headers + b"Content-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def register_other(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(OTHER, 0))
    with sock:
        sock.sendall(post("/api/auth/register",
                          json.dumps({"username": "diger", "password": "parola123"}).encode()))
        status, body = read_reply(sock)
    if status != "200":
        raise RuntimeError(f"the other caller's registration answered {status}: {body[:200]}")
    return json.loads(body)["token"]


def keep_asking(port, source, asks, going, gap):
    """Asks each request of asks ({name: bytes}) in turn on a keep-alive connection from source,
    gap seconds apart, while going() holds: ({name: [seconds of each answered 200]}, a Counter
    of the others as "name status", "ended" when the connection ended first)."""
    times = {name: [] for name in asks}
    failed = collections.Counter()
    sock = None
    while going():
        for name, request in asks.items():
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                                    source_address=(source, 0))
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                t0 = time.perf_counter()
                sock.sendall(request)
                status, _ = read_reply(sock)
                took = time.perf_counter() - t0
            except OSError:
                status = None
            if status == "200":
                times[name].append(took)
            else:
                failed[f"{name} {status or 'ended'}"] += 1
                if sock is not None:
                    sock.close()
                sock = None
            time.sleep(gap)
    if sock is not None:
        sock.close()
    return times, failed


def ask(port, token, seconds, gap):
    """The other caller's asks for the seconds: {ask: [seconds each]} and the failures."""
    asks = {
        "health": b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "me": (b"GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
               + token.encode() + b"\r\n\r\n"),
    }
    until = time.monotonic() + seconds
    return keep_asking(port, OTHER, asks, lambda: time.monotonic() < until, gap)


def cpus(text):
    if not text:
        return None
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def in_process(target, args, cpu_set=None):
    """Runs target(*args) in a process of its own (on the CPUs named, when any), so that the
    callers measured share no interpreter lock with the attackers; a handle whose result()
    waits for what target returned."""
    results = multiprocessing.Queue()

    def run():
        if cpu_set:
            os.sched_setaffinity(0, cpu_set)
        results.put(target(*args))

    proc = multiprocessing.Process(target=run, daemon=True)
    proc.start()

    class Handle:
        @staticmethod
        def result():
            got = results.get()
            proc.join()
            return got
    return Handle


def attack(port, source, conns, payloads, until):
    """One attacker address's connections until the time: their answers by status."""
    statuses, lock = collections.Counter(), threading.Lock()
    callers = [threading.Thread(target=flood, args=(port, source, payloads, until, statuses,
                                                    lock), daemon=True) for _ in range(conns)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    return statuses


def measure_one(binary, args, addresses, payloads):
    accounts = {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "KUVO_USERS_ENABLED": "true"}
    with fresh_server(binary, accounts, cpus(args.server_cpus)) as (proc, port):
        token = register_other(port)
        gap = args.gap_ms / 1000
        probe = cpus(args.probe_cpus)
        quiet, quiet_failed = in_process(ask, (port, token, args.quiet, gap), probe).result()
        # The flood outlasts the asks by a little, so that they all run under it.
        until = time.monotonic() + args.seconds + 1.0
        cpu0 = cpu_seconds(proc.pid)
        attackers = [in_process(attack, (port, source, args.conns, payloads, until))
                     for source in attacker_addresses(addresses)]
        time.sleep(0.5)
        loaded, loaded_failed = in_process(ask, (port, token, args.seconds, gap), probe).result()
        cpu = cpu_seconds(proc.pid) - cpu0
        statuses = sum((a.result() for a in attackers), collections.Counter())
        return {"addresses": addresses, "quiet": quiet, "loaded": loaded, "cpu": cpu,
                "failed": quiet_failed + loaded_failed,
                "statuses": dict(sorted(statuses.items(), key=str))}


def measure(binary, args):
    if args.client_cpus:
        os.sched_setaffinity(0, cpus(args.client_cpus))
    bodies = [KINDS[k](args.kb * 1024) for k in args.kinds.split(",")]
    routes = [f"/api/auth/{r}" for r in args.routes.split(",")]
    # Every route with every kind, in turn.
    payloads = [post(r, b) for b in bodies for r in routes]
    return [measure_one(binary, args, int(n), payloads) for n in args.addresses.split(",")]


def ms(times, q):
    if not times:
        return "-"
    times = sorted(times)
    if q == 0.5:
        return f"{statistics.median(times) * 1e3:.2f}"
    return f"{times[min(len(times) - 1, int(len(times) * q))] * 1e3:.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addresses", default="1,2,4")
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--kb", type=int, default=1024)
    ap.add_argument("--routes", default="register,login")
    ap.add_argument("--kinds", default="tiny,keys")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--quiet", type=float, default=5)
    ap.add_argument("--gap-ms", type=float, default=5)
    ap.add_argument("--server-cpus", default="", help="CPUs the server runs on (e.g. 0-3)")
    ap.add_argument("--client-cpus", default="",
                    help="CPUs this driver runs on (the server too, without --server-cpus)")
    ap.add_argument("--probe-cpus", default="",
                    help="CPUs the other caller's asks run on (else those of the driver)")
    raise_descriptor_limit()
    _, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'addr':>4} {'ask':6} {'quiet p50':>9} {'p99':>7} {'max':>7}  "
          f"{'flood p50':>9} {'p99':>7} {'max':>7} {'asks':>6} {'cpu s':>6}  attackers' answers")
    for label, rows in runs.items():
        for r in rows:
            for name in r["quiet"]:
                q, l = r["quiet"][name], r["loaded"][name]
                print(f"{label:9} {r['addresses']:>4} {name:6} {ms(q, 0.5):>9} {ms(q, 0.99):>7} "
                      f"{ms(q, 1.0):>7}  {ms(l, 0.5):>9} {ms(l, 0.99):>7} {ms(l, 1.0):>7} "
                      f"{len(l):>6} {r['cpu']:>6.1f}  {r['statuses']}"
                      + (f"; other failed {dict(r['failed'])}" if r["failed"] else ""))


if __name__ == "__main__":
    main()
