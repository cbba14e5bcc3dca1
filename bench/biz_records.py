#!/usr/bin/env python3
"""Accounts filling the business records, and what another account's small add costs meanwhile.

Usage (loopback only, so it runs in a network namespace of its own):
  unshare -rn sh -c 'ip link set lo up && bench/biz_records.py --server path/to/kuvo-ai \
      [--baseline path/to/old/kuvo-ai] [--accounts 1] [--threads 1] [--notes 300]'

Starts kuvo-ai with accounts on and the in-memory stores, and for each build, in one run:
1. account "diger" adds a small customer record through POST /api/tools/biz.add/execute
   (confirmed) 20 times, one after another: its quiet time;
2. `accounts` filler accounts, one after the other, each add notes of about 40 KB (a title and
   20,000 two-byte Turkish letters, the most a note holds) on `threads` connections at once until
   one is refused or `notes` are stored, while "diger" adds a small record every 50 ms and times
   it;
3. a newcomer account then adds one small record: does a caller holding nothing still get in?
Printed per build: the notes each filler stored and the answer that refused the next, the records
file's size, a filler's add time over its first and last ten, the server's resident memory (idle,
peak, at the end) and "diger"'s add time quiet and during. A server whose RSS passes 4 GiB is
stopped, so a build without the bounds cannot take the machine.
Each account registers from a loopback address of its own, so the registration limit of one
address plays no part.
"""
import argparse
import http.client
import json
import os
import statistics
import tempfile
import threading
import time

from loopback_peers import Peaks, free_port, server_env, side_by_side, start_fake_ollama, \
    start_server, stop_server, wait_listening
from workflow_memory import status_kb, watch_rss

GUARD_KB = 4 << 20
NOTE_TEXT = ("çğıöşüÇĞİÖŞÜ" * 1700)[:20000]  # 40 KB: the most a note holds, in two-byte letters


class Client:
    """One keep-alive connection of one account, from its own loopback address."""

    def __init__(self, port, source, token=None):
        self.port, self.source, self.token = port, source, token
        self.conn = None

    def post(self, path, body):
        data = json.dumps(body, ensure_ascii=False).encode()
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120,
                                                       source_address=(self.source, 0))
            try:
                self.conn.request("POST", path, data, headers)
                r = self.conn.getresponse()
                return r.status, json.loads(r.read() or b"null")
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def add(self, collection, data):
        return self.post("/api/tools/biz.add/execute",
                         {"input": {"collection": collection, "data": data, "confirmed": True}})


def register(port, n, name):
    """The account's client, registered from 127.0.1.n."""
    source = f"127.0.1.{n}"
    status, body = Client(port, source).post("/api/auth/register",
                                             {"username": name, "password": "parola123"})
    if status != 200:
        raise RuntimeError(f"register {name}: {status} {body}")
    return Client(port, source, body["token"])


def timed_add(client, name):
    t = time.perf_counter()
    status, body = client.add("customers", {"name": name})
    return time.perf_counter() - t, status, body


def fill(port, n, name, threads, notes):
    """One filler's notes on `threads` connections until refused or `notes` stored: the count,
    the refusing answer and the seconds of each add in order."""
    clients = [register(port, n, name)]
    clients += [Client(port, clients[0].source, clients[0].token) for _ in range(threads - 1)]
    lock = threading.Lock()
    state = {"stored": 0, "asked": 0, "refused": None, "times": []}

    def run(client):
        while True:
            with lock:
                if state["refused"] or state["asked"] >= notes:
                    return
                i = state["asked"]
                state["asked"] += 1
            t = time.perf_counter()
            status, body = client.add("notes", {"title": f"{name} {i}", "content": NOTE_TEXT})
            took = time.perf_counter() - t
            with lock:
                state["times"].append(took)
                if status == 200:
                    state["stored"] += 1
                elif not state["refused"]:
                    state["refused"] = (status, body)

    workers = [threading.Thread(target=run, args=(c,)) for c in clients]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return state


def describe(times):
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return (f"median {statistics.median(times) * 1e3:7.1f} ms  p95 {p95 * 1e3:7.1f} ms  "
            f"max {times[-1] * 1e3:7.1f} ms ({len(times)})")


def measure(binary, args):
    fake = start_fake_ollama()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-biz-records-")
    records = os.path.join(work, "records.json")
    env = server_env(port, fake, work)
    env.update({"KUVO_USERS_ENABLED": "true", "LOG_LEVEL": "error", "MEMORY_ENABLED": "false",
                "BIZ_DATA_PATH": records, "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        time.sleep(1)
        register(port, 250, "yonetici")  # the first account is the administrator
        other = register(port, 251, "diger")
        out = {"idle rss": status_kb(proc.pid, "VmRSS")}
        peak, guarded, stop_sampling = watch_rss(proc, out["idle rss"], GUARD_KB)
        peaks = Peaks(proc.pid, every=0.02)
        timed_add(other, "ısınma")
        out["quiet"] = [timed_add(other, f"sessiz {i}")[0] for i in range(20)]

        during, others_refused = [], []
        stop = threading.Event()

        def keep_adding():
            i = 0
            while not stop.is_set():
                took, status, body = timed_add(other, f"yoğun {i}")
                (during if status == 200 else others_refused).append(took)
                i += 1
                stop.wait(0.05)

        adder = threading.Thread(target=keep_adding)
        adder.start()
        out["fillers"] = []
        for a in range(args.accounts):
            if proc.poll() is not None:
                break
            out["fillers"].append(fill(port, a + 1, f"dolduran{a}", args.threads, args.notes))
        stop.set()
        adder.join()
        out["during"], out["others refused"] = during, others_refused
        out["file"] = os.path.getsize(records) if os.path.exists(records) else 0
        out["alive"] = proc.poll() is None
        if out["alive"]:
            newcomer = register(port, 252, "yeni")
            took, status, body = timed_add(newcomer, "yeni müşteri")
            out["newcomer"] = (status, body, took)
            out["end rss"] = status_kb(proc.pid, "VmRSS")
            out["peak rss"] = max(status_kb(proc.pid, "VmHWM"), peak[0])
        else:
            out["newcomer"], out["end rss"], out["peak rss"] = None, 0, peak[0]
        out["guarded"] = guarded[0]
        stop_sampling.set()
        peaks.stop()
        out["threads"], out["fds"] = peaks.peak, peaks.fds
        return out
    finally:
        if proc.poll() is None:
            stop_server(proc)
        fake.shutdown()


def answer(status, body):
    if status == 200:
        return "200"
    err = (body or {}).get("error", {}) if isinstance(body, dict) else {}
    return f"{status} {err.get('code', '')} {err.get('message', body)}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--accounts", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--notes", type=int, default=300)
    args, runs = side_by_side(ap, measure)
    print(f"{args.accounts} filler account(s), one after the other, each adding notes of "
          f"{len(json.dumps(NOTE_TEXT, ensure_ascii=False).encode()) // 1024} KB on "
          f"{args.threads} connection(s) until refused (at most {args.notes}); another account "
          f"adds a small customer record quiet and every 50 ms meanwhile")
    for name, r in runs.items():
        print(f"{name}:" + ("" if r["alive"] else " SERVER ENDED") +
              (" (stopped past 4 GiB)" if r["guarded"] else ""))
        # Fillers in a row that stored as many and were refused alike share one line.
        groups = []
        for n, f in enumerate(r["fillers"]):
            refused = answer(*f["refused"]) if f["refused"] else "-"
            if groups and groups[-1]["stored"] == f["stored"] and groups[-1]["refused"] == refused:
                groups[-1]["last"] = n
                groups[-1]["times"] += f["times"]
            else:
                groups.append({"first": n, "last": n, "stored": f["stored"], "refused": refused,
                               "times": list(f["times"])})
        for g in groups:
            t = g["times"]
            who = f"filler {g['first']}" + (f"-{g['last']}" if g["last"] > g["first"] else "")
            print(f"  {who}: {g['stored']} stored each; adds first ten median "
                  f"{statistics.median(t[:10]) * 1e3:.1f} ms, last ten "
                  f"{statistics.median(t[-10:]) * 1e3:.1f} ms; next: {g['refused']}")
        print(f"  records file {r['file'] / 1048576:.2f} MiB")
        print(f"  RSS idle {r['idle rss'] / 1024:.1f} MiB, peak {r['peak rss'] / 1024:.1f} MiB, "
              f"end {r['end rss'] / 1024:.1f} MiB")
        print(f"  other's add quiet   {describe(r['quiet'])}")
        if r["during"]:
            print(f"  other's add during  {describe(r['during'])}; refused "
                  f"{len(r['others refused'])}")
        if r["newcomer"]:
            status, body, took = r["newcomer"]
            print(f"  newcomer's add afterwards: {answer(status, body)} in {took * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
