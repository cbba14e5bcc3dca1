#!/usr/bin/env python3
"""Other users' requests while one account loops a slow workflow search, on a MongoDB database.

Usage (loopback only):
  bench/slow_search.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--workflows N] [--delay S] [--phase S] [--loops L,...]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn runs on a database of its own with
MONGO_CONNECT_TIMEOUT=2s. One account ("heavy") saves N workflows (2,000 by default) with
500-character descriptions. The test server scans them far faster than a real database scans
30,000, so a loopback proxy in front of it holds every find that carries a $regex (the searches)
for --delay seconds (1.8 s by default, as long as the real database took, which is past the 1 s
the driver waits for a reply); every other command passes at once. The test server ignores a
query's time limit (maxTimeMS) and runs one query at a time, so the proxy plays the database's
part there: a search whose limit is shorter than the delay is held that long and answered as a
database answers a query it stopped (MaxTimeMSExpired), without reaching the test server
(--no-time-limit: every search runs its whole delay and then on the test server).
Then, side by side in one run: four other users list their workflows in a loop, quiet for
--phase seconds (12), then while the heavy account loops `GET /api/workflows?q=<251 characters>` with L loops at once, then for
--phase seconds after those loops stop. Printed per binary and phase: the other users' requests,
p50/p99/max time and the share answered 503; the most searches the proxy held at once; and the
heavy account's searches and their answers.

With --knowledge the heavy account instead uploads N/20 documents of about 20 KB of text and
loops keyword searches of its knowledge (`POST /api/knowledge/search`), and the proxy holds
every find on the knowledge chunks (the reads of the account's chunks a search makes).
"""
import sys
import threading
import time

from db_peers import (Client, DelayProxy, each_binary, post_each, seed, start_db_server,
                      stop_db_server)


def percentile(sorted_times, p):
    if not sorted_times:
        return 0.0
    return sorted_times[min(len(sorted_times) - 1, int(len(sorted_times) * p))]


KNOWLEDGE_TEXT = ("Kargo şirketi teslimat sürelerini kısalttı; bütçe toplantısı yarın sabah. " * 280)


def heavy_search(args, query):
    """The heavy account's search: a method, a path and a body."""
    if args.knowledge:
        return "POST", "/api/knowledge/search", {"query": "kargo teslimat", "mode": "keyword",
                                                 "limit": 5}
    return "GET", "/api/workflows?limit=20&q=" + query, None


def seed_knowledge(port, user, n):
    post_each(port, user, "/api/knowledge/documents", n,
              lambda i: {"title": f"Belge {i}", "text": f"{i:06d} " + KNOWLEDGE_TEXT})


def run_phase(port, others, loops, seconds, asked, heavy_callers=(("heavy", None),)):
    """The others' listings for the seconds while each heavy caller (a user and the address it
    comes from, or None) loops the asked search on `loops` connections."""
    stop = threading.Event()
    lock = threading.Lock()
    times, answers, heavy, heavy_times = [], {}, {}, []

    def other(user):
        c = Client(port, user)
        while not stop.is_set():
            t0 = time.monotonic()
            status = c.request("GET", "/api/workflows?limit=20")
            took = time.monotonic() - t0
            with lock:
                times.append(took)
                answers[status] = answers.get(status, 0) + 1

    def search(user, source):
        c = Client(port, user, source)
        while not stop.is_set():
            t0 = time.monotonic()
            status = c.request(*asked)
            took = time.monotonic() - t0
            with lock:
                heavy[status] = heavy.get(status, 0) + 1
                heavy_times.append(took)

    ts = [threading.Thread(target=other, args=(u,)) for u in others]
    ts += [threading.Thread(target=search, args=caller)
           for caller in heavy_callers for _ in range(loops)]
    for t in ts:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in ts:
        t.join()
    times.sort()
    n = len(times)
    return {
        "n": n,
        "p50": percentile(times, 0.50) * 1000,
        "p99": percentile(times, 0.99) * 1000,
        "max": (times[-1] if times else 0) * 1000,
        "503": 100.0 * answers.get(503, 0) / n if n else 0.0,
        "other": {k: v for k, v in answers.items() if k not in (200, 503)},
        "heavy": heavy,
        "heavy_p50": percentile(sorted(heavy_times), 0.50) * 1000,
    }


def bench(label, binary, upstream_port, args):
    proxy = DelayProxy(upstream_port, args.delay, honour_limit=not args.no_time_limit,
                       collection="knowledge_chunks" if args.knowledge else None)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_slow")
    try:
        t0 = time.monotonic()
        if args.knowledge:
            seed_knowledge(port, "heavy", args.workflows // 20)
            saved = f"{args.workflows // 20} documents"
        else:
            seed(port, "heavy", args.workflows)
            saved = f"{args.workflows} workflows"
        others = [f"user{i}" for i in range(4)]
        for u in others:
            seed(port, u, 20, threads=1)
        print(f"{label}: {saved} saved in {time.monotonic() - t0:.1f} s", flush=True)
        asked = heavy_search(args, "a" * 251)
        print(f"{'binary':10} {'phase':16} {'requests':>8} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'max ms':>8} {'503 %':>6} {'held':>4}  heavy searches", flush=True)
        phases = [("quiet", 0)]
        for loops in args.loops:
            phases += [(f"{loops} loop(s)", loops), (f"after {loops}", 0)]
        for name, loops in phases:
            proxy.take_most()
            r = run_phase(port, others, loops, args.phase, asked)
            extra = f" other answers {r['other']}" if r["other"] else ""
            heavy = f"{r['heavy']} p50 {r['heavy_p50']:.0f} ms" if loops else ""
            print(f"{label:10} {name:16} {r['n']:8d} {r['p50']:8.1f} {r['p99']:8.1f} "
                  f"{r['max']:8.1f} {r['503']:6.1f} {proxy.take_most():4d}  {heavy}{extra}",
                  flush=True)
    finally:
        stop_db_server(proc, fake, proxy)


def options(ap):
    ap.add_argument("--workflows", type=int, default=2000)
    ap.add_argument("--delay", type=float, default=1.8)
    ap.add_argument("--phase", type=float, default=12.0)
    ap.add_argument("--loops", default="1,4", type=lambda v: [int(x) for x in v.split(",")])
    ap.add_argument("--no-time-limit", action="store_true",
                    help="searches run their whole delay, whatever time limit they carry")
    ap.add_argument("--knowledge", action="store_true",
                    help="the heavy account searches its knowledge instead of its workflows")


def main():
    each_binary(bench, options)

if __name__ == "__main__":
    sys.exit(main())
