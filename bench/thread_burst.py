#!/usr/bin/env python3
"""What a burst of slow tool runs leaves the server holding once its threads are gone, for one or
two kuvo-ai builds side by side in one run.

  bench/thread_burst.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                        [--addresses 24] [--per-address 16] [--delay 5] [--page-kib 32]
                        [--after 60] [--rounds 1]

Each build starts afresh in the open mode (no accounts, no key) with the web tools allowed to
reach loopback, without MongoDB. A loopback page answers every request --delay seconds after it
came, with --page-kib KiB of HTML. From each of --addresses loopback addresses (127.0.0.1, then
127.0.0.3 on) --per-address callers, each a user of its own named by X-Kuvo-User, send one
POST /api/tools/web.fetch/execute of that page at once, each on a connection of its own, and
wait for its answer: with the defaults 384 runs, past the 256 request threads of an 8-core
machine, each run holding a request thread and a tool thread while the page is awaited. With
--rounds above 1 the burst is played again, --after seconds after the one before ended.
Printed per build: the answers by status; the server's anonymous resident memory (RssAnon) and
threads at the start, at the peak of the burst, when its last answer came, when the threads were
back to their count at the start (and how long after the burst that was), and --after seconds
after the burst; and then the mappings of the process's anonymous memory, as /proc/PID/smaps
tells them, in three groups (the main heap, the 64 MiB-aligned heaps of the allocator's other
arenas, and the rest: thread stacks, large blocks), with their resident MiB and mappings.
Loopback only; the descriptor limit is raised to the hard one, which the server inherits.
"""
import argparse
import collections
import os
import shutil
import tempfile
import threading
import time

from loopback_peers import (attacker_addresses, exchange, free_port, proc_status,
                            raise_descriptor_limit, server_env, side_by_side, start_server,
                            stop_server, threads, wait_listening)
from ws_turns import SilentModel


def slow_page(delay, kib):
    """A stand-in for Ollama that also serves every other request, after delay seconds, a page
    of about kib KiB of HTML."""
    text = "<p>" + "Yavaş sayfa, uzun bir metin. " * 32 + "</p>\n"
    body = ("<html><head><title>yavaş</title></head><body>" +
            text * max(1, kib * 1024 // len(text.encode())) + "</body></html>").encode()
    return SilentModel(delay, b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              b"Connection: close\r\nContent-Length: " + str(len(body)).encode() +
                       b"\r\n\r\n" + body)


def run_request(port, user, url):
    body = ('{"input": {"url": "%s"}}' % url).encode()
    return (f"POST /api/tools/web.fetch/execute HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"X-Kuvo-User: {user}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def anon_kb(pid):
    return proc_status(pid, "RssAnon")


def smaps_groups(pid):
    """Resident kB and number of the process's anonymous mappings: the main heap, the heaps of
    the allocator's other arenas (reserved 64 MiB-aligned), and the rest (stacks, large
    blocks)."""
    groups = collections.Counter()
    counts = collections.Counter()
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split()
            if "-" in first[0] and len(first) >= 5 and ":" in first[3]:
                start = int(first[0].split("-")[0], 16)
                name = first[5] if len(first) > 5 else ""
                if name == "[heap]":
                    kind = "main heap"
                elif name:
                    kind = None
                elif start % (64 << 20) == 0:
                    kind = "arena heaps"
                else:
                    kind = "other anonymous"
                if kind:
                    counts[kind] += 1
            elif kind and first[0] == "Rss:":
                groups[kind] += int(first[1])
    return {k: (groups[k], counts[k]) for k in ("main heap", "arena heaps", "other anonymous")}


class Sampler(threading.Thread):
    """The server's largest thread count and anonymous memory, sampled every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_threads = self.peak_anon = 0
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            try:
                self.peak_threads = max(self.peak_threads, threads(self.pid))
            except OSError:
                return
            self.peak_anon = max(self.peak_anon, anon_kb(self.pid))
            time.sleep(0.02)

    def stop(self):
        self._halt.set()
        self.join()


def mib(kb):
    return f"{kb / 1024:.1f}"


def burst(port, page, args):
    """Plays one burst; the answers by status and the moment the last came."""
    url = f"http://127.0.0.1:{page.server_address[1]}/sayfa"
    statuses = collections.Counter()
    lock = threading.Lock()

    def caller(source, user):
        try:
            status, _ = exchange(port, run_request(port, user, url), 120, source)
        except OSError:
            status = 0
        with lock:
            statuses[status] += 1

    ts = [threading.Thread(target=caller, args=(src, f"kisi{a}x{i}"))
          for a, src in enumerate(attacker_addresses(args.addresses))
          for i in range(args.per_address)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return dict(statuses), time.monotonic()


def measure(binary, args):
    page = slow_page(args.delay, args.page_kib)
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-thread-burst-")
    env = server_env(port, page, work)
    env.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "TOOL_HTTP_ALLOW_PRIVATE": "true",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(binary, env, work)
    rows = []
    try:
        wait_listening(port, 60)
        time.sleep(2)
        start_threads, start_anon = threads(proc.pid), anon_kb(proc.pid)
        rows.append(("start", start_threads, start_anon))
        for r in range(args.rounds):
            sampler = Sampler(proc.pid)
            sampler.start()
            statuses, ended = burst(port, page, args)
            at_end = (threads(proc.pid), anon_kb(proc.pid))
            back = None
            until = ended + args.after
            while time.monotonic() < until:
                if back is None and threads(proc.pid) <= start_threads:
                    back = (time.monotonic() - ended, threads(proc.pid), anon_kb(proc.pid))
                time.sleep(0.1)
            sampler.stop()
            tag = f"round {r + 1}: " if args.rounds > 1 else ""
            rows.append((f"{tag}peak", sampler.peak_threads, sampler.peak_anon))
            rows.append((f"{tag}last answer", *at_end))
            if back is not None:
                rows.append((f"{tag}threads back (+{back[0]:.0f} s)", back[1], back[2]))
            else:
                rows.append((f"{tag}threads not back", 0, 0))
            rows.append((f"{tag}+{args.after:.0f} s", threads(proc.pid), anon_kb(proc.pid)))
            rows.append((f"{tag}answers {statuses}", -1, -1))
        groups = smaps_groups(proc.pid)
    finally:
        stop_server(proc)
        page.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return rows, groups


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addresses", type=int, default=24)
    ap.add_argument("--per-address", type=int, default=16)
    ap.add_argument("--delay", type=float, default=5.0)
    ap.add_argument("--page-kib", type=int, default=32)
    ap.add_argument("--after", type=float, default=60.0)
    ap.add_argument("--rounds", type=int, default=1)
    raise_descriptor_limit()
    args, runs = side_by_side(ap, measure)
    print(f"{args.addresses} addresses x {args.per_address} web.fetch runs of a page answered "
          f"after {args.delay:.0f} s ({args.page_kib} KiB), at once")
    for label, (rows, groups) in runs.items():
        print(f"{label}: {args.server if label == 'this' else args.baseline}")
        print(f"  {'moment':32} {'threads':>7} {'RssAnon MiB':>11}")
        for name, n, kb in rows:
            if n < 0:
                print(f"  {name}")
            else:
                print(f"  {name:32} {n:7d} {mib(kb):>11}")
        print("  anonymous mappings at the end: " + ", ".join(
            f"{k} {mib(kb)} MiB in {n}" for k, (kb, n) in groups.items()))


if __name__ == "__main__":
    main()
