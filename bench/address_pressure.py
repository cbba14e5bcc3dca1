#!/usr/bin/env python3
"""Whether one address holding every connection slot, or many sockets holding unfinished
WebSocket messages or requests, keep another address out, and what the server holds meanwhile.

  bench/address_pressure.py path/to/kuvo-ai [another/kuvo-ai ...] [--cap 200] [--sockets 150]
      [--phases idle,unfinished,largest,forms,slowheads,slowbodies,bodies,racing,idlesockets,
                idlehttp,lone]
      [--seconds 20] [--bodies 5000] [--race-cap 20] [--forms 10] [--idle-sockets 5000]
      [--idle-conns 8000]

Each binary in turn is started with HTTP_MAX_CONNECTIONS=cap (no MongoDB, a stand-in for Ollama,
WS_PONG_WAIT=10s) and measured in phases, each by `--requests` GET /api/health from 127.0.0.2,
one new connection each (median and slowest time, and the answers: a status, or "refused" when
the connection ended without one):
  quiet       nothing else is open;
  idle        127.0.0.1 holds `cap` keep-alive connections, each having asked for /api/health;
  unfinished  `sockets` chat WebSockets from 127.0.0.3 each send 983,040 bytes of a text message
              that they never finish, then an unasked-for pong every 2 s.
After "idle" it prints how many held connections are still open; during "unfinished", how many
sockets the server closed and with which status, and how many were still open once the pong wait
had passed; after each phase the server's peak resident memory (VmHWM).
  largest     70 chat WebSockets from 127.0.0.3 each send an unfinished text message of
              1,000,000 to 1,006,900 bytes (100 apart, in a shuffled order), one after another,
              0.05 s apart. Together they pass the server's 64 MiB total of messages still
              arriving by about 3 MB of message bytes (more with the read buffer each is counted
              with): it prints, for each socket closed (and with which status), its size, its
              rank among the sockets then holding a message (1 = the largest) and how many
              message bytes had been sent when it was seen closed.
  forms       form posts as any web page may send them without asking first: `--forms` each of
              POST /api/conversations, POST /api/memories, POST /api/tools and one PUT
              /api/settings, with no Origin (as curl), with `Origin: http://evil.example`, and
              with `Sec-Fetch-Site: cross-site` too; it prints the answers and how many of the
              posted records were found stored afterwards.

The phases below each start the binary afresh and, while the pressure lasts (`--seconds`), ask
for /api/health from 127.0.0.2 every 0.25 s on a new connection: printed are its success rate,
median and slowest time, the longest stretch it was refused, beside its quiet time, and the
server's peak memory (VmHWM) and open descriptors (sampled every 50 ms, beyond those it had
quiet):
  slowheads   `cap` connections from 127.0.0.1 each send a request head a byte a second and are
              opened again as soon as the server ends them;
  slowbodies  the same with a whole head announcing a 100-byte body, then a byte every 3 s;
  bodies      `bodies` connections from 127.0.0.1 (HTTP_MAX_CONNECTIONS = bodies + 1000), each a
              POST announcing 1 MiB and sending 1 MiB - 1 of it, opened one after another;
  racing      at HTTP_MAX_CONNECTIONS=race-cap, race-cap keep-alive connections from 127.0.0.1
              that ask again and again (idle and busy in turn), while new connections from it
              each send an unfinished head and stay (up to 2,000 kept).
The phases below each start the binary afresh too, and print the server's resident memory (VmRSS)
and its peak (VmHWM) quiet, after the pressure and once it has stopped:
  idlesockets `idle-sockets` chat WebSockets from 127.0.0.3, one after another, each send one
              whole text message of 65,536 bytes, read the answer and stay open, silent;
  idlehttp    `idle-conns` keep-alive connections from 127.0.0.1, each answered one
              GET /api/health and left open, silent;
  lone        chat WebSockets from 127.0.0.3 each send an unfinished text message of 500,000
              bytes, one after another until the server closes one of them (the server's 64 MiB
              total of messages still arriving), then a lone socket from 127.0.0.2 sends a
              1,000,000-byte message 50,000 bytes at a time while 127.0.0.3 opens a new socket
              of 500,000 bytes for each of its own that the server closed; printed are whether
              the lone message was answered or closed (and with which status, at how many bytes
              sent) and how many of 127.0.0.3's sockets were closed.
The script raises its descriptor limit to the hard limit (the server inherits it); "bodies" needs
about twice `bodies` descriptors on each side, "idlesockets" and "idlehttp" as many as they open.
Loopback only; the phases are bounded in count and time and the script stops by itself.
"""
import argparse
import collections
import contextlib
import json
import os
import random
import select
import selectors
import socket
import statistics
import struct
import tempfile
import threading
import time
import urllib.error
import urllib.request

from loopback_peers import (free_port, open_websocket, raise_descriptor_limit, server_env,
                            start_fake_ollama, start_server, stop_server, wait_listening)

UNFINISHED = 983040
PONG_WAIT = 10
LARGEST_SOCKETS = 70


def status_mib(pid, field):
    """A size in the server's /proc status (VmRSS, VmHWM), in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return -1.0


def vm_hwm_mib(pid):
    return status_mib(pid, "VmHWM")


def dial(port, source, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(s):
    """One HTTP answer with a Content-Length body: its status (text) and body, or (None, b"")
    when the connection ended (or reset) first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(max(4096, length - len(body)))
            if not chunk:
                return None, b""
            body += chunk
        return head.split(b" ", 2)[1].decode(), body
    except OSError:
        return None, b""


def read_answer(s):
    """One HTTP answer with a Content-Length body; its status, or None when the connection ended
    (or reset) first."""
    return read_reply(s)[0]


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


def readable(sock, timeout):
    """True when the socket has something to read (or has ended) within the timeout in seconds;
    poll, not select, so that descriptors past 1,024 work too."""
    p = select.poll()
    p.register(sock, select.POLLIN)
    return bool(p.poll(timeout * 1000))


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

    def __init__(self, port, source="127.0.0.3"):
        self.s = open_websocket(port, source=source)
        self.buf = b""
        self.close_code = None
        self.ended = False
        self.texts = 0  # text frames the server sent

    def poll(self):
        while not self.ended:
            if not readable(self.s, 0):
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
                if self.buf[0] & 0x0F == 1:
                    self.texts += 1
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


def pong_all(socks):
    """A pong nobody asked for on each socket, which keeps the server's read deadline moving, and
    what the server sent meanwhile."""
    for k in socks:
        k.send(frame(10, b"", fin=True))
        k.poll()


def summary(socks):
    codes = {}
    for k in socks:
        if k.closed():
            key = k.close_code or "no close frame"
            codes[key] = codes.get(key, 0) + 1
    return sum(1 for k in socks if not k.closed()), codes


@contextlib.contextmanager
def served(binary, cap):
    """The binary serving on a free loopback port at HTTP_MAX_CONNECTIONS=cap, warmed by one
    request from 127.0.0.2; yields (process, port)."""
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    port = free_port()
    env = server_env(port, fake, work)
    env.update({"HTTP_MAX_CONNECTIONS": str(cap), "WS_PING_INTERVAL": "5s",
                "WS_PONG_WAIT": f"{PONG_WAIT}s", "LOG_LEVEL": "warn"})
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        get(port, "127.0.0.2")[0].close()  # the first request's one-off costs are not counted
        yield proc, port
    finally:
        stop_server(proc)
        fake.shutdown()


def run(binary, args):
    with served(binary, args.cap) as (proc, port):
        print(f"{binary}  (HTTP_MAX_CONNECTIONS={args.cap})")
        print(f"  quiet       {probe(port, args.requests)}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB")
        if "idle" in args.phases:
            idle_phase(proc, port, args)
        if "unfinished" in args.phases:
            unfinished_phase(proc, port, args)
        if "largest" in args.phases:
            largest(port, proc)
        if "forms" in args.phases:
            forms(port, args.forms)


def hold_largest(port, source="127.0.0.3"):
    """The sockets of the "largest" phase from the source address, each holding its unfinished
    message: the sockets, for each one closed (its size, its rank among the sockets then holding
    one, the message bytes sent when it was seen closed, its status), the bytes sent, and why a
    socket could not be opened (or None)."""
    sizes = [1000000 + 100 * i for i in range(LARGEST_SOCKETS)]
    random.Random(60).shuffle(sizes)
    socks, present, closed, sent, problem = [], [], [], 0, None
    for size in sizes:
        try:
            k = Socket(port, source)
        except (OSError, RuntimeError) as e:
            problem = f"socket {len(socks) + 1} not opened: {e}"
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
    return socks, closed, sent, problem


def largest(port, proc):
    socks, closed, sent, problem = hold_largest(port)
    if problem:
        print(f"  largest     {problem}")
    sizes = [1000000 + 100 * i for i in range(LARGEST_SOCKETS)]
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


def close_counting_open(socks):
    """Closes the sockets; how many of them the server had not ended (answered or not)."""
    still = 0
    for s in socks:
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            still += 1
        except OSError:
            pass
        s.close()
    return still


def idle_phase(proc, port, args):
    held = []
    for _ in range(args.cap):
        s, status = get(port, "127.0.0.1", keep_alive=True)
        if status is None:
            break
        held.append(s)
    line = probe(port, args.requests)
    still = close_counting_open(held)
    print(f"  idle        {line}  VmHWM {vm_hwm_mib(proc.pid):.1f} MiB  "
          f"(127.0.0.1 held {len(held)}, still open after: {still})")


def unfinished_phase(proc, port, args):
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
        pong_all(socks)
        time.sleep(2)
    open_now, codes = summary(socks)
    print(f"  after {PONG_WAIT + 5} s of pongs: open {open_now}, closed {codes}  "
          f"VmHWM {vm_hwm_mib(proc.pid):.1f} MiB")
    for k in socks:
        k.s.close()


def memory(pid):
    return f"VmRSS {status_mib(pid, 'VmRSS'):7.1f} MiB  VmHWM {status_mib(pid, 'VmHWM'):7.1f} MiB"


def idle_sockets(binary, n):
    """n chat sockets, each sending one whole 64 KiB message and then keeping silent."""
    with served(binary, n + 100) as (proc, port):
        print(f"{binary}  idlesockets ({n} sockets of one 65,536-byte message each)")
        print(f"  quiet       {memory(proc.pid)}")
        payload = frame(1, b'{"type":"' + b"a" * (65536 - 11) + b'"}', fin=True)
        socks, answered, alive = [], 0, time.monotonic()
        for _ in range(n):
            if time.monotonic() - alive > 2:
                pong_all(socks)  # silent otherwise
                alive = time.monotonic()
            try:
                k = Socket(port)
            except (OSError, RuntimeError) as e:
                print(f"  socket {len(socks) + 1} not opened: {e}")
                break
            k.send(payload)
            # Its answer, so that the message has been read whole before the next socket starts.
            until = time.monotonic() + 10
            while not k.texts and not k.closed() and time.monotonic() < until:
                readable(k.s, 0.1)
                k.poll()
            answered += 1 if k.texts else 0
            socks.append(k)
        pong_all(socks)
        time.sleep(1)
        open_now, codes = summary(socks)
        print(f"  idle        {memory(proc.pid)}  ({len(socks)} opened, {answered} answered, "
              f"open {open_now}, closed {codes})")
        for k in socks:
            k.s.close()
        time.sleep(1)
        print(f"  closed      {memory(proc.pid)}")


def idle_http(binary, n):
    """n keep-alive connections, each answered once and then silent."""
    with served(binary, n + 100) as (proc, port):
        print(f"{binary}  idlehttp ({n} keep-alive connections)")
        print(f"  quiet       {memory(proc.pid)}")
        held = []
        for _ in range(n):
            s, status = get(port, "127.0.0.1", keep_alive=True)
            if status is None:
                if s:
                    s.close()
                break
            held.append(s)
        time.sleep(1)
        line = probe(port, 20)
        print(f"  idle        {memory(proc.pid)}  ({len(held)} held; another address: {line})")
        still = close_counting_open(held)
        time.sleep(1)
        print(f"  closed      {memory(proc.pid)}  (still open when closed: {still})")


def lone(binary):
    """Many sockets of one address holding unfinished messages at the total, and a lone socket of
    another address sending one larger message meanwhile."""
    many_size, lone_size, step = 500000, 1000000, 50000
    with served(binary, 1000) as (proc, port):
        print(f"{binary}  lone (sockets of {many_size:,} bytes from 127.0.0.3 up to the total, "
              f"one of {lone_size:,} from 127.0.0.2)")
        print(f"  quiet       {memory(proc.pid)}")
        body = frame(1, b"m" * many_size, fin=False)

        def open_many():
            k = Socket(port)
            k.send(body)
            return k

        # Up to the total, however the server counts it: until it closes one of them.
        socks = []
        while len(socks) < 300 and not any(k.closed() for k in socks):
            socks.append(open_many())
            time.sleep(0.01)
        time.sleep(1)
        _, before = summary(socks)
        lone_sock = Socket(port, source="127.0.0.2")
        sent, closed, outcome = 0, 0, None
        ended = lambda: f"closed {lone_sock.close_code or 'without a close frame'}"
        while sent < lone_size and outcome is None:
            chunk = b"l" * step
            lone_sock.send(frame(0 if sent else 1, chunk, fin=False))
            sent += step
            time.sleep(0.01)
            for i, k in enumerate(socks):
                if k.closed():
                    closed += 1
                    k.s.close()
                    socks[i] = open_many()
            if lone_sock.closed():
                outcome = f"{ended()} at {sent:,} bytes"
        if outcome is None:
            lone_sock.send(frame(0, b"", fin=True))
            until = time.monotonic() + 10
            while outcome is None and time.monotonic() < until:
                readable(lone_sock.s, 0.1)
                lone_sock.poll()
                if lone_sock.close_code is not None or lone_sock.ended:
                    outcome = f"{ended()} at the end"
                elif lone_sock.texts:
                    outcome = "answered whole"
            outcome = outcome or "no answer in 10 s"
        print(f"  lone        {outcome}")
        print(f"  127.0.0.3   {len(socks)} sockets, closed before the lone one started {before}; "
              f"while it sent {closed} (each replaced)  {memory(proc.pid)}")
        for k in socks:
            k.s.close()
        lone_sock.s.close()


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Sampler(threading.Thread):
    """The most descriptors the server held, looked at every 50 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.stopped = pid, 0, threading.Event()

    def run(self):
        while not self.stopped.wait(0.05):
            self.most = max(self.most, descriptors(self.pid))

    def stop(self):
        self.stopped.set()
        self.join()
        return self.most


def probe_for(port, seconds, every=0.25):
    """GET /api/health from 127.0.0.2 every `every` seconds for the seconds, each on a new
    connection: the success rate, median and slowest time, and the longest stretch refused."""
    times, ok, asked = [], 0, 0
    refused_since, longest = None, 0.0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        t0 = time.monotonic()
        s, status = get(port, "127.0.0.2")
        if s:
            s.close()
        asked += 1
        if status == "200":
            ok += 1
            times.append(1000 * (time.monotonic() - t0))
            if refused_since is not None:
                longest = max(longest, time.monotonic() - refused_since)
            refused_since = None
        elif refused_since is None:
            refused_since = t0
        time.sleep(max(0.0, every - (time.monotonic() - t0)))
    if refused_since is not None:
        longest = max(longest, time.monotonic() - refused_since)
    med = f"{statistics.median(times):7.2f}" if times else "      -"
    slow = f"{max(times):7.2f}" if times else "      -"
    return (f"answered {ok}/{asked} ({100 * ok / max(asked, 1):5.1f} %)  median {med} ms  "
            f"slowest {slow} ms  longest refused {longest:5.1f} s")


class Trickle(threading.Thread):
    """n connections from the source address, each sending `start` and then one byte of `rest`
    (repeated without end) every `every` seconds, opened again as soon as the server ends one."""

    def __init__(self, port, n, start, rest, every, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.n, self.start_bytes, self.rest, self.every = port, n, start, rest, every
        self.source, self.ended, self.stopped = source, 0, threading.Event()

    def open(self, sel, due):
        try:
            s = dial(self.port, self.source)
            s.setblocking(False)
            s.send(self.start_bytes)
        except OSError:
            return
        sel.register(s, selectors.EVENT_READ)
        due[s] = [time.monotonic() + self.every, 0]

    def run(self):
        sel, due = selectors.DefaultSelector(), {}
        for _ in range(self.n):
            self.open(sel, due)
        while not self.stopped.is_set():
            for key, _ in sel.select(0.05):
                s = key.fileobj
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                sel.unregister(s)
                s.close()
                del due[s]
                self.ended += 1
                self.open(sel, due)
            now = time.monotonic()
            for s, d in list(due.items()):
                if d[0] <= now:
                    try:
                        i = d[1] % len(self.rest)
                        s.send(self.rest[i:i + 1])
                    except OSError:
                        pass
                    d[0], d[1] = now + self.every, d[1] + 1
            while len(due) < self.n and not self.stopped.is_set():
                self.open(sel, due)
        for s in due:
            s.close()

    def stop(self):
        self.stopped.set()
        self.join()


def pressure(binary, name, cap, args, attack, note=""):
    """Starts the binary at the cap, probes it quiet, then while attack(port) (a thread, stopped
    after) presses, and prints both with the server's peaks."""
    with served(binary, cap) as (proc, port):
        quiet = probe_for(port, min(5, args.seconds))
        quiet_fds = descriptors(proc.pid)
        sampler = Sampler(proc.pid)
        sampler.start()
        load = attack(port)
        load.start()
        time.sleep(1)
        line = probe_for(port, args.seconds)
        load.stop()
        most = sampler.stop()
        print(f"{binary}  {name} (HTTP_MAX_CONNECTIONS={cap})")
        print(f"  quiet       {quiet}")
        print(f"  {name:11} {line}")
        print(f"  server      VmHWM {vm_hwm_mib(proc.pid):.1f} MiB  descriptors at most {most} "
              f"({most - quiet_fds} beyond quiet){note(load) if note else ''}")


class Bodies(threading.Thread):
    """`n` connections from the source address, one after another, each a POST announcing 1 MiB
    that sends 1 MiB - 1 of it and waits (or sends `payload` instead and waits)."""

    def __init__(self, port, n, source="127.0.0.1", payload=None):
        super().__init__(daemon=True)
        self.port, self.n, self.source, self.socks, self.ended = port, n, source, [], 0
        self.payload = payload or (
            b"POST /api/conversations HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n"
            + b"a" * (2**20 - 1))
        self.stopped = threading.Event()

    def run(self):
        for _ in range(self.n):
            if self.stopped.is_set():
                break
            try:
                s = dial(self.port, self.source)
                self.socks.append(s)
                s.sendall(self.payload)
            except OSError:
                self.ended += 1
        self.stopped.wait()

    def stop(self):
        self.stopped.set()
        self.join()
        self.still = close_counting_open(self.socks)


class Racing(threading.Thread):
    """`cap` keep-alive connections from the source address asking again and again, and new
    connections from it each sending an unfinished head and staying (the 2,000 latest kept)."""

    def __init__(self, port, cap, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.cap, self.source = port, cap, source
        self.stopped, self.newcomers = threading.Event(), 0

    def keeper(self):
        s = None
        while not self.stopped.is_set():
            try:
                s, status = get(self.port, self.source, keep_alive=True, s=s)
            except OSError:
                status = None
            if status is None:
                if s:
                    s.close()
                s = None
        if s:
            s.close()

    def run(self):
        keepers = [threading.Thread(target=self.keeper, daemon=True) for _ in range(self.cap)]
        for k in keepers:
            k.start()
        kept = collections.deque()
        while not self.stopped.is_set():
            try:
                s = dial(self.port, self.source)
                s.send(b"GET /api/health HTTP/1.1\r\nHost: localhost\r\n")
                kept.append(s)
                self.newcomers += 1
            except OSError:
                pass
            while len(kept) > 2000:
                kept.popleft().close()
            time.sleep(0.001)
        for k in keepers:
            k.join()
        for s in kept:
            s.close()

    def stop(self):
        self.stopped.set()
        self.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--cap", type=int, default=200)
    ap.add_argument("--sockets", type=int, default=150)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--phases",
                    default="idle,unfinished,largest,forms,slowheads,slowbodies,bodies,racing,"
                            "idlesockets,idlehttp,lone")
    ap.add_argument("--forms", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--bodies", type=int, default=5000)
    ap.add_argument("--race-cap", type=int, default=20)
    ap.add_argument("--idle-sockets", type=int, default=5000)
    ap.add_argument("--idle-conns", type=int, default=8000)
    args = ap.parse_args()
    args.phases = set(args.phases.split(","))
    raise_descriptor_limit()
    phases = [
        ("slowheads", lambda b: pressure(
            b, "slowheads", args.cap, args,
            lambda port: Trickle(port, args.cap, b"G",
                                 b"ET / HTTP/1.1\r\nX-a: " + b"a" * 60000, 1),
            lambda t: f"  (slow connections ended {t.ended})")),
        ("slowbodies", lambda b: pressure(
            b, "slowbodies", args.cap, args,
            lambda port: Trickle(port, args.cap, b"POST /api/conversations HTTP/1.1\r\n"
                                 b"Host: localhost\r\nContent-Length: 100\r\n\r\n", b"a", 3),
            lambda t: f"  (slow connections ended {t.ended})")),
        ("bodies", lambda b: pressure(
            b, "bodies", args.bodies + 1000, args, lambda port: Bodies(port, args.bodies),
            lambda t: f"  ({args.bodies} bodies of 1 MiB - 1: ended while sending {t.ended}, "
                      f"open at the end {t.still})")),
        ("racing", lambda b: pressure(
            b, "racing", args.race_cap, args, lambda port: Racing(port, args.race_cap),
            lambda t: f"  (newcomers {t.newcomers})")),
        ("idlesockets", lambda b: idle_sockets(b, args.idle_sockets)),
        ("idlehttp", lambda b: idle_http(b, args.idle_conns)),
        ("lone", lone),
    ]
    for binary in args.binaries:
        if args.phases & {"idle", "unfinished", "largest", "forms"}:
            run(binary, args)
    for name, phase in phases:
        if name in args.phases:
            for binary in args.binaries:
                phase(binary)


if __name__ == "__main__":
    main()
