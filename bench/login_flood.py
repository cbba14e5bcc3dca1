#!/usr/bin/env python3
"""Another user's login time while a few accounts flood the login with their right passwords,
next to that user's login time on a quiet server, in one run of one kuvo-ai.

The program starts the binary with accounts on (in-memory stores) and registers ACCOUNTS
accounts, each from a loopback address of its own (127.0.1.N), and one more account from
127.0.2.1. First the quiet figure: that account logs in PROBES times, one after another, on a
keep-alive connection. Then every flooding account opens EACH keep-alive connections from its
address and logs in on all of them over and over, as fast as the server answers; after a
second of that the other account logs in PROBES times again. It prints the median and 90th
percentile of both series and their ratio, what the flood was answered (status counts, logins
a second), the server's CPU while it ran, in cores, and the machine's load average: every
figure is wall time on a machine that other work may share.

Run it against a build from before a change as well to compare; the quiet figure is each run's
own baseline.

  bench/login_flood.py --server build/bench/cmd/server/kuvo-ai [--accounts 4] [--each 5]
                       [--probes 40]

Loopback only; the server is stopped with SIGTERM at the end.
"""

import argparse
import collections
import json
import os
import socket
import statistics
import tempfile
import threading
import time

from loopback_peers import (free_port, server_env, start_fake_ollama, start_server,
                            stop_server, wait_listening)
from ws_login_frames import cpu_seconds

PASSWORD = "parola123"


class Client:
    """A keep-alive HTTP/1.1 connection from a chosen loopback source address."""

    def __init__(self, port, source):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def post(self, path, body):
        """The status and the body of one JSON POST."""
        data = json.dumps(body).encode()
        self.sock.sendall(
            (
                f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n"
            ).encode()
            + data
        )
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self._fill()
        payload, self.buf = self.buf[:length], self.buf[length:]
        return int(head.split(b" ", 2)[1]), payload

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        self.buf += chunk

    def close(self):
        self.sock.close()


def login(client, name):
    return client.post("/api/auth/login", {"username": name, "password": PASSWORD})


def probe(port, name, n):
    """The wall times of n logins in a row, in milliseconds."""
    client = Client(port, "127.0.2.1")
    times = []
    try:
        for _ in range(n):
            start = time.monotonic()
            status, body = login(client, name)
            times.append((time.monotonic() - start) * 1000)
            if status != 200:
                raise RuntimeError(f"the probe's login answered {status}: {body!r}")
    finally:
        client.close()
    return times


def summary(times):
    times = sorted(times)
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--accounts", type=int, default=4)
    ap.add_argument("--each", type=int, default=5)
    ap.add_argument("--probes", type=int, default=40)
    args = ap.parse_args()

    fake = start_fake_ollama()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-login-flood-")
    env = server_env(port, fake, work)
    env.update({"KUVO_USERS_ENABLED": "true", "LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(args.server, env, work)
    try:
        wait_listening(port)
        names = [f"sel{i}" for i in range(args.accounts)]
        sources = [f"127.0.1.{i + 1}" for i in range(args.accounts)]
        for name, source in list(zip(names, sources)) + [("diger", "127.0.2.1")]:
            c = Client(port, source)
            status, body = c.post("/api/auth/register", {"username": name, "password": PASSWORD})
            c.close()
            if status != 200:
                raise RuntimeError(f"register {name}: {status} {body!r}")

        probe(port, "diger", 5)  # warm-up
        quiet = probe(port, "diger", args.probes)

        stop = threading.Event()
        statuses = collections.Counter()
        lock = threading.Lock()

        def flood(name, source):
            client = Client(port, source)
            seen = collections.Counter()
            try:
                while not stop.is_set():
                    seen[login(client, name)[0]] += 1
            finally:
                client.close()
                with lock:
                    statuses.update(seen)

        workers = [threading.Thread(target=flood, args=(name, source))
                   for name, source in zip(names, sources) for _ in range(args.each)]
        cpu_before = cpu_seconds(proc.pid)
        started = time.monotonic()
        for w in workers:
            w.start()
        time.sleep(1)
        loaded = probe(port, "diger", args.probes)
        stop.set()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - started
        cores = (cpu_seconds(proc.pid) - cpu_before) / elapsed

        q_med, q_p90 = summary(quiet)
        l_med, l_p90 = summary(loaded)
        load = os.getloadavg()[0]
        print(f"{args.accounts} accounts flooding, {args.each} connections each; "
              f"{args.probes} logins of another account; machine load {load:.1f} "
              f"on {os.cpu_count()} cores")
        print(f"  quiet  (baseline)  median {q_med:7.1f} ms   p90 {q_p90:7.1f} ms")
        print(f"  during the flood   median {l_med:7.1f} ms   p90 {l_p90:7.1f} ms")
        print(f"  during / quiet     median {l_med / q_med:5.2f}x   p90 {l_p90 / q_p90:5.2f}x")
        answered = ", ".join(f"{code}: {n}" for code, n in sorted(statuses.items()))
        print(f"  flood answered in {elapsed:.1f} s: {answered}; "
              f"{statuses[200] / elapsed:.0f} logins a second; server CPU {cores:.2f} cores")
    finally:
        stop_server(proc)
        fake.shutdown()


if __name__ == "__main__":
    main()
