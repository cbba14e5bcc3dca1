"""What the bench drivers that start kuvo-ai share: a free loopback port, a stand-in for Ollama
that answers the start-up model check at once, the server's environment over both, and the
opening handshake of a chat WebSocket."""
import base64
import http.server
import os
import signal
import socket
import subprocess
import threading
import time


class Tags(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"models":[{"name":"m:latest","size":1,"modified_at":"2024-01-01T00:00:00Z"}]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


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


def stop_server(proc):
    """SIGTERM, and SIGKILL when the server has not ended 30 s later."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.server_log.close()


def wait_listening(port, seconds=30):
    """Returns once something accepts connections on the loopback port, or after the seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.05).close()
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
