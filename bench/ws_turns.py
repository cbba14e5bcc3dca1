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
"""

import argparse
import json
import os
import selectors
import socket
import statistics
import tempfile
import threading
import time

from loopback_peers import (free_port, open_websocket, server_env, start_server, stop_server,
                            wait_listening)
from ws_churn import read_frame, threads
from ws_login_frames import ThreadPeak

TAGS = b'{"models":[{"name":"m:latest","size":1,"modified_at":"2024-01-01T00:00:00Z"}]}'


class SilentModel:
    """Answers GET /api/tags; takes every other request and never answers it. One thread for
    all connections, so the connections it holds cost the bench nothing else."""

    def __init__(self):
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
        self._t = threading.Thread(target=self._loop, daemon=True)
        self._t.start()

    def _loop(self):
        while not self._stop:
            for key, _ in self._sel.select(timeout=0.1):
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

    def shutdown(self):
        self._stop = True
        self._t.join()
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Peaks(ThreadPeak):
    """The server's largest thread and descriptor counts, sampled every few milliseconds."""

    def __init__(self, pid):
        self.fds = 0
        super().__init__(pid)

    def _watch(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, threads(self.pid))
                self.fds = max(self.fds, descriptors(self.pid))
            except OSError:
                pass
            time.sleep(0.005)


def exchange(port, request, timeout):
    """Sends one whole request on a new connection; returns the status and the body, read to
    the connection's end and unchunked."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(request)
    with sock, sock.makefile("rb") as f:
        raw = f.read()
    head, _, payload = raw.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        body = b""
        while payload:
            size, _, rest = payload.partition(b"\r\n")
            n = int(size.split(b";")[0], 16)
            if n == 0:
                break
            body, payload = body + rest[:n], rest[n + 2:]
        payload = body
    return (int(head.split(b" ", 2)[1]) if raw else 0), payload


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


def measure(binary, args):
    """One server's figures: quiet, then while one account's turns wait."""
    model = SilentModel()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-ws-turns-")
    env = server_env(port, model, work)
    env.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(binary, env, work)
    socks = []
    try:
        wait_listening(port)
        loader, other = "yuk", "diger"
        frames = args.sockets * args.turns
        convs = []
        for i in range(frames):
            status, conv = http_json_as(port, loader, {"title": f"yük {i}"})
            if status not in (200, 201):
                raise RuntimeError(f"POST /api/conversations: {status} {conv}")
            convs.append(conv["id"] if "id" in conv else conv["conversation"]["id"])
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
    args = ap.parse_args()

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
