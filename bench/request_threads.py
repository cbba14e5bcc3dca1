#!/usr/bin/env python3
"""What slow calls of one account, of the accounts one address registered, or of the accounts of
several addresses cost another caller's requests, for one or two kuvo-ai builds side by side in
one run.

  bench/request_threads.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                           [--calls 40] [--accounts 10] [--addresses 2,4,8] [--phase 20]
                           [--victims 2] [--db build/test/testing/kuvo_mongo_fixture]
                           [--connections 150] [--sockets 1000] [--hold 3] [--rows ROW,...]

Every row starts the build afresh with accounts on (KUVO_USERS_ENABLED=true) and the web tools
allowed to reach loopback (TOOL_HTTP_ALLOW_PRIVATE=true), in front of a stand-in for Ollama that
answers the model list and takes every other request without ever answering it; web.fetch is
pointed at the same stand-in, so each call holds its request until the tool's 30 s time-out.
Rows:
  quiet          nothing else runs;
  one account    one account keeps --calls POST /api/tools/web.fetch/execute in flight (each
                 sent again as soon as it is answered, on the same keep-alive connection);
  one address    --accounts accounts registered from 127.0.0.1 each keep --calls in flight; the
                 other caller comes from 127.0.0.2;
  N addresses    for each N of --addresses: what "one address" does, from each of N addresses
                 (127.0.0.1, then 127.0.0.3 on), each with --accounts accounts of its own; the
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
Printed per row and build: those GETs or frames (answered, share answered as they should be,
median, p99, max, and the median against the same build's quiet row), the server's peak threads,
descriptors and resident memory (VmHWM), and the loaders' answers by status (by type, or error
code, for frames).
Several addresses holding slow calls, against the previous build, side by side:
  bench/request_threads.py --server NEW --baseline OLD \
      --rows "quiet,2 addresses,4 addresses,8 addresses"
Loopback only; the loaders' connections are driven from one thread each (an account's), and the
descriptor limit is raised to the hard limit, which the servers inherit; every row ends its calls
by closing their connections and stops its server.
"""
import argparse
import collections
import json
import os
import selectors
import statistics
import subprocess
import tempfile
import threading
import time

from db_peers import DelayProxy
from loopback_peers import (attacker_addresses, exchange, free_port, open_websocket,
                            raise_descriptor_limit, server_env, start_server, stop_server,
                            wait_listening)
from swarm import Swarm, Together
from ws_churn import read_frame
from ws_turns import Peaks, SilentModel, next_text, send_json

SEARCH = "a" * 251


def request(method, path, token, body=None, keep_alive=False):
    data = b"" if body is None else json.dumps(body).encode()
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    kind = "Content-Type: application/json\r\n" if body is not None else ""
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}{kind}"
            f"Content-Length: {len(data)}\r\n"
            f"Connection: {'keep-alive' if keep_alive else 'close'}\r\n\r\n").encode() + data


def send(port, req, source, timeout=90):
    """The status of one request on a connection of its own (0 when the connection ended
    without one) and its body."""
    try:
        return exchange(port, req, timeout, source)
    except OSError:
        return 0, b""


def register(port, name, source):
    status, body = send(port, request("POST", "/api/auth/register", None,
                                      {"username": name, "password": "parola123"}), source)
    if status != 200:
        raise RuntimeError(f"register {name}: {status} {body[:200]}")
    return json.loads(body)["token"]


def slow_callers(row, args):
    """The addresses whose accounts hold slow calls in the row, how many accounts each
    registers, and the other caller's address: another than theirs where whole addresses
    load."""
    if row == "one account":
        return ["127.0.0.1"], 1, "127.0.0.1"
    if row == "one address":
        return attacker_addresses(1), args.accounts, "127.0.0.2"
    if row.endswith(" addresses"):
        return attacker_addresses(int(row.split()[0])), args.accounts, "127.0.0.2"
    return [], 0, "127.0.0.1"


def looping(port, n, req, source):
    """n keep-alive connections from the source, each keeping req in flight: sent again as
    soon as it is answered."""
    return Swarm(port, n, lambda _: [(0, req)], source=source, repeat=True)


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


def run_ws_row(binary, row, args, db_port, sources=("127.0.0.1",)):
    """One WebSocket row on a fresh server over the slow database: the other user's frames
    and what the loading sockets (args.sockets from each of the sources) got."""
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
            socks = [open_websocket(port, "/ws", [("X-Kuvo-User", f"yuk{i}")], timeout=120,
                                    source=sources[i // args.sockets])
                     for i in range(args.sockets * len(sources))]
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
                "threads": peaks.peak, "fds": peaks.fds, "rss": peaks.hwm}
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
    loaders = Together([])
    try:
        wait_listening(port, 60)
        addresses, accounts, victim_from = slow_callers(row, args)
        victim = register(port, "diger", victim_from)
        target = f"http://127.0.0.1:{model.server_address[1]}/sayfa"
        fetch = {"input": {"url": target}}
        for source in addresses:
            for _ in range(accounts):
                token = register(port, f"yuk{len(loaders.parts)}", source)
                loaders.parts.append(looping(port, args.calls, request(
                    "POST", "/api/tools/web.fetch/execute", token, fetch, keep_alive=True),
                    source))
        if row == "database":
            token = register(port, "yuk", "127.0.0.1")
            loaders.parts.append(looping(port, args.connections, request(
                "GET", f"/api/workflows?limit=20&q={SEARCH}", token, keep_alive=True),
                "127.0.0.1"))
        get = request("GET", "/api/conversations", victim)
        for _ in range(5):  # warm-up
            send(port, get, victim_from)
        peaks = Peaks(proc.pid)
        loaders.start()
        if loaders.parts:
            # The loaders' first calls are in: the stand-in holds them, or a second passed.
            until = time.monotonic() + 5
            while model.held < min(loaders.total("n"), 8) and time.monotonic() < until and \
                    row != "database":
                time.sleep(0.01)
            time.sleep(1)
        lock = threading.Lock()
        times, statuses = [], {}

        def victim_loop():
            until = time.monotonic() + args.phase
            while time.monotonic() < until:
                t0 = time.monotonic()
                status, _ = send(port, get, victim_from, timeout=120)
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
        answers = sum((swarm.answers for swarm in loaders.parts), collections.Counter())
        return {"times": sorted(times), "statuses": statuses,
                "answers": dict(sorted(answers.items())),
                "threads": peaks.peak, "fds": peaks.fds, "rss": peaks.hwm, "held": model.held}
    finally:
        for swarm in loaders.parts:
            if swarm.is_alive():
                swarm.stop()
        stop_server(proc)
        model.shutdown()
        if proxy is not None:
            proxy.listener.close()


QUIET_OF = {"database": "db quiet", "ws frames": "ws quiet"}  # else "quiet"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline", help="another build to measure the same way, side by side")
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--accounts", type=int, default=10)
    ap.add_argument("--addresses", default="2,4,8",
                    type=lambda v: [int(x) for x in v.split(",") if int(x) > 1],
                    help="the numbers of addresses of the \"N addresses\" rows")
    ap.add_argument("--phase", type=float, default=20.0)
    ap.add_argument("--victims", type=int, default=2)
    ap.add_argument("--db", help="the MongoDB test server's launcher of the test build")
    ap.add_argument("--connections", type=int, default=150)
    ap.add_argument("--sockets", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=3.0)
    ap.add_argument("--rows", help="the rows to play, comma-separated (all by default)")
    args = ap.parse_args()
    raise_descriptor_limit()

    builds = [("this", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    rows = ["quiet", "one account", "one address"] + [f"{n} addresses" for n in args.addresses]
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
          f"{args.accounts} accounts x {args.calls}; N addresses: N x {args.accounts} accounts x "
          f"{args.calls}; database {args.connections} connections looping a held search; ws "
          f"frames {args.sockets} sockets, a notify.answer each on a find held {args.hold:.0f} s "
          "(the other caller's asks are then tts.mode frames)", flush=True)
    print(f"{'row':12} {'build':9} {'GETs':>5} {'200 %':>6} {'median ms':>10} {'p99 ms':>9} "
          f"{'max ms':>9} {'x quiet':>7} {'threads':>7} {'fds':>5} {'RSS MiB':>7}  "
          "loaders' answers", flush=True)
    quiet = {}  # (quiet row, build) -> its median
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
                if row.endswith("quiet"):
                    quiet[row, label] = med
                base = quiet.get((QUIET_OF.get(row, "quiet"), label))
                times_quiet = f"{med / base:7.1f}" if base else f"{'-':>7}"
                print(f"{row:12} {label:9} {n:5d} {ok:6.1f} {med:10.2f} {p99:9.2f} {mx:9.2f} "
                      f"{times_quiet} {r['threads']:7d} {r['fds']:5d} {r['rss']:7.1f}  "
                      f"{r['answers']}", flush=True)
    finally:
        if db_state:
            subprocess.run([args.db, "stop", db_state])


if __name__ == "__main__":
    main()
