#!/usr/bin/env python3
"""Successful answers a second while the database answers half of the time, against calm.

Usage (loopback only):
  bench/db_flap.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--seconds S] [--clients C] [--addresses A] [--silent S] [--answering S]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn runs with MONGO_CONNECT_TIMEOUT=2s
behind a loopback proxy (db_peers.DelayProxy) that can swallow every command. C clients (40) of
A loopback addresses (5), one user each, list their workflows in a loop: first for S seconds
(60) on a calm database, then for S seconds while the proxy swallows every command for --silent
seconds (1) and passes them for --answering seconds (1), over and over. Printed per binary and
phase: successful answers (200) a second, 503s a second, the longest answer, and, for the flap,
its successful answers as a share of the calm rate.
"""
import threading
import time

from db_peers import Client, DelayProxy, each_binary, seed, start_db_server, stop_db_server
from loopback_peers import attacker_addresses


def phase(port, users, sources, seconds, flap=None):
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"ok": 0, "unavailable": 0, "other": 0}
    longest = [0.0]

    def loop(user, source):
        c = Client(port, user, source)
        while not stop.is_set():
            sent = time.monotonic()
            status = c.request("GET", "/api/workflows?limit=20")
            took = time.monotonic() - sent
            key = "ok" if status == 200 else "unavailable" if status == 503 else "other"
            with lock:
                counts[key] += 1
                longest[0] = max(longest[0], took)

    ts = [threading.Thread(target=loop, args=(u, s)) for u, s in zip(users, sources)]
    for t in ts:
        t.start()
    end = time.monotonic() + seconds
    if flap is None:
        time.sleep(seconds)
    else:
        proxy, silent, answering = flap
        while time.monotonic() < end:
            proxy.stalled = True
            time.sleep(min(silent, max(0.0, end - time.monotonic())))
            proxy.stalled = False
            time.sleep(min(answering, max(0.0, end - time.monotonic())))
    stop.set()
    for t in ts:
        t.join()
    return counts, longest[0]


def bench(label, binary, upstream_port, args):
    proxy = DelayProxy(upstream_port, 0)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_flap")
    try:
        addresses = attacker_addresses(args.addresses)
        users = [f"user{i}" for i in range(args.clients)]
        sources = [addresses[i % len(addresses)] for i in range(args.clients)]
        for u in users[:4]:
            seed(port, u, 5, threads=1)
        calm, calm_longest = phase(port, users, sources, args.seconds)
        flap, flap_longest = phase(port, users, sources, args.seconds,
                                   (proxy, args.silent, args.answering))
        calm_rate = calm["ok"] / args.seconds
        flap_rate = flap["ok"] / args.seconds
        for name, c, longest in (("calm", calm, calm_longest), ("flap", flap, flap_longest)):
            share = f"{100 * flap_rate / calm_rate:.1f}%" if name == "flap" and calm_rate else ""
            print(f"{label:10} {name:5} ok/s {c['ok'] / args.seconds:8.1f}  "
                  f"503/s {c['unavailable'] / args.seconds:8.1f}  other {c['other']:5}  "
                  f"longest {longest * 1000:7.0f} ms  {share}", flush=True)
    finally:
        proxy.stalled = False
        stop_db_server(proc, fake, proxy)


def options(ap):
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--clients", type=int, default=40)
    ap.add_argument("--addresses", type=int, default=5)
    ap.add_argument("--silent", type=float, default=1.0)
    ap.add_argument("--answering", type=float, default=1.0)


if __name__ == "__main__":
    each_binary(bench, options)
