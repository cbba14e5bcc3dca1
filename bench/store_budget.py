#!/usr/bin/env python3
"""One account filling the in-memory stores until refused, and what the others see meanwhile.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && bench/store_budget.py path/to/kuvo-ai [documents] [workflows] [accounts]'

Starts kuvo-ai on the in-memory stores. Account "other" stores one small document, and its
listing of documents is timed while nothing else happens (quiet). Then account "filler" posts
documents of 1 MB of text (at most `documents`, 2000 by default) and workflows of 0.88 MB (at
most `workflows`, 4000) in turn, each until one is refused, while "other" keeps timing its
listing (during). With `accounts` (1 by default) above 1, that many filler accounts do so one
after the other, which meets the bound of all accounts together. The server's resident memory is sampled every 10 ms. Printed: how many of
each were stored, the answer that refused the next, the idle and peak RSS against the bounds of
what accounts keep, and the listing's median and 95th percentile quiet and during.
A server whose RSS passes 6 GiB is stopped, so a build without the bounds cannot take the machine.
"""
import json
import os
import random
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

from workflow_memory import start_server, status_kb, watch_rss

GUARD_KB = 6 << 20
PER_ACCOUNT_MIB = 256
TOTAL_MIB = 4096 + 1024  # records of all accounts, and kept workflow runs


def call(base, user, method, path, body=None):
    data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json",
                                          "X-Kuvo-User": user})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def words(rng, size):
    syllables = ["ka", "le", "mi", "ro", "su", "te", "yı", "ğa", "şe", "çi", "ön", "üs"]
    out, n = [], 0
    while n < size:
        w = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
        out.append(w)
        n += len(w.encode()) + 1
    return " ".join(out).encode()[:size].decode(errors="ignore")


def timed_listing(base, samples, stop=None):
    """Milliseconds of "other"'s document listing, until stop is set or samples are taken."""
    out = []
    while (stop is None and len(out) < samples) or (stop is not None and not stop.is_set()):
        t = time.perf_counter()
        status, _ = call(base, "other", "GET", "/api/knowledge/documents")
        out.append((time.perf_counter() - t) * 1000)
        assert status == 200, status
        if stop is not None:
            time.sleep(0.02)
    return out


def summary(ms):
    ms = sorted(ms)
    return f"median {statistics.median(ms):.2f} ms, p95 {ms[int(len(ms) * 0.95) - 1]:.2f} ms ({len(ms)})"


def fill(kinds):
    """Posts one of each kind in turn, each kind until refused or its most are stored:
    for each, the count stored, the refusing answer and the seconds spent on it."""
    state = {name: [0, None, None, 0.0] for name in kinds}
    while True:
        busy = False
        for name, (most, make) in kinds.items():
            got = state[name]
            if got[1] is not None or got[0] >= most:
                continue
            busy = True
            t = time.monotonic()
            status, body = make(got[0])
            got[3] += time.monotonic() - t
            if status == 201:
                got[0] += 1
            else:
                got[1], got[2] = status, body
        if not busy:
            return state


def main():
    binary = os.path.abspath(sys.argv[1])
    documents = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    workflows = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    accounts = int(sys.argv[4]) if len(sys.argv) > 4 else 1

    p, base, fake, log = start_server(binary)
    idle_kb = status_kb(p.pid, "VmRSS")
    peak, guarded, stop_sampling = watch_rss(p, idle_kb, GUARD_KB)

    status, _ = call(base, "other", "POST", "/api/knowledge/documents",
                     {"title": "Notlar", "text": "Toplantı notları: bütçe onaylandı."})
    assert status == 201, status
    quiet = timed_listing(base, 200)

    stop_listing = threading.Event()
    during = []
    lister = threading.Thread(target=lambda: during.extend(timed_listing(base, 0, stop_listing)))
    lister.start()

    rng = random.Random(7)
    body_text = words(rng, 1_000_000 - 16)
    # A node's settings may hold 16 KB: 98 transforms in a row carry the weight.
    steps = [f"t{n}" for n in range(98)]
    graph = {"nodes": [{"id": "in", "type": "input"}]
             + [{"id": t, "type": "transform", "config": {"template": "x" * 8_950}} for t in steps]
             + [{"id": "out", "type": "output"}]}
    chain = ["in"] + steps + ["out"]
    graph["edges"] = [{"from": a, "to": b} for a, b in zip(chain, chain[1:])]
    results = []
    for a in range(accounts):
        user = "filler" if a == 0 else f"filler{a}"
        results.append((user, fill({
            "documents of 1 MB": (documents, lambda i, user=user: call(
                base, user, "POST", "/api/knowledge/documents",
                {"title": f"Belge {i}", "text": f"{user} {i:015d} " + body_text})),
            "workflows of 0.88 MB": (workflows, lambda i, user=user: call(
                base, user, "POST", "/api/workflows", dict(graph, name=f"Akış {i}"))),
        })))
        if p.poll() is not None:
            break
    stop_listing.set()
    lister.join()

    alive = p.poll() is None
    hwm_kb = status_kb(p.pid, "VmHWM") if alive else 0
    after_kb = status_kb(p.pid, "VmRSS") if alive else 0
    stop_sampling.set()

    print(f"binary {binary}")
    for user, filled in results:
        for name, (n, st, body, secs) in filled.items():
            print(f"{user}: {name}: {n} stored in {secs:.1f} s; next answered "
                  f"{st} {json.dumps(body, ensure_ascii=False) if body else '-'}")
    print(f"idle RSS {idle_kb / 1024:.1f} MiB; peak RSS {max(hwm_kb, peak[0]) / 1024:.1f} MiB; "
          f"RSS after {after_kb / 1024:.1f} MiB; bounds: {PER_ACCOUNT_MIB} MiB per account, "
          f"{TOTAL_MIB} MiB in total")
    print(f"other account's listing: quiet {summary(quiet)}; during {summary(during)}")
    if guarded[0]:
        print(f"server stopped by the driver: RSS passed {GUARD_KB >> 20} GiB")
    elif not alive:
        print(f"server ended on its own with code {p.returncode}")
    else:
        p.terminate()
        p.wait(timeout=30)
    fake.shutdown()


if __name__ == "__main__":
    main()
