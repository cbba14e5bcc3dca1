#!/usr/bin/env python3
"""Resident memory of kuvo-ai while workflow runs multiply a large input.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && bench/workflow_memory.py path/to/kuvo-ai [copies] [runs] [chars] [loop]'

Saves input -> transform -> transform -> output, both transforms rendering "{{prev}}" written
`copies` times (100 by default), starts `runs` runs of it at once (1) with an input of `chars`
letters (20000), and waits until every run has ended. With `loop` the input is instead `chars`/2
one-letter lines, the second transform is a loop over what the first made (copies x chars/2
lines: a million by default) with one transform in its body, and each run ends refused by the
loop's item limit. The server's resident memory is sampled every 10 ms; printed are its idle
RSS, its peak (VmHWM), each start's answer and each run's end.
A server whose RSS passes 4 GiB is stopped, so a build without a ceiling cannot take the machine.
WORKFLOW_MAX_CONCURRENT, when set, is handed to the server (all runs are one caller's, and one
caller holds at most half of the slots).
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from loopback_peers import free_port, server_env, start_fake_ollama, wait_listening

GUARD_KB = 4 << 20


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def call(base, method, path, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def watch_rss(p, idle_kb, guard_kb):
    """Samples the server's RSS every 10 ms in a thread of its own, killing it past guard_kb:
    the highest seen (a list of one), whether it was killed (likewise) and the event that stops
    the sampling."""
    peak_seen = [idle_kb]
    guarded = [False]
    stop = threading.Event()

    def sample():
        while not stop.is_set() and p.poll() is None:
            rss = status_kb(p.pid, "VmRSS")
            peak_seen[0] = max(peak_seen[0], rss)
            if rss > guard_kb:
                guarded[0] = True
                p.kill()
                return
            time.sleep(0.01)

    threading.Thread(target=sample, daemon=True).start()
    return peak_seen, guarded, stop


def start_server(binary):
    """kuvo-ai on the in-memory stores at a free loopback port, once it listens and has settled:
    its process, its base URL, its model stand-in (to shut down) and its log file."""
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    port = free_port()
    env = server_env(port, fake, work)
    env["LOG_LEVEL"] = "warn"
    if "WORKFLOW_MAX_CONCURRENT" in os.environ:
        env["WORKFLOW_MAX_CONCURRENT"] = os.environ["WORKFLOW_MAX_CONCURRENT"]
    log = open(os.path.join(work, "server.log"), "w+")
    p = subprocess.Popen([binary], env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT)
    wait_listening(port)
    time.sleep(1)
    return p, f"http://127.0.0.1:{port}", fake, log


def main():
    binary = os.path.abspath(sys.argv[1])
    copies = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    chars = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    loop = len(sys.argv) > 5 and sys.argv[5] == "loop"

    p, base, fake, log = start_server(binary)
    idle_kb = status_kb(p.pid, "VmRSS")

    peak_seen, guarded, stop = watch_rss(p, idle_kb, GUARD_KB)

    tmpl = "{{prev}}" * copies
    graph = {
        "name": "Çoğalt",
        "nodes": [
            {"id": "in", "type": "input"},
            {"id": "t1", "type": "transform", "config": {"template": tmpl}},
            {"id": "t2", "type": "transform", "config": {"template": tmpl}},
            {"id": "out", "type": "output"},
        ],
        "edges": [{"from": "in", "to": "t1"}, {"from": "t1", "to": "t2"},
                  {"from": "t2", "to": "out"}],
    }
    text = "a" * chars
    if loop:
        graph["nodes"][2] = {"id": "t2", "type": "loop", "config": {"items": "{{prev}}"}}
        graph["nodes"].append({"id": "each", "type": "transform",
                               "config": {"template": "{{item}}"}})
        graph["edges"][1:] = [{"from": "t1", "to": "t2"},
                              {"from": "t2", "to": "each", "branch": "body"},
                              {"from": "t2", "to": "out"}]
        text = "a\n" * (chars // 2)
    status, saved = call(base, "POST", "/api/workflows", graph)
    assert status == 201, (status, saved)
    wf = saved["workflow"]["id"]

    answers = [None] * runs

    def start(i):
        try:
            answers[i] = call(base, "POST", f"/api/workflows/{wf}/run", {"input": text})
        except OSError as e:
            answers[i] = ("error", str(e))

    threads = [threading.Thread(target=start, args=(i,)) for i in range(runs)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    ended = {}
    started = [a[1]["execution"]["id"] for a in answers if a[0] == 202]
    while p.poll() is None and len(ended) < len(started) and time.monotonic() - t0 < 300:
        for ex in started:
            if ex in ended:
                continue
            try:
                status, body = call(base, "GET", f"/api/workflows/runs/{ex}")
            except OSError:
                break
            if status == 200 and body["execution"]["status"] != "running":
                ended[ex] = body["execution"]
        time.sleep(0.05)
    elapsed = time.monotonic() - t0
    alive = p.poll() is None
    hwm_kb = status_kb(p.pid, "VmHWM") if alive else 0
    after_kb = status_kb(p.pid, "VmRSS") if alive else 0
    stop.set()

    shape = f"{chars // 2}-line input into a loop" if loop else f"{chars}-letter input"
    print(f"binary {binary}: {copies} copies, {runs} run(s) at once, {shape}")
    print(f"idle RSS {idle_kb / 1024:.1f} MiB; peak RSS {max(hwm_kb, peak_seen[0]) / 1024:.1f} MiB"
          f"; RSS after {after_kb / 1024:.1f} MiB; {elapsed:.2f} s")
    for a in answers:
        if a[0] == 202:
            print(f"  start: 202 {a[1]['execution']['id']}")
        else:
            print(f"  start: {a[0]} {json.dumps(a[1], ensure_ascii=False)}")
    for ex in started:
        e = ended.get(ex)
        if e is None:
            print(f"  {ex}: did not end")
        else:
            steps = ", ".join(f"{s['nodeId']}={s['status']}" for s in e["steps"])
            print(f"  {ex}: {e['status']} error={e.get('error', '')!r} steps=[{steps}]"
                  f" output={len(e.get('output', ''))} chars")
    if guarded[0]:
        print(f"server stopped by the driver: RSS passed {GUARD_KB >> 20} GiB")
    elif not alive:
        log.seek(0)
        tail = log.read()[-500:]
        print(f"server ended on its own with code {p.returncode}: {tail!r}")
    else:
        print("server still up")
        p.terminate()
        p.wait(timeout=30)
    fake.shutdown()


if __name__ == "__main__":
    main()
