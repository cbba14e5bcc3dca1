#!/usr/bin/env python3
"""Another account's uploads while one account searches its own knowledge chunks, in memory.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && bench/knowledge_lock.py LABEL=path/to/kuvo-ai
      [LABEL=path/to/kuvo-ai ...] [--loops 2,3,10] [--phase S] [--documents N]'

Each binary in turn runs on the in-memory stores. Account "heavy" posts documents of 1 MB of
text until one is refused (its share of the stores is full, about 256 MiB of chunks) or N are
stored (--documents, 1000). Then account "other" posts small documents one after another, times
each and deletes it again (untimed): quiet for --phase seconds (10), then, for each L of
--loops, while "heavy" runs L loops of keyword searches of a phrase over all its chunks at once,
and for --phase seconds after those stop. Printed per binary and phase: other's uploads, their
p50/p99/max time and the answers that were not 201; heavy's searches by answer and their p50.
"""
import argparse
import os
import random
import sys
import threading
import time

from store_budget import call, words
from workflow_memory import start_server


def percentile(sorted_ms, p):
    if not sorted_ms:
        return 0.0
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p))]


def fill(base, most, rng):
    """Heavy's 1 MB documents until one is refused: how many were stored, and the refusal."""
    text = words(rng, 1_000_000 - 16)
    for i in range(most):
        status, body = call(base, "heavy", "POST", "/api/knowledge/documents",
                            {"title": f"Belge {i}", "text": f"{i:015d} " + text})
        if status != 201:
            return i, (status, body)
    return most, None


class Uploads:
    """Other's small uploads in a loop, each with a text of its own."""

    def __init__(self, base):
        self.base = base
        self.n = 0

    def run(self, stop):
        times, answers = [], {}
        while not stop.is_set():
            self.n += 1
            t0 = time.perf_counter()
            text = f"Toplantı notu {self.n}: bütçe onaylandı, kargo yolda."
            status, body = call(self.base, "other", "POST", "/api/knowledge/documents",
                                {"title": f"Not {self.n}", "text": text})
            times.append((time.perf_counter() - t0) * 1000)
            if status != 201:
                answers[status] = answers.get(status, 0) + 1
                continue
            # Taken out again (untimed), so every upload finds the account as the first did.
            doc = body["document"]["id"]
            call(self.base, "other", "DELETE", f"/api/knowledge/documents/{doc}")
        return times, answers


def run_phase(base, uploads, loops, seconds):
    stop = threading.Event()
    lock = threading.Lock()
    searches, search_ms = {}, []
    result = {}

    def search():
        while not stop.is_set():
            t0 = time.perf_counter()
            status, _ = call(base, "heavy", "POST", "/api/knowledge/search",
                             {"query": "kalemi sutero yıçiönüs", "mode": "keyword", "limit": 5})
            took = (time.perf_counter() - t0) * 1000
            with lock:
                searches[status] = searches.get(status, 0) + 1
                search_ms.append(took)

    def upload():
        result["times"], result["answers"] = uploads.run(stop)

    ts = [threading.Thread(target=search) for _ in range(loops)]
    for t in ts:
        t.start()
    # The searches run before the first upload is timed.
    if loops:
        time.sleep(0.5)
    up = threading.Thread(target=upload)
    up.start()
    time.sleep(seconds)
    stop.set()
    up.join()
    for t in ts:
        t.join()
    times = sorted(result["times"])
    return {
        "n": len(times),
        "p50": percentile(times, 0.50),
        "p99": percentile(times, 0.99),
        "max": times[-1] if times else 0.0,
        "refused": result["answers"],
        "searches": searches,
        "search_p50": percentile(sorted(search_ms), 0.50),
    }


def bench(label, binary, args):
    p, base, fake, log = start_server(os.path.abspath(binary))
    try:
        t0 = time.monotonic()
        stored, refusal = fill(base, args.documents, random.Random(7))
        why = f"; the next answered {refusal[0]}" if refusal else ""
        print(f"{label}: heavy stored {stored} documents of 1 MB in "
              f"{time.monotonic() - t0:.1f} s{why}", flush=True)
        print(f"{'binary':10} {'phase':14} {'uploads':>8} {'p50 ms':>9} {'p99 ms':>9} "
              f"{'max ms':>9}  heavy's searches", flush=True)
        uploads = Uploads(base)
        phases = [("quiet", 0)]
        for loops in args.loops:
            phases += [(f"{loops} searching", loops), (f"after {loops}", 0)]
        for name, loops in phases:
            r = run_phase(base, uploads, loops, args.phase)
            refused = f" refused {r['refused']}" if r["refused"] else ""
            heavy = f"{r['searches']} p50 {r['search_p50']:.0f} ms" if loops else ""
            print(f"{label:10} {name:14} {r['n']:8d} {r['p50']:9.2f} {r['p99']:9.2f} "
                  f"{r['max']:9.1f}  {heavy}{refused}", flush=True)
    finally:
        p.terminate()
        p.wait(timeout=30)
        fake.shutdown()
        log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+", help="LABEL=path")
    ap.add_argument("--loops", default="2,3,10", type=lambda v: [int(x) for x in v.split(",")])
    ap.add_argument("--phase", type=float, default=10.0)
    ap.add_argument("--documents", type=int, default=1000)
    args = ap.parse_args()
    for spec in args.binaries:
        label, path = spec.split("=", 1)
        bench(label, path, args)


if __name__ == "__main__":
    sys.exit(main())
