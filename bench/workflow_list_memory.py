#!/usr/bin/env python3
"""What listing workflow runs costs kuvo-ai in memory once many large runs are stored.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && \
    bench/workflow_list_memory.py [--runs N] kuvo-ai [kuvo-ai ...]'

Each binary in turn (a baseline and a candidate side by side, say): saves input -> loop -> four
transforms -> output, which with 49 lines of input makes 199 steps a run, three of every four of
them recording 2000-character previews of four-byte letters, and runs it `runs` times (100 by
default) one after another, on the in-memory stores. Then, for each listing below, the server's
peak resident memory is reset (/proc/PID/clear_refs) and printed is how far the listing raised
it above the resident memory just before, that rise over the size of the answers, how long the
fetches took (the driver parsing the answers included), and the resident memory a second after:
  GET /api/workflows/runs?limit=1, ?limit=1&offset=50, ?limit=20, ?limit=200, and three
  ?limit=200 at once.
"""
import json
import os
import sys
import threading
import time
import urllib.request

from workflow_memory import call, start_server, status_kb

LINES = 49
LETTERS = 400  # per line: 49 lines of 400 letters stay within the 20000-character input


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def fetch(base, path):
    with urllib.request.urlopen(base + path, timeout=300) as r:
        body = r.read()
    return len(body), json.loads(body)


def measure(pid, base, paths):
    """The rise of peak RSS over RSS while the paths are fetched at once, and what came back."""
    time.sleep(0.3)
    before = status_kb(pid, "VmRSS")
    reset_peak(pid)
    got = [None] * len(paths)

    def one(i):
        got[i] = fetch(base, paths[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    peak = status_kb(pid, "VmHWM")
    return before, peak - before, got, elapsed


def main():
    args = sys.argv[1:]
    runs = 100
    if args[:1] == ["--runs"]:
        runs = int(args[1])
        args = args[2:]
    for binary in args:
        bench(os.path.abspath(binary), runs)


def make_runs(base, runs, user=None):
    """Saves the long-history workflow and runs it `runs` times one after another; the steps a
    run made (a set) and how long it took."""
    headers = {"X-Kuvo-User": user} if user else None
    graph = {
        "name": "Uzun geçmiş",
        "nodes": [
            {"id": "in", "type": "input"},
            {"id": "each", "type": "loop", "config": {"items": "{{input}}"}},
            {"id": "a", "type": "transform", "config": {"template": "{{input}}"}},
            {"id": "b", "type": "transform", "config": {"template": "{{input}}"}},
            {"id": "c", "type": "transform", "config": {"template": "{{input}}"}},
            {"id": "d", "type": "transform", "config": {"template": "{{index}}"}},
            {"id": "out", "type": "output", "config": {"template": "bitti"}},
        ],
        "edges": [{"from": "in", "to": "each"}, {"from": "each", "to": "a", "branch": "body"},
                  {"from": "a", "to": "b"}, {"from": "b", "to": "c"}, {"from": "c", "to": "d"},
                  {"from": "each", "to": "out"}],
    }
    status, saved = call(base, "POST", "/api/workflows", graph, headers)
    assert status == 201, (status, saved)
    wf = saved["workflow"]["id"]
    text = "\n".join("\U0001D54F" * LETTERS for _ in range(LINES))

    t0 = time.monotonic()
    steps = set()
    for i in range(runs):
        status, started = call(base, "POST", f"/api/workflows/{wf}/run", {"input": text}, headers)
        assert status == 202, (status, started)
        ex = started["execution"]["id"]
        while True:
            status, body = call(base, "GET", f"/api/workflows/runs/{ex}", None, headers)
            assert status == 200, (status, body)
            if body["execution"]["status"] != "running":
                break
            time.sleep(0.01)
        assert body["execution"]["status"] == "succeeded", body["execution"].get("error")
        steps.add(len(body["execution"]["steps"]))
    return steps, time.monotonic() - t0


def bench(binary, runs):
    p, base, fake, _ = start_server(binary)
    idle_kb = status_kb(p.pid, "VmRSS")
    steps, took = make_runs(base, runs)
    stored_kb = status_kb(p.pid, "VmRSS")
    print(f"binary {binary}: {runs} runs of {sorted(steps)} steps in "
          f"{took:.1f} s; idle RSS {idle_kb / 1024:.1f} MiB, "
          f"after the runs {stored_kb / 1024:.1f} MiB")

    cases = [
        ["/api/workflows/runs?limit=1"],
        ["/api/workflows/runs?limit=1&offset=50"],
        ["/api/workflows/runs?limit=20"],
        ["/api/workflows/runs?limit=200"],
        ["/api/workflows/runs?limit=200"] * 3,
    ]
    for paths in cases:
        before, rise, got, elapsed = measure(p.pid, base, paths)
        time.sleep(1)
        after = status_kb(p.pid, "VmRSS")
        what = paths[0] + (f" x{len(paths)} at once" if len(paths) > 1 else "")
        items = [g[1]["count"] for g in got]
        size = sum(g[0] for g in got)
        print(f"  {what}: peak rise {rise / 1024:.1f} MiB over RSS {before / 1024:.1f} MiB "
              f"({items} items, {size / 1048576:.1f} MiB of answer, rise/answer "
              f"{rise * 1024 / size:.2f}) in {elapsed:.2f} s; RSS 1 s after {after / 1024:.1f} MiB")

    p.terminate()
    p.wait(timeout=30)
    fake.shutdown()


if __name__ == "__main__":
    main()
