#!/usr/bin/env python3
"""What bodies of many tiny fields make the server hold, as a multipart form, a URL-encoded form
and a JSON object of the same fields, for one or two kuvo-ai builds side by side in one run.

  bench/form_fields.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                       [--kinds multipart,urlencoded,json] [--fields 17000] [--conns 16]
                       [--rounds 8] [--arenas 0,1] [--guard-mib 4096] [--server-cpus 0-3]

For each build and each kind of body, a fresh server is started (in-memory stores, no accounts,
loopback), and --rounds times --conns connections from 127.0.0.1 each POST /api/conversations
(X-Kuvo-User) with a body of --fields empty fields named a0, a1, ... all at once; the next round
starts once every answer of the last has come (or its connection ended). Printed: the body's
size, the server's resident memory before, its peak (VmHWM, sampled every 5 ms) and its memory
after the rounds, and the answers by status ("ended": closed unanswered, as a connection that
gives way for the total of requests in progress is). Each run is made once for each number of
--arenas: 0 leaves the allocator as it is, another number starts the server with
MALLOC_ARENA_MAX set to it, so that what is live can be told from what freed memory the
allocator's arenas of the request threads keep. A server whose memory passes --guard-mib is
killed and says so. Loopback only.
"""
import argparse
import collections
import json
import socket
import threading

from account_bodies import cpus
from address_pressure import read_answer
from loopback_peers import (Peaks, fresh_server, proc_status, raise_descriptor_limit,
                            side_by_side)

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


KINDS = {"multipart": multipart_body, "urlencoded": urlencoded_body, "json": json_body}


def one(port, payload, statuses, lock):
    status = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            sock.sendall(payload)
            status = read_answer(sock)
    except OSError:
        pass
    with lock:
        statuses[status or "ended"] += 1


def measure_one(binary, args, kind, arenas):
    body, content_type = KINDS[kind](args.fields)
    payload = (b"POST /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kuvo-User: ayse\r\n"
               b"Connection: close\r\nContent-Type: " + content_type.encode()
               + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    env = {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false"}
    if arenas:
        env["MALLOC_ARENA_MAX"] = str(arenas)
    with fresh_server(binary, env, cpus(args.server_cpus)) as (proc, port):
        start_mib = proc_status(proc.pid, "VmRSS") / 1024
        peaks = Peaks(proc.pid, every=0.005, guard_kb=args.guard_mib * 1024)
        statuses, lock = collections.Counter(), threading.Lock()
        for _ in range(args.rounds):
            if peaks.guarded:
                break
            senders = [threading.Thread(target=one, args=(port, payload, statuses, lock),
                                        daemon=True) for _ in range(args.conns)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
        after_mib = proc_status(proc.pid, "VmRSS") / 1024
        peaks.stop()
        return {"kind": kind, "arenas": arenas, "bytes": len(body), "start": start_mib,
                "peak": peaks.hwm,
                "after": after_mib, "guarded": peaks.guarded,
                "statuses": dict(sorted(statuses.items(), key=str))}


def measure(binary, args):
    return [measure_one(binary, args, kind, int(arenas))
            for arenas in args.arenas.split(",") for kind in args.kinds.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kinds", default="multipart,urlencoded,json")
    ap.add_argument("--fields", type=int, default=17000)
    ap.add_argument("--conns", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--arenas", default="0,1")
    ap.add_argument("--guard-mib", type=int, default=4096)
    ap.add_argument("--server-cpus", default="", help="CPUs the server runs on (e.g. 0-3)")
    raise_descriptor_limit()
    args, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'body':10} {'arenas':>6} {'bytes':>8} {'start':>7} {'peak':>8} "
          f"{'after':>8}  answers")
    for label, rows in runs.items():
        for r in rows:
            note = "  (killed at the guard)" if r["guarded"] else ""
            print(f"{label:9} {r['kind']:10} {r['arenas'] or '-':>6} {r['bytes']:>8} "
                  f"{r['start']:>6.0f}M "
                  f"{r['peak']:>7.0f}M {r['after']:>7.0f}M  {r['statuses']}{note}")


if __name__ == "__main__":
    main()
