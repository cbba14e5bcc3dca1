#!/usr/bin/env python3
"""What one account's chat turns against a model server that never answers cost the others, in
one run of one kuvo-ai.

The program starts the binary without accounts (callers name themselves with X-Kuvo-User) and
without MongoDB, in front of a stand-in for Ollama that answers the model list and takes every
other request without ever answering it, as a busy Ollama queues them. It times another
account's GET /api/conversations while the server is quiet, then has one account open SOCKETS
sockets, each sending TURNS "text.message" frames on conversations of its own, reads the first
answer to every frame (the turn's first frame, or "busy"), and times the other account's GET
again while those turns wait. Side by side it prints both GET times and the server's threads,
descriptors and resident memory (now and peak) from /proc, quiet and loaded; with --baseline,
the same for a second build, one after the other in the same run.

  bench/ws_turns.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                    [--sockets 400] [--turns 8] [--gets 40]

Loopback only; every request and frame is sent once, and the server is stopped with SIGTERM at
the end.

With --give-way it plays instead the callers that hold every shared slot, each build in turn:
  turns  HOLDERS accounts (4) from 127.0.0.1, 16 conversations each over two sockets, keep a
         turn in flight in every conversation, sending it again 20 ms after it ends (or after
         "busy"), so they hold all 64 turns against the model that never answers;
  runs   RUN_HOLDERS accounts (2) from 127.0.0.1 keep 2 workflow runs each going (input, llm,
         output), starting again as soon as one ends (or 0.2 s after a 429).
Meanwhile another account asks every half second, from 127.0.0.2 and as a further account of
127.0.0.1: a text.message (started or "busy", and the time to its first frame; a started turn is
cancelled at once), or a workflow run (202 or 429, and the time until its first step is
recorded; a started run is cancelled at once). The same asks are timed quiet first. It prints
per build the asks started, the times, how many of the holders' turns and runs gave way, and
the server's peak threads, descriptors and resident memory.

  bench/ws_turns.py --give-way --server build/release/cmd/server/kuvo-ai
                    [--baseline OTHER-BUILD] [--seconds 30]
"""

import argparse
import heapq
import http.client
import json
import os
import select
import selectors
import socket
import statistics
import tempfile
import threading
import time

from loopback_peers import (Peaks, descriptors, exchange, free_port, open_websocket, proc_status,
                            server_env, start_server, stop_server, threads, wait_listening)
from ws_churn import read_frame

TAGS = b'{"models":[{"name":"m:latest","size":1,"modified_at":"2024-01-01T00:00:00Z"}]}'


class SilentModel:
    """Answers GET /api/tags; takes every other request and never answers it, or, with
    answer_after, answers it that many seconds after its head came with the whole HTTP answer
    `answer` and closes. One thread for all connections, so the connections it holds cost the
    bench nothing else."""

    def __init__(self, answer_after=None, answer=b""):
        self.answer_after, self.answer = answer_after, answer
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.server_address = self.listener.getsockname()
        self.held = 0  # requests taken and left unanswered
        self._stop = False
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.listener, selectors.EVENT_READ)
        self._heads = {}
        self._due = []  # (when, seq, connection) of held requests to answer
        self._t = threading.Thread(target=self._loop, daemon=True)
        self._t.start()

    def _answer_due(self):
        """Answers the held requests whose time has come; the seconds until the next one."""
        now = time.monotonic()
        while self._due and self._due[0][0] <= now:
            _, _, conn = heapq.heappop(self._due)
            self._sel.unregister(conn)
            self._heads.pop(conn, None)
            try:
                conn.setblocking(True)
                conn.sendall(self.answer)
            except OSError:
                pass
            conn.close()
            self.held -= 1
        return min(0.1, self._due[0][0] - now) if self._due else 0.1

    def _loop(self):
        while not self._stop:
            for key, _ in self._sel.select(timeout=self._answer_due()):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self._heads[conn] = b""
                    self._sel.register(conn, selectors.EVENT_READ)
                    continue
                conn = key.fileobj
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._due = [d for d in self._due if d[2] is not conn]
                    heapq.heapify(self._due)
                    self._sel.unregister(conn)
                    self._heads.pop(conn, None)
                    conn.close()
                    continue
                if conn not in self._heads:
                    continue  # a held request's body: read and dropped
                head = self._heads[conn] + data
                if b"\r\n\r\n" not in head:
                    self._heads[conn] = head
                    continue
                del self._heads[conn]
                if head.startswith(b"GET /api/tags"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: " + str(len(TAGS)).encode() + b"\r\n\r\n" +
                                 TAGS)
                    self._heads[conn] = b""
                else:
                    self.held += 1
                    if self.answer_after is not None:
                        heapq.heappush(self._due, (time.monotonic() + self.answer_after,
                                                   id(conn), conn))

    def shutdown(self):
        self._stop = True
        self._t.join()
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()


def timed_get(port, user):
    """Seconds for one GET /api/conversations of the user on a new connection, and its status."""
    start = time.monotonic()
    status, _ = exchange(port, f"GET /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               f"X-Kuvo-User: {user}\r\nConnection: close\r\n\r\n".encode(), 120)
    return time.monotonic() - start, status


def get_times(port, user, n):
    out = []
    for _ in range(n):
        took, status = timed_get(port, user)
        if status != 200:
            raise RuntimeError(f"GET /api/conversations: {status}")
        out.append(took)
    return out


def masked_text(text):
    payload = text.encode()
    n = len(payload)
    head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    return head + b"\x00\x00\x00\x00" + payload  # a zero mask keeps the payload as it is


def first_answers(sock, ids):
    """Reads until every id has had its first answer; returns how many of them were "busy"."""
    left, busy = set(ids), 0
    while left:
        f = read_frame(sock)
        if f is None:
            raise RuntimeError("a socket closed during the run")
        if f[0] == 9:  # ping: answered, so the server keeps the socket
            sock.sendall(bytes([0x8A, 0x80 | len(f[1])]) + b"\x00\x00\x00\x00" + f[1])
            continue
        if f[0] != 1:
            continue
        frame = json.loads(f[1])
        rid = frame.get("replyTo")
        if rid in left:
            left.discard(rid)
            if frame.get("type") == "error" and frame["payload"].get("code") == "busy":
                busy += 1
    return busy


def figures(pid):
    return {"threads": threads(pid), "fds": descriptors(pid),
            "rss": proc_status(pid, "VmRSS"), "peak rss": proc_status(pid, "VmHWM")}


def describe(times):
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return f"median {statistics.median(times) * 1e3:8.2f} ms  p95 {p95 * 1e3:8.2f} ms  " \
           f"max {times[-1] * 1e3:8.2f} ms"


def start_behind_silent_model(binary, log_level):
    """The build started without accounts, memory or MongoDB, in front of a SilentModel: the
    model, the server's port and its process."""
    model = SilentModel()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-ws-turns-")
    env = server_env(port, model, work)
    env.update({"LOG_LEVEL": log_level, "MEMORY_ENABLED": "false",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    return model, port, start_server(binary, env, work)


def measure(binary, args):
    """One server's figures: quiet, then while one account's turns wait."""
    model, port, proc = start_behind_silent_model(binary, "error")
    socks = []
    try:
        wait_listening(port)
        loader, other = "yuk", "diger"
        frames = args.sockets * args.turns
        convs = [new_conversation(port, loader, f"yük {i}") for i in range(frames)]
        get_times(port, other, 5)  # warm-up
        out = {"quiet": figures(proc.pid), "quiet gets": get_times(port, other, args.gets)}

        peaks = Peaks(proc.pid)
        socks = [open_websocket(port, "/ws", [("X-Kuvo-User", loader)], timeout=120)
                 for _ in range(args.sockets)]
        started = time.monotonic()
        ids = []
        for n, s in enumerate(socks):
            mine = []
            for t in range(args.turns):
                rid = f"m{n}-{t}"
                mine.append(rid)
                s.sendall(masked_text(json.dumps({
                    "type": "text.message", "id": rid, "conversationId": convs[n * args.turns + t],
                    "payload": {"text": "merhaba"}})))
            ids.append(mine)
        out["busy"] = sum(first_answers(s, mine) for s, mine in zip(socks, ids))
        out["answered in"] = time.monotonic() - started
        out["loaded gets"] = get_times(port, other, args.gets)
        out["loaded"] = figures(proc.pid)
        peaks.stop()
        out["peak threads"], out["peak fds"] = peaks.peak, peaks.fds
        out["held"] = model.held
        return out
    finally:
        for s in socks:
            s.close()
        stop_server(proc)
        model.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline", help="another build to measure the same way, side by side")
    ap.add_argument("--sockets", type=int, default=400)
    ap.add_argument("--turns", type=int, default=8)
    ap.add_argument("--gets", type=int, default=40)
    ap.add_argument("--give-way", action="store_true",
                    help="callers holding every turn and every workflow run; another asks")
    ap.add_argument("--holders", type=int, default=4)
    ap.add_argument("--run-holders", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=30)
    args = ap.parse_args()

    if args.give_way:
        builds = [("this", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
        report_give_way([(name, give_way(binary, args)) for name, binary in builds], args)
        return

    runs = {"this": measure(args.server, args)}
    if args.baseline:
        runs["baseline"] = measure(args.baseline, args)
    frames = args.sockets * args.turns
    print(f"one account: {args.sockets} sockets x {args.turns} text.message = {frames} turns "
          f"asked, on conversations of its own; another account's GET /api/conversations "
          f"x {args.gets}, quiet and while the turns wait")
    for name, r in runs.items():
        q, l = r["quiet"], r["loaded"]
        ratio = statistics.median(r["loaded gets"]) / statistics.median(r["quiet gets"])
        print(f"{name}: {frames - r['busy']} turns started, {r['busy']} answered busy, all "
              f"answered in {r['answered in']:.1f} s; the model server holds {r['held']} "
              f"requests unanswered")
        print(f"  GET quiet   {describe(r['quiet gets'])}")
        print(f"  GET loaded  {describe(r['loaded gets'])}   loaded / quiet median {ratio:.2f}")
        print("                     quiet    loaded   (peak while loaded)")
        print(f"  threads          {q['threads']:8d}  {l['threads']:8d}   ({r['peak threads']})")
        print(f"  descriptors      {q['fds']:8d}  {l['fds']:8d}   ({r['peak fds']})")
        print(f"  RSS (MiB)        {q['rss'] / 1024:8.1f}  {l['rss'] / 1024:8.1f}   "
              f"(peak {l['peak rss'] / 1024:.1f})")


# ---- --give-way: callers holding every slot, and another caller asking for one

TURN_SLOTS = 64        # chat turns in flight over every account
TURNS_PER_ACCOUNT = 16
RUN_SLOTS = 4          # WORKFLOW_MAX_CONCURRENT's default
AGAIN_AFTER = 0.02     # a holder sends a turn again this long after it ended
ASK_EVERY = 0.5


class Caller:
    """REST requests of one account from one loopback address, a connection each."""

    def __init__(self, port, user, source):
        self.port, self.user, self.source = port, user, source

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60,
                                          source_address=(self.source, 0))
        data = None if body is None else json.dumps(body).encode()
        headers = {"X-Kuvo-User": self.user, "Connection": "close"}
        if data is not None:
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"null")
        finally:
            conn.close()


def send_json(sock, frame):
    sock.sendall(masked_text(json.dumps(frame)))


def next_text(sock, timeout):
    """The next text frame, parsed, answering pings on the way; None when nothing came in time."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return None
        f = read_frame(sock)
        if f is None:
            raise RuntimeError("a socket closed during the run")
        if f[0] == 9:
            sock.sendall(bytes([0x8A, 0x80 | len(f[1])]) + b"\x00\x00\x00\x00" + f[1])
        elif f[0] == 1:
            return json.loads(f[1])


class TurnHolder(threading.Thread):
    """One socket keeping a turn in flight in each of its conversations: each is sent again
    AGAIN_AFTER after its turn ends or is answered busy. Counts the turns it holds and those
    interrupted, by reason."""

    def __init__(self, port, user, convs, stop, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.sock = open_websocket(port, "/ws", [("X-Kuvo-User", user)], timeout=60,
                                   source=source)
        self.convs, self.stop = convs, stop
        self.holding = 0
        self.interrupted = {}
        self.error = None

    def run(self):
        try:
            self._loop()
        except Exception as e:  # the run's figures say it; the bench goes on
            self.error = e

    def _loop(self):
        due = {c: 0.0 for c in self.convs}   # conversation -> when to send next
        live = {}                            # request id -> [conversation, started]
        n = 0
        while not self.stop.is_set():
            now = time.monotonic()
            for conv, at in list(due.items()):
                if at <= now:
                    n += 1
                    rid = f"{conv}-{n}"
                    send_json(self.sock, {"type": "text.message", "id": rid,
                                          "conversationId": conv,
                                          "payload": {"text": "merhaba"}})
                    live[rid] = [conv, False]
                    del due[conv]
            f = next_text(self.sock, 0.01)
            if f is None or f.get("replyTo") not in live:
                continue
            rid = f["replyTo"]
            conv, started = live[rid]
            ended = False
            if f["type"] == "error":
                ended = f["payload"].get("code") == "busy" or not started
            elif not started:
                live[rid][1] = True
                self.holding += 1
            if f["type"] == "assistant.interrupted":
                reason = f["payload"].get("reason", "")
                self.interrupted[reason] = self.interrupted.get(reason, 0) + 1
            if f["type"] == "conversation.state" and f["payload"]["state"] == "IDLE":
                ended = True
            if ended:
                if live[rid][1]:
                    self.holding -= 1
                del live[rid]
                due[conv] = time.monotonic() + AGAIN_AFTER

    def close(self):
        self.sock.close()


def ask_turn(sock, conv, n):
    """One text.message of the asking account: ("started" or "busy", seconds to its first
    frame). A started turn is cancelled and waited for."""
    rid = f"ask-{n}"
    start = time.monotonic()
    send_json(sock, {"type": "text.message", "id": rid, "conversationId": conv,
                     "payload": {"text": "merhaba"}})
    while True:
        f = next_text(sock, 120)
        if f is None:
            return "no answer", time.monotonic() - start
        if f.get("replyTo") == rid:
            break
    took = time.monotonic() - start
    if f["type"] == "error":
        return f["payload"].get("code", "error"), took
    send_json(sock, {"type": "conversation.cancel", "id": f"x{n}", "conversationId": conv})
    while not (f.get("replyTo") == rid and f["type"] == "conversation.state"
               and f["payload"]["state"] == "IDLE"):
        f = next_text(sock, 120)
        if f is None:
            break
    return "started", took


def ask_run(caller, workflow):
    """One workflow run of the asking account: ("started" or the status, seconds until its first
    step is recorded). A started run is cancelled and waited for."""
    start = time.monotonic()
    status, body = caller.call("POST", f"/api/workflows/{workflow}/run", {"input": "merhaba"})
    if status != 202:
        return str(status), time.monotonic() - start
    ex = body["execution"]["id"]
    took = None
    while took is None and time.monotonic() - start < 120:
        _, got = caller.call("GET", f"/api/workflows/runs/{ex}")
        if got["execution"].get("steps"):
            took = time.monotonic() - start
        elif got["execution"]["status"] != "running":
            break
        else:
            time.sleep(0.005)
    caller.call("POST", f"/api/workflows/runs/{ex}/cancel")
    while caller.call("GET", f"/api/workflows/runs/{ex}")[1]["execution"]["status"] == "running":
        time.sleep(0.01)
    return ("started" if took is not None else "never ran"), took or time.monotonic() - start


class RunHolder(threading.Thread):
    """One account keeping one workflow run going: started again as soon as it ends, or 0.2 s
    after a 429. Counts the runs that ended cancelled."""

    def __init__(self, caller, workflow, stop):
        super().__init__(daemon=True)
        self.caller, self.workflow, self.stop = caller, workflow, stop
        self.running = False
        self.cancelled = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                status, body = self.caller.call("POST", f"/api/workflows/{self.workflow}/run",
                                                {"input": "merhaba"})
                if status != 202:
                    time.sleep(0.2)
                    continue
                ex = body["execution"]["id"]
                self.running = True
                while not self.stop.is_set():
                    _, got = self.caller.call("GET", f"/api/workflows/runs/{ex}")
                    if got["execution"]["status"] != "running":
                        self.cancelled += got["execution"]["status"] == "cancelled"
                        break
                    time.sleep(0.1)
                self.running = False
        except Exception as e:
            self.error = e


def asks(fn, seconds):
    """fn() every ASK_EVERY for the seconds: its answers and times."""
    out = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        out.append(fn())
        time.sleep(ASK_EVERY)
    return out


def wait_for(cond, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until and not cond():
        time.sleep(0.05)
    return cond()


def give_way(binary, args):
    """One build's figures: the asks quiet, then while the holders hold every turn, then every
    workflow run."""
    model, port, proc = start_behind_silent_model(binary, "warn")
    try:
        wait_listening(port)
        peaks = Peaks(proc.pid)
        out = hold_turns(port, args)
        out.update(hold_runs(port, args))
        peaks.stop()
        out["peak threads"], out["peak fds"] = peaks.peak, peaks.fds
        out["peak rss"] = proc_status(proc.pid, "VmHWM")
        return out
    finally:
        stop_server(proc)
        model.shutdown()


def hold_turns(port, args, sources=("127.0.0.1",)):
    """On a server behind a SilentModel: the turn asks quiet, then while args.holders accounts of
    each of the sources hold every turn, for args.seconds / 2 from each place (another address,
    and an account of the first source); and how many of the holders' turns gave way."""
    out = {}
    conv_of = {}
    accounts = [(f"tutan{i}", sources[i // args.holders])
                for i in range(args.holders * len(sources))]
    for user in [name for name, _ in accounts] + ["yeni", "komsu"]:
        n = TURNS_PER_ACCOUNT if user.startswith("tutan") else 1
        conv_of[user] = [new_conversation(port, user, "t") for _ in range(n)]
    askers = {"another address": open_websocket(port, "/ws", [("X-Kuvo-User", "yeni")],
                                                timeout=60, source="127.0.0.2"),
              "same address": open_websocket(port, "/ws", [("X-Kuvo-User", "komsu")],
                                             timeout=60, source=sources[0])}
    counter = iter(range(1 << 30))
    out["turn quiet"] = [ask_turn(askers["another address"], conv_of["yeni"][0],
                                  next(counter)) for _ in range(quiet_asks(args))]
    stop = threading.Event()
    holders = []
    for user, source in accounts:
        convs = conv_of[user]
        half = len(convs) // 2
        holders += [TurnHolder(port, user, convs[:half], stop, source),
                    TurnHolder(port, user, convs[half:], stop, source)]
    for h in holders:
        h.start()
    wait_for(lambda: sum(h.holding for h in holders) >= TURN_SLOTS, 60)
    out["turns held"] = sum(h.holding for h in holders)
    for name, sock in askers.items():
        conv = conv_of["yeni" if name == "another address" else "komsu"][0]
        out[f"turn {name}"] = asks(lambda: ask_turn(sock, conv, next(counter)),
                                   args.seconds / 2)
    stop.set()
    for h in holders:
        h.join()
        h.close()
    out["turns gave way"] = sum(h.interrupted.get("preempted", 0) for h in holders)
    out["turn errors"] = [str(h.error) for h in holders if h.error]
    for sock in askers.values():
        sock.close()
    return out


def hold_runs(port, args, sources=("127.0.0.1",)):
    """On a server behind a SilentModel: the workflow run asks quiet, then while
    args.run_holders accounts of each of the sources keep every run going, for args.seconds / 2
    from each place (another address, and an account of the first source); and how many of the
    holders' runs were cancelled."""
    out = {}
    graph = {"name": "Sor",
             "nodes": [{"id": "in", "type": "input"},
                       {"id": "ask", "type": "llm", "config": {"prompt": "{{input}}"}},
                       {"id": "out", "type": "output"}],
             "edges": [{"from": "in", "to": "ask"}, {"from": "ask", "to": "out"}]}
    flow_of = {}
    holders = args.run_holders * len(sources)
    for user, source in [(f"akis{i}", sources[i // args.run_holders]) for i in range(holders)] + \
                        [("yeni", "127.0.0.2"), ("komsu", sources[0])]:
        caller = Caller(port, user, source)
        status, saved = caller.call("POST", "/api/workflows", graph)
        if status != 201:
            raise RuntimeError(f"POST /api/workflows: {status} {saved}")
        flow_of[user] = (caller, saved["workflow"]["id"])
    out["run quiet"] = [ask_run(*flow_of["yeni"]) for _ in range(quiet_asks(args))]
    stop = threading.Event()
    runners = [RunHolder(*flow_of[f"akis{i}"], stop)
               for i in range(holders) for _ in range(RUN_SLOTS // args.run_holders)]
    for r in runners:
        r.start()
    wait_for(lambda: sum(r.running for r in runners) >= min(RUN_SLOTS, len(runners)), 60)
    out["runs held"] = sum(r.running for r in runners)
    out["run another address"] = asks(lambda: ask_run(*flow_of["yeni"]), args.seconds / 2)
    out["run same address"] = asks(lambda: ask_run(*flow_of["komsu"]), args.seconds / 2)
    stop.set()
    for r in runners:
        r.join()
    out["runs gave way"] = sum(r.cancelled for r in runners)
    out["run errors"] = [str(r.error) for r in runners if r.error]
    return out


def quiet_asks(args):
    return max(4, int(args.seconds / 6))


def summary(answers):
    """"started/asked, median and slowest time of the started ones" for a list of asks."""
    started = [t for what, t in answers if what == "started"]
    others = {}
    for what, _ in answers:
        if what != "started":
            others[what] = others.get(what, 0) + 1
    text = f"{len(started):3d}/{len(answers):<3d} started"
    if started:
        text += f"  first frame/step median {statistics.median(started) * 1e3:8.1f} ms  " \
                f"max {max(started) * 1e3:8.1f} ms"
    if others:
        text += "  " + ", ".join(f"{k}: {v}" for k, v in sorted(others.items()))
    return text


def report_give_way(results, args):
    print(f"turns: {args.holders} accounts of 127.0.0.1 hold all {TURN_SLOTS} turns "
          f"({TURNS_PER_ACCOUNT} conversations each, sent again {AGAIN_AFTER * 1e3:.0f} ms after "
          f"each end) against a model that never answers; runs: {args.run_holders} accounts of "
          f"127.0.0.1 keep all {RUN_SLOTS} workflow runs going. Another account asks every "
          f"{ASK_EVERY} s for {args.seconds / 2:.0f} s from each place.")
    for name, r in results:
        print(f"{name}:")
        print(f"  turns held by the holders before asking: {r['turns held']}; "
              f"runs: {r['runs held']}")
        for key in ("turn quiet", "turn another address", "turn same address",
                    "run quiet", "run another address", "run same address"):
            print(f"  {key:22s} {summary(r[key])}")
        print(f"  holders' turns that gave way: {r['turns gave way']}; runs cancelled: "
              f"{r['runs gave way']}")
        print(f"  peak threads {r['peak threads']}, descriptors {r['peak fds']}, "
              f"RSS {r['peak rss'] / 1024:.1f} MiB")
        for e in r["turn errors"] + r["run errors"]:
            print(f"  holder error: {e}")


def new_conversation(port, user, title):
    """The id of a new conversation of the user."""
    status, conv = http_json_as(port, user, {"title": title})
    if status not in (200, 201):
        raise RuntimeError(f"POST /api/conversations: {status} {conv}")
    return conv["id"] if "id" in conv else conv["conversation"]["id"]


def http_json_as(port, user, body):
    """POST /api/conversations as the user."""
    data = json.dumps(body).encode()
    status, payload = exchange(
        port, (f"POST /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kuvo-User: {user}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
               "Connection: close\r\n\r\n").encode() + data, 30)
    return status, json.loads(payload or b"null")


if __name__ == "__main__":
    main()
