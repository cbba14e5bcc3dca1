#!/usr/bin/env python3
"""Time from process start to an accepting listener, and idle resident memory, of kuvo-ai.

Usage: bench/measure_startup.py path/to/kuvo-ai [runs]
A tiny model-list server on loopback stands in for Ollama so the start-up check answers at once.
"""
import http.server
import os
import socket
import subprocess
import sys
import tempfile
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


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tags)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp()
    for _ in range(runs):
        port = free_port()
        env = {
            "PATH": os.environ["PATH"],
            "MONGO_ENABLED": "false",
            "HTTP_ADDR": f"127.0.0.1:{port}",
            "OLLAMA_BASE_URL": f"http://127.0.0.1:{fake.server_address[1]}",
            "OLLAMA_MODEL": "m",
            "SETTINGS_PATH": os.path.join(work, "settings.json"),
        }
        t0 = time.monotonic()
        p = subprocess.Popen([binary], env=env, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.05).close()
                break
            except OSError:
                time.sleep(0.001)
        t1 = time.monotonic()
        time.sleep(2)
        with open(f"/proc/{p.pid}/status") as f:
            rss_kb = int(next(l for l in f if l.startswith("VmRSS")).split()[1])
        p.terminate()
        p.wait(timeout=30)
        print(f"start-to-listening {1000 * (t1 - t0):.1f} ms, idle RSS {rss_kb / 1024:.1f} MiB")
    fake.shutdown()


if __name__ == "__main__":
    main()
