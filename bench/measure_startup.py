#!/usr/bin/env python3
"""Time from process start to an accepting listener, and idle resident memory, of kuvo-ai.

Usage: bench/measure_startup.py path/to/kuvo-ai [runs]
A tiny model-list server on loopback stands in for Ollama so the start-up check answers at once.
"""
import subprocess
import sys
import tempfile
import time

from loopback_peers import free_port, server_env, start_fake_ollama, wait_listening


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    for _ in range(runs):
        port = free_port()
        env = server_env(port, fake, work)
        t0 = time.monotonic()
        p = subprocess.Popen([binary], env=env, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)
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
