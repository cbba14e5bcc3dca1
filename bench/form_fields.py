#!/usr/bin/env python3
"""What bodies of many tiny fields make the server hold, as a multipart form, a URL-encoded form
and a JSON object of the same fields, or as one multipart part of many header lines, for one or
two kuvo-ai builds side by side in one run, and what another address gets meanwhile.

  bench/form_fields.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                       [--kinds multipart,urlencoded,json,header-lines] [--fields 17000]
                       [--lines 340000] [--conns 16] [--addresses 1] [--rounds 8]
                       [--arenas 0,1] [--guard-mib 4096] [--server-cpus 0-3]

For each build, each kind of body and each number N of --addresses, a fresh server is started
(in-memory stores, no accounts, loopback), and --rounds times --conns connections from each of N
addresses (bench/loopback_peers.attacker_addresses) POST (X-Kuvo-User) all at once: to
/api/conversations a body of --fields empty fields named a0, a1, ..., or, for "header-lines", to
/api/knowledge/documents a multipart form of one file part whose head carries --lines header
lines ":" (about 1 MiB at the default). The next round starts once every answer of the last has
come (or its connection ended). Meanwhile another address (127.0.0.2) lists its conversations
(GET /api/conversations, answered on a request thread) on a keep-alive connection of its own
every 5 ms. Printed: the body's size, the server's resident memory before, its peak (VmHWM,
sampled every 5 ms) and its memory after the rounds, the other address's median and 99th
percentile in milliseconds, and the answers by status ("ended": closed unanswered, as a
connection that gives way for the total of requests in progress is). Each run is made once for
each number of --arenas: 0 leaves the allocator as it is, another number starts the server with
MALLOC_ARENA_MAX set to it, so that what is live can be told from what freed memory the
allocator's arenas of the request threads keep. A server whose memory passes --guard-mib is
killed and says so. Loopback only.
"""
import argparse
import collections
import json
import multiprocessing
import socket
import statistics
import threading
import time

from account_bodies import cpus, keep_asking
from address_pressure import read_answer
from loopback_peers import (Peaks, attacker_addresses, fresh_server, proc_status,
                            raise_descriptor_limit, side_by_side)

BOUNDARY = "x"


def multipart_body(n):
    parts = [f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="a{i}"\r\n\r\n\r\n'
             for i in range(n)]
    return ("".join(parts) + f"--{BOUNDARY}--\r\n").encode(), \
        f"multipart/form-data; boundary={BOUNDARY}"


def urlencoded_body(n):
    return "&".join(f"a{i}=" for i in range(n)).encode(), "application/x-www-form-urlencoded"


def json_body(n):
    return json.dumps({f"a{i}": "" for i in range(n)}, separators=(",", ":")).encode(), \
        "application/json"


def header_lines_body(n):
    """One file part whose head holds n header lines ":" besides its own two."""
    body = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n'
            "Content-Type: text/plain\r\n" + ":\r\n" * n + f"\r\nmetin\r\n--{BOUNDARY}--\r\n")
    return body.encode(), f"multipart/form-data; boundary={BOUNDARY}"


# Each kind: what makes its body from its count, the option that gives the count, and its route.
KINDS = {"multipart": (multipart_body, "fields", "/api/conversations"),
         "urlencoded": (urlencoded_body, "fields", "/api/conversations"),
         "json": (json_body, "fields", "/api/conversations"),
         "header-lines": (header_lines_body, "lines", "/api/knowledge/documents")}
OTHER = "127.0.0.2"


def one(port, source, payload, statuses, lock):
    status = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60,
                                      source_address=(source, 0)) as sock:
            sock.sendall(payload)
            status = read_answer(sock)
    except OSError:
        pass
    with lock:
        statuses[status or "ended"] += 1


def other_process(port, stop, out):
    """The other address's lists (GET /api/conversations, answered on a request thread) every
    5 ms until stop is set, in a process of its own, so that its times are the server's, not
    those of an interpreter busy sending the forms: (seconds of each, failures) on out."""
    request = (b"GET /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kuvo-User: diger\r\n"
               b"\r\n")
    times, failed = keep_asking(port, OTHER, {"list": request}, lambda: not stop.is_set(), 0.005)
    out.put((times["list"], dict(failed)))


def quantile_ms(times, q):
    if not times:
        return float("nan")
    times = sorted(times)
    if q == 0.5:
        return statistics.median(times) * 1e3
    return times[min(len(times) - 1, int(len(times) * q))] * 1e3


def measure_one(binary, args, kind, arenas, addresses):
    make, count, path = KINDS[kind]
    body, content_type = make(getattr(args, count))
    payload = (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"X-Kuvo-User: ayse\r\nConnection: close\r\nContent-Type: "
               + content_type.encode() + b"\r\nContent-Length: " + str(len(body)).encode()
               + b"\r\n\r\n" + body)
    env = {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false"}
    if arenas:
        env["MALLOC_ARENA_MAX"] = str(arenas)
    with fresh_server(binary, env, cpus(args.server_cpus)) as (proc, port):
        start_mib = proc_status(proc.pid, "VmRSS") / 1024
        peaks = Peaks(proc.pid, every=0.005, guard_kb=args.guard_mib * 1024)
        statuses, lock = collections.Counter(), threading.Lock()
        stop, out = multiprocessing.Event(), multiprocessing.Queue()
        other = multiprocessing.Process(target=other_process, args=(port, stop, out), daemon=True)
        other.start()
        time.sleep(0.5)
        for _ in range(args.rounds):
            if peaks.guarded:
                break
            senders = [threading.Thread(target=one, args=(port, source, payload, statuses, lock),
                                        daemon=True)
                       for source in attacker_addresses(addresses) for _ in range(args.conns)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
        stop.set()
        times, failed = out.get()
        other.join()
        after_mib = proc_status(proc.pid, "VmRSS") / 1024
        peaks.stop()
        return {"kind": kind, "arenas": arenas, "addresses": addresses, "bytes": len(body),
                "start": start_mib, "peak": peaks.hwm, "after": after_mib,
                "guarded": peaks.guarded, "median": quantile_ms(times, 0.5),
                "p99": quantile_ms(times, 0.99), "other_failed": dict(failed),
                "statuses": dict(sorted(statuses.items(), key=str))}


def measure(binary, args):
    return [measure_one(binary, args, kind, int(arenas), int(addresses))
            for arenas in args.arenas.split(",") for kind in args.kinds.split(",")
            for addresses in args.addresses.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kinds", default="multipart,urlencoded,json")
    ap.add_argument("--fields", type=int, default=17000)
    ap.add_argument("--lines", type=int, default=340000)
    ap.add_argument("--conns", type=int, default=16, help="connections a round, per address")
    ap.add_argument("--addresses", default="1")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--arenas", default="0,1")
    ap.add_argument("--guard-mib", type=int, default=4096)
    ap.add_argument("--server-cpus", default="", help="CPUs the server runs on (e.g. 0-3)")
    raise_descriptor_limit()
    args, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'body':12} {'addr':>4} {'arenas':>6} {'bytes':>8} {'start':>7} "
          f"{'peak':>8} {'after':>8} {'other p50':>9} {'p99':>8}  answers")
    for label, rows in runs.items():
        for r in rows:
            note = "  (killed at the guard)" if r["guarded"] else ""
            if r["other_failed"]:
                note += f"  other failed {r['other_failed']}"
            print(f"{label:9} {r['kind']:12} {r['addresses']:>4} {r['arenas'] or '-':>6} "
                  f"{r['bytes']:>8} {r['start']:>6.0f}M {r['peak']:>7.0f}M {r['after']:>7.0f}M "
                  f"{r['median']:>8.2f}ms {r['p99']:>6.1f}ms  {r['statuses']}{note}")


if __name__ == "__main__":
    main()
