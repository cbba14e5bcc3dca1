#!/usr/bin/env python3
"""The server's cost of a chat WebSocket frame on a socket opened with a login session, next to
the same frame on a socket opened with the API key, in one run of one kuvo-ai.

The program starts the binary with accounts on (in-memory stores), registers an account, opens
SOCKETS sockets with its session token and SOCKETS with the API key, then sends ROUNDS rounds
of one ping on every socket, the two kinds taking turns round by round, and reads every pong.
For each kind it prints the server's CPU time per frame (user plus system, all threads, from
/proc), and the server's peak thread count while that kind's frames ran; last, the ratio of
the two CPU figures.

  bench/ws_login_frames.py --server build/bench/cmd/server/kuvo-ai [--sockets 200] [--rounds 50]

Loopback only; the server is stopped with SIGTERM at the end.
"""

import argparse
import json
import os
import socket
import tempfile
import threading
import time

from loopback_peers import (free_port, open_websocket, server_env, start_fake_ollama,
                            start_server, stop_server, wait_listening)
from ws_churn import read_frame, threads

API_KEY = "olcum-anahtari-0123456789"


def cpu_seconds(pid):
    """User plus system CPU time of the process, all its threads, ended ones included."""
    try:
        # The process's CPU-time clock (what clock_getcpuclockid gives), counted in nanoseconds.
        return time.clock_gettime(((~pid) << 3) | 2)
    except OSError:
        # /proc counts in clock ticks (10 ms), coarse next to a round of frames.
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are the 14th and 15th fields; fields[0] here is the 3rd (state).
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def http_json(port, method, path, body):
    data = json.dumps(body).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(
        (
            f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
        ).encode()
        + data
    )
    raw = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        raw += chunk
    sock.close()
    head, _, payload = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(payload or b"null")


def masked_text(text):
    payload = text.encode()
    assert len(payload) < 126
    # A zero mask keeps the payload as it is.
    return bytes([0x81, 0x80 | len(payload)]) + b"\x00\x00\x00\x00" + payload


def run_round(socks, n):
    """One ping on every socket, all sent before any pong is read; returns the wall time."""
    frame = masked_text(json.dumps({"type": "ping", "id": f"p{n}"}))
    start = time.monotonic()
    for s in socks:
        s.sendall(frame)
    for s in socks:
        while True:
            f = read_frame(s)
            if f is None:
                raise RuntimeError("a socket closed during the run")
            if f[0] == 1 and json.loads(f[1]).get("type") == "pong":
                break
    return time.monotonic() - start


class ThreadPeak:
    """The server's largest thread count while it runs, sampled every millisecond."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._t = threading.Thread(target=self._watch, daemon=True)
        self._t.start()

    def _watch(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, threads(self.pid))
            time.sleep(0.001)

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--sockets", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=50)
    args = ap.parse_args()

    fake = start_fake_ollama()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-login-frames-")
    env = server_env(port, fake, work)
    env.update({"KUVO_USERS_ENABLED": "true", "KUVO_API_KEY": API_KEY, "LOG_LEVEL": "warn",
                "MEMORY_ENABLED": "false", "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(args.server, env, work)
    try:
        wait_listening(port)
        status, reg = http_json(port, "POST", "/api/auth/register",
                                {"username": "olcum", "password": "parola123"})
        if status != 200:
            raise RuntimeError(f"register: {status} {reg}")
        kinds = {
            "session": [open_websocket(port, f"/ws?token={reg['token']}", timeout=30)
                        for _ in range(args.sockets)],
            "api key": [open_websocket(port, "/ws", [("X-Kuvo-Auth", API_KEY)], timeout=30)
                        for _ in range(args.sockets)],
        }
        for socks in kinds.values():  # warm-up
            run_round(socks, -1)
        cpu = {k: 0.0 for k in kinds}
        wall = {k: 0.0 for k in kinds}
        peak = {k: 0 for k in kinds}
        for n in range(args.rounds):
            for kind, socks in kinds.items():
                watch = ThreadPeak(proc.pid)
                before = cpu_seconds(proc.pid)
                wall[kind] += run_round(socks, n)
                cpu[kind] += cpu_seconds(proc.pid) - before
                peak[kind] = max(peak[kind], watch.stop())
        frames = args.sockets * args.rounds
        print(f"{args.sockets} sockets of each kind, {args.rounds} rounds of one ping each "
              f"({frames} frames a kind)")
        for kind in kinds:
            print(f"  {kind:8s} CPU {cpu[kind] / frames * 1e6:8.1f} us/frame   "
                  f"wall {wall[kind] / frames * 1e6:8.1f} us/frame   peak threads {peak[kind]}")
        if cpu["api key"] > 0:
            print(f"  session / api key CPU: {cpu['session'] / cpu['api key']:.2f}")
    finally:
        stop_server(proc)
        fake.shutdown()


if __name__ == "__main__":
    main()
