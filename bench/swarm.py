"""An attacker's many connections, all driven from one thread: each sends the steps of a plan,
reads and counts the answers, and is opened again as the server closes it."""
import collections
import errno
import heapq
import selectors
import socket
import threading
import time

from loopback_peers import IPV6_FREEBIND

ESTABLISHED = 1  # tcpi_state of TCP_INFO


class _Conn:
    __slots__ = ("sock", "steps", "out", "buf", "due", "connecting", "answered", "events", "born")

    def __init__(self, sock, steps):
        self.sock, self.steps, self.born = sock, collections.deque(steps), time.monotonic()
        self.out, self.buf, self.due = None, bytearray(), 0.0
        self.connecting, self.answered, self.events = False, 0, 0


class Swarm(threading.Thread):
    """An attacker's connections, all driven from one thread. Each sends the steps of its plan,
    a list of (seconds to wait, bytes), the wait counted from the previous step's last byte (or
    from the connection, or from an answer); reads and counts the answers; with repeat sends its
    plan again `pause` seconds after each answer; after per_conn answers, or once it is
    `lifetime` seconds old, closes and reopens. One the server closes is opened again, as an
    attacker does (from a new address when source is a function), so n are kept open. With
    read=False nothing is read, and a close is seen only in the connection's TCP state, which
    shows it once all the server sent has been taken: a row that must know reads the server's
    descriptors instead."""

    def __init__(self, port, n, plan, source="127.0.0.1", host="127.0.0.1", repeat=False,
                 pause=0.0, per_conn=0, rcvbuf=0, reopen=True, read=True, lifetime=0.0):
        super().__init__(daemon=True)
        self.port, self.n, self.plan, self.source, self.host = port, n, plan, source, host
        self.repeat, self.pause, self.per_conn, self.rcvbuf = repeat, pause, per_conn, rcvbuf
        self.reopen, self.read, self.lifetime = reopen, read, lifetime
        self.opened = self.closed = self.failed = self.sent = self.made = 0
        self.holding = 0  # connections with all their steps sent and no answer pending a step
        self.open_at_end = 0
        self.answers = collections.Counter()
        self.sample = {}  # status -> the start of the first such answer's body
        self._conns = {}
        self._due = []
        self._seq = 0
        self._halt = threading.Event()
        self._sel = selectors.DefaultSelector()

    def stop(self):
        self._halt.set()
        self.join()

    def describe(self):
        return describe([self])

    def note(self, status):
        """The start of the first answer with this status, as text."""
        return self.sample.get(status, b"").decode(errors="replace")

    # The loop.

    def run(self):
        last_check = last_count = 0.0
        while not self._halt.is_set():
            now = time.monotonic()
            for _ in range(64):
                if len(self._conns) >= self.n or (not self.reopen and self.opened >= self.n):
                    break
                self._open(now)
            while self._due and self._due[0][0] <= now:
                _, _, c, at = heapq.heappop(self._due)
                if c.sock.fileno() in self._conns and c.out is None and c.due == at and c.steps:
                    c.out = memoryview(c.steps.popleft()[1])
                    self._watch(c)
            if (self.lifetime or not self.read) and now - last_check > 0.5:
                last_check = now
                for c in list(self._conns.values()):
                    if not self.read and not c.connecting and tcp_state(c.sock) != ESTABLISHED:
                        self._drop(c, by_server=True)
                    elif self.lifetime and now - c.born > self.lifetime:
                        self._drop(c, by_server=False)
            wait = 0.05 if not self._due else min(0.05, max(0.0, self._due[0][0] - now))
            for key, events in self._sel.select(wait):
                c = key.data
                if events & selectors.EVENT_WRITE:
                    self._write(c)
                if events & selectors.EVENT_READ and c.sock.fileno() in self._conns:
                    self._read(c)
            if now - last_count > 0.1:
                last_count = now
                self.holding = sum(1 for c in self._conns.values()
                                   if not c.connecting and c.out is None and not c.steps)
        self.open_at_end = len(self._conns)
        for c in list(self._conns.values()):
            self._drop(c, by_server=False)

    def _open(self, now):
        source = self.source() if callable(self.source) else self.source
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            if self.rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            if source:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
                s.bind((source, 0))
            err = s.connect_ex((self.host, self.port))
        except OSError:
            err = -1
        if err not in (0, errno.EINPROGRESS):
            s.close()
            self.failed += 1
            return
        self.made += 1
        c = _Conn(s, self.plan(self.made))
        c.connecting = err != 0
        self._conns[s.fileno()] = c
        self.opened += 1
        if not c.connecting:
            self._schedule(c, now)
        self._watch(c)

    def _schedule(self, c, now, extra=0.0):
        if c.steps:
            c.due = now + extra + c.steps[0][0]
            self._seq += 1
            heapq.heappush(self._due, (c.due, self._seq, c, c.due))

    def _watch(self, c):
        mask = selectors.EVENT_WRITE if c.connecting or c.out is not None else 0
        if self.read and not c.connecting:
            mask |= selectors.EVENT_READ
        if mask == c.events:
            return
        if c.events == 0:
            self._sel.register(c.sock, mask, c)
        elif mask == 0:
            self._sel.unregister(c.sock)
        else:
            self._sel.modify(c.sock, mask, c)
        c.events = mask

    def _write(self, c):
        if c.connecting:
            if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.failed += 1
                self.opened -= 1
                self._drop(c, by_server=False)
                return
            c.connecting = False
            self._schedule(c, time.monotonic())
            self._watch(c)
            return
        if c.out is None:
            return
        try:
            n = c.sock.send(c.out)
        except BlockingIOError:
            return
        except OSError:
            self._drop(c, by_server=True)
            return
        self.sent += n
        c.out = c.out[n:]
        if not len(c.out):
            c.out = None
            self._schedule(c, time.monotonic())
            self._watch(c)

    def _read(self, c):
        try:
            data = c.sock.recv(1 << 18)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(c, by_server=True)
            return
        c.buf += data
        self._answers(c)

    def _answers(self, c):
        buf, at = c.buf, 0
        while True:
            end = buf.find(b"\r\n\r\n", at)
            if end < 0:
                break
            head = bytes(buf[at:end]).lower()
            status = int(head[9:12]) if head.startswith(b"http/") else 0
            nxt = end + 4
            if b"transfer-encoding: chunked" in head:
                last = buf.find(b"\r\n0\r\n\r\n", end + 2)
                if last < 0:
                    break
                nxt = last + 7
            else:
                for line in head.split(b"\r\n")[1:]:
                    if line.startswith(b"content-length:"):
                        nxt += int(line[15:])
                if len(buf) < nxt:
                    break
            if status not in self.sample:
                self.sample[status] = bytes(buf[end + 4:min(nxt, end + 304)])
            self.answers[status] += 1
            c.answered += 1
            at = nxt
            if self.per_conn and c.answered >= self.per_conn:
                self._drop(c, by_server=False)
                return
            if self.repeat:
                c.steps = collections.deque(self.plan(self.made))
                self.made += 1
                self._schedule(c, time.monotonic(), self.pause)
        if at:
            del buf[:at]

    def _drop(self, c, by_server):
        fd = c.sock.fileno()
        if fd in self._conns:
            del self._conns[fd]
            if c.events:
                self._sel.unregister(c.sock)
            c.events = 0
            if by_server:
                self.closed += 1
        c.sock.close()


def tcp_state(sock):
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 0


def describe(swarms):
    """What the swarms got together, in a line."""
    total = lambda name: sum(getattr(s, name) for s in swarms)
    answers = sum((s.answers for s in swarms), collections.Counter())
    got = ", ".join(f"{k or 'none'}: {v}" for k, v in sorted(answers.items()))
    failed = total("failed")
    return (f"{total('opened')} opened, {total('closed')} closed by the server, "
            f"{total('open_at_end')} open at the end"
            + (f", {failed} not connected" if failed else "")
            + (f"; answers {got}" if got else ""))


class Together:
    """Attackers (each with start() and stop()) started and stopped as one."""

    def __init__(self, parts):
        self.parts = list(parts)

    def start(self):
        for p in self.parts:
            p.start()

    def stop(self):
        for p in self.parts:
            p.stop()

    def total(self, name):
        return sum(getattr(p, name) for p in self.parts)
