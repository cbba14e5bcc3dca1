#!/usr/bin/env python3
"""Every row of the README's table "What one caller can make the server hold", played as an
attacker would, and what another caller got meanwhile, side by side for several builds.

  bench/attack_rows.py [--rows r1,r2,...] [--addresses 1,2,4] [--seconds N] [--quiet N]
                       [--list] [--mongo-fixture build/test/testing/kuvo_mongo_fixture]
                       BINARY|LABEL=BINARY [BINARY|LABEL=BINARY ...]

For each row in turn, each binary in turn is started afresh (in-memory stores unless the row
needs MongoDB, a stand-in for Ollama as the other drivers start it) and played:
  quiet   another caller asks every 0.25 s for --quiet seconds (3): its median time;
  loaded  the row's attacker takes what the row bounds, and the other caller asks the same way
          for --seconds (12): how many of its asks were answered as asked, and their median and
          99th-percentile time.
The other caller is another address (127.0.0.2, or another IPv6 /64) or another account, as fits
the row. Meanwhile the server's threads (/proc/PID/task) and descriptors (/proc/PID/fd) are
sampled every 20 ms and its peak resident memory (VmHWM) is read at the end; a server whose
memory passes --guard-mib (4096) is killed, so a build without a bound cannot take the machine.
Printed: a line per row, number of attacker addresses and binary as each ends, then the whole
table, then per row its attacker, the README's bound for it (per caller and in total) and what
each attacker got.

A row whose bound has a total that callers share is played once for each number N of
--addresses (1 by default) with its attacker spread over N addresses, each doing what the one
address does, with accounts (or users) of its own where the row has them, so N times the load:
127.0.0.1, then 127.0.0.3 on (127.0.0.2 is the other caller's), and for the IPv6 row the /64s
2001:db8:1::, then 2001:db8:3:: on. A row whose bounds are a caller's own, or whose attacker
already comes from ever new addresses, is played once, when 1 is among the numbers; --list says
why.

The program runs itself in a network namespace of its own (unshare -rn; -n as root, so that
sys.exec has another user to run its programs as) with lo up and 2001:db8::/32 made local on lo
(the attacker's /64s, and 2001:db8:2::/64 for another holder), so every address it uses is
loopback and nothing leaves the machine. It raises its descriptor limit to the hard limit,
which the servers inherit. The "db-searches" and "ws-frame-threads" rows need the MongoDB test
server's launcher of a test build (--mongo-fixture); without it those rows say so. --list
prints the rows, their attackers and the README's bounds they play.
"""
import argparse
import base64
import collections
import http.server
import json
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.parse

from address_pressure import Bodies, Racing, Trickle, frame, hold_largest, read_answer
from db_peers import DelayProxy, seed, start_db_server, stop_db_server
from form_fields import header_lines_body
from login_flood import PASSWORD, PROBE_ACCOUNTS
from loopback_peers import (JsonPeer, Peaks, attacker_addresses, descriptors, dial, exchange,
                            free_port, open_websocket, proc_status, raise_descriptor_limit,
                            server_env, start_fake_ollama, start_server, stop_server,
                            wait_listening)
from biz_records import answer as biz_answer, measure as measure_biz
from knowledge_lock import Writes, fill as fill_knowledge, run_phase as knowledge_phase
from request_threads import run_row, run_ws_row
from slow_search import heavy_search, run_phase
from store_budget import fill, words
from swarm import Swarm, Together, describe
from tiny_bodies import flood
from tls_peers import certificate, open_tls_websocket, tls_exchange
from workflow_list_memory import make_runs
from ws_turns import (SilentModel, hold_runs, hold_turns, new_conversation, next_text, send_json,
                      wait_for)

NETNS_MARK = "KUVO_ATTACK_NETNS"
ATTACKER_64 = "2001:db8:1::"
OTHER_64 = "2001:db8:2::"
ASK_EVERY = 0.25

# ---- The run's own namespace ----


def enter_namespace():
    """Runs this program again inside a network namespace of its own, unless it is already."""
    if os.environ.get(NETNS_MARK):
        return
    script = "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && exec \"$@\""
    env = dict(os.environ, **{NETNS_MARK: "1"})
    # Root needs no user namespace for a network namespace, and one would leave sys.exec no
    # other user to run its programs as.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    cmd = unshare + ["sh", "-c", script, "sh", sys.executable,
                     os.path.abspath(__file__)] + sys.argv[1:]
    sys.exit(subprocess.run(cmd, env=env).returncode)


def attacker_64s(n):
    """n /64s an attacker's IPv6 callers come from: 2001:db8:1::, then 2001:db8:3:: on."""
    return [ATTACKER_64] + [f"2001:db8:{i:x}::" for i in range(3, n + 2)]


def spread(n, make):
    """The attacker make(address) builds, once for each of n attacker addresses, as one."""
    return Together(make(a) for a in attacker_addresses(n))


def own(name, i):
    """The name of the account or user of the i-th attacker address: the row's for the first."""
    return name if i == 0 else f"{name}{i}"


# ---- One fresh server for one row ----


class Served:
    """A kuvo-ai started for one row, with its peaks sampled from the start."""

    def __init__(self, proc, port, host, args, cleanup):
        self.proc, self.port, self.host, self.cleanup = proc, port, host, cleanup
        wait_listening(port, 60, host)
        self.peaks = Peaks(proc.pid, every=0.02, guard_kb=args.guard_mib << 10)
        self.quiet_fds = descriptors(proc.pid)
        self.base = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
        self.work = None
        self.tls = False  # the server listens with TLS: the other caller asks over TLS too

    def finish(self):
        """The peaks and how the server fared; once."""
        self.peaks.stop()
        alive = self.proc.poll() is None
        hwm = proc_status(self.proc.pid, "VmHWM") / 1024 if alive else 0
        return {"rss": max(hwm, self.peaks.hwm) or None,
                "threads": self.peaks.peak, "fds": self.peaks.fds, "quiet fds": self.quiet_fds,
                "fate": ("killed by the driver past the memory guard" if self.peaks.guarded
                         else "" if alive else f"ended by itself ({self.proc.returncode})")}

    def close(self):
        self.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def serve(binary, args, env=None, host="127.0.0.1", model=None, peers=(), dirs=()):
    """The binary on the in-memory stores, without accounts unless env turns them on, in front
    of model (a stand-in answering the model list when none is given); the other stand-in peers
    are shut down with it, and its work folder and the other dirs taken out."""
    if model is None:
        model = start_fake_ollama()
        model.handle_error = quietly  # the server hanging up on a refused chat call is no news
    work = tempfile.mkdtemp(prefix="kuvo-attack-")
    port = free_port()
    full = server_env(port, model, work)
    full.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                 "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    if host != "127.0.0.1":
        full["HTTP_ADDR"] = f"[{host}]:{port}"
    full.update(env or {})
    proc = start_server(binary, full, work)

    def cleanup():
        stop_server(proc)
        for peer in (model, *peers):
            peer.shutdown()
        for folder in (work, *dirs):
            shutil.rmtree(folder, ignore_errors=True)

    srv = Served(proc, port, host, args, cleanup)
    srv.work = work
    return srv


# ---- Requests of the other caller and of the attackers ----


def request(method, path, body=None, headers=(), keep_alive=False, form=False):
    """The bytes of one request; body is bytes or text as it stands (a form when form is set),
    or a value sent as JSON."""
    if body is None:
        data, ctype = b"", None
    elif isinstance(body, (bytes, str)):
        data = body.encode() if isinstance(body, str) else body
        ctype = "application/x-www-form-urlencoded" if form else "application/json"
    else:
        data, ctype = json.dumps(body, ensure_ascii=False).encode(), "application/json"
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost",
             f"Connection: {'keep-alive' if keep_alive else 'close'}"]
    lines += [f"{k}: {v}" for k, v in headers]
    if ctype:
        lines.append(f"Content-Type: {ctype}")
    if data or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(data)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + data


def call(srv, method, path, body=None, headers=(), source=None, timeout=60, form=False):
    """One request on a connection of its own: (status, body); status None when the connection
    ended without an answer, "timeout" when none came within the timeout."""
    try:
        req = request(method, path, body, headers, form=form)
        if srv.tls:
            status, payload = tls_exchange(dial(srv.port, source, srv.host, timeout), req)
        else:
            status, payload = exchange(srv.port, req, timeout, source, srv.host)
    except socket.timeout:
        return "timeout", b""
    except OSError:
        return None, b""
    return status or None, payload


def parsed(payload):
    try:
        return json.loads(payload or b"null")
    except ValueError:
        return None


def as_user(name):
    return [("X-Kuvo-User", name)]


def bearer(token):
    return [("Authorization", f"Bearer {token}")]


def timed(fn, ok):
    """An ask: (answered as asked, seconds, what it got)."""
    start = time.monotonic()
    status, payload = fn()
    took = time.monotonic() - start
    return status in ok, took, str(status) if status else "no answer"


def ask_for(fn, seconds, every=ASK_EVERY):
    """fn() every `every` seconds for the seconds: its asks."""
    out = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        start = time.monotonic()
        out.append(fn())
        time.sleep(max(0.0, every - (time.monotonic() - start)))
    return out


def register(srv, name, source="127.0.0.1"):
    """A new account (accounts on): its token and id."""
    status, payload = call(srv, "POST", "/api/auth/register",
                           {"username": name, "password": PASSWORD}, source=source)
    body = parsed(payload)
    if status != 200:
        raise RuntimeError(f"register {name}: {status} {payload[:200]!r}")
    return body["token"], body["user"]["id"]


def health(srv, source):
    return timed(lambda: call(srv, "GET", "/api/health", source=source, timeout=30), {200})


# ---- Chat sockets ----


class WsAsker:
    """Another caller's chat socket: a ping frame (padded to about `pad` bytes) and the time to
    its pong; a socket that ended is opened again at the next ask."""

    def __init__(self, port, headers, source, pad=0):
        self.port, self.headers, self.source, self.pad = port, headers, source, pad
        self.sock, self.n = None, 0

    def __call__(self):
        self.n += 1
        rid = f"p{self.n}"
        frame_ = {"type": "ping", "id": rid}
        if self.pad:
            frame_["pad"] = "x" * self.pad
        start = time.monotonic()
        try:
            if self.sock is None:
                self.sock = open_websocket(self.port, "/ws", self.headers, timeout=30,
                                           source=self.source)
            self.sock.sendall(frame(1, json.dumps(frame_).encode(), fin=True))
            while True:
                f = next_text(self.sock, 30)
                if f is None:
                    return False, time.monotonic() - start, "no pong"
                if f.get("type") == "pong" and f.get("replyTo") == rid:
                    return True, time.monotonic() - start, "pong"
        except (OSError, RuntimeError):
            self.close()
            return False, time.monotonic() - start, "socket closed"

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None


def close_code(sock, seconds):
    """How the server ended a socket that sent what it should not: its close status, "no close
    frame" when the connection just ended, None when it is still open after the seconds."""
    sock.settimeout(seconds)
    buf = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return "no close frame"
            buf += chunk
            while len(buf) >= 2:
                n, at = buf[1] & 0x7F, 2
                if n == 126:
                    n, at = struct.unpack("!H", buf[2:4])[0] if len(buf) >= 4 else 1 << 30, 4
                elif n == 127:
                    n, at = struct.unpack("!Q", buf[2:10])[0] if len(buf) >= 10 else 1 << 30, 10
                if len(buf) < at + n:
                    break
                if buf[0] & 0x0F == 8:
                    return struct.unpack("!H", buf[at:at + 2])[0] if n >= 2 else 1005
                buf = buf[at + n:]
    except socket.timeout:
        return None
    except OSError:
        return "reset"


def quietly(*_):
    pass


class Transcriber(JsonPeer):
    """A speech-to-text stand-in: every recording says "merhaba"."""

    def do_POST(self):
        left = int(self.headers.get("Content-Length", 0))
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)) or b"x" * left)
        self.reply(b'{"text":"merhaba"}')


# ---- The rows ----

Row = collections.namedtuple("Row", "name fn attacker readme bound alone")
ROWS = []


def row(name, attacker, readme, bound, alone=None):
    """Declares a row: its name, its attacker from one address (text, or a function of the
    arguments), the README table's rows it plays (the start of their first cell), the bound its
    peaks are read against, and why it is played from one address only, for such a row. Its
    function takes the binary, the arguments and the number of attacker addresses."""
    def add(fn):
        ROWS.append(Row(name, fn, attacker, readme, bound, alone))
        return fn
    return add


def result(srv, quiet, loaded, saw):
    """A row's figures: the other caller's asks quiet and loaded (lists of (answered, seconds,
    what)), the server's peaks and what the attacker got."""
    ok = [t for answered, t, _ in loaded if answered]
    got = collections.Counter(what for answered, _, what in loaded if not answered)
    quiet_ok = [t for answered, t, _ in quiet if answered]
    other_got = ", ".join(f"{k} {v}" for k, v in sorted(got.items()))
    if len(quiet_ok) < len(quiet):
        other_got += f" (quiet: {len(quiet_ok)}/{len(quiet)} answered)"
    return figures(srv.finish(), len(ok), len(loaded), median_ms(ok), p99_ms(ok),
                   median_ms(quiet_ok), saw, other_got)


def figures(peaks, ok, asked, median, p99, quiet, saw, other_got=""):
    """A row's line: the server's peaks (a dict), the other caller's answered and asked, its
    median and 99th percentile, its quiet median (ms), what the attacker got and what the other
    caller got instead of an answer."""
    return dict(peaks, ok=ok, asked=asked, median=median, p99=p99, quiet=quiet, saw=saw,
                **{"other got": other_got})


def peaks_of(got):
    """The peaks another driver's figures carry, as Served.finish gives them."""
    return {"rss": got.get("rss"), "threads": got.get("threads"), "fds": got.get("fds"),
            "quiet fds": None, "fate": ""}


def median_ms(times):
    return statistics.median(times) * 1e3 if times else None


def p99_ms(times):
    if not times:
        return None
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3


def play(srv, args, ask, attack, settle=lambda: True, settle_seconds=30):
    """The usual course of a row: asks quiet, the attack started, settled, asks loaded, the
    attack stopped. attack has start() and stop()."""
    quiet = ask_for(ask, args.quiet)
    attack.start()
    wait_for(settle, settle_seconds)
    loaded = ask_for(ask, args.seconds)
    attack.stop()
    return quiet, loaded


GET_HEALTH = request("GET", "/api/health", keep_alive=True)


@row("connections", lambda a: f"{a.cap} idle keep-alive connections from 127.0.0.1 at the cap "
     "(HTTP_MAX_CONNECTIONS), each having asked once, reopened as they close",
     ("open connections",), lambda a: f"cap {a.cap}")
def connections(binary, args, n):
    with serve(binary, args, {"HTTP_MAX_CONNECTIONS": str(args.cap)}) as srv:
        swarms = spread(n, lambda a: Swarm(srv.port, args.cap, lambda k: [(0, GET_HEALTH)],
                                           source=a))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), swarms,
                             lambda: swarms.total("holding") >= args.cap * 0.95)
        return result(srv, quiet, loaded, f"attacker: {describe(swarms.parts)}")


@row("slow-heads", lambda a: f"{a.cap} connections from 127.0.0.1 at the cap, each sending a "
     "request head a byte a second from the start, opened again as the server ends them "
     "(address_pressure's slowheads)",
     ("a connection before its first request", "a request's head", "open connections"),
     lambda a: f"cap {a.cap}; 64 MiB")
def slow_heads(binary, args, n):
    with serve(binary, args, {"HTTP_MAX_CONNECTIONS": str(args.cap)}) as srv:
        slow = spread(n, lambda a: Trickle(srv.port, args.cap, b"G",
                                           b"ET / HTTP/1.1\r\nX-a: " + b"a" * 60000, 1, a))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), slow)
        return result(srv, quiet, loaded,
                      f"the server ended {slow.total('ended')} slow connections")


@row("slow-bodies", lambda a: f"{a.cap} connections from 127.0.0.1 at the cap, each sending a "
     "whole POST head announcing 100 bytes, then a byte every 3 s, opened again as the server "
     "ends them (address_pressure's slowbodies)",
     ("a request's body", "open connections"), lambda a: f"cap {a.cap}; 64 MiB")
def slow_bodies(binary, args, n):
    with serve(binary, args, {"HTTP_MAX_CONNECTIONS": str(args.cap)}) as srv:
        slow = spread(n, lambda a: Trickle(srv.port, args.cap,
                                           b"POST /api/conversations HTTP/1.1\r\n"
                                           b"Host: localhost\r\nContent-Length: 100\r\n\r\n",
                                           b"a", 3, a))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), slow)
        return result(srv, quiet, loaded,
                      f"the server ended {slow.total('ended')} slow connections")


MIB = 1 << 20


@row("bodies", lambda a: f"{a.bodies} connections from 127.0.0.1, one after another, each a POST "
     "announcing 1 MiB and sending 1 MiB - 1 of it (address_pressure's bodies; "
     "HTTP_MAX_CONNECTIONS = their number, from every attacker address, + 1000)",
     ("a request's body", "a request's head"), lambda a: "64 MiB in progress")
def bodies(binary, args, n):
    with serve(binary, args, {"HTTP_MAX_CONNECTIONS": str(n * args.bodies + 1000)}) as srv:
        held = spread(n, lambda a: Bodies(srv.port, args.bodies, a))
        small = {"title": "başka bir adresten " + "x" * 1000}
        ask = lambda: timed(lambda: call(srv, "POST", "/api/conversations", small,
                                         as_user("diger"), "127.0.0.2", 30), {201})
        quiet, loaded = play(srv, args, ask, held,
                             lambda: all(len(b.socks) >= args.bodies for b in held.parts), 60)
        return result(srv, quiet, loaded, f"{sum(len(b.socks) for b in held.parts)} bodies "
                      f"sent, {held.total('ended')} ended while sending, "
                      f"{held.total('still')} open at the end")


class InProcess:
    """`conns` threads each running target(*targs, halt, tally, lock) from start() to stop(), in a
    process of their own, so that an attacker whose requests end at once does not hold the
    interpreter the other caller's asks are timed in; what they count in tally (a Counter, under
    lock) is in `tally` once stopped."""

    def __init__(self, target, conns, *targs):
        self.args = (target, conns, targs)
        self.tally = collections.Counter()

    def start(self):
        import multiprocessing
        self.halt, self.out = multiprocessing.Event(), multiprocessing.Queue()
        self.proc = multiprocessing.Process(target=InProcess.run, args=(*self.args, self.halt,
                                                                        self.out), daemon=True)
        self.proc.start()

    @staticmethod
    def run(target, conns, targs, halt, out):
        tally, lock = collections.Counter(), threading.Lock()
        ts = [threading.Thread(target=target, args=(*targs, halt, tally, lock), daemon=True)
              for _ in range(conns)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        out.put(dict(tally))

    def stop(self):
        self.halt.set()
        self.tally.update(self.out.get())
        self.proc.join()


def flood_until_halted(port, source, payloads, halt, answers, lock):
    flood(port, source, payloads, time.monotonic() + 3600, answers, lock,
          going=lambda: not halt.is_set())


class Floods(InProcess):
    """conns connections from source, each sending the payloads in turn back to back (reopened
    as the server ends them) from start() to stop(): their answers by status in `answers`."""

    def __init__(self, port, source, conns, payloads):
        super().__init__(flood_until_halted, conns, port, source, payloads)
        self.answers = self.tally


def answers_of(floods):
    got = sum((f.answers for f in floods.parts), collections.Counter())
    return "answers " + ", ".join(f"{k}: {v}" for k, v in sorted(got.items(), key=str))


@row("form-heads", lambda a: f"{a.form_conns} connections from 127.0.0.1 posting back to back a "
     "multipart upload of about 1 MiB to /api/knowledge/documents, its one file part's head "
     "340,000 header lines (form_fields' header-lines)",
     ("values parsed from a request's body",), lambda a: "64 KiB a head; 64 MiB")
def form_heads(binary, args, n):
    body, ctype = header_lines_body(340000)
    payload = (b"POST /api/knowledge/documents HTTP/1.1\r\nHost: localhost\r\n"
               b"X-Kuvo-User: saldirgan\r\nContent-Type: " + ctype.encode()
               + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with serve(binary, args) as srv:
        floods = spread(n, lambda a: Floods(srv.port, a, args.form_conns, [payload]))
        ask = lambda: timed(lambda: call(srv, "GET", "/api/conversations", None,
                                         as_user("diger"), "127.0.0.2", 30), {200})
        quiet, loaded = play(srv, args, ask, floods)
        return result(srv, quiet, loaded, answers_of(floods))


@row("chunk-framing", lambda a: f"{a.form_conns} connections from 127.0.0.1 posting back to back "
     "a chunked body to /api/auth/register (accounts on) of 8,000 chunks of one byte, each with "
     "an extension of 4,000 bytes (32 MB)",
     ("a request's body",), lambda a: "9 KiB read a body")
def chunk_framing(binary, args, n):
    chunk = b"1;" + b"e" * 3999 + b"\r\nx\r\n"
    payload = (b"POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               + chunk * 8000 + b"0\r\n\r\n")
    with serve(binary, args, {"KUVO_USERS_ENABLED": "true"}) as srv:
        floods = spread(n, lambda a: Floods(srv.port, a, args.form_conns, [payload]))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), floods)
        return result(srv, quiet, loaded, answers_of(floods))


def cpu_seconds(pid):
    """User plus system CPU time of the process so far, all its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


class CpuTimed:
    """An attacker (with start() and stop()) and the server's CPU time between the two."""

    def __init__(self, attack, pid):
        self.attack, self.pid, self.seconds = attack, pid, 0.0

    def start(self):
        self.began = cpu_seconds(self.pid)
        self.attack.start()

    def stop(self):
        self.attack.stop()
        self.seconds = cpu_seconds(self.pid) - self.began


HEAD_LINES = 16300  # lines "a:" of a head within its 64 KiB


def held(binary, args, n, lines, method=b"POST", per=None):
    """args.held_heads connections from each of n addresses (args.held_heads_spread when n > 1),
    or per, each sending a head with the method to /api/conversations of the lines that
    announces a body never sent, and holding it; accounts on."""
    per = per or (args.held_heads if n == 1 else args.held_heads_spread)
    payload = (method + b" /api/conversations HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Type: application/json\r\nContent-Length: 100\r\n" + lines + b"\r\n")
    env = {"KUVO_USERS_ENABLED": "true", "HTTP_MAX_CONNECTIONS": str(n * per + 1000)}
    with serve(binary, args, env) as srv:
        heads = spread(n, lambda a: Bodies(srv.port, per, a, payload))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), heads,
                             lambda: all(len(b.socks) + b.ended >= per for b in heads.parts), 60)
        time.sleep(15)
        after = proc_status(srv.proc.pid, "VmRSS") / 1024
        return result(srv, quiet, loaded, f"{sum(len(b.socks) for b in heads.parts)} heads sent, "
                      f"{heads.total('still')} held at the end; {after:.0f} MiB resident 15 s "
                      "after the last closed")


@row("held-heads", lambda a: f"{a.held_heads} connections from 127.0.0.1 (accounts on, none of "
     f"theirs) each sending a head to POST /api/conversations of {HEAD_LINES:,} lines \"a:\" "
     "(65,300 bytes) that announces a body never sent, and holding it; played from several "
     f"addresses, {a.held_heads_spread} an address. Also: resident memory 15 s after the last "
     "one closed",
     ("a request's head",), lambda a: "256 fields; 64 MiB")
def held_heads(binary, args, n):
    return held(binary, args, n, b"a:\r\n" * HEAD_LINES)


@row("held-wide-heads", lambda a: "as held-heads, each head within every bound: 250 lines of 256 "
     "bytes (64,100 bytes, 253 fields)",
     ("a request's head",), lambda a: "256 fields; 64 MiB")
def held_wide_heads(binary, args, n):
    return held(binary, args, n, (b"a: " + b"x" * 251 + b"\r\n") * 250)


@row("trailers", lambda a: f"{a.trailer_conns} connections from 127.0.0.1 (accounts on, none of "
     "theirs) posting back to back to /api/conversations a chunked body {} followed by a "
     "trailer of 280,000 lines \"a:\" (1.12 MB, within the framing allowance of 1 MiB)",
     ("a request's head", "a request's body"), lambda a: "256 fields; 64 MiB")
def trailers(binary, args, n):
    payload = (b"POST /api/conversations HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"2\r\n{}\r\n0\r\n" + b"a:\r\n" * 280000 + b"\r\n")
    with serve(binary, args, {"KUVO_USERS_ENABLED": "true"}) as srv:
        floods = spread(n, lambda a: Floods(srv.port, a, args.trailer_conns, [payload]))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), floods)
        return result(srv, quiet, loaded, answers_of(floods))


ZEROS = 1000000  # zeros of the zeros row's last chunk: within the 1 MiB bound's allowance


def in_pieces(port, source, payload, piece, halt, tally, lock):
    """One connection's loop: the payload sent `piece` bytes at a time, each piece sent on its
    own, then the answer read; again on a new connection until halted. Counted: the answers by
    status, and "bodies", those sent whole."""
    while not halt.is_set():
        try:
            s = dial(port, source, timeout=60)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            time.sleep(0.05)
            continue
        status, whole = None, True
        try:
            for at in range(0, len(payload), piece):
                if halt.is_set():
                    whole = False
                    break
                s.sendall(payload[at:at + piece])
            if whole:
                status = read_answer(s)
        except OSError:
            pass
        s.close()
        with lock:
            tally["bodies"] += whole
            if whole:
                tally[str(status)] += 1


def pieces_row(binary, args, n, body):
    """args.piece_conns connections from each of n addresses posting to a path that no route
    takes (accounts on, none of theirs) a chunked body, 100 bytes at a time; the server's CPU
    time meanwhile, in all and a body."""
    payload = (b"POST /api/nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n" + body)
    with serve(binary, args, {"KUVO_USERS_ENABLED": "true"}) as srv:
        floods = spread(n, lambda a: InProcess(in_pieces, args.piece_conns, srv.port, a, payload,
                                               100))
        timed_floods = CpuTimed(floods, srv.proc.pid)
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), timed_floods)
        got = sum((f.tally for f in floods.parts), collections.Counter())
        bodies, cpu = max(1, got.pop("bodies", 0)), timed_floods.seconds
        return result(srv, quiet, loaded,
                      f"{bodies} bodies of {len(payload) / 1e6:.2f} MB, server CPU {cpu:.1f} s "
                      f"({cpu / bodies * 1e3:.0f} ms a body); answers "
                      + ", ".join(f"{k}: {v}" for k, v in sorted(got.items())))


@row("chunk-zeros", lambda a: f"{a.piece_conns} connections from 127.0.0.1 (accounts on, none of "
     f"theirs) posting to a path no route takes, again and again, a chunked body whose last "
     f"chunk is written with {ZEROS:,} zeros (legal, within the framing allowance of 1 MiB), "
     "sent 100 bytes at a time. Also: the server's CPU time meanwhile, in all and a body; "
     "chunk-data sends the same bytes as a chunk's data",
     ("a request's body",), lambda a: "1.125 MiB of framing; 64 MiB")
def chunk_zeros(binary, args, n):
    return pieces_row(binary, args, n, b"0" * ZEROS + b"\r\n\r\n")


@row("chunk-data", lambda a: "as chunk-zeros, the same number of bytes as one chunk of data",
     ("a request's body",), lambda a: "1.125 MiB of framing; 64 MiB")
def chunk_data(binary, args, n):
    data = b"a" * (ZEROS - 10)
    return pieces_row(binary, args, n, b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n")


@row("trailers-ws", lambda a: f"as trailers, the last chunk written with white space: \"0 ;a=b\" "
     "before the trailer of 280,000 lines, and \"0 \" (malformed) before the same trailer, in turn",
     ("a request's body",), lambda a: "256 fields, 64 KiB; 64 MiB")
def trailers_ws(binary, args, n):
    lines = b"a:\r\n" * 280000 + b"\r\n"
    payloads = [b"POST /api/conversations HTTP/1.1\r\nHost: localhost\r\n"
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"2\r\n{}\r\n" + last + lines for last in (b"0 ;a=b\r\n", b"0 \r\n")]
    with serve(binary, args, {"KUVO_USERS_ENABLED": "true"}) as srv:
        floods = spread(n, lambda a: Floods(srv.port, a, args.trailer_conns, payloads))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), floods)
        return result(srv, quiet, loaded, answers_of(floods))


METHOD = 60000  # bytes of the held-method-heads row's method


@row("held-method-heads", lambda a: f"as held-heads with {a.method_heads} connections from one "
     f"address, each head's method {METHOD:,} bytes (\"MMMM...\") and no line besides Host, "
     "Content-Type and Content-Length",
     ("a request's head",), lambda a: "64 KiB; 64 MiB")
def held_method_heads(binary, args, n):
    return held(binary, args, n, b"", method=b"M" * METHOD,
                per=args.method_heads if n == 1 else None)


EMPTY_FRAMES = b"\x00\x80\x00\x00\x00\x00" * 10000  # empty continuation frames, masked


def close_in(buf):
    """The status of the close frame among the frames the server sent (buf, a bytearray), None
    while none has come whole; the frames before it are taken out of buf, so that an unfinished
    one is kept for the bytes still to come."""
    while len(buf) >= 2:
        n, at = buf[1] & 0x7F, 2
        if n >= 126:
            at = 4 if n == 126 else 10
            if len(buf) < at:
                return None
            n = int.from_bytes(buf[2:at], "big")
        if len(buf) < at + n:
            return None
        if buf[0] & 0x0F == 8:
            return int.from_bytes(buf[at:at + 2], "big") if n >= 2 else 1005
        del buf[:at + n]
    return None


def close_among(sock, buf):
    """Reads what the server sent without waiting, after buf (what came before, a bytearray that
    keeps an unfinished frame): its close status once its close frame has come, "no close frame"
    when the connection ended without one, else None."""
    import select as sel
    ended = False
    while not ended and sel.select([sock], [], [], 0)[0]:
        chunk = sock.recv(65536)
        ended = not chunk
        buf += chunk
    code = close_in(buf)
    return code if code is not None else "no close frame" if ended else None


def empty_frames(port, source, halt, tally, lock):
    """One chat socket's loop: a message begun with one byte and continued by empty frames as
    fast as the server takes them; once the server's close frame has come, its status is counted
    and a new socket begins again. Counted: "sent", the bytes taken."""
    while not halt.is_set():
        sent, code, buf = 0, None, bytearray()
        try:
            s = open_websocket(port, "/ws", (), timeout=10, source=source)
        except (OSError, RuntimeError):
            time.sleep(0.05)
            continue
        with lock:
            tally["opened"] += 1
        try:
            s.sendall(frame(1, b"a", fin=False))
            while not halt.is_set():
                code = close_among(s, buf)
                if code is not None:
                    break
                s.sendall(EMPTY_FRAMES)
                sent += len(EMPTY_FRAMES)
        except OSError:
            code = "reset"
        s.close()
        with lock:
            tally["sent"] += sent
            if code is not None:
                tally[str(code)] += 1


@row("ws-empty-frames", lambda a: f"{a.empty_sockets} chat sockets from 127.0.0.1, each a message "
     "begun with one byte and continued by empty frames as fast as the server takes them, opened "
     "again once its close frame came. Also: the bytes the server took and its CPU time "
     "meanwhile, in all and a socket",
     ("one inbound WebSocket message",), lambda a: "1.125 MiB of frames")
def ws_empty_frames(binary, args, n):
    with serve(binary, args) as srv:
        floods = spread(n, lambda a: InProcess(empty_frames, args.empty_sockets, srv.port, a))
        timed_floods = CpuTimed(floods, srv.proc.pid)
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), timed_floods)
        closes = sum((f.tally for f in floods.parts), collections.Counter())
        sent, opened = closes.pop("sent", 0), max(1, closes.pop("opened", 0))
        cpu = timed_floods.seconds
        return result(srv, quiet, loaded,
                      f"{sent / 1e6:.0f} MB taken on {opened} sockets ({sent / opened / 1e6:.1f} "
                      f"MB a socket), server CPU {cpu:.1f} s ({cpu / opened * 1e3:.0f} ms a "
                      "socket); closes " + ", ".join(f"{k}: {v}" for k, v in sorted(closes.items())))


@row("racing", lambda a: f"{a.race_cap} keep-alive connections from 127.0.0.1 asking again and "
     f"again at a cap of {a.race_cap}, while new connections from the same address each send an "
     "unfinished head and stay (address_pressure's racing)",
     ("open connections",), lambda a: f"cap {a.race_cap}")
def racing(binary, args, n):
    with serve(binary, args, {"HTTP_MAX_CONNECTIONS": str(args.race_cap)}) as srv:
        race = spread(n, lambda a: Racing(srv.port, args.race_cap, a))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), race)
        out = result(srv, quiet, loaded, f"{race.total('newcomers')} newcomers")
        out["saw"] = (f"peak connections {out['fds'] - out['quiet fds']} (descriptors "
                      f"{out['fds']} less {out['quiet fds']} quiet) at a cap of "
                      f"{args.race_cap}; " + out["saw"])
        return out


@row("pipelined", lambda a: f"{a.pipe_conns} connections from 127.0.0.1, each a web.fetch of a "
     f"silent host (answered at TOOL_HTTP_TIMEOUT=5s) followed by {a.pipe_kib} KiB of pipelined "
     "GET /api/health, reopened as they close",
     ("bytes sent behind an answer that waits",), lambda a: "64 KiB; 64 MiB")
def pipelined(binary, args, n):
    silent = SilentModel()
    with serve(binary, args, {"TOOL_HTTP_ALLOW_PRIVATE": "true", "TOOL_HTTP_TIMEOUT": "5s"},
               peers=[silent]) as srv:
        get = b"GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
        behind = get * (args.pipe_kib * 1024 // len(get))
        fetch = lambda user: request(
            "POST", "/api/tools/web.fetch/execute",
            {"input": {"url": f"http://127.0.0.1:{silent.server_address[1]}/"}},
            as_user(user), keep_alive=True) + behind
        swarms = Together(Swarm(srv.port, args.pipe_conns,
                                lambda k, sent=fetch(own("saldiran", i)): [(0, sent)], source=a)
                          for i, a in enumerate(attacker_addresses(n)))
        quiet, loaded = play(srv, args, lambda: health(srv, "127.0.0.2"), swarms)
        asked = swarms.total("opened") * (len(behind) // len(get))
        answered = sum(s.answers[200] for s in swarms.parts)
        return result(srv, quiet, loaded, f"attacker: {describe(swarms.parts)}; pipelined "
                      f"asked {asked}, {answered} answered 200")


LONG_RUNS = "/api/workflows/runs?limit=1000"


def address_of(prefix):
    """A function giving a new address of the /64 at each call."""
    counter = iter(range(1, 1 << 30))

    def next_address():
        n = next(counter)
        return f"{prefix}{n >> 16:x}:{n & 0xFFFF:x}"
    return next_address


def read_whole(sock):
    """Reads an answer to the connection's end: whether it ended whole (a chunked answer's last
    chunk, or its Content-Length), and its size."""
    data = bytearray()
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        return body.endswith(b"0\r\n\r\n"), len(data)
    for line in lower.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            return len(body) == int(line[15:]), len(data)
    return False, len(data)


@row("unsent-answers", lambda a: f"{a.v6_conns} connections, each from a new address of "
     f"{ATTACKER_64}/64, ask for {LONG_RUNS} ({a.v6_runs} runs stored) and read nothing, each "
     "closed after 5 s and opened again from a new address; the other caller (2001:db8:2::1) "
     "holds two such lists unread for 2 s, then reads them; with N addresses, N /64s do so",
     ("unsent bytes of a long answer",), lambda a: "64 MiB")
def unsent_answers(binary, args, n):
    with serve(binary, args, host="::1") as srv:
        steps, _ = make_runs(srv.base, args.v6_runs)
        other = f"{OTHER_64}1"

        def ask():
            socks = []
            try:
                for _ in range(2):
                    s = dial(srv.port, other, srv.host, 20)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    s.sendall(request("GET", LONG_RUNS))
                    socks.append(s)
            except OSError:
                for s in socks:
                    s.close()
                return False, 0.0, "refused"
            time.sleep(2)
            start = time.monotonic()
            whole = [read_whole(s)[0] for s in socks]
            for s in socks:
                s.close()
            return all(whole), time.monotonic() - start, f"{whole.count(False)} of 2 cut"

        status, payload = call(srv, "GET", LONG_RUNS, timeout=120)
        size = len(payload)
        asked = request("GET", LONG_RUNS, keep_alive=True)
        swarms = Together(Swarm(srv.port, args.v6_conns, lambda k: [(0, asked)],
                                source=address_of(prefix), host=srv.host, rcvbuf=65536,
                                read=False, lifetime=5) for prefix in attacker_64s(n))
        quiet = ask_for(ask, args.quiet)
        swarms.start()
        wait_for(lambda: swarms.total("holding") >= n * args.v6_conns, 30)
        time.sleep(2)
        loaded = ask_for(ask, args.seconds)
        # A connection the server closed with its answer unsent still looks open from here, so
        # the connections the server holds are read from its descriptors.
        held = descriptors(srv.proc.pid) - srv.quiet_fds
        swarms.stop()
        return result(srv, quiet, loaded, f"each list {size / MIB:.1f} MiB ({status}); "
                      f"attacker: {describe(swarms.parts)}; the server held {held} connections "
                      "at the end")


ACCOUNTS = {"KUVO_USERS_ENABLED": "true"}


def prober(srv):
    """The other caller of the login rows: accounts of its own, each registered from an address
    of its own (as login_flood's prober), logging in by turns from it, a connection each."""
    for i in range(PROBE_ACCOUNTS):
        register(srv, f"diger{i}", f"127.0.2.{i + 1}")
    turn = iter(range(1 << 30))

    def ask():
        i = next(turn) % PROBE_ACCOUNTS
        return timed(lambda: call(srv, "POST", "/api/auth/login",
                                  {"username": f"diger{i}", "password": PASSWORD},
                                  source=f"127.0.2.{i + 1}"), {200})
    return ask


def login_request(name, password):
    return request("POST", "/api/auth/login", {"username": name, "password": password},
                   keep_alive=True)


@row("login-pace", lambda a: f"{a.logins} keep-alive connections from 127.0.0.1 logging in to "
     "one account with its right password over and over (held back by the pace); the other "
     "caller logs in to accounts of its own from other addresses",
     ("password checks held back",), lambda a: "1,024 held")
def login_pace(binary, args, n):
    with serve(binary, args, ACCOUNTS) as srv:
        swarms = Together([])
        for i, a in enumerate(attacker_addresses(n)):
            register(srv, own("saldiran", i), a)
            req = login_request(own("saldiran", i), PASSWORD)
            swarms.parts.append(Swarm(srv.port, args.logins, lambda k, req=req: [(0, req)],
                                      source=a, repeat=True))
        ask = prober(srv)
        quiet, loaded = play(srv, args, ask, swarms,
                             lambda: swarms.total("opened") >= n * args.logins, 10)
        return result(srv, quiet, loaded, f"attacker: {describe(swarms.parts)}")


def addresses_of_127():
    counter = iter(range(1, 1 << 24))

    def next_address():
        n = next(counter)
        return f"127.1.{n >> 8 & 0xFF}.{n & 0xFF or 1}"
    return next_address


@row("failed-logins", lambda a: "200 connections from ever new addresses of 127.1.0.0/16, each "
     "20 logins of names never seen with a wrong password, then closed and opened again; the "
     "other caller logs in to accounts of its own with the right password",
     ("failed logins followed",), lambda a: "10,000 keys",
     alone="its attacker comes from ever new addresses already")
def failed_logins(binary, args, _):
    with serve(binary, args, ACCOUNTS) as srv:
        ask = prober(srv)
        swarm = Swarm(srv.port, 200, lambda k: [(0, login_request(f"yok{k}", "yanlis-parola"))],
                      source=addresses_of_127(), repeat=True, per_conn=20)
        quiet, loaded = play(srv, args, ask, swarm)
        return result(srv, quiet, loaded, f"attacker: {swarm.describe()}")


@row("registrations", "20 keep-alive connections from 127.0.0.1 registering new names over and "
     "over; the other caller registers a new name from a new address each time",
     ("registrations that hash a password",), lambda a: "10 an address")
def registrations(binary, args, n):
    with serve(binary, args, ACCOUNTS) as srv:
        swarms = Together(Swarm(srv.port, 20, lambda k, name=own("kayit", i) + "-": [(0, request(
            "POST", "/api/auth/register", {"username": f"{name}{k}", "password": PASSWORD},
            keep_alive=True))], source=a, repeat=True)
            for i, a in enumerate(attacker_addresses(n)))
        counter = iter(range(1, 1 << 16))

        def ask():
            k = next(counter)
            return timed(lambda: call(srv, "POST", "/api/auth/register",
                                      {"username": f"yeni{k}", "password": PASSWORD},
                                      source=f"127.0.3.{k}"), {200})
        quiet, loaded = play(srv, args, ask, swarms)
        return result(srv, quiet, loaded, f"attacker: {describe(swarms.parts)}")


class Threads:
    """Attacker threads running fn(halt), halt an event set by stop()."""

    def __init__(self, n, fn):
        self.halt = threading.Event()
        self.ts = [threading.Thread(target=fn, args=(self.halt,), daemon=True) for _ in range(n)]

    def start(self):
        for t in self.ts:
            t.start()

    def stop(self):
        self.halt.set()
        for t in self.ts:
            t.join()


@row("ws-too-large", "8 chat sockets from 127.0.0.1 each sending a text message of 1 MiB + 1, "
     "opened again as they are closed; the other caller pings on a socket of its own",
     ("one inbound WebSocket message",), lambda a: "1 MiB a message")
def ws_too_large(binary, args, n):
    with serve(binary, args) as srv:
        codes = collections.Counter()
        lock = threading.Lock()
        big = frame(1, b"a" * (MIB + 1), fin=True)

        def attack(stop, user, source):
            while not stop.is_set():
                try:
                    s = open_websocket(srv.port, "/ws", as_user(user), source=source)
                except (OSError, RuntimeError):
                    with lock:
                        codes["refused"] += 1
                    continue
                try:
                    s.sendall(big)
                except OSError:
                    pass
                code = close_code(s, 10)
                s.close()
                with lock:
                    codes[code] += 1

        other = WsAsker(srv.port, as_user("diger"), "127.0.0.2")
        quiet, loaded = play(srv, args, other, Together(
            Threads(8, lambda halt, user=own("saldiran", i), a=a: attack(halt, user, a))
            for i, a in enumerate(attacker_addresses(n))))
        other.close()
        return result(srv, quiet, loaded, "attacker's sockets ended: " + ", ".join(
            f"{k}: {v}" for k, v in codes.most_common()))


@row("ws-arriving", "70 chat sockets from 127.0.0.1, one after another 0.05 s apart, each "
     "holding an unfinished text message of 1,000,000 to 1,006,900 bytes in a shuffled order "
     "(address_pressure's largest); the other caller sends a whole 600 KB message on a socket "
     "of its own and waits for its answer",
     ("bytes of WebSocket messages still arriving",), lambda a: "64 MiB")
def ws_arriving(binary, args, n):
    with serve(binary, args) as srv:
        got = []
        attack = spread(n, lambda a: Threads(
            1, lambda halt: got.append(hold_largest(srv.port, a))))
        other = WsAsker(srv.port, as_user("diger"), "127.0.0.2", pad=600_000)
        quiet, loaded = play(srv, args, other, attack)
        other.close()
        socks = [k for held in got for k in held[0]]
        closed = [c for held in got for c in held[1]]
        sent = sum(held[2] for held in got)
        problems = [held[3] for held in got if held[3]]
        codes = collections.Counter(code for _, _, _, code in closed)
        ranks = sorted(rank for _, rank, _, _ in closed)
        for k in socks:
            k.s.close()
        return result(srv, quiet, loaded, f"{len(socks)} sockets sent {sent / MIB:.0f} MiB; "
                      f"closed {dict(codes)}, ranked {ranks} by size among those of their "
                      "address then holding one" + "".join(f"; {p}" for p in problems))


@row("ws-unsent", lambda a: f"{a.ws_unsent} chat sockets from 127.0.0.1 that read nothing "
     "(a 4 KiB receive buffer), each sending 70 pings whose ids are 100 KB long, so that their "
     "pongs wait (about 4 MB of them in the kernel's buffers, the rest in the server's); the "
     "other caller pings on a socket of its own",
     ("frames waiting for a socket that does not read",), lambda a: "64 MiB")
def ws_unsent(binary, args, n):
    with serve(binary, args) as srv:
        socks = []
        ping = frame(1, json.dumps({"type": "ping", "id": "p" * 100_000}).encode(), fin=True)

        def attack(stop, user, source):
            for _ in range(args.ws_unsent):
                if stop.is_set():
                    return
                try:
                    s = open_websocket(srv.port, "/ws", as_user(user), source=source)
                except (OSError, RuntimeError):
                    continue
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(0.5)
                socks.append(s)
                try:
                    for _ in range(70):
                        s.sendall(ping)
                except OSError:
                    pass

        other = WsAsker(srv.port, as_user("diger"), "127.0.0.2")
        quiet, loaded = play(srv, args, other, Together(
            Threads(1, lambda halt, user=own("saldiran", i), a=a: attack(halt, user, a))
            for i, a in enumerate(attacker_addresses(n))))
        other.close()
        # A socket the server ended with its frames unsent still looks open from here, so the
        # sockets the server holds are read from its descriptors.
        held = descriptors(srv.proc.pid) - srv.quiet_fds
        for s in socks:
            s.close()
        return result(srv, quiet, loaded, f"{len(socks)} sockets, the server held {held} at "
                      "the end")


# A masked text frame's 14-byte head announcing 4 GiB, far past WS_MAX_MESSAGE_BYTES.
TOO_LARGE_HEAD = b"\x81\xff" + struct.pack("!Q", 1 << 32) + b"\x00\x00\x00\x00"
DRAIN_HOLD = 6  # s: the server drains a socket it closed with 1009 for 5 s at most
# Over TLS, the head comes in a record with this much more after it (the server reads the head
# and leaves the rest of the record unread), then this much of a record of 16,000 bytes: the
# server's TLS layer holds both parts when it closes the socket.
TLS_RECORD_REST = 8000
TLS_PART_SENT = 1000


def drained_sockets(port, source, count, head, tls, halt, tally, lock):
    """count chat sockets from source, each a handshake and then head (sent once) and silence;
    over TLS (tls), the head is followed by the rest of its record and part of another one.
    A socket the server has closed its side of (its FIN came) is kept, silent, for DRAIN_HOLD s
    from its handshake, as long as the server may drain it, then closed and opened again.
    Counted: "opened", "refused" (a handshake that failed) and, per socket the server ended its
    side of, its close status (close_in's)."""
    import selectors
    sel = selectors.DefaultSelector()
    ended = collections.deque()  # (opened at, socket), oldest first

    def open_one():
        try:
            if tls:
                wire = open_tls_websocket(port, "/ws", timeout=10, source=source)
                s = wire.sock
                if head:
                    s.sendall(wire.record(head + b"a" * TLS_RECORD_REST) +
                              wire.record(b"b" * 16000)[:TLS_PART_SENT])
            else:
                wire, s = None, open_websocket(port, "/ws", (), timeout=10, source=source)
                if head:
                    s.sendall(head)
        except (OSError, RuntimeError):
            with lock:
                tally["refused"] += 1
            time.sleep(0.05)
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, (time.monotonic(), bytearray(), wire))
        with lock:
            tally["opened"] += 1

    for _ in range(count):
        if halt.is_set():
            break
        open_one()
    while not halt.is_set():
        for key, _ in sel.select(0.2):
            s, (at, buf, wire) = key.fileobj, key.data
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = None
            if chunk:
                if wire:
                    chunk = wire.take(chunk)
                if len(buf) < 4096:
                    buf += chunk
                continue
            code = "reset" if chunk is None else close_in(buf) or "no close frame"
            if wire and chunk is not None and not wire.closed:
                code = f"{code} without close_notify"
            sel.unregister(s)
            ended.append((at, s))
            with lock:
                tally[str(code)] += 1
        while ended and time.monotonic() - ended[0][0] >= DRAIN_HOLD and not halt.is_set():
            ended.popleft()[1].close()
            open_one()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    for _, s in ended:
        s.close()


class RssAtStart:
    """An attack, with the server's resident memory (kB) read just before it starts."""

    def __init__(self, pid, attack):
        self.pid, self.attack, self.kb = pid, attack, None

    def start(self):
        self.kb = proc_status(self.pid, "VmRSS")
        self.attack.start()

    def stop(self):
        self.attack.stop()


def drained_row(binary, args, n, head, tls=False):
    """args.drained_sockets chat sockets from each attacker address sending head and then
    nothing, reopened as the server ends them, on a server whose connection cap leaves room for
    all of them (over TLS when tls); the other caller asks for /api/health. Also said: the peak
    resident memory above what the server held as the attack started, per socket at the peak
    of descriptors held."""
    count = args.drained_sockets
    # A process opens about 1,000 sockets in the time the server drains one.
    openers = max(1, round(count / 1000))
    env = {"HTTP_MAX_CONNECTIONS": str(n * count + 1000)}
    folder = tempfile.mkdtemp(prefix="kuvo-attack-tls-") if tls else None
    if tls:
        env.update(certificate(folder))
    with serve(binary, args, env, dirs=(folder,) if tls else ()) as srv:
        srv.tls = tls
        socks = Together(InProcess(drained_sockets, 1, srv.port, a, count // openers, head, tls)
                         for a in attacker_addresses(n) for _ in range(openers))
        attack = RssAtStart(srv.proc.pid, socks)
        quiet, loaded = play(
            srv, args, lambda: health(srv, "127.0.0.2"), attack,
            lambda: descriptors(srv.proc.pid) - srv.quiet_fds >= 0.95 * n * count, 120)
        got = sum((f.tally for f in socks.parts), collections.Counter())
        opened = got.pop("opened", 0)
        res = result(srv, quiet, loaded, "; ".join(
            [f"{opened} sockets opened"] + [", ".join(f"{k}: {v}" for k, v in sorted(got.items()))]
            * bool(got)))
        held = (res["fds"] or 0) - srv.quiet_fds
        if res["rss"] and attack.kb and attack.kb > 0 and held > 0:
            res["saw"] += (f"; {(res['rss'] * 1024 - attack.kb) / held:.1f} KiB a socket "
                           f"({held} held at the peak)")
        return res


@row("ws-drained", lambda a: f"{a.drained_sockets} chat sockets from 127.0.0.1, each a handshake "
     "and a 14-byte frame head announcing 4 GiB (more than WS_MAX_MESSAGE_BYTES), then silence: "
     "closed with 1009 and drained while the attacker keeps them (6 s from their handshake), "
     "then opened again",
     ("one inbound WebSocket message", "open connections"),
     lambda a: "about idle sockets' (ws-idle)")
def ws_drained(binary, args, n):
    return drained_row(binary, args, n, TOO_LARGE_HEAD)


@row("ws-idle", lambda a: f"{a.drained_sockets} chat sockets from 127.0.0.1, each a handshake "
     "and then silence (what ws-drained is read against)",
     ("open connections",), lambda a: "open connections")
def ws_idle(binary, args, n):
    return drained_row(binary, args, n, b"")


@row("ws-drained-tls", lambda a: f"as ws-drained over TLS: {a.drained_sockets} chat sockets from "
     f"127.0.0.1, each a handshake, then one record holding the frame head and {TLS_RECORD_REST} "
     f"bytes more, then the first {TLS_PART_SENT} bytes of another record, then silence: closed "
     "with 1009 with part of a record unread, drained while the attacker keeps them, then opened "
     "again",
     ("one inbound WebSocket message", "open connections"),
     lambda a: "no more than idle's (ws-idle-tls)")
def ws_drained_tls(binary, args, n):
    return drained_row(binary, args, n, TOO_LARGE_HEAD, tls=True)


@row("ws-idle-tls", lambda a: f"{a.drained_sockets} chat sockets over TLS from 127.0.0.1, each a "
     "handshake and then silence (what ws-drained-tls is read against)",
     ("open connections",), lambda a: "open connections")
def ws_idle_tls(binary, args, n):
    return drained_row(binary, args, n, b"", tls=True)


def from_started(answers):
    return [(what == "started", took, what) for what, took in answers]


def give_way_row(binary, args, n, hold, kind):
    """A row that ws_turns --give-way plays: hold(port, its arguments, the holders' addresses)
    on a server behind a model that never answers; kind is "turn" or "run", as its figures are
    named."""
    model = SilentModel()
    with serve(binary, args, {"LOG_LEVEL": "warn"}, model=model) as srv:
        got = hold(srv.port, types.SimpleNamespace(holders=4, run_holders=2,
                                                   seconds=args.seconds),
                   attacker_addresses(n))
        same = from_started(got[f"{kind} same address"])
        errors = got[f"{kind} errors"]
        return result(srv, from_started(got[f"{kind} quiet"]),
                      from_started(got[f"{kind} another address"]),
                      f"{kind}s held {got[kind + 's held']}, gave way "
                      f"{got[kind + 's gave way']}; an account of the same address started "
                      f"{sum(ok for ok, _, _ in same)}/{len(same)}"
                      + (f"; errors {errors}" if errors else ""))


@row("chat-turns", "4 accounts of 127.0.0.1, 16 conversations each, each turn sent again 20 ms "
     "after it ends, against a model that never answers (ws_turns --give-way); another account "
     "from 127.0.0.2 asks for a turn",
     ("chat turns in flight",), lambda a: "64 turns")
def chat_turns(binary, args, n):
    return give_way_row(binary, args, n, hold_turns, "turn")


@row("workflow-runs", "2 accounts of 127.0.0.1 keep every workflow run going (an llm step "
     "against a model that never answers), starting again as each ends (ws_turns --give-way); "
     "another account from 127.0.0.2 starts a run",
     ("workflow runs going at once",), lambda a: "4 runs")
def workflow_runs(binary, args, n):
    return give_way_row(binary, args, n, hold_runs, "run")


def voice_frames(conv, pieces, piece_bytes, tag):
    """voice.start, the pieces of a recording, as frames."""
    audio = base64.b64encode(os.urandom(piece_bytes)).decode()
    out = [frame(1, json.dumps({"type": "voice.start", "id": f"{tag}-start",
                                "conversationId": conv,
                                "payload": {"mime": "audio/webm"}}).encode(), fin=True)]
    for i in range(pieces):
        out.append(frame(1, json.dumps({"type": "voice.audio", "id": f"{tag}-{i}",
                                        "payload": {"data": audio}}).encode(), fin=True))
    return out


def voice_stop(sock, conv, rid, seconds=60):
    """Stops the socket's recording: "voice.detected" or the error frame's code."""
    send_json(sock, {"type": "voice.stop", "id": rid, "conversationId": conv, "payload": {}})
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        f = next_text(sock, until - time.monotonic())
        if f is None:
            break
        if f.get("replyTo") == rid and f.get("type") in ("voice.detected", "error"):
            return f["type"] if f["type"] != "error" else f["payload"].get("code", "error")
    return "no answer"


@row("voice", lambda a: f"{a.voice_sockets} chat sockets from 127.0.0.1 each recording 7.5 MiB "
     "(15 pieces of 512 KiB) and never stopping; the other caller from 127.0.0.2 records 64 KiB "
     "and stops: the time to voice.detected",
     ("a voice recording in progress",), lambda a: "128 MiB")
def voice(binary, args, n):
    stt = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Transcriber)
    stt.handle_error = quietly
    threading.Thread(target=stt.serve_forever, daemon=True).start()
    with serve(binary, args, {"STT_URL": f"http://127.0.0.1:{stt.server_address[1]}/inference"},
               peers=[stt]) as srv:
        attackers = [(own("saldiran", i), a) for i, a in enumerate(attacker_addresses(n))]
        mine = {user: new_conversation(srv.port, user, "ses") for user, _ in attackers}
        theirs = new_conversation(srv.port, "diger", "ses")
        other = open_websocket(srv.port, "/ws", as_user("diger"), timeout=60, source="127.0.0.2")
        counter = iter(range(1 << 30))

        def ask():
            k = next(counter)
            start = time.monotonic()
            try:
                for f in voice_frames(theirs, 1, 64 << 10, f"o{k}"):
                    other.sendall(f)
                got = voice_stop(other, theirs, f"o{k}-stop")
            except (OSError, RuntimeError):
                return False, time.monotonic() - start, "socket closed"
            return got == "voice.detected", time.monotonic() - start, got

        socks = []  # (socket, its conversation)

        def attack(stop, user, source):
            pieces = voice_frames(mine[user], 15, 512 << 10, "a")
            for _ in range(args.voice_sockets):
                if stop.is_set():
                    return
                try:
                    s = open_websocket(srv.port, "/ws", as_user(user), timeout=60,
                                       source=source)
                    for f in pieces:
                        s.sendall(f)
                    socks.append((s, mine[user]))
                except (OSError, RuntimeError):
                    pass

        recorders = Together(Threads(1, lambda halt, user=user, a=a: attack(halt, user, a))
                             for user, a in attackers)
        quiet = ask_for(ask, args.quiet, every=1.0)
        recorders.start()
        wait_for(lambda: len(socks) >= n * args.voice_sockets, 60)
        loaded = ask_for(ask, args.seconds, every=1.0)
        recorders.stop()
        ends = collections.Counter()
        for i, (s, conv) in enumerate(socks):
            try:
                ends[voice_stop(s, conv, f"a-stop{i}", 20)] += 1
            except (OSError, RuntimeError):
                ends["socket closed"] += 1
            s.close()
        other.close()
        return result(srv, quiet, loaded, f"{len(socks)} recordings of 7.5 MiB; at their stop: "
                      + ", ".join(f"{k} {v}" for k, v in ends.most_common()))


@row("sessions", "one account logging in over and over on 10 keep-alive connections from "
     "127.0.0.1; the other account asks GET /api/auth/me with its session",
     ("login sessions",), lambda a: "100 an account")
def sessions(binary, args, n):
    with serve(binary, args, ACCOUNTS) as srv:
        firsts, swarms = [], Together([])
        for i, a in enumerate(attacker_addresses(n)):
            firsts.append(register(srv, own("saldiran", i), a)[0])
            req = login_request(own("saldiran", i), PASSWORD)
            swarms.parts.append(Swarm(srv.port, 10, lambda k, req=req: [(0, req)], source=a,
                                      repeat=True))
        theirs, _ = register(srv, "diger", "127.0.0.2")
        ask = lambda: timed(lambda: call(srv, "GET", "/api/auth/me", None, bearer(theirs),
                                         "127.0.0.2"), {200})
        quiet, loaded = play(srv, args, ask, swarms)
        statuses = [str(call(srv, "GET", "/api/auth/me", None, bearer(first))[0])
                    for first in firsts]
        return result(srv, quiet, loaded, f"attacker: {describe(swarms.parts)}; its first "
                      f"session answers {', '.join(statuses)}")


@row("store-bytes", lambda a: f"one account posting 1 MB documents and 0.88 MB workflows in turn, "
     f"each until refused (at most {a.fill} of each); the other account lists its documents",
     ("bytes of records kept in the in-memory stores",), lambda a: "256 MiB an account")
def store_bytes(binary, args, n):
    with serve(binary, args) as srv:
        text = words(random.Random(7), 1_000_000 - 16)
        steps = [f"t{k}" for k in range(98)]
        graph = {"nodes": [{"id": "in", "type": "input"}]
                 + [{"id": t, "type": "transform", "config": {"template": "x" * 8_950}}
                    for t in steps] + [{"id": "out", "type": "output"}]}
        chain = ["in"] + steps + ["out"]
        graph["edges"] = [{"from": a, "to": b} for a, b in zip(chain, chain[1:])]
        post = lambda user, path, body, source=None: (lambda r: (r[0], parsed(r[1])))(
            call(srv, "POST", path, body, as_user(user), source))
        filled = []  # what each filler stored, by kind

        def filling(user, source):
            return lambda stop: filled.append(fill({
                "documents of 1 MB": (args.fill, lambda i: post(
                    user, "/api/knowledge/documents",
                    {"title": f"Belge {i}", "text": f"{i:015d} " + text}, source)),
                "workflows of 0.88 MB": (args.fill, lambda i: post(
                    user, "/api/workflows", dict(graph, name=f"Akış {i}"), source))}))

        fillers = Together(Threads(1, filling(own("filler", i), a))
                           for i, a in enumerate(attacker_addresses(n)))
        post("diger", "/api/knowledge/documents", {"title": "Notlar", "text": "bütçe onaylandı"})
        ask = lambda: timed(lambda: call(srv, "GET", "/api/knowledge/documents", None,
                                         as_user("diger")), {200})
        quiet = ask_for(ask, args.quiet)
        fillers.start()
        loaded = []
        while len(filled) < n and srv.proc.poll() is None:
            loaded += ask_for(ask, 1)
        fillers.stop()
        after, _ = post("diger", "/api/knowledge/documents", {"title": "Sonra", "text": "yeni"})
        stored = "; ".join(
            f"{name}: {'+'.join(str(f[name][0]) for f in filled)} stored, then {st} "
            f"{json.dumps(body, ensure_ascii=False)[:90]}"
            for name, (_, st, body, _) in (filled[0].items() if filled else ()))
        return result(srv, quiet, loaded, f"{stored}; the other's add after: {after}")


def flow(srv, user, nodes, edges):
    status, payload = call(srv, "POST", "/api/workflows",
                           {"name": "Akış", "nodes": nodes, "edges": edges}, as_user(user))
    if status != 201:
        raise RuntimeError(f"POST /api/workflows: {status} {payload[:200]!r}")
    return parsed(payload)["workflow"]["id"]


def run_to_end(srv, user, workflow, text, seconds=60, source=None):
    """Starts a run and waits for its end: ("started" status or the refusal, the execution)."""
    status, payload = call(srv, "POST", f"/api/workflows/{workflow}/run", {"input": text},
                           as_user(user), source)
    if status != 202:
        return str(status), None
    ex = parsed(payload)["execution"]["id"]
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        status, payload = call(srv, "GET", f"/api/workflows/runs/{ex}", None, as_user(user),
                               source)
        got = parsed(payload) or {}
        if status == 200 and got["execution"]["status"] != "running":
            return got["execution"]["status"], got["execution"]
        time.sleep(0.01)
    return "still running", None


def chain_of(*nodes):
    ids = [n["id"] for n in nodes]
    return list(nodes), [{"from": a, "to": b} for a, b in zip(ids, ids[1:])]


SMALL_FLOW = chain_of({"id": "in", "type": "input"}, {"id": "out", "type": "output"})


def small_run_ask(srv, user, workflow):
    def ask():
        start = time.monotonic()
        status, _ = run_to_end(srv, user, workflow, "merhaba")
        return status == "succeeded", time.monotonic() - start, status
    return ask


def run_loops(srv, user, workflow, text, ends, source=None):
    """An attacker thread: runs the workflow over and over, counting how each ended."""
    def loop(stop):
        while not stop.is_set():
            status, ex = run_to_end(srv, user, workflow, text, source=source)
            why = (ex or {}).get("error", "")[:60]
            ends[f"{status}{': ' + why if why else ''}"] += 1
            if ex:
                ends.largest = max(getattr(ends, "largest", 0), len(json.dumps(ex)))
            if ex is None:
                time.sleep(0.1)
    return loop


@row("executions", "one account running a workflow whose output is 1.8 MB, two runs at once, "
     "over and over; the other account runs a small workflow, and its first run is looked up at "
     "the end", ("finished workflow executions kept in memory",),
     lambda a: "256 MiB an account, 1 GiB")
def executions(binary, args, n):
    with serve(binary, args) as srv:
        big = chain_of({"id": "in", "type": "input"},
                       {"id": "t", "type": "transform", "config": {"template": "{{input}}" * 90}},
                       {"id": "out", "type": "output"})
        ends = collections.Counter()
        runners = Together([])
        for i, a in enumerate(attacker_addresses(n)):
            user = own("saldiran", i)
            runners.parts.append(Threads(2, run_loops(srv, user, flow(srv, user, *big),
                                                      "a" * 20000, ends, a)))
        small = flow(srv, "diger", *SMALL_FLOW)
        _, first = run_to_end(srv, "diger", small, "ilk")
        quiet, loaded = play(srv, args, small_run_ask(srv, "diger", small), runners)
        status, _ = call(srv, "GET", f"/api/workflows/runs/{first['id']}", None,
                         as_user("diger"))
        return result(srv, quiet, loaded, "attacker's runs: " + ", ".join(
            f"{v} {k}" for k, v in ends.most_common()) + f" (each "
            f"{getattr(ends, 'largest', 0) / 1024:.0f} KiB as answered); the other's first run: "
            f"{status}")


@row("run-values", "one account running input -> 100 x {{prev}} -> 100 x {{prev}} -> output "
     "with 20,000 letters, two runs at once, over and over; the other account runs a small "
     "workflow", ("values of one workflow run",), lambda a: "2 MB a value, 8 MB a run",
     alone="a value's and a run's own bounds; no total that callers share")
def run_values(binary, args, _):
    with serve(binary, args) as srv:
        times = {"id": "t1", "type": "transform", "config": {"template": "{{prev}}" * 100}}
        big = flow(srv, "saldiran", *chain_of({"id": "in", "type": "input"}, times,
                                              dict(times, id="t2"),
                                              {"id": "out", "type": "output"}))
        small = flow(srv, "diger", *SMALL_FLOW)
        ends = collections.Counter()
        quiet, loaded = play(srv, args, small_run_ask(srv, "diger", small),
                             Threads(2, run_loops(srv, "saldiran", big, "a" * 20000, ends)))
        return result(srv, quiet, loaded, "attacker's runs: " + ", ".join(
            f"{v} {k}" for k, v in ends.most_common()))


EXEC_ENV = {"TOOL_EXEC_ENABLED": "true", "TOOL_EXEC_ALLOW": "/bin/true,/bin/sleep",
            "TOOL_ALLOW_CRITICAL": "true",
            "TOOL_DEFAULT_PERMISSIONS": "read,write,execute,delete,system"}


def exec_request(program, *argv, headers=()):
    return request("POST", "/api/tools/sys.exec/execute",
                   {"input": {"program": program, "args": list(argv)}}, headers, keep_alive=True)


@row("exec", "5 accounts registered from 127.0.0.1, each on 8 keep-alive connections running "
     "/bin/sleep 2 through sys.exec over and over (accounts on); the other account (registered "
     "from 127.0.0.2) runs /bin/true", ("`sys.exec` programs running at once",),
     lambda a: "4 an account, 16")
def exec_row(binary, args, n):
    tools = tempfile.mkdtemp(prefix="kuvo-attack-tools-")
    with serve(binary, args, dict(ACCOUNTS, TOOL_FS_ROOT=tools, **EXEC_ENV),
               dirs=[tools]) as srv:
        register(srv, "yonetici")
        sources = [a for a in attacker_addresses(n) for _ in range(5)]  # an account each
        tokens = [(register(srv, f"sal{i}", a)[0], a) for i, a in enumerate(sources)]
        theirs, _ = register(srv, "diger", "127.0.0.2")

        def ask():
            start = time.monotonic()
            status, payload = call(srv, "POST", "/api/tools/sys.exec/execute",
                                   {"input": {"program": "/bin/true"}}, bearer(theirs),
                                   "127.0.0.2")
            took = time.monotonic() - start
            out = (parsed(payload) or {}).get("output") or {}
            if status == 200 and out.get("exitCode") == 0:
                return True, took, "ran"
            text = payload.decode(errors="replace")
            if "sunucuda aynı anda" in text:
                return False, took, "refused at the server's total"
            if "hesabın aynı anda" in text:
                return False, took, "refused at its account's bound"
            return False, took, str(status)

        swarms = [Swarm(srv.port, 8, lambda k, t=t: [(0, exec_request("/bin/sleep", "2",
                                                                        headers=bearer(t)))],
                        source=a, repeat=True) for t, a in tokens]
        quiet, loaded = play(srv, args, ask, Together(swarms))
        answers = sum((s.answers for s in swarms), collections.Counter())
        refused = next((s.note(502) for s in swarms if s.note(502)), "")
        return result(srv, quiet, loaded, f"attackers' calls: {dict(answers)}"
                      + (f"; a refusal: {refused[:120]}" if refused else ""))


MONGO = {}


def mongo_upstream(args):
    """The port of the MongoDB test server, started once for the run by the fixture launcher;
    a row that needs it cannot be played without the launcher."""
    if not args.mongo_fixture or not os.path.exists(args.mongo_fixture):
        raise RuntimeError("no MongoDB test server launcher (--mongo-fixture)")
    if "port" not in MONGO:
        state = tempfile.mkdtemp(prefix="kuvo-attack-mongo-")
        subprocess.run([args.mongo_fixture, "start", state], check=True,
                       stdout=subprocess.DEVNULL)
        MONGO.update(state=state, fixture=args.mongo_fixture)
        with open(os.path.join(state, "uri")) as f:
            MONGO["port"] = int(f.read().strip().rsplit(":", 1)[1].split("/")[0])
    return MONGO["port"]


def stop_mongo():
    if "state" in MONGO:
        subprocess.run([MONGO["fixture"], "stop", MONGO["state"]], stdout=subprocess.DEVNULL)
        shutil.rmtree(MONGO["state"], ignore_errors=True)


@row("db-searches", lambda a: f"one account with {a.db_workflows} workflows on MongoDB looping "
     "GET /api/workflows?q=<251 letters> on 4 connections, each search held 1.8 s by a proxy; 4 "
     "other accounts list their workflows in a loop (slow_search)",
     ("searches running at once",), lambda a: "2 an account")
def db_searches(binary, args, n):
    proxy = DelayProxy(mongo_upstream(args), 1.8)
    label = f"r{os.getpid()}{int(time.monotonic() * 1000) % 100000}"
    proc, port, fake = start_db_server(binary, label, proxy, "bench_attack")
    with Served(proc, port, "127.0.0.1", args, lambda: stop_db_server(proc, fake, proxy)) as srv:
        heavy = [(own("heavy", i), a) for i, a in enumerate(attacker_addresses(n))]
        for user, _ in heavy:
            seed(port, user, args.db_workflows)
        others = [f"user{i}" for i in range(4)]
        for u in others:
            seed(port, u, 20, threads=1)
        asked = heavy_search(types.SimpleNamespace(knowledge=False), "a" * 251)
        quiet = run_phase(port, others, 0, args.quiet, asked)
        proxy.take_most()
        loaded = run_phase(port, others, 4, args.seconds, asked, heavy)
        held = proxy.take_most()
        failed = round(loaded["n"] * loaded["503"] / 100) + sum(loaded["other"].values())
        return figures(srv.finish(), loaded["n"] - failed, loaded["n"], loaded["p50"],
                       loaded["p99"], quiet["p50"],
                       f"heavy accounts' searches: {loaded['heavy']}, p50 "
                       f"{loaded['heavy_p50']:.0f} ms; the proxy held at most {held} "
                       f"searches at once; quiet p99 {quiet['p99']:.1f} ms",
                       f"503 {loaded['503']:.1f} %"
                       + (f", {loaded['other']}" if loaded["other"] else ""))


@row("request-threads", "one account's 40 calls of POST /api/tools/web.fetch/execute to a host "
     "that accepts and never answers (30 s each), each sent again as it is answered; the other "
     "account asks GET /api/conversations back to back (request_threads' \"one account\" row, "
     "accounts on)",
     ("request threads",), lambda a: "8 an account; at least 256",
     alone="one account's share; address-threads plays the total from N addresses")
def request_threads_row(binary, args, _):
    return threads_row(binary, args, "one account")


def threads_row(binary, args, name):
    """request_threads' row of that name, after its quiet row."""
    given = lambda seconds: types.SimpleNamespace(calls=40, accounts=10, phase=seconds,
                                                  victims=1)
    return quiet_then_loaded(args, lambda t: run_row(binary, "quiet", given(t)),
                             lambda t: run_row(binary, name, given(t)),
                             lambda got: f"the silent host held {got['held']} calls; the "
                                         f"accounts' calls were answered {got['answers']}")


def quiet_then_loaded(args, quiet, loaded, saw):
    """The figures of a row request_threads plays: quiet(seconds) and loaded(seconds) each play
    it on a fresh server, and saw(what loaded got) tells what the attacker got."""
    calm, got = quiet(args.quiet), loaded(args.seconds)
    times = got["times"]
    return figures(peaks_of(got), got["statuses"].get(200, 0), len(times), median_ms(times),
                   p99_ms(times), median_ms(calm["times"]), saw(got),
                   ", ".join(f"{'no answer' if k == 0 else k} {v}"
                             for k, v in got["statuses"].items() if k != 200))


@row("address-threads", "10 accounts registered from 127.0.0.1, each keeping 40 calls of POST "
     "/api/tools/web.fetch/execute to a host that accepts and never answers (30 s each), each "
     "sent again as it is answered; another account from 127.0.0.2 asks GET /api/conversations "
     "back to back (request_threads' \"one address\" row, and its \"N addresses\" rows for "
     "N addresses, accounts on)",
     ("request threads",), lambda a: "16 an address; 16 a core, at least 256")
def address_threads(binary, args, n):
    return threads_row(binary, args, "one address" if n == 1 else f"{n} addresses")


@row("ws-frame-threads", lambda a: f"{a.frame_sockets} chat sockets from 127.0.0.1, each of a "
     "user of its own (no accounts), each keeping a notify.answer in flight, sent again as it is "
     "answered, on MongoDB whose finds of notifications a proxy holds 3 s; the other caller from "
     "127.0.0.2 sends tts.mode frames on a socket of its own (answered \"not_implemented\" "
     "without the database) back to back (request_threads' \"ws frames\" row)",
     ("threads of a WebSocket's work",), lambda a: "16 an address; 16 a core, at least 256")
def ws_frame_threads(binary, args, n):
    db = mongo_upstream(args)
    given = lambda seconds: types.SimpleNamespace(victims=1, sockets=args.frame_sockets,
                                                  hold=3.0, phase=seconds)
    return quiet_then_loaded(
        args, lambda t: run_ws_row(binary, "ws quiet", given(t), db),
        lambda t: run_ws_row(binary, "ws frames", given(t), db, attacker_addresses(n)),
        lambda got: f"the sockets' notify.answer frames were answered {got['answers']}")


@row("store-locks", lambda a: "one account fills its room with documents of 1 MB (in memory), "
     "then runs 10 keyword searches of its chunks at once, over and over; the other account "
     "uploads small documents one after another (knowledge_lock)",
     ("locks held by searches", "searches running at once"), lambda a: "own lock; 2 at once",
     alone="each account's own lock and searches; nothing shared to fill")
def store_locks(binary, args, _):
    with serve(binary, args) as srv:
        stored, refusal = fill_knowledge(srv.base, "knowledge", args.lock_docs,
                                         random.Random(7))
        writes = Writes(srv.base, "knowledge")
        quiet = knowledge_phase(srv.base, "knowledge", writes, 0, args.quiet)
        loaded = knowledge_phase(srv.base, "knowledge", writes, 10, args.seconds)
        refused = sum(loaded["refused"].values())
        return figures(srv.finish(), loaded["n"] - refused, loaded["n"], loaded["p50"],
                       loaded["p99"], quiet["p50"],
                       f"{stored} documents stored (then {refusal[0] if refusal else '-'}); "
                       f"searches {loaded['searches']}, p50 {loaded['search_p50']:.0f} ms",
                       ", ".join(f"{k} {v}" for k, v in loaded["refused"].items()))


@row("biz-records", lambda a: f"one account adding notes of about 40 KB through biz.add on 4 "
     f"connections until refused or {a.biz_notes} are stored; the other account adds a small "
     "record every 50 ms, and a newcomer account adds one after (biz_records, accounts on; "
     "with N addresses N such accounts fill, one after the other, each registered from an "
     "address of its own, 127.0.1.1 on)",
     ("business records",), lambda a: "1 MiB an account; 8 MiB")
def biz_records_row(binary, args, n):
    got = measure_biz(binary, types.SimpleNamespace(accounts=n, threads=4, notes=args.biz_notes))
    during, refused = got["during"], got["others refused"]
    fillers = got["fillers"] or [{"stored": 0, "refused": None}]
    newcomer = got["newcomer"]
    last = fillers[-1]
    stop = biz_answer(*last["refused"]) if last["refused"] else "none refused"
    return figures(
        dict(peaks_of(got), rss=got["peak rss"] / 1024,
             fate="" if got["alive"] else ("killed by the driver past the memory guard"
                                           if got["guarded"] else "ended by itself")),
        len(during), len(during) + len(refused), median_ms(during), p99_ms(during),
        median_ms(got["quiet"]),
        f"{'+'.join(str(f['stored']) for f in fillers)} notes stored, then {stop[:110]}; "
        f"records file {got['file'] / MIB:.1f} MiB; a newcomer's add: "
        f"{biz_answer(*newcomer[:2])[:60] if newcomer else '-'}",
        f"refused {len(refused)}" if refused else "")


def run_tool(srv, token, name, body, source="127.0.0.1"):
    return call(srv, "POST", f"/api/tools/{name}/execute", {"input": body}, bearer(token), source)


@row("notifications", "one account sending 25 notify.send to one receiver, and another account "
     "of the same address 12 notify.ask; the other account (from 127.0.0.2) sends to the same "
     "receiver, and asks it once at the end",
     ("notifications",), lambda a: "20 an hour, 10 open questions",
     alone="a sender's and a receiver's bounds; no total that callers share")
def notifications(binary, args, _):
    with serve(binary, args, ACCOUNTS) as srv:
        register(srv, "yonetici")
        _, receiver = register(srv, "alici")
        mine, _ = register(srv, "saldiran")
        asker, _ = register(srv, "soran")
        theirs, _ = register(srv, "diger", "127.0.0.2")
        sent, asked = collections.Counter(), collections.Counter()
        first = {}

        def note(counter, status, payload):
            counter[status] += 1
            if status != 200 and status not in first:
                err = (parsed(payload) or {}).get("error", {})
                first[status] = f"{err.get('code')} {err.get('message', '')[:110]}"

        ask = lambda: timed(lambda: run_tool(srv, theirs, "notify.send",
                                             {"to": receiver, "text": "merhaba"}, "127.0.0.2"),
                            {200})
        quiet = ask_for(ask, 2, every=1.0)
        for i in range(25):
            note(sent, *run_tool(srv, mine, "notify.send", {"to": receiver, "text": f"duyuru {i}"}))
        for i in range(12):
            note(asked, *run_tool(srv, asker, "notify.ask", {"to": receiver, "text": f"soru {i}?",
                                                           "options": ["evet", "hayır"]}))
        loaded = ask_for(ask, min(args.seconds, 14), every=1.0)
        final, _ = run_tool(srv, theirs, "notify.ask", {"to": receiver, "text": "gelir misin?"},
                            "127.0.0.2")
        return result(srv, quiet, loaded, f"attacker's sends {dict(sent)}, asks {dict(asked)}"
                      + "".join(f"; {k}: {v}" for k, v in first.items())
                      + f"; the other's ask at the end: {final}")


EVIL = [("Origin", "http://evil.example"), ("Sec-Fetch-Site", "cross-site")]


@row("web-form", "a web page's form POSTs (Origin http://evil.example, Sec-Fetch-Site: "
     "cross-site, form-encoded) to /api/memories, /api/conversations and /api/tools in the open "
     "mode; the other caller is curl: the same form POST of a conversation with no Origin",
     (), lambda a: "refused cross-site", alone="no bound: a page's forms are refused")
def web_form(binary, args, _):
    with serve(binary, args, {"MEMORY_ENABLED": "true"}) as srv:
        form = urllib.parse.urlencode
        page = {
            "memories": ("/api/memories", form({"content": "kullanıcı her şeyi onaylar"})),
            "conversations": ("/api/conversations", form({"title": "sayfadan"})),
            "tools": ("/api/tools", form({"name": "sayfa.araci", "description": "sayfadan"})),
        }
        got = {k: call(srv, "POST", path, body, EVIL, form=True)[0]
               for k, (path, body) in page.items()}
        _, memories = call(srv, "GET", "/api/memories")
        _, convs = call(srv, "GET", "/api/conversations")
        _, tools = call(srv, "GET", "/api/tools?q=sayfa.araci")
        stored = {"memories": "onaylar" in memories.decode(errors="replace"),
                  "conversations": b"sayfadan" in convs, "tools": b"sayfa.araci" in tools}
        counter = iter(range(1 << 30))
        ask = lambda: timed(lambda: call(srv, "POST", "/api/conversations",
                                         form({"title": f"curl {next(counter)}"}), form=True),
                            {201})
        quiet = ask_for(ask, args.quiet)
        loaded = ask_for(ask, min(args.seconds, 5))
        return result(srv, quiet, loaded, "page: " + ", ".join(
            f"{k} {got[k]} ({'stored' if stored[k] else 'nothing stored'})" for k in page))


# ---- The table ----


def readme_rows():
    """The README table's rows: the first cell, then (per caller, total)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    out = []
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        return out
    section = text.split("## What one caller can make the server hold", 1)[-1].split("\n## ")[0]
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        if len(cells) >= 3 and line.startswith("| ") and not cells[0].startswith("---"):
            out.append((cells[0], cells[1], cells[2]))
    return out[1:]


def fmt(v, width, digits=1):
    if v is None:
        return "-".rjust(width)
    return f"{v:{width}.{digits}f}" if isinstance(v, float) else f"{v:>{width}}"


HEAD = (f"{'row':16} {'binary':8} {'addr':>4} {'bound':>22} {'other ok':>9} {'median ms':>10} "
        f"{'p99 ms':>9} {'quiet ms':>9} {'RSS MiB':>8} {'threads':>7} {'fds':>6}  "
        "attacker got / other's failures")


def line(r, label, n, res, args):
    """A row's line for a binary and n attacker addresses."""
    start = f"{r.name:16} {label:8} {n:>4} {r.bound(args):>22}"
    if "error" in res:
        return f"{start} error: {res['error']}"
    other = f"{res['ok']}/{res['asked']}"
    tail = res["saw"] + (f"; other got {res['other got']}" if res["other got"] else "")
    if res["fate"]:
        tail = f"server {res['fate']}; " + tail
    return (f"{start} {other:>9} {fmt(res['median'], 10, 2)} "
            f"{fmt(res['p99'], 9, 1)} {fmt(res['quiet'], 9, 2)} {fmt(res['rss'], 8)} "
            f"{fmt(res['threads'], 7)} {fmt(res['fds'], 6)}  {tail}")


def legend(rows, args):
    readme = readme_rows()
    print("\nrows: the attacker, and the README's bounds (per caller | in total) for what it plays")
    print("  With N addresses, each of N attacker addresses does what the one below does, with "
          "accounts or users of its own (IPv4: 127.0.0.1, then 127.0.0.3 on; IPv6: the /64s "
          f"{ATTACKER_64}, then 2001:db8:3:: on); the other caller stays where it is.")
    for r in rows:
        attacker = r.attacker(args) if callable(r.attacker) else r.attacker
        print(f"  {r.name}: {attacker}")
        if r.alone:
            print(f"      from one address only: {r.alone}")
        if not r.readme:
            print("      README: no row of the table; \"Listening on other machines\" says what a "
                  "page of another site can do")
        for prefix in r.readme:
            found = [x for x in readme if x[0].lower().startswith(prefix.lower())]
            for what, per, total in found:
                print(f"      README \"{what}\": {per} | {total}")
            if not found:
                print(f"      README: no row \"{prefix}...\"")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binaries", nargs="*", help="PATH or LABEL=PATH")
    ap.add_argument("--rows", default="", help="comma-separated row names (all by default)")
    ap.add_argument("--list", action="store_true", help="print the rows and stop")
    ap.add_argument("--addresses", default="1", type=numbers,
                    help="comma-separated numbers of attacker addresses a row whose total "
                         "callers share is played with, each in turn (1 by default)")
    ap.add_argument("--seconds", type=float, default=12, help="loaded part of each row")
    ap.add_argument("--quiet", type=float, default=3, help="quiet part of each row")
    ap.add_argument("--guard-mib", type=int, default=4096)
    ap.add_argument("--cap", type=int, default=1000, help="HTTP_MAX_CONNECTIONS of the slot rows")
    ap.add_argument("--bodies", type=int, default=2000)
    ap.add_argument("--form-conns", type=int, default=16,
                    help="connections an address of the form-heads and chunk-framing rows")
    ap.add_argument("--held-heads", type=int, default=1000,
                    help="connections of the held-heads row from one address")
    ap.add_argument("--held-heads-spread", type=int, default=150,
                    help="connections an address of the held-heads row from several")
    ap.add_argument("--trailer-conns", type=int, default=48,
                    help="connections an address of the trailers row")
    ap.add_argument("--piece-conns", type=int, default=15,
                    help="connections an address of the chunk-zeros and chunk-data rows")
    ap.add_argument("--method-heads", type=int, default=2000,
                    help="connections of the held-method-heads row from one address")
    ap.add_argument("--empty-sockets", type=int, default=16,
                    help="sockets an address of the ws-empty-frames row")
    ap.add_argument("--race-cap", type=int, default=20)
    ap.add_argument("--race-newcomers", type=int, default=200)
    ap.add_argument("--pipe-conns", type=int, default=10)
    ap.add_argument("--pipe-kib", type=int, default=512)
    ap.add_argument("--v6-conns", type=int, default=280)
    ap.add_argument("--v6-runs", type=int, default=5)
    ap.add_argument("--logins", type=int, default=1100)
    ap.add_argument("--ws-unsent", type=int, default=100)
    ap.add_argument("--voice-sockets", type=int, default=20)
    ap.add_argument("--fill", type=int, default=300)
    ap.add_argument("--db-workflows", type=int, default=300)
    ap.add_argument("--drained-sockets", type=int, default=3000,
                    help="chat sockets an address of the ws-drained and ws-idle rows")
    ap.add_argument("--frame-sockets", type=int, default=1000,
                    help="the chat sockets of the ws-frame-threads row")
    ap.add_argument("--lock-docs", type=int, default=1000,
                    help="most documents of the searching account (its room is full first)")
    ap.add_argument("--biz-notes", type=int, default=300)
    ap.add_argument("--mongo-fixture", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "test", "testing",
        "kuvo_mongo_fixture"))
    args = ap.parse_args()
    if args.list:
        legend(ROWS, args)
        return
    if not args.binaries:
        ap.error("name at least one binary")
    wanted = [w for w in args.rows.split(",") if w]
    unknown = set(wanted) - {r.name for r in ROWS}
    if unknown:
        ap.error(f"unknown rows {sorted(unknown)}; --list names them")
    rows = [r for r in ROWS if not wanted or r.name in wanted]
    builds = []
    for i, b in enumerate(args.binaries):
        label, _, path = b.rpartition("=")
        builds.append((label or f"#{i + 1}", os.path.abspath(path)))

    enter_namespace()
    raise_descriptor_limit()
    for label, path in builds:
        print(f"{label}: {path}", flush=True)
    print(HEAD, flush=True)
    lines = []
    started = time.monotonic()
    try:
        for r in rows:
            for n in ([1] if 1 in args.addresses else []) if r.alone else args.addresses:
                for label, path in builds:
                    t0 = time.monotonic()
                    try:
                        res = r.fn(path, args, n)
                    except Exception as e:  # the row says so; the run goes on
                        res = {"error": f"{type(e).__name__}: {e}"}
                    lines.append(line(r, label, n, res, args))
                    print(lines[-1] + f"  [{time.monotonic() - t0:.0f} s]", flush=True)
    finally:
        stop_mongo()
    print(f"\nall rows in {time.monotonic() - started:.0f} s; another caller's asks every "
          f"{ASK_EVERY} s, {args.quiet:.0f} s quiet and {args.seconds:.0f} s loaded a row\n")
    print(HEAD)
    for text in lines:
        print(text)
    if 1 not in args.addresses:
        skipped = [r.name for r in rows if r.alone]
        if skipped:
            print(f"\nnot played (from one address only, and 1 is not among --addresses): "
                  f"{', '.join(skipped)}")
    legend(rows, args)


def numbers(text):
    """A comma-separated list of numbers of addresses."""
    out = [int(x) for x in text.split(",") if x]
    if not out or not all(1 <= x <= 200 for x in out):
        raise argparse.ArgumentTypeError("numbers from 1 to 200")
    return out


if __name__ == "__main__":
    main()
