#!/usr/bin/env python3
"""What requests that wait for a request thread make the server hold, for one or two kuvo-ai
builds side by side in one run.

  bench/waiting_requests.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]
                            [--waves 84] [--wave 60] [--largest-kb 1000] [--smallest-kb 505]
                            [--pause 0.15] [--settle 30] [--guard-mib 6144]

Each build is started afresh with accounts on and the web tools allowed to reach loopback, in
front of a stand-in for Ollama that takes every request other than the model list without ever
answering it. One account keeps its 8 request threads busy with web.fetch calls to the stand-in,
then sends --waves waves of --wave POST /api/tools/web.fetch/execute, each whole (its body a
JSON object padded to the wave's size, from --largest-kb down to --smallest-kb, so that every
wave is a little smaller than the one before and the older requests, waiting for a thread, are
the ones that give way at the total of requests in progress), without reading their answers,
--pause seconds between waves so that the server has read each wave before the next comes.
Printed per build: the requests sent, the connections the server ended meanwhile, its peak
resident memory (VmHWM) and threads, its resident memory right after the waves, and again
--settle seconds after their connections were closed. A server whose memory passes --guard-mib
is killed (and says so), so a build without a bound cannot take the machine.
Loopback only (127.0.0.1).
"""
import argparse
import json
import os
import socket
import tempfile
import threading
import time

from loopback_peers import (Peaks, free_port, proc_status, server_env, side_by_side,
                            start_server, stop_server, wait_listening)
from request_threads import register, request, send
from ws_turns import SilentModel


def padded_fetch(url, token, size):
    """A web.fetch request whose body is about size bytes."""
    body = {"input": {"url": url}, "pad": ""}
    body["pad"] = "x" * max(0, size - len(json.dumps(body)))
    return request("POST", "/api/tools/web.fetch/execute", token, body)


def ended_by_server(sock):
    """True when the server closed or reset the connection (without a byte of answer read)."""
    try:
        sock.setblocking(False)
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def measure(binary, args):
    model = SilentModel()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-waiting-")
    env = server_env(port, model, work)
    env.update({"LOG_LEVEL": "error", "MEMORY_ENABLED": "false", "KUVO_USERS_ENABLED": "true",
                "TOOL_HTTP_ALLOW_PRIVATE": "true",
                "AUDIT_LOG_PATH": os.path.join(work, "audit.log")})
    proc = start_server(binary, env, work)
    busy = []
    open_socks = []
    try:
        wait_listening(port, 60)
        token = register(port, "yuk", "127.0.0.1")
        url = f"http://127.0.0.1:{model.server_address[1]}/sayfa"
        hold = request("POST", "/api/tools/web.fetch/execute", token, {"input": {"url": url}})
        busy = [threading.Thread(target=send, args=(port, hold, "127.0.0.1"), daemon=True) for _ in range(8)]
        for t in busy:
            t.start()
        until = time.monotonic() + 10
        while model.held < 8 and time.monotonic() < until:
            time.sleep(0.01)
        peaks = Peaks(proc.pid, guard_kb=args.guard_mib * 1024)
        sent = ended = 0
        t0 = time.monotonic()
        step = (args.largest_kb - args.smallest_kb) / max(1, args.waves - 1)
        for w in range(args.waves):
            if peaks.guarded:
                break
            req = padded_fetch(url, token, int((args.largest_kb - w * step) * 1000))
            for _ in range(args.wave):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(req)
                    open_socks.append(s)
                    sent += 1
                except OSError:
                    ended += 1
            # Those the server ended are counted and let go.
            still = []
            for s in open_socks:
                if ended_by_server(s):
                    ended += 1
                    s.close()
                else:
                    still.append(s)
            open_socks = still
            time.sleep(args.pause)
        took = time.monotonic() - t0
        after_waves = proc_status(proc.pid, "VmRSS") / 1024
        for s in open_socks:
            s.close()
        open_socks = []
        time.sleep(args.settle)
        settled = proc_status(proc.pid, "VmRSS") / 1024
        peaks.stop()
        return {"sent": sent, "ended": ended, "seconds": took, "hwm": peaks.hwm,
                "threads": peaks.peak, "after": after_waves, "settled": settled,
                "guarded": peaks.guarded}
    finally:
        for s in open_socks:
            s.close()
        stop_server(proc)
        model.shutdown()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--waves", type=int, default=84)
    ap.add_argument("--wave", type=int, default=60)
    ap.add_argument("--largest-kb", type=int, default=1000)
    ap.add_argument("--smallest-kb", type=int, default=505)
    ap.add_argument("--pause", type=float, default=0.15)
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--guard-mib", type=int, default=6144)
    args, runs = side_by_side(ap, measure)
    print(f"{args.waves} waves of {args.wave} web.fetch requests, {args.largest_kb} KB down to "
          f"{args.smallest_kb} KB, from one account whose 8 threads are busy")
    print(f"{'build':9} {'sent':>6} {'ended':>6} {'s':>6} {'peak MiB':>9} {'threads':>7} "
          f"{'after MiB':>9} {'settled MiB':>11}")
    for label, r in runs.items():
        note = "  (killed at the guard)" if r["guarded"] else ""
        print(f"{label:9} {r['sent']:6d} {r['ended']:6d} {r['seconds']:6.1f} {r['hwm']:9.1f} "
              f"{r['threads']:7d} {r['after']:9.1f} {r['settled']:11.1f}{note}")


if __name__ == "__main__":
    main()
