#!/usr/bin/env python3
"""What one account's slow calls, or those of the accounts one address registered, cost another
caller's requests, for one or two kuvo-ai builds side by side in one run.

  bench/request_threads.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                           [--calls 40] [--accounts 10] [--phase 20] [--victims 2]
                           [--db build/test/testing/kuvo_mongo_fixture] [--connections 150]
                           [--sockets 1000] [--hold 3] [--rows ROW,...]

Every row starts the build afresh with accounts on (KUVO_USERS_ENABLED=true) and the web tools
allowed to reach loopback (TOOL_HTTP_ALLOW_PRIVATE=true), in front of a stand-in for Ollama that
answers the model list and takes every other request without ever answering it; web.fetch is
pointed at the same stand-in, so each call holds its request until the tool's 30 s time-out.
Rows:
  quiet          nothing else runs;
  one account    one account keeps --calls POST /api/tools/web.fetch/execute in flight (each
                 sent again as soon as it is answered);
  one address    --accounts accounts registered from 127.0.0.1 each keep --calls in flight; the
                 other caller comes from 127.0.0.2;
  database       (with --db) on a MongoDB test server behind a proxy that holds every search
                 (a find with $regex) 1.8 s: one account's --connections connections loop
                 GET /api/workflows?q=<a 251-character phrase>.
Meanwhile --victims loops of another account time GET /api/conversations for --phase seconds.
With --db two more rows play chat WebSockets, without accounts (callers name themselves with
X-Kuvo-User), on the database behind the proxy, which once the sockets are open holds every find
on the notifications collection --hold seconds (slow rather than stalled: a database that
swallows every command is soon marked as not answering, and calls to it then fail at once,
holding no thread):
  ws quiet       nothing else runs;
  ws frames      --sockets sockets from 127.0.0.1, each of a user of its own, keep a
                 "notify.answer" in flight (sent again as soon as it is answered), each waiting
                 on the held find of its question.
There --victims sockets of another user from 127.0.0.2 time a "tts.mode" frame (answered on a
frame thread, without the database, by the "not_implemented" error of a server with no speech
service) for --phase seconds instead of the GETs.
Printed per row and build: those GETs or frames (answered, median, p99, max, share answered
as they should be), the loaders' answers by status (by type, or error code, for frames), and
the server's peak threads and descriptors.
Loopback only; every row ends its calls by closing their connections and stops its server.
"""
import argparse
import json
import os
import selectors
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from db_peers import DelayProxy
from loopback_peers import (free_port, open_websocket, server_env, start_server, stop_server,
                            wait_listening)
from ws_churn import read_frame
from ws_turns import Peaks, SilentModel, next_text, send_json

SEARCH = "a" * 251


class Calls:
    """Requests sent on connections of their own, which stop() ends by closing them."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._open = set()

    def send(self, request, timeout=90, source="127.0.0.1"):
        """The status of one request (0 when the connection ended without one) and its body."""
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                            source_address=(source, 0))
        except OSError:
            return 0, b""
        with self._lock:
            self._open.add(sock)
        try:
            sock.sendall(request)
            raw = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                raw += chunk
        except OSError:
            raw = b""
        finally:
            with self._lock:
                self._open.discard(sock)
            sock.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        return (int(head.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else 0), body

    def stop(self):
        self.stopping.set()
        with self._lock:
            for s in self._open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def request(method, path, token, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    kind = "Content-Type: application/json\r\n" if body is not None else ""
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}{kind}"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data


def register(calls, name, source):
    status, body = calls.send(request("POST", "/api/auth/register", None,
                                      {"username": name, "password": "parola123"}),
                              source=source)
    if status != 200:
        raise RuntimeError(f"register {name}: {status} {body[:200]}")
    return json.loads(body)["token"]


def loop(calls, req, source, answers, lock):
    """Sends req again and again until the row ends, counting the answers by status."""
    while not calls.stopping.is_set():
        status, _ = calls.send(req, source=source)
        if calls.stopping.is_set():
            return
        with lock:
            answers[status] = answers.get(status, 0) + 1


class FrameLoaders(threading.Thread):
    """Sockets that each keep one frame in flight, sending it again as soon as it is answered;
    counts the answers by type (error frames by code). One thread for all of them."""

    def __init__(self, socks, frame, stopping):
        super().__init__(daemon=True)
        self.socks, self.frame, self.stopping = socks, frame, stopping
        self.answers = {}

    def run(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            sel.register(s, selectors.EVENT_READ)
            send_json(s, self.frame)
        while not self.stopping.is_set() and sel.get_map():
            for key, _ in sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    f = read_frame(s)
                except OSError:
                    f = None
                if f is None:
                    sel.unregister(s)
                    self.answers["closed"] = self.answers.get("closed", 0) + 1
                    continue
                if f[0] == 9:
                    s.sendall(bytes([0x8A, 0x80 | len(f[1])]) + b"\x00\x00\x00\x00" + f[1])
                if f[0] != 1:
                    continue
                msg = json.loads(f[1])
                if msg.get("replyTo") != self.frame["id"]:
                    continue
                kind = msg["payload"].get("code", "error") if msg["type"] == "error" else \
                    msg["type"]
                self.answers[kind] = self.answers.get(kind, 0) + 1
                if not self.stopping.is_set():
                    send_json(s, self.frame)


def run_ws_row(binary, row, args, db_port):
    """One WebSocket row on a fresh server over the slow database: the other user's frames
    and what the loading sockets got."""
    model = SilentModel()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-frame-threads-")
    env = server_env(port, model, work)
    proxy = DelayProxy(db_port, 0, collection="notifications")
    env.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log"),
                "MONGO_ENABLED": "true", "MONGO_URI": f"mongodb://127.0.0.1:{proxy.port}",
                "MONGO_DATABASE": f"bench_frames_{os.getpid()}_{int(time.time() * 1000)}",
                "MONGO_CONNECT_TIMEOUT": f"{args.hold * 2:.0f}s"})
    proc = start_server(binary, env, work)
    stopping = threading.Event()
    socks, loaders = [], None
    try:
        wait_listening(port, 60)
        victims = [open_websocket(port, "/ws", [("X-Kuvo-User", "diger")], timeout=120,
                                  source="127.0.0.2") for _ in range(args.victims)]
        if row == "ws frames":
            socks = [open_websocket(port, "/ws", [("X-Kuvo-User", f"yuk{i}")], timeout=120)
                     for i in range(args.sockets)]
        time.sleep(1)  # the replays on opening are over, with the database still quick
        proxy.delay = args.hold
        ask = {"type": "tts.mode", "payload": {"enabled": False}}
        for n, v in enumerate(victims):  # warm-up
            send_json(v, dict(ask, id=f"w{n}"))
            while (next_text(v, 60) or {}).get("replyTo", f"w{n}") != f"w{n}":
                pass
        peaks = Peaks(proc.pid)
        if socks:
            loaders = FrameLoaders(socks, {"type": "notify.answer", "id": "yuk",
                                           "payload": {"questionId": "q1", "answer": "evet"}},
                                   stopping)
            loaders.start()
            time.sleep(1)
        lock = threading.Lock()
        times, statuses = [], {}

        def victim_loop(sock, k):
            until = time.monotonic() + args.phase
            n = 0
            while time.monotonic() < until:
                n += 1
                rid = f"v{k}-{n}"
                t0 = time.monotonic()
                send_json(sock, dict(ask, id=rid))
                got = None
                while True:
                    f = next_text(sock, 120)
                    if f is None or f.get("replyTo") == rid:
                        got = f
                        break
                took = time.monotonic() - t0
                ok = got is not None and got["payload"].get("code") == "not_implemented"
                with lock:
                    times.append(took)
                    statuses[200 if ok else 0] = statuses.get(200 if ok else 0, 0) + 1
                if got is None:
                    return

        vs = [threading.Thread(target=victim_loop, args=(v, k)) for k, v in enumerate(victims)]
        for t in vs:
            t.start()
        for t in vs:
            t.join()
        peaks.stop()
        return {"times": sorted(times), "statuses": statuses,
                "answers": dict(loaders.answers) if loaders else {},
                "threads": peaks.peak, "fds": peaks.fds}
    finally:
        stopping.set()
        if loaders is not None:
            loaders.join()
        for s in socks:
            s.close()
        stop_server(proc)
        model.shutdown()
        proxy.listener.close()


def percentile(sorted_times, p):
    return sorted_times[min(len(sorted_times) - 1, int(len(sorted_times) * p))]


def run_row(binary, row, args, db_port=None):
    """One row on a fresh server: the other account's GETs and what the loaders got."""
    model = SilentModel()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-request-threads-")
    env = server_env(port, model, work)
    env.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "KUVO_USERS_ENABLED": "true",
                "TOOL_HTTP_ALLOW_PRIVATE": "true",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proxy = None
    if db_port is not None:
        proxy = DelayProxy(db_port, 1.8)
        env.update({"MONGO_ENABLED": "true", "MONGO_URI": f"mongodb://127.0.0.1:{proxy.port}",
                    "MONGO_DATABASE": f"bench_threads_{os.getpid()}_{int(time.time() * 1000)}",
                    "MONGO_CONNECT_TIMEOUT": "2s"})
    proc = start_server(binary, env, work)
    calls = Calls(port)
    lock = threading.Lock()
    answers = {}
    loaders = []
    try:
        wait_listening(port, 60)
        victim_from = "127.0.0.2" if row == "one address" else "127.0.0.1"
        victim = register(calls, "diger", victim_from)
        target = f"http://127.0.0.1:{model.server_address[1]}/sayfa"
        fetch = {"input": {"url": target}}
        if row == "one account":
            token = register(calls, "yuk", "127.0.0.1")
            reqs = [request("POST", "/api/tools/web.fetch/execute", token, fetch)] * args.calls
        elif row == "one address":
            reqs = []
            for i in range(args.accounts):
                token = register(calls, f"yuk{i}", "127.0.0.1")
                reqs += [request("POST", "/api/tools/web.fetch/execute", token, fetch)] * args.calls
        elif row == "database":
            token = register(calls, "yuk", "127.0.0.1")
            reqs = [request("GET", f"/api/workflows?limit=20&q={SEARCH}", token)] * args.connections
        else:
            reqs = []
        get = request("GET", "/api/conversations", victim)
        for _ in range(5):  # warm-up
            calls.send(get, source=victim_from)
        peaks = Peaks(proc.pid)
        loaders = [threading.Thread(target=loop, args=(calls, r, "127.0.0.1", answers, lock))
                   for r in reqs]
        for t in loaders:
            t.start()
        if reqs:
            # The loaders' first calls are in: the stand-in holds them, or a second passed.
            until = time.monotonic() + 5
            while model.held < min(len(reqs), 8) and time.monotonic() < until and \
                    row != "database":
                time.sleep(0.01)
            time.sleep(1)
        times, statuses = [], {}

        def victim_loop():
            until = time.monotonic() + args.phase
            while time.monotonic() < until:
                t0 = time.monotonic()
                status, _ = calls.send(get, timeout=120, source=victim_from)
                took = time.monotonic() - t0
                with lock:
                    times.append(took)
                    statuses[status] = statuses.get(status, 0) + 1

        vs = [threading.Thread(target=victim_loop) for _ in range(args.victims)]
        for t in vs:
            t.start()
        for t in vs:
            t.join()
        peaks.stop()
        return {"times": sorted(times), "statuses": statuses, "answers": dict(answers),
                "threads": peaks.peak, "fds": peaks.fds, "held": model.held}
    finally:
        calls.stop()
        for t in loaders:
            t.join()
        stop_server(proc)
        model.shutdown()
        if proxy is not None:
            proxy.listener.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline", help="another build to measure the same way, side by side")
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--accounts", type=int, default=10)
    ap.add_argument("--phase", type=float, default=20.0)
    ap.add_argument("--victims", type=int, default=2)
    ap.add_argument("--db", help="the MongoDB test server's launcher of the test build")
    ap.add_argument("--connections", type=int, default=150)
    ap.add_argument("--sockets", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=3.0)
    ap.add_argument("--rows", help="the rows to play, comma-separated (all by default)")
    args = ap.parse_args()

    builds = [("this", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    rows = ["quiet", "one account", "one address"]
    db_state, db_port = None, None
    if args.db:
        db_state = tempfile.mkdtemp()
        subprocess.run([args.db, "start", db_state], check=True)
        with open(os.path.join(db_state, "uri")) as f:
            db_port = int(f.read().strip().rsplit(":", 1)[1].split("/")[0])
        rows += ["db quiet", "database", "ws quiet", "ws frames"]
    if args.rows:
        rows = [r for r in rows if r in args.rows.split(",")]
    print(f"another account's GET /api/conversations, {args.victims} loops x {args.phase:.0f} s; "
          f"loaders: one account {args.calls} web.fetch to a silent host; one address "
          f"{args.accounts} accounts x {args.calls}; database {args.connections} connections "
          f"looping a held search; ws frames {args.sockets} sockets, a notify.answer each on a "
          f"find held {args.hold:.0f} s (the other caller's asks are then tts.mode frames)", flush=True)
    print(f"{'row':12} {'build':9} {'GETs':>5} {'200 %':>6} {'median ms':>10} {'p99 ms':>9} "
          f"{'max ms':>9} {'threads':>7} {'fds':>5}  loaders' answers", flush=True)
    try:
        for row in rows:
            for label, binary in builds:
                on_db = row in ("db quiet", "database")
                if row.startswith("ws "):
                    r = run_ws_row(binary, row, args, db_port)
                else:
                    r = run_row(binary, "quiet" if row == "db quiet" else row, args,
                                db_port if on_db else None)
                t, n = r["times"], len(r["times"])
                ok = 100.0 * r["statuses"].get(200, 0) / n if n else 0.0
                med = statistics.median(t) * 1e3 if t else 0.0
                p99 = percentile(t, 0.99) * 1e3 if t else 0.0
                mx = t[-1] * 1e3 if t else 0.0
                print(f"{row:12} {label:9} {n:5d} {ok:6.1f} {med:10.2f} {p99:9.2f} {mx:9.2f} "
                      f"{r['threads']:7d} {r['fds']:5d}  {r['answers']}", flush=True)
    finally:
        if db_state:
            subprocess.run([args.db, "stop", db_state])


if __name__ == "__main__":
    main()
