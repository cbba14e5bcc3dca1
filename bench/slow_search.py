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
p50/p99/max time and the share answered 503; and the heavy account's searches and their answers.
"""
import sys
import threading
import time

from db_peers import Client, DelayProxy, each_binary, seed, start_db_server, stop_db_server


def percentile(sorted_times, p):
    if not sorted_times:
        return 0.0
    return sorted_times[min(len(sorted_times) - 1, int(len(sorted_times) * p))]


def run_phase(port, others, loops, seconds, query):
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

    def search():
        c = Client(port, "heavy")
        while not stop.is_set():
            t0 = time.monotonic()
            status = c.request("GET", "/api/workflows?limit=20&q=" + query)
            took = time.monotonic() - t0
            with lock:
                heavy[status] = heavy.get(status, 0) + 1
                heavy_times.append(took)

    ts = [threading.Thread(target=other, args=(u,)) for u in others]
    ts += [threading.Thread(target=search) for _ in range(loops)]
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
    proxy = DelayProxy(upstream_port, args.delay, honour_limit=not args.no_time_limit)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_slow")
    try:
        t0 = time.monotonic()
        seed(port, "heavy", args.workflows)
        others = [f"user{i}" for i in range(4)]
        for u in others:
            seed(port, u, 20, threads=1)
        print(f"{label}: {args.workflows} workflows saved in {time.monotonic() - t0:.1f} s",
              flush=True)
        query = "a" * 251
        print(f"{'binary':10} {'phase':16} {'requests':>8} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'max ms':>8} {'503 %':>6}  heavy searches", flush=True)
        phases = [("quiet", 0)]
        for loops in args.loops:
            phases += [(f"{loops} loop(s)", loops), (f"after {loops}", 0)]
        for name, loops in phases:
            r = run_phase(port, others, loops, args.phase, query)
            extra = f" other answers {r['other']}" if r["other"] else ""
            heavy = f"{r['heavy']} p50 {r['heavy_p50']:.0f} ms" if loops else ""
            print(f"{label:10} {name:16} {r['n']:8d} {r['p50']:8.1f} {r['p99']:8.1f} "
                  f"{r['max']:8.1f} {r['503']:6.1f}  {heavy}{extra}", flush=True)
    finally:
        stop_db_server(proc, fake, proxy)


def options(ap):
    ap.add_argument("--workflows", type=int, default=2000)
    ap.add_argument("--delay", type=float, default=1.8)
    ap.add_argument("--phase", type=float, default=12.0)
    ap.add_argument("--loops", default="1,4", type=lambda v: [int(x) for x in v.split(",")])
    ap.add_argument("--no-time-limit", action="store_true",
                    help="searches run their whole delay, whatever time limit they carry")


def main():
    each_binary(bench, options)

if __name__ == "__main__":
    sys.exit(main())
