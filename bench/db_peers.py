"""What the bench drivers that run kuvo-ai on a MongoDB database share: the test server started
through the test build's launcher, loopback proxies in front of it that can hold the searches or
swallow every command (DelayProxy), or meet writes with faults (FaultProxy), the server's
environment over both, and a client acting as one user."""
import argparse
import http.client
import json
import os
import socket
import struct
import subprocess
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


def is_find_on(msg, collection):
    """A find on the collection: the body section's first element is "find" naming it."""
    if len(msg) < 35 or struct.unpack("<i", msg[12:16])[0] != OP_MSG or msg[20] != 0:
        return False
    if msg[26:31] != b"find\x00":
        return False
    (size,) = struct.unpack("<i", msg[31:35])
    return msg[35:35 + size - 1] == collection.encode()


class DelayProxy:
    """Loopback TCP proxy to the database that holds each search `delay` seconds, and swallows
    every command while `stalled`. A search is a find with a $regex, or with `collection` any
    find on that collection; the proxy counts the searches it holds at once."""

    def __init__(self, upstream_port, delay, honour_limit=True, collection=None):
        self.upstream_port = upstream_port
        self.delay = delay
        self.honour_limit = honour_limit  # stop a search at the time limit it carries
        self.collection = collection
        self.stalled = False  # while set, every command is swallowed unanswered
        self.count_lock = threading.Lock()
        self.holding = 0  # searches held now
        self.most = 0  # the most held at once since take_most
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

    def searching(self, msg):
        if self.collection is None:
            return is_search(msg)
        return is_find_on(msg, self.collection)

    def hold(self, n):
        with self.count_lock:
            self.holding += n
            self.most = max(self.most, self.holding)

    def take_most(self):
        """The most searches held at once since the last call."""
        with self.count_lock:
            most, self.most = self.most, self.holding
            return most

    def pump(self, src, dst, from_client):
        try:
            while True:
                msg = read_message(src)
                if from_client and self.stalled:
                    continue
                if from_client and self.searching(msg):
                    limit = max_time_ms(msg)
                    stopped = self.honour_limit and limit is not None and limit / 1000 < self.delay
                    # Counted as held until just before the answer can reach the client, so a
                    # search its caller sends after that answer is never counted beside it.
                    self.hold(+1)
                    time.sleep(limit / 1000 if stopped else self.delay)
                    self.hold(-1)
                    if stopped:
                        # A database stops the query at the limit it carries, and says so.
                        src.sendall(time_limit_reply(msg))
                        continue
                dst.sendall(msg)
        except (OSError, EOFError, struct.error):
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---- What the database holds, read past the server ----

def bson_read(data):
    """A BSON document (or array, as a list) of the types these answers hold."""
    end = struct.unpack("<i", data[:4])[0] - 1
    at, out = 4, {}
    while at < end:
        kind = data[at]
        key_end = data.index(b"\x00", at + 1)
        key = data[at + 1:key_end].decode()
        at = key_end + 1
        if kind == 0x02:
            (n,) = struct.unpack("<i", data[at:at + 4])
            out[key] = data[at + 4:at + 3 + n].decode(errors="replace")
            at += 4 + n
        elif kind in (0x03, 0x04):
            (n,) = struct.unpack("<i", data[at:at + 4])
            sub = bson_read(data[at:at + n])
            out[key] = list(sub.values()) if kind == 0x04 else sub
            at += n
        elif kind in (0x01, 0x12, 0x09, 0x11):
            out[key] = struct.unpack("<d" if kind == 0x01 else "<q", data[at:at + 8])[0]
            at += 8
        elif kind == 0x10:
            out[key] = struct.unpack("<i", data[at:at + 4])[0]
            at += 4
        elif kind == 0x08:
            out[key] = data[at] == 1
            at += 1
        elif kind == 0x07:
            out[key] = data[at:at + 12].hex()
            at += 12
        elif kind != 0x0A:
            raise ValueError(f"BSON type {kind:#x} not read here")
    return out


def ask_db(db_port, doc):
    """The test server's answer to one command (a BSON document naming its $db)."""
    payload = struct.pack("<I", 0) + b"\x00" + doc
    with socket.create_connection(("127.0.0.1", db_port), timeout=30) as s:
        s.sendall(struct.pack("<iiii", 16 + len(payload), 1, 0, OP_MSG) + payload)
        reply = read_message(s)
    return bson_read(reply[21:])


def distinct(db_port, db, coll, key):
    """The distinct values of a field of a collection, asked of the test server itself."""
    return ask_db(db_port, bson_doc([bson_str("distinct", coll), bson_str("key", key),
                                     bson_str("$db", db)])).get("values", [])


def count_where(db_port, db, coll, key, value):
    """How many documents of a collection hold the value in the field, asked of the test server
    itself."""
    query = b"\x03query\x00" + bson_doc([bson_str(key, value)])
    return int(ask_db(db_port, bson_doc([bson_str("count", coll), query,
                                         bson_str("$db", db)])).get("n", 0))


def command_of(msg):
    """The command an OP_MSG carries (the body section's first key), or ""."""
    if len(msg) < 27 or struct.unpack("<i", msg[12:16])[0] != OP_MSG or msg[20] != 0:
        return ""
    return msg[26:msg.find(b"\x00", 26)].decode(errors="replace")


class FaultProxy:
    """Loopback TCP proxy to the database that meets each write command (insert, update) with a
    fault drawn at random: `faults` maps "cut" (the connection is closed before the command
    reaches the database), "lose" (carried out, its reply swallowed and the connection closed),
    "hold" (held `hold_for` seconds on its way, then carried out whatever the client did
    meanwhile) and "stall" (every command is swallowed for `stall_for` seconds) to their
    probabilities. While `stalled` is set every command is swallowed. With `hold_next` set (in
    seconds), the next insert is held that long instead of drawing a fault, and then carried
    out. `seen` counts the faults dealt."""

    WRITES = ("insert", "update")

    def __init__(self, upstream_port, seed=1, writes=WRITES):
        import random
        self.upstream_port = upstream_port
        self.writes = writes  # the commands faults are dealt to
        self.faults = {}
        self.hold_for = 1.5
        self.stall_for = 1.0
        self.stalled = False
        self.stalled_until = 0.0
        self.hold_next = 0.0
        self.next_held_for = 0.0
        self.seen = {}
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def silent(self):
        return self.stalled or time.monotonic() < self.stalled_until

    def draw(self, command):
        if command not in self.writes:
            return None
        with self.lock:
            if command == "insert" and self.hold_next:
                self.seen["hold-next"] = self.seen.get("hold-next", 0) + 1
                self.next_held_for, self.hold_next = self.hold_next, 0.0
                return "hold-next"
            r = self.rng.random()
            for fault, p in self.faults.items():
                if r < p:
                    self.seen[fault] = self.seen.get(fault, 0) + 1
                    return fault
                r -= p
        return None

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
            lose = {}  # the request whose reply is swallowed
            threading.Thread(target=self.from_client, args=(c, u, lose), daemon=True).start()
            threading.Thread(target=self.from_server, args=(u, c, lose), daemon=True).start()

    @staticmethod
    def close(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def from_client(self, c, u, lose):
        try:
            while True:
                msg = read_message(c)
                if self.silent():
                    continue
                fault = self.draw(command_of(msg))
                if fault == "cut":
                    break
                if fault == "stall":
                    self.stalled_until = time.monotonic() + self.stall_for
                    continue
                if fault == "hold":
                    time.sleep(self.hold_for)
                if fault == "hold-next":
                    time.sleep(self.next_held_for)
                if fault == "lose":
                    lose["id"] = struct.unpack("<i", msg[4:8])[0]
                u.sendall(msg)
        except (OSError, EOFError, struct.error):
            pass
        self.close(c, u)

    def from_server(self, u, c, lose):
        try:
            while True:
                msg = read_message(u)
                if lose.get("id") == struct.unpack("<i", msg[8:12])[0]:
                    break
                c.sendall(msg)
        except (OSError, EOFError, struct.error):
            pass
        self.close(c, u)


class Client:
    """One keep-alive connection acting as one user, from the source address when one is named."""

    def __init__(self, port, user, source=None):
        self.port = port
        self.user = user
        self.source = source
        self.conn = None

    def request(self, method, path, body=None):
        return self.call(method, path, body)[0]

    def call(self, method, path, body=None):
        """The status and the body of the answer; (0, b"") when no answer came twice."""
        for _ in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(
                    "127.0.0.1", self.port, timeout=60,
                    source_address=(self.source, 0) if self.source else None)
            try:
                data = None if body is None else json.dumps(body).encode()
                self.conn.request(method, path, body=data,
                                  headers={"X-Kuvo-User": self.user,
                                           "Content-Type": "application/json"})
                r = self.conn.getresponse()
                return r.status, r.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        return 0, b""


def post_each(port, user, path, n, body_of, threads=8):
    """Posts body_of(i) to path for each i below n as the user, on `threads` connections at
    once; any answer but 201 ends the run."""
    def work(part):
        c = Client(port, user)
        for i in range(part, n, threads):
            status = c.request("POST", path, body_of(i))
            if status != 201:
                raise SystemExit(f"seeding: {path} {i} answered {status}")

    ts = [threading.Thread(target=work, args=(p,)) for p in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def seed(port, user, n, threads=8):
    description = ("Bu akış her sabah gelen raporları özetler ve ekibe iletir. " * 10)[:500]
    post_each(port, user, "/api/workflows", n,
              lambda i: {"name": f"akış {i}", "description": description,
                         "nodes": [{"id": "in", "type": "input"}, {"id": "out", "type": "output"}],
                         "edges": [{"from": "in", "to": "out"}]}, threads)


def start_db_server(binary, label, proxy, prefix, fake=None, env=None):
    """kuvo-ai with MONGO_CONNECT_TIMEOUT=2s on a database of its own (its name in the process's
    `database`) behind the proxy, with any settings of `env` besides, once it listens: its
    process, its port and its model stand-in (hand both to stop_db_server), the one given or one
    that only lists the models."""
    fake = fake or start_fake_ollama()
    work = tempfile.mkdtemp()
    port = free_port()
    database = f"{prefix}_{os.getpid()}_{label}"
    proc = start_server(binary, {**db_server_env(proxy, database, port, fake, work), **(env or {})},
                        work)
    proc.database = database
    wait_listening(port, 60)
    return proc, port, fake


def db_server_env(proxy, database, port, fake, work):
    """The environment of kuvo-ai with MONGO_CONNECT_TIMEOUT=2s on the database behind the proxy,
    listening on the port, its model behind the stand-in, its settings in work."""
    return {
        "PATH": os.environ["PATH"],
        "MONGO_ENABLED": "true",
        "MONGO_URI": f"mongodb://127.0.0.1:{proxy.port}",
        "MONGO_DATABASE": database,
        "MONGO_CONNECT_TIMEOUT": "2s",
        "HTTP_ADDR": f"127.0.0.1:{port}",
        "OLLAMA_BASE_URL": f"http://127.0.0.1:{fake.server_address[1]}",
        "OLLAMA_MODEL": "m",
        "SETTINGS_PATH": os.path.join(work, "settings.json"),
        "LOG_LEVEL": "warn",
    }


def stop_db_server(proc, fake, proxy):
    stop_server(proc)
    fake.shutdown()
    proxy.listener.close()


def each_binary(fn, options):
    """Reads the command line (FIXTURE LABEL=path... and the options options(parser) adds),
    starts the test server with the fixture launcher, calls fn(label, path, port of the test
    server, the arguments) for each binary in turn, and stops the test server."""
    ap = argparse.ArgumentParser()
    ap.add_argument("fixture")
    ap.add_argument("binaries", nargs="+", help="LABEL=path")
    options(ap)
    args = ap.parse_args()
    fixture = args.fixture
    state = tempfile.mkdtemp()
    subprocess.run([fixture, "start", state], check=True)
    try:
        with open(os.path.join(state, "uri")) as f:
            uri = f.read().strip()
        upstream_port = int(uri.rsplit(":", 1)[1].split("/")[0])
        for spec in args.binaries:
            label, path = spec.split("=", 1)
            fn(label, path, upstream_port, args)
    finally:
        subprocess.run([fixture, "stop", state])
