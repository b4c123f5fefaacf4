#!/usr/bin/env python3
"""The WWW proxy under load while the engine saves a large user database.

The engine saves its user database on its first housekeeping tick (about two
seconds after start-up) and every 120 s after. This benchmark gives it a user
database of --users users, starts it with one WWW proxy service in front of a
loopback nginx origin, and drives the proxy with --clients parallel clients
(Connection: close, a 1 KiB body) from before that first save until
--duration seconds after it. Every request's start and end are recorded; the
save's duration and end come from the engine's trace ("User database saved in
N ms"). It prints the save, the load, and the longest request that overlapped
the save against the save's own duration, and says whether any request stalled
longer than the save.

Run on demand (not a CTest test):
    python3 bench/save_stall_bench.py [--bin build/PortavaEngine] [--users 20000] [--clients 16]
Every process it starts is stopped before it returns, also on failure or ^C.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import www_bench as wb  # noqa: E402  (the origin, process handling, ports)

SAVED = re.compile(r"User database saved in (\d+) ms")

# The load: each client thread repeats one request until the deadline and
# records (start, end, ok) on the system-wide monotonic clock.
LOAD = r"""
import json, signal, socket, sys, threading, time
port, origin, clients, until = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
# SIGUSR1 ends the load early (each client finishes its request in flight).
stopped = threading.Event()
signal.signal(signal.SIGUSR1, lambda *_: stopped.set())
request = b"GET http://127.0.0.1:%d/1k HTTP/1.0\r\nConnection: close\r\n\r\n" % origin
records = []
lock = threading.Lock()
def client():
    mine = []
    while time.monotonic() < until and not stopped.is_set():
        start = time.monotonic()
        ok = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                ok = data.startswith(b"HTTP/1.") and len(data) > 1024
        except OSError:
            pass
        mine.append((start, time.monotonic(), ok))
    with lock:
        records.extend(mine)
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    while t.is_alive():
        t.join(0.1)
json.dump(records, sys.stdout)
"""


def user_database_reg(users):
    lines = ["REGEDIT4", ""]
    for i in range(users):
        name = "user%05d" % i
        lines.append("[%s\\UserDatabase\\%s]" % (wb.ROOT_KEY, name))
        lines += ['"Type"="User"', '"Name"="%s"' % name, '"Description"="bench user"',
                  '"ClientSendTraffic"=dword:%08x' % (i * 7), '"AuditUser"=dword:00000000', ""]
    return lines


def start_engine(procs, d, binary, users):
    home = os.path.join(d, "engine")
    os.makedirs(home)
    port = wb.free_port()
    loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
    sections = [("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}),
                ("Services\\WWW", dict(ServiceType="CWWWService", Name="WWW", PortNumber=port, LogOptions=128,
                                       **loopback)),
                ("Services\\Remote Control Service", dict(ServiceType="CRemoteControlService",
                                                         Name="Remote Control Service",
                                                         PortNumber=wb.free_port(), **loopback))]
    lines = user_database_reg(users)
    for path, values in sections:
        lines.append("[%s\\%s]" % (wb.ROOT_KEY, path))
        for name, value in values.items():
            lines.append('"%s"=dword:%08x' % (name, value) if isinstance(value, int) else '"%s"="%s"' % (name, value))
        lines.append("")
    reg_path = os.path.join(home, "bench.reg")
    with open(reg_path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    env = dict(os.environ)
    env.pop("PORTAVA_HOME", None)
    result = subprocess.run([binary, "--home", home, "--import", reg_path], capture_output=True, text=True,
                            timeout=600, env=env)
    if result.returncode != 0:
        raise RuntimeError("engine import failed: " + result.stderr)
    trace = os.path.join(home, "trace.log")
    proc = procs.start("engine", [binary, "--home", home, "--trace"], port, trace, timeout=600)
    return port, proc, trace


def watch_saves(trace, wal, saves, stop):
    """Notes each save's start, end and duration in ms: from the trace line
    ("User database saved in N ms") when the engine writes one, else (an
    engine that does not trace its saves) from the settings store's
    write-ahead log, which grows while a save writes and then rests."""
    seen = 0
    size, growing_since, last_growth = None, None, None
    while not stop.is_set():
        try:
            with open(trace, errors="replace") as f:
                found = SAVED.findall(f.read())
        except FileNotFoundError:
            found = []
        now = time.monotonic()
        for ms in found[seen:]:
            saves.append((now - int(ms) / 1000.0, now, int(ms)))
        seen = len(found)
        if not found:
            try:
                current = os.path.getsize(wal)
            except OSError:
                current = 0
            if size is not None and current != size:
                growing_since = growing_since or now
                last_growth = now
            elif growing_since and now - last_growth > 0.5:
                saves.append((growing_since, last_growth, int(1000 * (last_growth - growing_since))))
                growing_since = None
            size = current
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build",
                                                                                        "PortavaEngine"))
    parser.add_argument("--users", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--duration", type=float, default=4.0, help="seconds of load after the save")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    d = tempfile.mkdtemp(prefix="portava-savebench-")
    procs = wb.Processes()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        origin, _, _ = wb.start_origin(procs, d, 1)
        prepared = time.monotonic()
        port, engine, trace = start_engine(procs, d, os.path.abspath(args.bin), args.users)
        print("engine with %d users listening after %.1f s" % (args.users, time.monotonic() - prepared))
        saves = []
        wal = os.path.join(os.path.dirname(trace), "settings.db-wal")
        watcher = threading.Thread(target=watch_saves, args=(trace, wal, saves, stop), daemon=True)
        watcher.start()
        # The first save comes about 2 s after start-up; the load runs until
        # --duration after it, or 60 s at most.
        load_script = os.path.join(d, "load.py")
        with open(load_script, "w") as f:
            f.write(LOAD)
        load_start = time.monotonic()
        hard_end = load_start + 60
        load = subprocess.Popen([sys.executable, load_script, str(port), str(origin), str(args.clients),
                                 str(hard_end)], stdout=subprocess.PIPE, text=True)
        wb.wait_until(lambda: saves or load.poll() is not None, 60, "the first user database save")
        end = saves[0][1] + args.duration if saves else hard_end
        while time.monotonic() < end and load.poll() is None:
            time.sleep(0.05)
        if load.poll() is None:
            load.send_signal(signal.SIGUSR1)
        out, _ = load.communicate(timeout=120)
        stop.set()
        records = json.loads(out)
        cpu = wb.cpu_seconds(engine.pid)
    finally:
        stop.set()
        procs.stop_all()
        if not args.keep:
            shutil.rmtree(d, ignore_errors=True)

    if not saves:
        print("no save was seen (neither in the trace nor in the store's write-ahead log)")
        return 1
    save_start, save_end, save_ms = saves[0]
    ok = [r for r in records if r[2]]
    failed = len(records) - len(ok)
    latencies = sorted(e - s for s, e, _ in ok)
    overlapping = [e - s for s, e, good in records if s < save_end and e > save_start]
    before = [e - s for s, e, good in ok if e <= save_start]
    worst = max(overlapping) if overlapping else 0.0
    span = max(e for _, e, _ in records) - min(s for s, _, _ in records)
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("user database save: %d ms (%d users)" % (save_ms, args.users))
    print("requests: %d in %.1f s (%.0f/s), %d failed, engine CPU %.1f s" %
          (len(records), span, len(records) / span if span else 0, failed, cpu))
    print("latency ms: p50 %.1f  p99 %.1f  max %.1f" % (
        1000 * latencies[len(latencies) // 2], 1000 * latencies[int(len(latencies) * 0.99)], 1000 * latencies[-1]))
    if before:
        print("longest request before the save: %.1f ms" % (1000 * max(before)))
    else:
        print("(the load began after the save had begun)")
    print("requests overlapping the save: %d, the longest %.1f ms = %.2f of the save's duration" %
          (len(overlapping), 1000 * worst, worst / (save_ms / 1000.0) if save_ms else 0))
    stalled = worst > save_ms / 1000.0
    print("RESULT: %s" % ("a request stalled longer than the save" if stalled else
                          "no request stalled longer than the save"))
    return 1 if stalled or failed else 0


if __name__ == "__main__":
    sys.exit(main())
