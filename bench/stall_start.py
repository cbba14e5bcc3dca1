#!/usr/bin/env python3
"""How long requests that meet the start of a database stall take, against MONGO_CONNECT_TIMEOUT.

Usage (loopback only):
  bench/stall_start.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--tries N] [--clients C] [--stall S]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn runs with MONGO_CONNECT_TIMEOUT=2s
behind a loopback proxy that can swallow every command, as a database that hangs. C clients (32)
list their workflows in a loop; over and over, at a random moment the proxy stalls for S seconds
(2.5), then answers again and the run waits until a listing is answered 200. A try is a request
in flight when a stall begins or sent within 100 ms after: printed per binary are the tries, how
many of them took longer than the 2 s bound, and the longest request of the run.
"""
import random
import sys
import threading
import time

from db_peers import Client, DelayProxy, each_binary, seed, start_db_server, stop_db_server

BOUND = 2.0


def bench(label, binary, upstream_port, args):
    proxy = DelayProxy(upstream_port, 0)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_stall")
    stop = threading.Event()
    lock = threading.Lock()
    done = []  # (sent, took, status)
    try:
        users = [f"user{i}" for i in range(args.clients)]
        for u in users[:4]:
            seed(port, u, 5, threads=1)

        def loop(user):
            c = Client(port, user)
            while not stop.is_set():
                sent = time.monotonic()
                status = c.request("GET", "/api/workflows?limit=20")
                with lock:
                    done.append((sent, time.monotonic() - sent, status))

        ts = [threading.Thread(target=loop, args=(u,)) for u in users]
        for t in ts:
            t.start()
        stalls = []
        tries = 0
        while tries < args.tries:
            time.sleep(random.uniform(0.3, 0.8))
            stalls.append(time.monotonic())
            proxy.stalled = True
            time.sleep(args.stall)
            proxy.stalled = False
            until = time.monotonic() + 10
            mark = len(done)
            while time.monotonic() < until:
                with lock:
                    if any(s == 200 for _, _, s in done[mark:]):
                        break
                time.sleep(0.05)
            with lock:
                tries = sum(1 for sent, took, _ in done
                            if any(sent <= at + 0.1 and sent + took >= at for at in stalls))
        stop.set()
        for t in ts:
            t.join()
        with lock:
            met = [(took, status) for sent, took, status in done
                   if any(sent <= at + 0.1 and sent + took >= at for at in stalls)]
            worst = max(took for _, took, _ in done)
        over = [t for t, _ in met if t > BOUND]
        print(f"{label:10} stalls {len(stalls):4d}  tries {len(met):5d}  past {BOUND:.0f} s "
              f"{len(over):4d}  longest try {max(t for t, _ in met):.3f} s  "
              f"longest request {worst:.3f} s  requests {len(done)}", flush=True)
    finally:
        stop.set()
        stop_db_server(proc, fake, proxy)


def options(ap):
    ap.add_argument("--tries", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--stall", type=float, default=2.5)


def main():
    each_binary(bench, options)

if __name__ == "__main__":
    sys.exit(main())
