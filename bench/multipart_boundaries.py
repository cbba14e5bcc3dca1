#!/usr/bin/env python3
"""What one multipart body costs the server as its boundary grows, for one or two kuvo-ai builds
side by side in one run.

  bench/multipart_boundaries.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER]
                                [--lengths 60,4000,30000,60000] [--kb 1000] [--repeat 3]
                                [--server-cpus 0-3]

For each build a fresh server is started (in-memory stores, no accounts, loopback), and for each
boundary length (of "-", within the 64 KiB of a request's head) one connection POSTs
/api/conversations with a multipart body of about --kb KB, --repeat times: one part whose content
is "x" followed by dashes, so that the boundary's text stands at every byte of it, in mid-line
(content, not a delimiter), and a body of dashes alone, whose first line is the closing
delimiter. Printed: the answer and the slowest of the times each took, from the request's first
byte to the answer's last. Loopback only.
"""
import argparse
import socket
import time

from account_bodies import cpus
from address_pressure import read_reply
from loopback_peers import fresh_server, raise_descriptor_limit, side_by_side


def mid_line(boundary, size):
    head = b"--" + boundary + b"\r\nContent-Disposition: form-data; name=a\r\n\r\nx"
    return head + b"-" * (size - len(head))


def dashes(_, size):
    return b"-" * size


BODIES = {"mid-line": mid_line, "dashes": dashes}


def timed(port, boundary, body):
    request = (b"POST /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kuvo-User: ayse\r\n"
               b"Connection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary
               + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        t0 = time.perf_counter()
        sock.sendall(request)
        status, _ = read_reply(sock)
        return status, time.perf_counter() - t0


def measure(binary, args):
    rows = []
    with fresh_server(binary, {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false"},
                      cpus(args.server_cpus)) as (_, port):
        for length in (int(n) for n in args.lengths.split(",")):
            boundary = b"-" * length
            for kind, make in BODIES.items():
                got = [timed(port, boundary, make(boundary, args.kb * 1000))
                       for _ in range(args.repeat)]
                rows.append({"length": length, "kind": kind, "status": got[-1][0],
                             "slowest": max(t for _, t in got)})
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lengths", default="60,4000,30000,60000")
    ap.add_argument("--kb", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--server-cpus", default="", help="CPUs the server runs on (e.g. 0-3)")
    raise_descriptor_limit()
    _, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'boundary':>8} {'body':9} {'answer':>6} {'slowest ms':>10}")
    for label, rows in runs.items():
        for r in rows:
            print(f"{label:9} {r['length']:>8} {r['kind']:9} {r['status'] or 'ended':>6} "
                  f"{r['slowest'] * 1e3:>10.1f}")


if __name__ == "__main__":
    main()
