#!/usr/bin/env python3
"""What bodies of tiny JSON values make the server hold, next to bodies of one long string of the
same size, for one or two kuvo-ai builds side by side in one run.

  bench/tiny_bodies.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                       [--bodies tiny,login,string] [--addresses 1,3] [--conns 16]
                       [--seconds 8] [--kb 1000] [--settle 5] [--guard-mib 6144]

For each build, each body (tiny: "[{},{},...]"; login: a login of an unknown name padded with
such values; string: one JSON string) and each number of
addresses, a fresh server is started with accounts on (in-memory stores), and every address
(bench/loopback_peers.attacker_addresses) opens --conns keep-alive connections that POST
/api/auth/login with a body of about --kb KB over and over for --seconds, with no account at
all; a connection the server ends is opened again. Printed: the answers by status, the server's
peak resident memory (VmHWM), its resident memory right after the flood and again --settle
seconds after its connections were closed. A server whose memory passes --guard-mib is killed
(and says so), so a build without a bound cannot take the machine. Loopback only.
"""
import argparse
import collections
import socket
import threading
import time

from address_pressure import read_answer
from loopback_peers import (Peaks, attacker_addresses, fresh_server, proc_status,
                            raise_descriptor_limit, side_by_side)


def tiny_body(size):
    n = max(1, (size - 2) // 3)
    return b"[" + b",".join([b"{}"] * n) + b"]"


def login_body(size):
    """A login of a name no account has, padded with tiny values: read whole, it would be
    refused by the login pace once the address has spent its burst."""
    head = b'{"username":"kimse","password":"parola123","pad":['
    n = max(1, (size - len(head) - 2) // 3)
    return head + b",".join([b"{}"] * n) + b"]}"


def string_body(size):
    return b'"' + b"x" * max(0, size - 2) + b'"'


BODIES = {"tiny": tiny_body, "login": login_body, "string": string_body}


def request(body):
    return (b"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def flood(port, source, payloads, until, statuses, lock, going=lambda: True):
    """One connection's loop: a request (the payloads in turn), its answer, again, until the time
    or while going() holds; reconnects when the server ends it."""
    sock, sent = None, 0
    while time.monotonic() < until and going():
        status = None
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                                source_address=(source, 0))
            sock.sendall(payloads[sent % len(payloads)])
            sent += 1
            status = read_answer(sock)
        except OSError:
            pass
        if status is None:
            status = "ended"
            if sock is not None:
                sock.close()
            sock = None
        with lock:
            statuses[status] += 1
    if sock is not None:
        sock.close()


def measure_one(binary, args, kind, addresses):
    accounts = {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "KUVO_USERS_ENABLED": "true"}
    with fresh_server(binary, accounts) as (proc, port):
        start_mib = proc_status(proc.pid, "VmRSS") / 1024
        body = BODIES[kind](args.kb * 1000)
        payload = request(body)
        peaks = Peaks(proc.pid, every=0.01, guard_kb=args.guard_mib * 1024)
        statuses, lock = collections.Counter(), threading.Lock()
        until = time.monotonic() + args.seconds
        callers = [threading.Thread(target=flood, args=(port, source, [payload], until,
                                                        statuses, lock), daemon=True)
                   for source in attacker_addresses(addresses) for _ in range(args.conns)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        after_mib = proc_status(proc.pid, "VmRSS") / 1024
        time.sleep(args.settle)
        settled_mib = proc_status(proc.pid, "VmRSS") / 1024
        peaks.stop()
        return {"kind": kind, "addresses": addresses, "start": start_mib, "peak": peaks.hwm,
                "after": after_mib, "settled": settled_mib, "guarded": peaks.guarded,
                "statuses": dict(sorted(statuses.items()))}


def measure(binary, args):
    return [measure_one(binary, args, kind, int(n))
            for kind in args.bodies.split(",") for n in args.addresses.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bodies", default="tiny,login,string")
    ap.add_argument("--addresses", default="1,3")
    ap.add_argument("--conns", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--kb", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--guard-mib", type=int, default=6144)
    raise_descriptor_limit()
    args, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'body':7} {'addr':>4} {'start':>7} {'peak':>8} {'after':>8} "
          f"{'settled':>8}  answers")
    for label, rows in runs.items():
        for r in rows:
            note = "  (killed at the guard)" if r["guarded"] else ""
            print(f"{label:9} {r['kind']:7} {r['addresses']:>4} {r['start']:>6.0f}M "
                  f"{r['peak']:>7.0f}M {r['after']:>7.0f}M {r['settled']:>7.0f}M  "
                  f"{r['statuses']}{note}")


if __name__ == "__main__":
    main()
