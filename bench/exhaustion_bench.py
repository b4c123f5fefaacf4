#!/usr/bin/env python3
"""Many idle clients against an engine with a small descriptor limit: 3,000
idle connections (--idle) to one WWW service of an engine whose descriptor
limit is 1,024 (--nofile), while a second WWW service of the same engine is
asked for a page once a second. Shows whether the second service is still
served (and how its answer times compare with the origin's own, measured in
the same run), the busiest engine thread's share of a CPU while the idle
clients are held, and how many lines the service logs grew by.

Run on demand (not a CTest test):
    python3 bench/exhaustion_bench.py [--bin build/PortavaEngine] [--idle 3000] [--nofile 1024] [--hold 20]

Everything runs on 127.0.0.1 with free ports and a temporary home; the idle
clients are opened within 60 s and held for --hold seconds (at most 600), the
page is asked for at most once a second with a 10 s limit; every process it
starts is stopped on exit, also on failure or ^C. The client raises its own
descriptor limit to the hard limit (it needs one per idle connection).
Exit code 0 when every page was served, no thread used more than 5% of a CPU
and the idle service's log grew by at most a line a second while its clients
were held.
"""
import argparse
import http.server
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import www_bench  # noqa: E402  (ports, waits and process handling are shared)

ROOT_KEY = www_bench.ROOT_KEY


class Page(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"x" * 1024
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def write_reg(path, sections):
    lines = ["REGEDIT4", ""]
    for key, values in sections:
        lines.append("[%s\\%s]" % (ROOT_KEY, key))
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\")))
        lines.append("")
    with open(path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def thread_times(pid):
    """CPU seconds of each live thread of the process."""
    tick = os.sysconf("SC_CLK_TCK")
    times = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            times[task] = (int(fields[11]) + int(fields[12])) / tick
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def log_lines(home, name):
    try:
        with open(os.path.join(home, "Logs", name + ".log"), "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def fetch(url, proxy_port=None):
    handlers = [urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % proxy_port} if proxy_port else {})]
    opener = urllib.request.build_opener(*handlers)
    start = time.monotonic()
    try:
        with opener.open(url, timeout=10) as reply:
            ok = reply.status == 200 and len(reply.read()) == 1024
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build",
                                                                                        "PortavaEngine"))
    parser.add_argument("--idle", type=int, default=3000)
    parser.add_argument("--nofile", type=int, default=1024)
    parser.add_argument("--hold", type=int, default=20)
    args = parser.parse_args()
    args.hold = max(5, min(args.hold, 600))
    binary = os.path.abspath(args.bin)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        sys.exit("the client needs %d descriptors; the hard limit is %d" % (want, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    procs = []
    idle = []
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    origin.handle_error = lambda *_: None  # a proxy that gave up on a page is no news here
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page" % origin.server_address[1]

    def stop(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    d = tempfile.mkdtemp(prefix="portava-exhaustion-")
    try:
        home = os.path.join(d, "home")
        os.makedirs(home)
        idle_port, other_port = www_bench.free_port(), www_bench.free_port()
        loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
        sections = [("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}),
                    ("Cache", {"CacheOptions": 0}),
                    ("Services\\Idle", dict(ServiceType="CWWWService", Name="Idle", PortNumber=idle_port,
                                            **loopback)),
                    ("Services\\Other", dict(ServiceType="CWWWService", Name="Other", PortNumber=other_port,
                                             **loopback)),
                    ("Services\\Remote Control Service",
                     dict(ServiceType="CRemoteControlService", Name="Remote Control Service",
                          PortNumber=www_bench.free_port(), **loopback))]
        write_reg(os.path.join(home, "bench.reg"), sections)
        env = dict(os.environ)
        env.pop("PORTAVA_HOME", None)
        result = subprocess.run([binary, "--home", home, "--import", os.path.join(home, "bench.reg")],
                                capture_output=True, text=True, timeout=30, env=env)
        if result.returncode != 0:
            sys.exit("engine import failed: " + result.stderr)
        limit = args.nofile
        with open(os.path.join(home, "stdout.log"), "ab") as out:
            engine = subprocess.Popen([binary, "--home", home], stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=env,
                                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        procs.append(engine)
        www_bench.wait_until(lambda: www_bench.listening(idle_port) and www_bench.listening(other_port), 15,
                             "the engine to listen")
        direct = [fetch(url)[1] for _ in range(5)]

        lines_at_start = log_lines(home, "Idle")
        deadline = time.monotonic() + 60
        while len(idle) < args.idle and time.monotonic() < deadline:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", idle_port))
            idle.append(s)
        opened = len(idle)
        time.sleep(2)  # let the engine take (or refuse) what it will
        lines_before = log_lines(home, "Idle")
        other_before = log_lines(home, "Other")
        cpu_before = thread_times(engine.pid)
        started = time.monotonic()
        served, failed, times = 0, 0, []
        while time.monotonic() - started < args.hold:
            ok, took = fetch(url, other_port)
            served += ok
            failed += not ok
            times.append(took)
            time.sleep(max(0.0, 1.0 - took))
        elapsed = time.monotonic() - started
        cpu_after = thread_times(engine.pid)
        lines_after = log_lines(home, "Idle")
        other_after = log_lines(home, "Other")
        busiest = max((cpu_after[t] - cpu_before.get(t, 0.0) for t in cpu_after), default=0.0)
        refused = 0  # answered (the busy page) or closed by the engine
        for s in idle:
            try:
                s.recv(1, socket.MSG_PEEK)
                refused += 1
            except BlockingIOError:
                pass  # open, nothing said: held
            except OSError:
                refused += 1
        engine_fds = len(os.listdir("/proc/%d/fd" % engine.pid))

        print("idle connections opened:      %d (engine descriptor limit %d)" % (opened, limit))
        print("  answered and closed:        %d (refusals)" % refused)
        print("  still held open:            %d" % (opened - refused))
        print("engine descriptors in use:    %d" % engine_fds)
        print("pages through the other service: %d served, %d failed in %.0f s" % (served, failed, elapsed))
        if times:
            print("  median time %.1f ms; direct from the origin %.1f ms; ratio %.2f"
                  % (1000 * statistics.median(times), 1000 * statistics.median(direct),
                     statistics.median(times) / max(statistics.median(direct), 1e-6)))
        print("busiest engine thread:        %.1f%% of a CPU" % (100 * busiest / elapsed))
        print("idle service's log lines:     %d while connecting, %d while held (%.0f s)"
              % (lines_before - lines_at_start, lines_after - lines_before, elapsed))
        print("other service's log lines:    %d for %d pages" % (other_after - other_before, served + failed))
        print("machine load average:         %.1f" % os.getloadavg()[0])
        good = failed == 0 and busiest / elapsed < 0.05 and lines_after - lines_before <= elapsed + 5
        print("PASS" if good else "FAIL")
        return 0 if good else 1
    except KeyboardInterrupt:
        return 130
    finally:
        for s in idle:
            s.close()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        origin.shutdown()
        subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    sys.exit(main())
