#!/usr/bin/env python3
"""Whether one address holding every connection slot, or many sockets holding unfinished
WebSocket messages, keep another address out, and what the server holds meanwhile; which
sockets give way at the total of messages still arriving; and whether a web page's forms act.

  bench/address_pressure.py path/to/kuvo-ai [another/kuvo-ai ...] [--cap 200] [--sockets 150]
      [--phases slots,largest,forms] [--forms 10]

Each binary in turn is started with HTTP_MAX_CONNECTIONS=cap (no MongoDB, a stand-in for Ollama,
WS_PONG_WAIT=10s) and measured in the phases `--phases` names.

"slots": three steps, each by `--requests` GET /api/health from 127.0.0.2, one new connection
each (median and slowest time, and the answers: a status, or "refused" when the connection
ended without one):
  quiet       nothing else is open;
  idle        127.0.0.1 holds `cap` keep-alive connections, each having asked for /api/health;
  unfinished  `sockets` chat WebSockets from 127.0.0.3 each send 983,040 bytes of a text message
              that they never finish, then an unasked-for pong every 2 s.
After "idle" it prints how many held connections are still open; during "unfinished", how many
sockets the server closed and with which status, and how many were still open once the pong wait
had passed; after each phase the server's peak resident memory (VmHWM).

"largest": 70 chat WebSockets from 127.0.0.3 each send an unfinished text message of 1,000,000
to 1,006,900 bytes (100 apart, in a shuffled order), one after another, 0.05 s apart. Together
they pass the server's 64 MiB total of messages still arriving by about 3 MB: it prints, for each
socket closed (and with which status), its size, its rank among the sockets then holding a
message (1 = the largest) and how many message bytes had been sent when it was seen closed.

"forms": form posts as any web page may send them without asking first: `--forms` each of
POST /api/conversations, POST /api/memories, POST /api/tools and one PUT /api/settings, with no
Origin (as curl), with `Origin: http://evil.example`, and with `Sec-Fetch-Site: cross-site` too;
it prints the answers and how many of the posted records were found stored afterwards.
Loopback only; the phases are bounded in count and time and the script stops by itself.
"""
import argparse
import json
import os
import random
import select
import socket
import statistics
import struct
import tempfile
import time
import urllib.error
import urllib.request

from loopback_peers import (free_port, open_websocket, server_env, start_fake_ollama, start_server,
                            stop_server, wait_listening)

UNFINISHED = 983040
PONG_WAIT = 10
LARGEST_SOCKETS = 70


def vm_hwm_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return -1.0


def dial(port, source, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    """One HTTP answer with a Content-Length body; its status, or None when the connection ended
    (or reset) first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                return None
            body += chunk
        return head.split(b" ", 2)[1].decode()
    except OSError:
        return None


def get(port, source, keep_alive=False, s=None):
    conn = "keep-alive" if keep_alive else "close"
    try:
        s = s or dial(port, source)
        s.sendall(f"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: {conn}\r\n\r\n"
                  .encode())
    except OSError:
        return s, None
    return s, read_answer(s)


def probe(port, requests):
    times, answers = [], {}
    for _ in range(requests):
        t0 = time.monotonic()
        s, status = get(port, "127.0.0.2")
        times.append(1000 * (time.monotonic() - t0))
        if s:
            s.close()
        key = status or "refused"
        answers[key] = answers.get(key, 0) + 1
    return (f"median {statistics.median(times):7.2f} ms  slowest {max(times):7.2f} ms  "
            f"answers {answers}")


def frame(opcode, payload, fin):
    """A client frame masked with a zero key, which leaves the payload as it is."""
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


class Socket:
    """A chat WebSocket holding an unfinished message; reads what the server sends as it comes."""

    def __init__(self, port):
        self.s = open_websocket(port, source="127.0.0.3")
        self.buf = b""
        self.close_code = None
        self.ended = False

    def poll(self):
        while not self.ended:
            r, _, _ = select.select([self.s], [], [], 0)
            if not r:
                return
            try:
                chunk = self.s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                return
            self.buf += chunk
            while len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                at = 2 + (2 if n == 126 else 8 if n == 127 else 0)
                if len(self.buf) < at:
                    break
                if n == 126:
                    n = struct.unpack("!H", self.buf[2:4])[0]
                elif n == 127:
                    n = struct.unpack("!Q", self.buf[2:10])[0]
                if len(self.buf) < at + n:
                    break
                if self.buf[0] & 0x0F == 8 and self.close_code is None:
                    payload = self.buf[at:at + n]
                    self.close_code = struct.unpack("!H", payload[:2])[0] if n >= 2 else 1005
                self.buf = self.buf[at + n:]

    def send(self, data):
        if self.ended:
            return
        try:
            self.s.sendall(data)
        except OSError:
            self.ended = True

    def closed(self):
        self.poll()
        return self.ended or self.close_code is not None


def summary(socks):
    codes = {}
    for k in socks:
        if k.closed():
            key = k.close_code or "no close frame"
            codes[key] = codes.get(key, 0) + 1
    return sum(1 for k in socks if not k.closed()), codes


def slots(port, proc, args):
    print(f"  quiet       {probe(port, args.requests)}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB")
    held = []
    for _ in range(args.cap):
        s, status = get(port, "127.0.0.1", keep_alive=True)
        if status is None:
            break
        held.append(s)
    line = probe(port, args.requests)
    still = 0
    for s in held:
        s.setblocking(False)
        try:
            still += 1 if s.recv(1) else 0
        except BlockingIOError:
            still += 1
        except OSError:
            pass
        s.close()
    print(f"  idle        {line}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB  "
          f"(127.0.0.1 held {len(held)}, still open after: {still})")

    socks = []
    payload = b"a" * UNFINISHED
    for _ in range(args.sockets):
        try:
            k = Socket(port)
        except (OSError, RuntimeError):
            break
        k.send(frame(1, payload, fin=False))
        socks.append(k)
    time.sleep(1)
    line = probe(port, args.requests)
    open_now, codes = summary(socks)
    print(f"  unfinished  {line}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB  "
          f"({len(socks)} sockets x {UNFINISHED} bytes = "
          f"{len(socks) * UNFINISHED / 2**20:.0f} MiB sent; open {open_now}, closed {codes})")
    until = time.monotonic() + PONG_WAIT + 5
    while time.monotonic() < until:
        for k in socks:
            k.send(frame(10, b"", fin=True))
            k.poll()
        time.sleep(2)
    open_now, codes = summary(socks)
    print(f"  after {PONG_WAIT + 5} s of pongs: open {open_now}, closed {codes}  "
          f"VmHWM {vm_hwm_mib(proc.pid):.1f} MiB")
    for k in socks:
        k.s.close()


def largest(port, proc):
    sizes = [1000000 + 100 * i for i in range(LARGEST_SOCKETS)]
    random.Random(60).shuffle(sizes)
    socks, present, closed, sent = [], [], [], 0
    for size in sizes:
        try:
            k = Socket(port)
        except (OSError, RuntimeError) as e:
            print(f"  largest     socket {len(socks) + 1} not opened: {e}")
            break
        k.size = size
        k.send(frame(1, b"m" * size, fin=False))
        socks.append(k)
        present.append(k)
        sent += size
        time.sleep(0.05)
        gone = [k for k in present if k.closed()]
        ranked = sorted((k.size for k in present), reverse=True)
        for k in gone:
            closed.append((k.size, ranked.index(k.size) + 1, sent, k.close_code or "none"))
            present.remove(k)
    time.sleep(1)
    for k in present:
        if k.closed():
            ranked = sorted((k.size for k in present), reverse=True)
            closed.append((k.size, ranked.index(k.size) + 1, sent, k.close_code or "none"))
    print(f"  largest     {len(socks)} sockets of {min(sizes):,}-{max(sizes):,} bytes, "
          f"{sent / 1e6:.1f} MB sent (the total is {(64 << 20) / 1e6:.1f} MB); "
          f"closed {len(closed)}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB")
    for size, rank, at, code in closed:
        print(f"              closed {code}: {size:,} bytes, rank {rank} of those then holding "
              f"one, seen at {at / 1e6:.1f} MB sent")
    for k in socks:
        k.s.close()


def call(port, method, path, body=None, headers=()):
    """The status and the decoded JSON answer of one request (a form body when body is given)."""
    h = dict(headers)
    if body is not None:
        h["Content-Type"] = "application/x-www-form-urlencoded"
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers=h,
                                 data=None if body is None else body.encode())
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None


def forms(port, n):
    senders = [("no Origin (curl)", "curl", ()),
               ("Origin: http://evil.example", "evil", (("Origin", "http://evil.example"),)),
               ("Sec-Fetch-Site: cross-site", "site", (("Origin", "http://evil.example"),
                                                       ("Sec-Fetch-Site", "cross-site")))]
    # (what, where it is posted, the field that carries the mark, more fields, where it is listed)
    posts = [("conversations", "/api/conversations", "title", "", "/api/conversations?limit=200"),
             ("memories", "/api/memories", "content", "", "/api/memories?limit=200"),
             ("tools", "/api/tools", "name", "&description=sayfadan", "/api/tools?limit=200")]
    for label, tag, headers in senders:
        cells = []
        for name, path, key, more, listing in posts:
            marks = [f"sayfa{tag}{name}{i}x{random.randrange(10**9)}" for i in range(n)]
            answers = {}
            for m in marks:
                status, _ = call(port, "POST", path, f"{key}={m}{more}", headers)
                answers[status] = answers.get(status, 0) + 1
            _, listed = call(port, "GET", listing)
            found = {item.get(key) for item in (listed or {}).get("items") or []}
            cells.append(f"{name} {answers} stored {sum(m in found for m in marks)}/{n}")
        mark = f"sayfa-{tag}-{random.randrange(10**9)}"
        status, _ = call(port, "PUT", "/api/settings", f"model={mark}", headers)
        _, now = call(port, "GET", "/api/settings")
        cells.append(f"settings {status} model changed {'yes' if now.get('model') == mark else 'no'}")
        print(f"  forms       {label:29s} " + "; ".join(cells))


def run(binary, args):
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    port = free_port()
    env = server_env(port, fake, work)
    env.update({"HTTP_MAX_CONNECTIONS": str(args.cap), "WS_PING_INTERVAL": "5s",
                "WS_PONG_WAIT": f"{PONG_WAIT}s", "LOG_LEVEL": "warn"})
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        get(port, "127.0.0.2")[0].close()  # the first request's one-off costs are not counted
        print(f"{binary}  (HTTP_MAX_CONNECTIONS={args.cap})")
        phases = args.phases.split(",")
        if "slots" in phases:
            slots(port, proc, args)
        if "largest" in phases:
            largest(port, proc)
        if "forms" in phases:
            forms(port, args.forms)
    finally:
        stop_server(proc)
        fake.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--cap", type=int, default=200)
    ap.add_argument("--sockets", type=int, default=150)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--phases", default="slots,largest,forms")
    ap.add_argument("--forms", type=int, default=10)
    args = ap.parse_args()
    for binary in args.binaries:
        run(binary, args)


if __name__ == "__main__":
    main()
