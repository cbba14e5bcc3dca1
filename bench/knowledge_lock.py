#!/usr/bin/env python3
"""Another account's writes while one account reads a store at once, in memory.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && bench/knowledge_lock.py LABEL=path/to/kuvo-ai
      [LABEL=path/to/kuvo-ai ...] [--store knowledge|tools|skills] [--loops 2,3,10]
      [--phase S] [--documents N]'

Each binary in turn runs on the in-memory stores. Account "heavy" fills the store until a write
is refused (its share, or the shared one of skills and tools, about 256 MiB) or N records are
stored (--documents, 1000 for knowledge, 30000 for tools and skills): documents of 1 MB of text
(knowledge), tools of about 15 KB or skills of about 12 KB. Then account "other" writes small
records one after another, times each and deletes it again (untimed): uploads of documents
(knowledge) or new tools or skills, which everyone's listings read. Quiet for --phase seconds
(10), then, for each L of --loops, while "heavy" runs L loops of reads at once, and for --phase
seconds after those stop. Heavy's reads: keyword searches of a phrase over all its chunks
(knowledge); for tools and skills, listings in turn by a phrase found nowhere and of one page
(the first 20). Printed per binary and phase: other's writes, their p50/p99/max time and the
answers that were not 201; heavy's reads by answer and their p50.
"""
import argparse
import os
import random
import sys
import threading
import time
import urllib.parse

from store_budget import call, words
from workflow_memory import start_server


def percentile(sorted_ms, p):
    if not sorted_ms:
        return 0.0
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p))]


def fill(base, store, most, rng):
    """Heavy's records until one is refused: how many were stored, and the refusal."""
    text = words(rng, 1_000_000 - 16)
    blurb = words(rng, 1990)
    for i in range(most):
        if store == "knowledge":
            path, body = "/api/knowledge/documents", {"title": f"Belge {i}",
                                                      "text": f"{i:015d} " + text}
        elif store == "tools":
            path, body = "/api/tools", {
                "name": f"yuk.t{i:06d}", "title": f"Araç {i}", "description": blurb,
                "inputSchema": {"type": "object", "description": blurb * 3},
                "config": {"not": blurb}}
        else:
            path, body = "/api/skills", {
                "name": f"yuk_s{i:06d}", "description": blurb,
                "examples": [{"input": blurb[:490]} for _ in range(20)]}
        status, answer = call(base, "heavy", "POST", path, body)
        if status != 201:
            return i, (status, answer)
    return most, None


class Writes:
    """Other's small writes in a loop, each with a text of its own, each taken out again."""

    def __init__(self, base, store):
        self.base = base
        self.store = store
        self.n = 0

    def write(self):
        """One timed write: its answer and the path that deletes what it stored."""
        n = self.n
        if self.store == "knowledge":
            text = f"Toplantı notu {n}: bütçe onaylandı, kargo yolda."
            status, body = call(self.base, "other", "POST", "/api/knowledge/documents",
                                {"title": f"Not {n}", "text": text})
            gone = f"/api/knowledge/documents/{body['document']['id']}" if status == 201 else ""
        elif self.store == "tools":
            status, body = call(self.base, "other", "POST", "/api/tools",
                                {"name": f"not.t{n}", "description": f"Not aracı {n}."})
            gone = f"/api/tools/{body['tool']['id']}" if status == 201 else ""
        else:
            status, body = call(self.base, "other", "POST", "/api/skills",
                                {"name": f"not_s{n}", "description": f"Not becerisi {n}."})
            gone = f"/api/skills/{body['skill']['id']}" if status == 201 else ""
        return status, gone

    def run(self, stop):
        times, answers = [], {}
        while not stop.is_set():
            self.n += 1
            t0 = time.perf_counter()
            status, gone = self.write()
            times.append((time.perf_counter() - t0) * 1000)
            if status != 201:
                answers[status] = answers.get(status, 0) + 1
                continue
            # Taken out again (untimed), so every write finds the store as the first did.
            call(self.base, "other", "DELETE", gone)
        return times, answers


def reads(base, store):
    """Heavy's reads of the store, one after another: each call answers its status."""
    if store == "knowledge":
        return [lambda: call(base, "heavy", "POST", "/api/knowledge/search",
                             {"query": "kalemi sutero yıçiönüs", "mode": "keyword",
                              "limit": 5})[0]]
    path = "/api/" + store
    phrase = urllib.parse.quote("hiçbiryerde")
    return [lambda: call(base, "heavy", "GET", f"{path}?q={phrase}&limit=20")[0],
            lambda: call(base, "heavy", "GET", path + "?limit=20")[0]]


def run_phase(base, store, writes, loops, seconds):
    stop = threading.Event()
    lock = threading.Lock()
    searches, search_ms = {}, []
    result = {}

    def search():
        turn = 0
        calls = reads(base, store)
        while not stop.is_set():
            t0 = time.perf_counter()
            status = calls[turn % len(calls)]()
            turn += 1
            took = (time.perf_counter() - t0) * 1000
            with lock:
                searches[status] = searches.get(status, 0) + 1
                search_ms.append(took)

    def upload():
        result["times"], result["answers"] = writes.run(stop)

    ts = [threading.Thread(target=search) for _ in range(loops)]
    for t in ts:
        t.start()
    # The reads run before the first write is timed.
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
        most = args.documents or (1000 if args.store == "knowledge" else 30000)
        stored, refusal = fill(base, args.store, most, random.Random(7))
        why = f"; the next answered {refusal[0]}" if refusal else ""
        print(f"{label}: heavy stored {stored} {args.store} records in "
              f"{time.monotonic() - t0:.1f} s{why}", flush=True)
        print(f"{'binary':10} {'phase':14} {'writes':>8} {'p50 ms':>9} {'p99 ms':>9} "
              f"{'max ms':>9}  heavy's reads", flush=True)
        writes = Writes(base, args.store)
        phases = [("quiet", 0)]
        for loops in args.loops:
            phases += [(f"{loops} searching", loops), (f"after {loops}", 0)]
        for name, loops in phases:
            r = run_phase(base, args.store, writes, loops, args.phase)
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
    ap.add_argument("--store", choices=["knowledge", "tools", "skills"], default="knowledge")
    ap.add_argument("--documents", type=int, default=0)
    args = ap.parse_args()
    for spec in args.binaries:
        label, path = spec.split("=", 1)
        bench(label, path, args)


if __name__ == "__main__":
    sys.exit(main())
