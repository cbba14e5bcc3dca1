#!/usr/bin/env python3
"""Other users' requests while one account loops a slow workflow search, on a MongoDB database.

Usage (loopback only):
  bench/slow_search.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--workflows N] [--delay S] [--phase S] [--loops L,...]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn runs on a database of its own with
MONGO_CONNECT_TIMEOUT=2s. One account ("heavy") saves N workflows (2,000 by default) with
500-character descriptions. The test server scans them far faster than a real database scans
30,000, so a loopback proxy in front of it holds every find that carries a $regex (the searches)
for --delay seconds (1.8 s by default, as long as the real database took, which is past the 1 s
the driver waits for a reply); every other command passes at once. The test server ignores a
query's time limit (maxTimeMS) and runs one query at a time, so the proxy plays the database's
part there: a search whose limit is shorter than the delay is held that long and answered as a
database answers a query it stopped (MaxTimeMSExpired), without reaching the test server. Then, side by side in one run:
four other users list their workflows in a loop, quiet for --phase seconds (12), then while the
heavy account loops `GET /api/workflows?q=<251 characters>` with L loops at once, then for
--phase seconds after those loops stop. Printed per binary and phase: the other users' requests,
p50/p99/max time and the share answered 503; and the heavy account's searches and their answers.
"""
import argparse
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from loopback_peers import free_port, start_fake_ollama, start_server, stop_server, wait_listening

OP_MSG = 2013


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        got = s.recv(n - len(buf))
        if not got:
            raise EOFError
        buf += got
    return buf


def read_message(s):
    head = read_exact(s, 4)
    (length,) = struct.unpack("<i", head)
    return head + read_exact(s, length - 4)


def max_time_ms(msg):
    """The maxTimeMS a command carries, or None."""
    for kind, size, fmt in ((b"\x12", 8, "<q"), (b"\x10", 4, "<i")):
        at = msg.find(kind + b"maxTimeMS\x00")
        if at >= 0:
            start = at + len(b"maxTimeMS") + 2
            return struct.unpack(fmt, msg[start:start + size])[0]
    return None


def bson_doc(elements):
    body = b"".join(elements) + b"\x00"
    return struct.pack("<i", len(body) + 4) + body


def bson_str(key, value):
    v = value.encode()
    return b"\x02" + key.encode() + b"\x00" + struct.pack("<i", len(v) + 1) + v + b"\x00"


def time_limit_reply(request):
    """The database's answer to a query stopped at its time limit (MaxTimeMSExpired)."""
    doc = bson_doc([b"\x01ok\x00" + struct.pack("<d", 0.0),
                    bson_str("errmsg", "operation exceeded time limit"),
                    b"\x10code\x00" + struct.pack("<i", 50),
                    bson_str("codeName", "MaxTimeMSExpired")])
    request_id = struct.unpack("<i", request[4:8])[0]
    body = struct.pack("<I", 0) + b"\x00" + doc
    return struct.pack("<iiii", 16 + len(body), 0, request_id, OP_MSG) + body


def is_search(msg):
    """A find whose filter holds a $regex: the body section's first key is "find"."""
    if len(msg) < 27 or struct.unpack("<i", msg[12:16])[0] != OP_MSG or msg[20] != 0:
        return False
    return msg[26:31] == b"find\x00" and b"$regex" in msg


class DelayProxy:
    """Loopback TCP proxy to the database that holds each search `delay` seconds."""

    def __init__(self, upstream_port, delay):
        self.upstream_port = upstream_port
        self.delay = delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            try:
                u = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                c.close()
                continue
            threading.Thread(target=self.pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(u, c, False), daemon=True).start()

    def pump(self, src, dst, from_client):
        try:
            while True:
                msg = read_message(src)
                if from_client and is_search(msg):
                    limit = max_time_ms(msg)
                    if limit is not None and limit / 1000 < self.delay:
                        # A database stops the query at the limit it carries, and says so.
                        time.sleep(limit / 1000)
                        src.sendall(time_limit_reply(msg))
                        continue
                    time.sleep(self.delay)
                dst.sendall(msg)
        except (OSError, EOFError, struct.error):
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Client:
    """One keep-alive connection acting as one user."""

    def __init__(self, port, user):
        self.port = port
        self.user = user
        self.conn = None

    def request(self, method, path, body=None):
        for _ in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                data = None if body is None else json.dumps(body).encode()
                self.conn.request(method, path, body=data,
                                  headers={"X-Kuvo-User": self.user,
                                           "Content-Type": "application/json"})
                r = self.conn.getresponse()
                r.read()
                return r.status
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        return 0


def percentile(sorted_times, p):
    if not sorted_times:
        return 0.0
    return sorted_times[min(len(sorted_times) - 1, int(len(sorted_times) * p))]


def seed(port, user, n, threads=8):
    description = ("Bu akış her sabah gelen raporları özetler ve ekibe iletir. " * 10)[:500]

    def work(part):
        c = Client(port, user)
        for i in range(part, n, threads):
            body = {"name": f"akış {i}", "description": description,
                    "nodes": [{"id": "in", "type": "input"}, {"id": "out", "type": "output"}],
                    "edges": [{"from": "in", "to": "out"}]}
            status = c.request("POST", "/api/workflows", body)
            if status != 201:
                raise SystemExit(f"seeding: workflow {i} answered {status}")

    ts = [threading.Thread(target=work, args=(p,)) for p in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def run_phase(port, others, loops, seconds, query):
    stop = threading.Event()
    lock = threading.Lock()
    times, answers, heavy, heavy_times = [], {}, {}, []

    def other(user):
        c = Client(port, user)
        while not stop.is_set():
            t0 = time.monotonic()
            status = c.request("GET", "/api/workflows?limit=20")
            took = time.monotonic() - t0
            with lock:
                times.append(took)
                answers[status] = answers.get(status, 0) + 1

    def search():
        c = Client(port, "heavy")
        while not stop.is_set():
            t0 = time.monotonic()
            status = c.request("GET", "/api/workflows?limit=20&q=" + query)
            took = time.monotonic() - t0
            with lock:
                heavy[status] = heavy.get(status, 0) + 1
                heavy_times.append(took)

    ts = [threading.Thread(target=other, args=(u,)) for u in others]
    ts += [threading.Thread(target=search) for _ in range(loops)]
    for t in ts:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in ts:
        t.join()
    times.sort()
    n = len(times)
    return {
        "n": n,
        "p50": percentile(times, 0.50) * 1000,
        "p99": percentile(times, 0.99) * 1000,
        "max": (times[-1] if times else 0) * 1000,
        "503": 100.0 * answers.get(503, 0) / n if n else 0.0,
        "other": {k: v for k, v in answers.items() if k not in (200, 503)},
        "heavy": heavy,
        "heavy_p50": percentile(sorted(heavy_times), 0.50) * 1000,
    }


def bench(label, binary, uri, args):
    upstream_port = int(uri.rsplit(":", 1)[1].split("/")[0])
    proxy = DelayProxy(upstream_port, args.delay)
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    port = free_port()
    env = {
        "PATH": os.environ["PATH"],
        "MONGO_ENABLED": "true",
        "MONGO_URI": f"mongodb://127.0.0.1:{proxy.port}",
        "MONGO_DATABASE": f"bench_slow_{os.getpid()}_{label}",
        "MONGO_CONNECT_TIMEOUT": "2s",
        "HTTP_ADDR": f"127.0.0.1:{port}",
        "OLLAMA_BASE_URL": f"http://127.0.0.1:{fake.server_address[1]}",
        "OLLAMA_MODEL": "m",
        "SETTINGS_PATH": os.path.join(work, "settings.json"),
        "LOG_LEVEL": "warn",
    }
    proc = start_server(binary, env, work)
    try:
        wait_listening(port, 60)
        t0 = time.monotonic()
        seed(port, "heavy", args.workflows)
        others = [f"user{i}" for i in range(4)]
        for u in others:
            seed(port, u, 20, threads=1)
        print(f"{label}: {args.workflows} workflows saved in {time.monotonic() - t0:.1f} s",
              flush=True)
        query = "a" * 251
        print(f"{'binary':10} {'phase':16} {'requests':>8} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'max ms':>8} {'503 %':>6}  heavy searches", flush=True)
        phases = [("quiet", 0)]
        for loops in args.loops:
            phases += [(f"{loops} loop(s)", loops), (f"after {loops}", 0)]
        for name, loops in phases:
            r = run_phase(port, others, loops, args.phase, query)
            extra = f" other answers {r['other']}" if r["other"] else ""
            heavy = f"{r['heavy']} p50 {r['heavy_p50']:.0f} ms" if loops else ""
            print(f"{label:10} {name:16} {r['n']:8d} {r['p50']:8.1f} {r['p99']:8.1f} "
                  f"{r['max']:8.1f} {r['503']:6.1f}  {heavy}{extra}", flush=True)
    finally:
        stop_server(proc)
        fake.shutdown()
        proxy.listener.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fixture")
    ap.add_argument("binaries", nargs="+", help="LABEL=path")
    ap.add_argument("--workflows", type=int, default=2000)
    ap.add_argument("--delay", type=float, default=1.8)
    ap.add_argument("--phase", type=float, default=12.0)
    ap.add_argument("--loops", default="1,4")
    args = ap.parse_args()
    args.loops = [int(x) for x in args.loops.split(",")]
    state = tempfile.mkdtemp()
    subprocess.run([args.fixture, "start", state], check=True)
    try:
        with open(os.path.join(state, "uri")) as f:
            uri = f.read().strip()
        for spec in args.binaries:
            label, path = spec.split("=", 1)
            bench(label, path, uri, args)
    finally:
        subprocess.run([args.fixture, "stop", state])


if __name__ == "__main__":
    sys.exit(main())
