#!/usr/bin/env python3
"""What one chunked request whose chunks carry long extensions makes a bounded route read, and
the CPU it costs the server, for one or two kuvo-ai builds side by side in one run.

  bench/chunk_framing.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                         [--chunks 8000] [--ext 4000] [--mb 110] [--server-cpus 0-3]

For each build a fresh server is started with accounts on (in-memory stores, loopback), and an
account registered for a token. Then, each on a connection of its own, one chunked POST is sent
to a route bounded at 8 KiB (/api/auth/register, no account) of --chunks chunks of one byte,
each with an extension of --ext bytes (32 MB at the defaults) and the last chunk, and one to a
route bounded at 1 MiB (/api/conversations with the token) of as many such chunks as --mb MB
hold. The client sends 64 KiB at a time from a send buffer of 64 KiB and looks for an answer
between sends, so what it got to send before the answer (or the connection's end) is what the
server read, give or take the two sockets' buffers. Printed per route: the answer, the MB sent,
the seconds until the answer, and the server's CPU seconds (user + system) over
the request. Loopback only.
"""
import argparse
import json
import select
import socket
import time

from account_bodies import cpus
from address_pressure import read_reply
from loopback_peers import fresh_server, raise_descriptor_limit, side_by_side
from ws_login_frames import cpu_seconds


def post(path, body, headers=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\n" + headers + b"Content-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def token_of(port):
    body = json.dumps({"username": "ayse", "password": "parola123"}).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(post("/api/auth/register", body))
        status, reply = read_reply(sock)
    if status != "200":
        raise RuntimeError(f"registration answered {status}: {reply[:200]}")
    return json.loads(reply)["token"]


def one(proc, port, path, headers, chunks, ext):
    """Sends the chunked request: (status, bytes sent, seconds, server CPU seconds)."""
    chunk = b"1;" + b"e" * (ext - 1) + b"\r\nx\r\n"
    piece = chunk * max(1, 65536 // len(chunk))
    per_piece = len(piece) // len(chunk)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    sock.settimeout(60)
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cpu0, t0 = cpu_seconds(proc.pid), time.perf_counter()
    sent, status = 0, None
    try:
        sock.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
                     + b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                     b"Connection: close\r\n\r\n")
        left = chunks
        while left > 0:
            if select.select([sock], [], [], 0)[0]:
                break
            n = min(left, per_piece)
            sock.sendall(piece if n == per_piece else chunk * n)
            sent += len(chunk) * n
            left -= n
        else:
            sock.sendall(b"0\r\n\r\n")
            sent += 5
        status, _ = read_reply(sock)
    except OSError:
        pass
    took = time.perf_counter() - t0
    sock.close()
    time.sleep(0.2)  # the server's own end of it
    return status or "ended", sent, took, cpu_seconds(proc.pid) - cpu0


def measure(binary, args):
    env = {"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "KUVO_USERS_ENABLED": "true"}
    with fresh_server(binary, env, cpus(args.server_cpus)) as (proc, port):
        token = token_of(port)
        chunk_bytes = args.ext + 6
        rows = [("/api/auth/register (8 KiB)",
                 one(proc, port, "/api/auth/register", b"", args.chunks, args.ext)),
                ("/api/conversations (1 MiB)",
                 one(proc, port, "/api/conversations",
                     b"Authorization: Bearer " + token.encode() + b"\r\n",
                     args.mb * 1_000_000 // chunk_bytes, args.ext))]
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--chunks", type=int, default=8000)
    ap.add_argument("--ext", type=int, default=4000)
    ap.add_argument("--mb", type=int, default=110)
    ap.add_argument("--server-cpus", default="", help="CPUs the server runs on (e.g. 0-3)")
    raise_descriptor_limit()
    _, runs = side_by_side(ap, measure)
    print(f"{'build':9} {'route':28} {'answer':>7} {'MB sent':>9} {'seconds':>8} {'CPU s':>7}")
    for label, rows in runs.items():
        for route, (status, sent, took, cpu) in rows:
            print(f"{label:9} {route:28} {status:>7} {sent / 1e6:>9.3f} {took:>8.2f} {cpu:>7.2f}")


if __name__ == "__main__":
    main()
