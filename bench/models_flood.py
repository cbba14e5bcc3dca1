#!/usr/bin/env python3
"""Whether model listings that wait for a silent model server keep other requests waiting.

Usage: bench/models_flood.py path/to/kuvo-ai [listings] [closed|open] [path]
The model server is a loopback socket that listens and never accepts, so every call to it waits
for its time-out. The driver sends `listings` (200) GET /api/models at once, each on its own
connection, which it closes at once ("closed", the default) or keeps open ("open"); right after,
it asks for the conversation list 20 times, one request after another, and prints how long each
took to be answered (median and slowest), then how many listings had been answered by then.
With a path other than /api/models (say /api/health) the same number of requests that need no
model server give the yardstick: what that many requests arriving at once cost by themselves.
"""
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from loopback_peers import free_port, wait_listening


def silent_peer():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    return s


def send(port, request):
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    c.sendall(request)
    return c


def get(port, path, timeout=30):
    t0 = time.monotonic()
    c = send(port, f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    c.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    c.close()
    return time.monotonic() - t0, data.split(b" ", 2)[1].decode() if data else "none"


def main():
    binary = sys.argv[1]
    listings = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    mode = sys.argv[3] if len(sys.argv) > 3 else "closed"
    path = sys.argv[4] if len(sys.argv) > 4 else "/api/models"
    peer = silent_peer()
    work = tempfile.mkdtemp()
    port = free_port()
    env = {
        "PATH": "/usr/bin:/bin",
        "MONGO_ENABLED": "false",
        "HTTP_ADDR": f"127.0.0.1:{port}",
        "OLLAMA_BASE_URL": f"http://127.0.0.1:{peer.getsockname()[1]}",
        "OLLAMA_MODEL": "m",
        "SETTINGS_PATH": f"{work}/settings.json",
        "LOG_LEVEL": "warn",
    }
    p = subprocess.Popen([binary], env=env, cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        get(port, "/api/conversations")  # the first request's one-off costs are not counted
        request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
        conns = [send(port, request) for _ in range(listings)]
        if mode == "closed":
            for c in conns:
                c.close()
        times = []
        for _ in range(20):
            took, status = get(port, "/api/conversations")
            times.append((took, status))
        answered = 0
        for c in conns if mode == "open" else []:
            c.setblocking(False)
            try:
                answered += 1 if c.recv(1) else 0
            except BlockingIOError:
                pass
        ms = [1000 * t for t, _ in times]
        print(f"{listings} x {path} ({mode}): conversation list median {statistics.median(ms):.1f} ms, "
              f"slowest {max(ms):.1f} ms, statuses {sorted(set(s for _, s in times))}"
              + (f", listings answered meanwhile {answered}" if mode == "open" else ""))
        for c in conns:
            c.close()
    finally:
        p.terminate()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        peer.close()


if __name__ == "__main__":
    main()
