#!/usr/bin/env python3
"""What sys.exec runs cost through the route, and whether they delay another caller's request.

Usage: bench/exec_flood.py path/to/kuvo-ai [runs] [seconds] [path/to/kuvo_bench_exec]
Starts kuvo-ai (without MongoDB) with sys.exec allowed to run /bin/true in a fresh tool folder,
then, in one run of the driver:
1. times POST /api/tools/sys.exec/execute of /bin/true, one after another over one connection,
   with 10 entries in the tool folder, beside posix_spawn of /bin/true and the wait for it from
   this driver and, when the benchmark binary is named, right after its figures for the same
   containment done directly (BM_ContainedTrue) and for posix_spawn and wait (BM_PosixSpawnTrue);
2. the same with 100,000 entries in the folder (files, and a folder for every 1000);
3. times GET /api/health, one after another, while nothing else runs (its quiet time);
4. times GET /api/health again while `runs` (32) callers run /bin/true through the route over
   and over for `seconds` (5), from a process of their own so that they do not share this
   driver's interpreter lock, and prints how many of their calls ran and how many were refused
   (the server bounds the programs running at once).
Run it as root to measure the path of a root server (programs as the overflow user).
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback_peers import free_port, server_env, start_fake_ollama, start_server, stop_server, \
    wait_listening

EXEC = json.dumps({"input": {"program": "/bin/true"}})


def call_exec(conn):
    conn.request("POST", "/api/tools/sys.exec/execute", EXEC, {"Content-Type": "application/json"})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        return "refused" if "aynı anda".encode() in body else f"status {r.status}"
    out = json.loads(body).get("output") or {}
    return "ok" if out.get("exitCode") == 0 else "failed"


def get_health(conn):
    conn.request("GET", "/api/health")
    r = conn.getresponse()
    r.read()
    return r.status


def timed(fn, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def spawn_true():
    pid = os.posix_spawn("/bin/true", ["/bin/true"], {})
    os.waitpid(pid, 0)


def fill(folder, entries):
    have = len(os.listdir(folder))
    d = folder
    for i in range(have, entries):
        if i % 1000 == 999:
            d = os.path.join(folder, f"klasor{i // 1000}")
            os.mkdir(d)
            continue
        with open(os.path.join(d, f"dosya{i}.txt"), "w") as f:
            f.write("veri\n")


def us(times):
    return f"median {1e6 * statistics.median(times):.0f} µs, mean {1e6 * statistics.mean(times):.0f} µs"


def ms(times):
    s = sorted(times)
    p99 = s[min(len(s) - 1, int(0.99 * len(s)))]
    return (f"median {1e3 * statistics.median(s):.2f} ms, p99 {1e3 * p99:.2f} ms, "
            f"slowest {1e3 * s[-1]:.2f} ms ({len(s)} requests)")


def load(port, runs, seconds):
    """The callers: runs threads calling sys.exec until the seconds are over; prints the counts."""
    counts = {}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def caller():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = {}
        while time.monotonic() < deadline:
            got = call_exec(conn)
            mine[got] = mine.get(got, 0) + 1
        with lock:
            for k, v in mine.items():
                counts[k] = counts.get(k, 0) + v

    threads = [threading.Thread(target=caller) for _ in range(runs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(counts), flush=True)


def direct(bench):
    """The benchmark binary's real time (µs) of the containment done directly and of the bare
    spawn, each the median of five repetitions."""
    out = subprocess.run([bench, "--benchmark_filter=BM_(Contained|PosixSpawn)True/mib:0/",
                          "--benchmark_repetitions=5", "--benchmark_min_time=0.3",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    rows = json.loads(out.stdout)["benchmarks"]
    got = {}
    for r in rows:
        if r.get("aggregate_name") == "median":
            got[r["run_name"].split("/")[0]] = r["real_time"]
    return got


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--load":
        load(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    bench = sys.argv[4] if len(sys.argv) > 4 else None
    fake = start_fake_ollama()
    work = tempfile.mkdtemp()
    tools = os.path.join(work, "tools")
    os.mkdir(tools)
    fill(tools, 10)
    port = free_port()
    env = server_env(port, fake, work)
    env.update({"LOG_LEVEL": "warn", "TOOL_FS_ROOT": tools, "TOOL_EXEC_ENABLED": "true",
                "TOOL_EXEC_ALLOW": "/bin/true", "TOOL_ALLOW_CRITICAL": "true",
                "TOOL_DEFAULT_PERMISSIONS": "read,write,execute,delete,system"})
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        first = call_exec(conn)
        if first != "ok":
            raise SystemExit(f"sys.exec through the route: {first}")
        for entries in (10, 100000):
            fill(tools, entries)
            timed(lambda: call_exec(conn), 20)
            route = timed(lambda: call_exec(conn), 300)
            spawn = timed(spawn_true, 300)
            print(f"{entries} entries: sys.exec /bin/true through the route {us(route)}; "
                  f"posix_spawn and wait {us(spawn)}; ratio of medians "
                  f"{statistics.median(route) / statistics.median(spawn):.2f}")
            if bench:
                d = direct(bench)
                contained = d.get("BM_ContainedTrue", float("nan"))
                bare = d.get("BM_PosixSpawnTrue", float("nan"))
                print(f"  right after, directly: contained {contained:.0f} µs, posix_spawn "
                      f"{bare:.0f} µs; the route's median is {1e6 * statistics.median(route) / contained:.2f}x "
                      f"the containment done directly")
        timed(lambda: get_health(conn), 50)
        print(f"/api/health quiet: {ms(timed(lambda: get_health(conn), 1000))}")
        loader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--load", str(port),
                                   str(runs), str(seconds)], stdout=subprocess.PIPE, text=True)
        time.sleep(min(1.0, seconds / 5))
        during = []
        while loader.poll() is None:
            t0 = time.perf_counter()
            get_health(conn)
            during.append(time.perf_counter() - t0)
        counts = loader.stdout.read().strip()
        print(f"/api/health during {runs} callers running sys.exec of /bin/true "
              f"({entries} entries): {ms(during)}; their calls: {counts}")
    finally:
        stop_server(proc)
        fake.shutdown()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
