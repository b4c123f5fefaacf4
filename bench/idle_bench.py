#!/usr/bin/env python3
"""Holds many simultaneous idle sessions in the engine: CONNECT tunnels through
its WWW proxy, all from one client process, to a local server that keeps every
connection open. Reports the engine's resident memory and threads when idle,
with all tunnels open, and after they have closed.

Run on demand (not a CTest test):
    python3 bench/idle_bench.py [--bin build/PortavaEngine] [--sessions 10000]

Each tunnel costs the engine three descriptors (two sockets and its thread's
wait set), the client and the server one each; the script raises the
descriptor limit to the hard limit and, where that is too low for the sessions
asked for, holds as many as fit and says so (the per-session figures are
measured all the same). Everything runs on 127.0.0.1; every phase is bounded in
time, and every process it starts is stopped on exit, also on failure or ^C.
"""
import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import www_bench  # noqa: E402  (the engine start-up and process handling are shared)

# Descriptors the engine keeps for itself (settings, logs, listeners, its
# long-lived threads' wait sets) beyond its sessions', with room to spare.
ENGINE_RESERVE = 200
ENGINE_FDS_PER_SESSION = 3

HOLDER = r"""
import selectors, socket, sys
# Accepts every connection and keeps it open; answers each byte with itself.
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
listener.setblocking(False)
print(listener.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is listener:
            try:
                while True:
                    c, _ = listener.accept()
                    c.setblocking(False)
                    sel.register(c, selectors.EVENT_READ)
            except BlockingIOError:
                pass
            continue
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if data:
            try:
                key.fileobj.send(data)
            except OSError:
                pass
        else:
            sel.unregister(key.fileobj)
            key.fileobj.close()
"""


def status(pid):
    """Resident memory (KiB), threads, working (not parked) threads, descriptors."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    tasks = os.listdir("/proc/%d/task" % pid)
    parked = 0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                parked += f.read().strip() == "parked"
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return {"rss": rss, "threads": len(tasks), "working": len(tasks) - parked,
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def open_tunnels(proxy_port, target_port, count, ping, deadline):
    """Opens `count` tunnels, at most 200 being set up at once; returns the
    sockets of those established (and answered, with ping)."""
    request = b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % target_port
    sel = selectors.DefaultSelector()
    done, pending, started, failures = [], {}, 0, 0
    while (len(done) + failures < count) and time.monotonic() < deadline:
        while started < count and len(pending) < 200:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", proxy_port))
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                failures += 1
                started += 1
                continue
            pending[s] = [b"", "connecting"]
            sel.register(s, selectors.EVENT_WRITE)
            started += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            state = pending[s]
            try:
                if state[1] == "connecting":
                    s.send(request)
                    state[1] = "reply"
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(4096)
                if not data:
                    raise OSError("closed")
                state[0] += data
                if state[1] == "reply" and b"\r\n\r\n" in state[0]:
                    if b" 200 " not in state[0].split(b"\r\n")[0]:
                        raise OSError("refused: %r" % state[0][:60])
                    if not ping:
                        state[1] = "open"
                    else:
                        state[0] = b""
                        s.send(b"p")
                        state[1] = "ping"
                        continue
                elif state[1] == "ping" and state[0] == b"p":
                    state[1] = "open"
                if state[1] == "open":
                    sel.unregister(s)
                    del pending[s]
                    done.append(s)
            except OSError:
                sel.unregister(s)
                del pending[s]
                s.close()
                failures += 1
    for s in pending:
        s.close()
    sel.close()
    return done, failures


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    return None


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", "--engine", default=default_bin)
    p.add_argument("--sessions", type=int, default=10000, help="idle tunnels to hold at once (default 10000)")
    p.add_argument("--no-ping", action="store_true", help="do not send a byte through each tunnel once")
    p.add_argument("--settle", type=float, default=30, help="seconds to wait for the counts after the close")
    args = p.parse_args()
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = ENGINE_RESERVE + ENGINE_FDS_PER_SESSION * args.sessions
    limit = wanted if hard == resource.RLIM_INFINITY else min(hard, wanted)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, limit), hard))
    sessions = min(args.sessions, (limit - ENGINE_RESERVE) // ENGINE_FDS_PER_SESSION)
    if sessions < args.sessions:
        print("descriptor limit %d (hard) holds %d sessions, not %d; figures per session are extrapolated"
              % (limit, sessions, args.sessions))

    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    d = tempfile.mkdtemp(prefix="portava-idlebench-")
    procs = www_bench.Processes()
    holder = None
    tunnels = []
    try:
        holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
        target_port = int(holder.stdout.readline())
        # The engine's default bound on live sessions follows its descriptor
        # limit with room for busy relays (six descriptors a session, a
        # service three quarters of it); idle tunnels need three, so the
        # bound is raised to let every tunnel that fits in.
        port, engine = www_bench.start_engine(procs, d, binary, 128,
                                              settings={"LiveSessionLimit": 2 * sessions + 100})
        pid = engine.pid
        # One tunnel first, so that what the engine keeps after its first
        # session is part of the idle figures.
        warm, _ = open_tunnels(port, target_port, 1, not args.no_ping, time.monotonic() + 10)
        for s in warm:
            s.close()
        time.sleep(1)
        idle = status(pid)
        started = time.monotonic()
        tunnels, failures = open_tunnels(port, target_port, sessions, not args.no_ping, time.monotonic() + 300)
        opened = time.monotonic() - started
        wait_for(lambda: status(pid)["working"] >= idle["working"] + len(tunnels), 30)
        time.sleep(2)
        full = status(pid)
        for s in tunnels:
            s.close()
        closed_at = time.monotonic()
        back = wait_for(lambda: status(pid)["working"] == idle["working"] and status(pid)["fds"] == idle["fds"],
                        args.settle)
        after_close = status(pid)
        # Parked threads beyond the one kept end after their lifetime.
        settled = wait_for(lambda: status(pid)["threads"] - status(pid)["working"] <= 1, args.settle)
        after = status(pid)
        n = len(tunnels)
        per = (full["rss"] - idle["rss"]) / n if n else 0
        print("idle sessions: %d open (%d failed) in %.1f s%s; engine %s" % (
            n, failures, opened, ", each answered a byte" if not args.no_ping else "", os.path.basename(binary)))
        rows = [("idle", idle), ("%d sessions" % n, full), ("after close", after_close),
                ("%.0f s after close" % (time.monotonic() - closed_at), after)]
        print("%-20s %10s %8s %8s %8s %8s" % ("", "RSS KiB", "threads", "working", "parked", "fds"))
        for label, s in rows:
            print("%-20s %10d %8d %8d %8d %8d" % (label, s["rss"], s["threads"], s["working"],
                                                  s["threads"] - s["working"], s["fds"]))
        print("resident memory per session: %.1f KiB; at 10000 sessions: %.0f MiB (goal: under 320 MiB)"
              % (per, (idle["rss"] + per * 10000) / 1024))
        print("back to the idle working threads and descriptors after the close: %s; parked threads down to one "
              "after their lifetime: %s" % ("yes" if back else "NO", "yes" if settled else "NO"))
        return 0
    finally:
        for s in tunnels:
            s.close()
        procs.stop_all()
        if holder is not None:
            holder.kill()
            holder.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted")
    except RuntimeError as e:
        sys.exit("idle_bench: %s" % e)
