#!/usr/bin/env python3
"""WebSocket connections that open and close, over and over, against a running kuvo-ai.

Each cycle opens CONNS connections to /ws one after another, reads what the server sends on
connect, closes each with a close frame and waits for the server's answer. After every cycle
(and a short pause for the server to finish with the last ones) it prints the server's
anonymous memory and thread count from /proc, so memory that each ended connection leaves
behind shows as steady growth from cycle to cycle.

  bench/ws_churn.py --port 8080 --pid PID [--cycles 6] [--conns 1000]

Loopback only; the requests stop by themselves after cycles x conns connections.
"""

import argparse
import struct
import time

from loopback_peers import open_websocket, threads


def anon_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return -1


def read_frame(sock):
    """One frame from the server (unmasked); returns (opcode, payload) or None at EOF."""
    head = recv_exact(sock, 2)
    if head is None:
        return None
    opcode = head[0] & 0x0F
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    payload = recv_exact(sock, n) if n else b""
    return opcode, payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def one_connection(port):
    sock = open_websocket(port)
    # A masked close frame with status 1000 (a zero mask keeps the payload as it is).
    sock.sendall(b"\x88\x82\x00\x00\x00\x00" + struct.pack("!H", 1000))
    # Frames sent on connect come first; then the server's close frame.
    while True:
        frame = read_frame(sock)
        if frame is None or frame[0] == 8:
            break
    sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--cycles", type=int, default=6)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--pause", type=float, default=2.0)
    args = ap.parse_args()
    base = anon_kib(args.pid)
    print(f"before    anon {base / 1024:8.2f} MiB  threads {threads(args.pid)}")
    first = None
    for cycle in range(1, args.cycles + 1):
        for _ in range(args.conns):
            one_connection(args.port)
        time.sleep(args.pause)
        anon = anon_kib(args.pid)
        first = anon if first is None else first
        print(
            f"cycle {cycle}   anon {anon / 1024:8.2f} MiB  (+{(anon - first) / 1024:.2f} MiB "
            f"since cycle 1)  threads {threads(args.pid)}",
            flush=True,
        )


if __name__ == "__main__":
    main()
