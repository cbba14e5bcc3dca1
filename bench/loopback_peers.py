"""What the bench drivers that start kuvo-ai share: a free loopback port, a stand-in for Ollama
that answers the start-up model check at once, the server's environment over both, the opening
handshake of a chat WebSocket, one request on a connection of its own, the server's threads,
descriptors and memory as /proc tells them, and the loopback addresses attackers come from."""
import base64
import contextlib
import http.server
import os
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time


class JsonPeer(http.server.BaseHTTPRequestHandler):
    """A stand-in peer that answers JSON and logs nothing."""

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Tags(JsonPeer):
    def do_GET(self):
        self.reply(b'{"models":[{"name":"m:latest","size":1,'
                   b'"modified_at":"2024-01-01T00:00:00Z"}]}')


def attacker_addresses(n):
    """n loopback addresses an attacker's callers come from: 127.0.0.1, then 127.0.0.3 on, since
    127.0.0.2 is the other caller's."""
    return ["127.0.0.1"] + [f"127.0.0.{i}" for i in range(3, n + 2)]


def raise_descriptor_limit():
    """The soft limit of descriptors raised to the hard one; a server started after inherits it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_fake_ollama():
    """A model-list server on loopback; shutdown() it when done."""
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tags)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    return fake


def server_env(port, fake, work):
    """kuvo-ai without MongoDB, listening on the port, its model behind the stand-in."""
    return {
        "PATH": os.environ["PATH"],
        "MONGO_ENABLED": "false",
        "HTTP_ADDR": f"127.0.0.1:{port}",
        "OLLAMA_BASE_URL": f"http://127.0.0.1:{fake.server_address[1]}",
        "OLLAMA_MODEL": "m",
        "SETTINGS_PATH": os.path.join(work, "settings.json"),
    }


def start_server(binary, env, work, cpus=None):
    """The kuvo-ai binary started in work with env, its output in work/server.log, on the given
    CPUs only when cpus names some (a set of numbers); end it with stop_server."""
    log = open(os.path.join(work, "server.log"), "w")
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.Popen([os.path.abspath(binary)], env=env, cwd=work, stdout=log, stderr=log,
                            preexec_fn=pin)
    proc.server_log = log
    return proc


@contextlib.contextmanager
def fresh_server(binary, extra_env=None, cpus=None):
    """kuvo-ai started afresh in a folder of its own (server_env, then extra_env over it), on the
    given CPUs when cpus names some, and listening: yields the process and its port, and stops
    it (and its stand-in for Ollama) at the end."""
    fake = start_fake_ollama()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-bench-")
    env = server_env(port, fake, work)
    env.update(extra_env or {})
    proc = start_server(binary, env, work, cpus)
    try:
        wait_listening(port)
        time.sleep(0.5)
        yield proc, port
    finally:
        if proc.poll() is None:
            stop_server(proc)
        fake.shutdown()


def stop_server(proc):
    """SIGTERM, and SIGKILL when the server has not ended 30 s later."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.server_log.close()


def wait_listening(port, seconds=30, host="127.0.0.1"):
    """Returns once something accepts connections on the loopback port, or after the seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=0.05).close()
            return
        except OSError:
            time.sleep(0.001)


def open_websocket(port, path="/ws", headers=(), timeout=10, source=None):
    """A socket to the server whose WebSocket handshake on path succeeded; headers are extra
    (name, value) request fields; source, a loopback address to connect from."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    extra = "".join(f"{name}: {value}\r\n" for name, value in headers)
    sock.sendall(
        (
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Key: {key}\r\n{extra}\r\n"
        ).encode()
    )
    # Byte by byte, so no frame the server sends at once is taken with the answer.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise RuntimeError("connection closed during the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())
    return sock


def dial(port, source=None, host="127.0.0.1", timeout=10):
    """A connection to the server at host (IPv4 or IPv6) from the source address, when one is
    named. An IPv6 source need not be one of the machine's addresses, only routed to it (a /64
    made local on lo), so it is bound freely."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if source:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            s.bind((source, 0))
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


IPV6_FREEBIND = 78  # linux/in6.h; the socket module does not name it


def exchange(port, request, timeout, source=None, host="127.0.0.1"):
    """Sends one whole request on a new connection; returns the status and the body, read to
    the connection's end and unchunked."""
    sock = dial(port, source, host, timeout)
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


def proc_status(pid, field):
    """A number of /proc/PID/status (kB for the memory fields), or -1."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Peaks:
    """The server's largest thread and descriptor counts (peak, fds) and its peak resident
    memory (hwm, MiB), sampled every `every` seconds until stop(). With guard_kb, the process is
    killed once its resident memory passes it, and guarded is set: a build without a bound
    cannot take the machine."""

    def __init__(self, pid, every=0.005, guard_kb=0):
        self.pid, self.every, self.guard_kb = pid, every, guard_kb
        self.peak, self.fds, self.hwm, self.guarded = 0, 0, 0.0, False
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._watch, daemon=True)
        self._t.start()

    def _watch(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, threads(self.pid))
                self.fds = max(self.fds, descriptors(self.pid))
            except OSError:
                return
            self.hwm = max(self.hwm, proc_status(self.pid, "VmHWM") / 1024)
            if self.guard_kb and proc_status(self.pid, "VmRSS") > self.guard_kb:
                self.guarded = True
                os.kill(self.pid, signal.SIGKILL)
                return
            time.sleep(self.every)

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def side_by_side(ap, measure):
    """Adds --server and --baseline to the parser, parses, and measures the server and then, when
    given, the baseline build the same way: the arguments and {"this": ..., "baseline": ...}."""
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline", help="another build to measure the same way, side by side")
    args = ap.parse_args()
    runs = {"this": measure(args.server, args)}
    if args.baseline:
        runs["baseline"] = measure(args.baseline, args)
    return args, runs
