#!/usr/bin/env python3
"""Another user's login time while a few accounts flood the login with their right passwords,
next to that user's login time on a quiet server, in one run of one kuvo-ai or, side by side,
of several.

For each server the program starts the binary with accounts on (in-memory stores) and
registers ACCOUNTS accounts, each from a loopback address of its own (127.0.1.N), and
PROBE_ACCOUNTS more, each from 127.0.2.N: the other user, who logs in by turns as each of them
over keep-alive connections, so that its own logins stay within what the server allows one name
and one address. First the quiet figure: PROBES such logins, one after another. Then every
flooding account opens EACH keep-alive connections from its address and logs in on all of them
over and over, as fast as the server answers; after SETTLE seconds of that the other user logs
in PROBES times again. It prints the median and 90th percentile of both series and their
ratio, what the flood was answered (status counts, logins a second), the server's CPU in cores
over the whole flood, while the other user logged in during it (its own logins included) and
for ALONE seconds of flood after that, and the machine's load average: every figure is wall
time on a machine that other work may share.

Name a server as LABEL=PATH to compare builds (a build from before a change as the baseline);
with --rounds N each server runs N times, taking turns, and a table of every run closes the
output. --cpus pins each server (not this program) to those CPUs, as on a small machine.

  bench/login_flood.py --server base=/tmp/base/kuvo-ai --server new=build/release/.../kuvo-ai
                       [--accounts 4] [--each 5] [--probes 40] [--settle 1] [--alone 3]
                       [--rounds 1] [--cpus 0,1]

Loopback only; each server is stopped with SIGTERM at the end of its run.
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
# Accounts, each with an address of its own, that the other user's logins take turns over.
PROBE_ACCOUNTS = 16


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


class Prober:
    """The other user: keep-alive connections as each of its accounts, from each one's address."""

    def __init__(self, port):
        self.accounts = [(f"diger{i}", Client(port, f"127.0.2.{i + 1}"))
                         for i in range(PROBE_ACCOUNTS)]
        self.turn = 0

    def times(self, n):
        """The wall times of n logins in a row, in milliseconds."""
        out = []
        for _ in range(n):
            name, client = self.accounts[self.turn % len(self.accounts)]
            self.turn += 1
            start = time.monotonic()
            status, body = login(client, name)
            out.append((time.monotonic() - start) * 1000)
            if status != 200:
                raise RuntimeError(f"the probe's login answered {status}: {body!r}")
        return out

    def close(self):
        for _, client in self.accounts:
            client.close()


def summary(times):
    times = sorted(times)
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def run(label, binary, args, cpus):
    """One server's figures, printed and returned."""
    fake = start_fake_ollama()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-login-flood-")
    env = server_env(port, fake, work)
    env.update({"KUVO_USERS_ENABLED": "true", "LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(binary, env, work, cpus)
    prober = None
    stop = threading.Event()
    try:
        wait_listening(port)
        names = [f"sel{i}" for i in range(args.accounts)]
        sources = [f"127.0.1.{i + 1}" for i in range(args.accounts)]
        others = [(f"diger{i}", f"127.0.2.{i + 1}") for i in range(PROBE_ACCOUNTS)]
        for name, source in list(zip(names, sources)) + others:
            c = Client(port, source)
            status, body = c.post("/api/auth/register", {"username": name, "password": PASSWORD})
            c.close()
            if status != 200:
                raise RuntimeError(f"register {name}: {status} {body!r}")

        prober = Prober(port)
        prober.times(5)  # warm-up
        quiet = prober.times(args.probes)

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
        time.sleep(args.settle)
        cpu_probe, probe_started = cpu_seconds(proc.pid), time.monotonic()
        loaded = prober.times(args.probes)
        probe_cores = (cpu_seconds(proc.pid) - cpu_probe) / (time.monotonic() - probe_started)
        cpu_alone = cpu_seconds(proc.pid)
        time.sleep(args.alone)
        alone_cores = (cpu_seconds(proc.pid) - cpu_alone) / args.alone
        stop.set()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - started
        cores = (cpu_seconds(proc.pid) - cpu_before) / elapsed
    finally:
        stop.set()
        if prober:
            prober.close()
        stop_server(proc)
        fake.shutdown()

    q_med, q_p90 = summary(quiet)
    l_med, l_p90 = summary(loaded)
    load = os.getloadavg()[0]
    pinned = f", server on CPUs {sorted(cpus)}" if cpus else ""
    print(f"{label}: {args.accounts} accounts flooding, {args.each} connections each; "
          f"{args.probes} logins of another user; machine load {load:.1f} "
          f"on {os.cpu_count()} cores{pinned}")
    print(f"  quiet  (baseline)  median {q_med:7.1f} ms   p90 {q_p90:7.1f} ms")
    print(f"  during the flood   median {l_med:7.1f} ms   p90 {l_p90:7.1f} ms")
    print(f"  during / quiet     median {l_med / q_med:5.2f}x   p90 {l_p90 / q_p90:5.2f}x")
    answered = ", ".join(f"{code}: {n}" for code, n in sorted(statuses.items()))
    print(f"  flood answered in {elapsed:.1f} s: {answered}; "
          f"{statuses[200] / elapsed:.1f} logins a second; server CPU {cores:.2f} cores "
          f"over the flood, {probe_cores:.2f} while the other user logged in, "
          f"{alone_cores:.2f} with the flood alone after that", flush=True)
    return {"label": label, "quiet": q_med, "during": l_med, "ratio": l_med / q_med,
            "p90": l_p90 / q_p90, "logins": statuses[200] / elapsed, "cores": cores,
            "probe_cores": probe_cores, "alone_cores": alone_cores, "load": load}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, action="append",
                    help="the binary, or LABEL=PATH; more than once to compare")
    ap.add_argument("--accounts", type=int, default=4)
    ap.add_argument("--each", type=int, default=5)
    ap.add_argument("--probes", type=int, default=40)
    ap.add_argument("--settle", type=float, default=1,
                    help="seconds of flood before the other user's logins are timed")
    ap.add_argument("--alone", type=float, default=3,
                    help="seconds of flood after the other user's logins, for its CPU alone")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--cpus", default="", help="pin each server to these CPUs, e.g. 0,1")
    args = ap.parse_args()
    servers = [s.split("=", 1) if "=" in s else (s, s) for s in args.server]
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None

    results = []
    for _ in range(args.rounds):
        for label, binary in servers:
            results.append(run(label, binary, args, cpus))
    if len(results) > 1:
        print("\nrun        quiet ms  during ms  median x  p90 x  logins/s  cores  probing"
              "  alone  load")
        for r in results:
            print(f"{r['label']:<10} {r['quiet']:8.1f}  {r['during']:9.1f}  {r['ratio']:8.2f}"
                  f"  {r['p90']:5.2f}  {r['logins']:8.1f}  {r['cores']:5.2f}"
                  f"  {r['probe_cores']:7.2f}  {r['alone_cores']:5.2f}  {r['load']:4.1f}")


if __name__ == "__main__":
    main()
