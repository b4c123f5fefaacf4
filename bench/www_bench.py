#!/usr/bin/env python3
"""Side-by-side benchmark of the engine's WWW proxy, tinyproxy and the direct
origin, all on loopback.

Starts an nginx origin (a 1 KiB and a large file from a temporary directory),
the engine with one WWW proxy service twice (logging errors only, and at the
service's default logging), and tinyproxy. In each of several rounds it drives
every target with wrk (absolute URLs through the proxies, clients asking for
"Connection: close") and every proxy with new CONNECT tunnels (each carrying
one fetch of the 1 KiB file), then downloads the large file through each,
forwarded and through CONNECT, with curl. Prints the medians over the rounds:
requests/s, p50/p99 latency, CPU time and context switches per request,
tunnels/s, download throughput and peak resident memory, with the ratios to
tinyproxy and to the direct origin, and whether the goals hold.

Run on demand (not a CTest test):
    python3 bench/www_bench.py [--bin build/PortavaEngine] [--rounds 5] [--duration 5] [--perf FILE]
Every process it starts is stopped before it returns, also on failure or ^C.
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vexo Software\Portava 2"
MIB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def tool(name, *fallbacks):
    found = shutil.which(name)
    if found:
        return found
    for path in fallbacks:
        if os.path.exists(path):
            return path
    raise RuntimeError("%s is not installed (see bench/README.md)" % name)


def process_tree(pid):
    """The process and its live descendants (nginx's worker, forking proxies)."""
    pids, pending = [], [pid]
    while pending:
        p = pending.pop()
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pending += [int(c) for c in f.read().split()]
            pids.append(p)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return pids


class SwitchCounter:
    """Context switches of a process tree while it runs: perf stat, which
    follows the threads the processes start meanwhile (a thread per
    connection ends before it could be read from /proc). None without perf."""

    def __init__(self, pid, path):
        self.proc = None
        self.path = path
        perf = shutil.which("perf")
        if not perf:
            return
        pids = ",".join(str(p) for p in process_tree(pid))
        self.out = open(path, "w")
        self.proc = subprocess.Popen([perf, "stat", "-x", ",", "-e", "context-switches", "-p", pids],
                                     stdout=subprocess.DEVNULL, stderr=self.out)
        time.sleep(0.2)  # attached before the load starts

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.out.close()
        with open(self.path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == "context-switches" and fields[0].isdigit():
                    return int(fields[0])
        return None


def peak_memory_kib(pid):
    """VmHWM of the process plus that of its descendants (a proxy that forks
    workers is charged for all of them)."""
    total = 0
    pending = [pid]
    while pending:
        p = pending.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pending += [int(c) for c in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def cpu_seconds(pid):
    """User and system time of the process (its ended threads included) and
    of its live descendants."""
    total = 0.0
    pending = [pid]
    tick = os.sysconf("SC_CLK_TCK")
    while pending:
        p = pending.pop()
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pending += [int(c) for c in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def time_wait_count():
    """TCP connections in TIME-WAIT on this host (IPv4 and IPv6)."""
    count = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f, None)
                count += sum(1 for line in f if line.split()[3:4] == ["06"])
        except OSError:
            pass
    return count


def wait_for_time_wait(limit, bound):
    """Waits (at most `bound` seconds) until fewer than `limit` connections
    linger in TIME-WAIT: a connect-rate run leaves tens of thousands for about
    a minute, and while the ephemeral ports are taken a bind to port 0 fails.
    Returns the seconds waited."""
    start = time.monotonic()
    while time_wait_count() >= limit and time.monotonic() - start < bound:
        time.sleep(1)
    return time.monotonic() - start


def drain_time_wait(limit):
    """Before a run: waits (at most 120 s) while `limit` or more connections
    linger in TIME-WAIT. Returns a line saying what it waited for, or None."""
    if limit <= 0:
        return None
    lingering = time_wait_count()
    if lingering < limit:
        return None
    print("%d connections in TIME-WAIT (an earlier run's): waiting for them to drain ..." % lingering,
          file=sys.stderr)
    waited = wait_for_time_wait(limit, 120)
    drained = "waited %.0f s for %d connections in TIME-WAIT to drain (%d left)" % (waited, lingering,
                                                                                  time_wait_count())
    print(drained, file=sys.stderr)
    return drained


def add_time_wait_option(parser):
    parser.add_argument("--time-wait-limit", type=int, default=10000,
                        help="before starting, wait (at most 120 s) until fewer connections than this linger in "
                             "TIME-WAIT (default 10000; 0 does not wait)")


class Processes:
    """Everything the benchmark started; stop_all() ends each of them."""

    def __init__(self):
        self.items = []

    def start(self, name, argv, port, log_path, timeout=15):
        log = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.items.append((name, proc, log))
        try:
            wait_until(lambda: proc.poll() is None and listening(port), timeout, name + " to listen")
        except RuntimeError:
            raise RuntimeError("%s did not start (exit %s); see %s" % (name, proc.poll(), log_path))
        return proc

    def stop_all(self):
        for name, proc, log in reversed(self.items):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
            log.close()
        self.items = []


def start_origin(procs, d, big_mib, sendfile=True):
    docs = os.path.join(d, "docs")
    os.makedirs(docs)
    with open(os.path.join(docs, "1k"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(docs, "big"), "wb") as f:
        chunk = os.urandom(MIB)
        for _ in range(big_mib):
            f.write(chunk)
    nd = os.path.join(d, "nginx")
    os.makedirs(nd)
    port = free_port()
    # As root nginx would hand its worker to "nobody", who cannot read the
    # temporary directory: keep the worker as the current user.
    user = "user %s;" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
    conf = os.path.join(nd, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""%(user)s
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile %(sendfile)s;
  tcp_nopush on;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    root %(root)s;
    location / { }
  }
}
""" % {"user": user, "d": nd, "port": port, "root": docs, "sendfile": "on" if sendfile else "off"})
    nginx = tool("nginx", "/usr/sbin/nginx")
    proc = procs.start("nginx", [nginx, "-c", conf, "-p", nd, "-g", "daemon off;"], port,
                       os.path.join(nd, "stdout.log"))
    return port, docs, proc


# A relay with nothing in it but the copy: socat between two loopback sockets
# with a 1 MiB buffer. A relayed download crosses a second loopback
# connection, which costs about as much again as the direct one; what this
# reaches is the ceiling of any proxy's download here, measured in the same run.
PLAIN_RELAY_BUFFER = 1024 * 1024


def start_plain_relay(procs, d, origin_port):
    """Port of a socat relay to the origin, or None without socat."""
    socat = shutil.which("socat")
    if not socat:
        return None
    port = free_port()
    procs.start("plain relay", [socat, "-b", str(PLAIN_RELAY_BUFFER),
                                "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                                "TCP:127.0.0.1:%d" % origin_port], port, os.path.join(d, "plain-relay.log"))
    return port


def start_engine(procs, d, binary, log_options, name="engine", cache=False, settings=None):
    home = os.path.join(d, name)
    os.makedirs(home)
    port = free_port()
    loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
    www = dict(ServiceType="CWWWService", Name="WWW", PortNumber=port, **loopback)
    if log_options is not None:
        www["LogOptions"] = log_options
    remote = dict(ServiceType="CRemoteControlService", Name="Remote Control Service", PortNumber=free_port(),
                  **loopback)
    # The peers keep no copies: with the web cache off the engine, like them,
    # relays every request (bench/cache_bench.py measures the cache).
    sections = [("Settings", dict({"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}, **(settings or {}))),
                ("Cache", {"CacheOptions": 3 if cache else 0}),
                ("Services\\WWW", www), ("Services\\Remote Control Service", remote)]
    lines = ["REGEDIT4", ""]
    for path, values in sections:
        lines.append("[%s\\%s]" % (ROOT_KEY, path))
        for key, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (key, value))
            else:
                lines.append('"%s"="%s"' % (key, value.replace("\\", "\\\\")))
        lines.append("")
    reg_path = os.path.join(home, "bench.reg")
    with open(reg_path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    env = dict(os.environ)
    env.pop("PORTAVA_HOME", None)
    result = subprocess.run([binary, "--home", home, "--import", reg_path], capture_output=True, text=True,
                            timeout=30, env=env)
    if result.returncode != 0:
        raise RuntimeError("engine import failed: " + result.stderr)
    proc = procs.start(name, [binary, "--home", home], port, os.path.join(home, "stdout.log"))
    return port, proc


def start_tinyproxy(procs, d, log_level):
    td = os.path.join(d, "tinyproxy")
    os.makedirs(td)
    port = free_port()
    conf = os.path.join(td, "tinyproxy.conf")
    user = pwd.getpwuid(os.geteuid()).pw_name
    # Loopback only, enough clients for the load, no Via header (the engine
    # adds none either), CONNECT to any port (no ConnectPort line). Its
    # shipped log level (Info) writes and syncs about eight lines a request,
    # which alone caps it near 100 requests/s here: the default is Warning,
    # errors only.
    with open(conf, "w") as f:
        f.write("""User %(user)s
Port %(port)d
Listen 127.0.0.1
Timeout 600
LogFile "%(d)s/tinyproxy.log"
LogLevel %(level)s
PidFile "%(d)s/tinyproxy.pid"
MaxClients 1000
Allow 127.0.0.1
DisableViaHeader Yes
""" % {"user": user, "port": port, "d": td, "level": log_level})
    proc = procs.start("tinyproxy", [tool("tinyproxy"), "-d", "-c", conf], port, os.path.join(td, "stdout.log"))
    return port, proc


WRK_SCRIPT = """
wrk.method = "GET"
wrk.path = "%(path)s"
wrk.headers["Host"] = "%(host)s"
wrk.headers["Connection"] = "close"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKRESULT {"requests": %%d, "duration_us": %%d, "bytes": %%d, "p50_us": %%d, "p99_us": %%d, ' ..
    '"connect": %%d, "read": %%d, "write": %%d, "status": %%d, "timeout": %%d}\\n',
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
"""


def run_wrk(d, name, listen_port, origin_port, through_proxy, args):
    host = "127.0.0.1:%d" % origin_port
    path = "http://%s/1k" % host if through_proxy else "/1k"
    script = os.path.join(d, "wrk-%s.lua" % name)
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {"path": path, "host": host})
    argv = [tool("wrk"), "-t", str(args.threads), "-c", str(args.connections), "-d", "%ds" % args.duration,
            "--timeout", "5s", "-s", script, "http://127.0.0.1:%d/" % listen_port]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.duration + 60)
    for line in out.stdout.splitlines():
        if line.startswith("WRKRESULT "):
            r = json.loads(line[len("WRKRESULT "):])
            r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
            r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
            return r
    raise RuntimeError("wrk gave no result for %s: %s %s" % (name, out.stdout, out.stderr))


def build_tunnel_load(d):
    """Compiles the CONNECT load tool (bench/TunnelLoad.cc, no dependencies)."""
    binary = os.path.join(d, "tunnel_load")
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        raise RuntimeError("no C++ compiler for bench/TunnelLoad.cc")
    subprocess.run([compiler, "-O2", "-std=c++20", os.path.join(HERE, "TunnelLoad.cc"), "-o", binary],
                   check=True, timeout=120)
    return binary


def run_tunnels(binary, proxy_port, origin_port, args):
    out = subprocess.run([binary, str(proxy_port), str(origin_port), "/1k", str(args.connections),
                          str(args.duration)], capture_output=True, text=True, timeout=args.duration + 60)
    r = json.loads(out.stdout)
    r["rate"] = r["tunnels"] / r["seconds"]
    return r


def fetch(proxy_port, url, out="/dev/null", timeout=300, tunnel=False):
    argv = [tool("curl"), "-s", "-S", "-o", out, "--max-time", str(timeout), "-w",
            "%{http_code} %{size_download} %{time_total}"]
    if proxy_port:
        argv += ["-x", "127.0.0.1:%d" % proxy_port]
    if tunnel:
        argv += ["-p"]  # through a CONNECT tunnel, although the URL is plain HTTP
    result = subprocess.run(argv + [url], capture_output=True, text=True, timeout=timeout + 30)
    code, size, seconds = result.stdout.split()
    return int(code), int(size), float(seconds)


def download(proxy_port, origin_port, big_mib, runs, tunnel=False):
    """Median throughput in MiB/s over a few downloads of the large file."""
    url = "http://127.0.0.1:%d/big" % origin_port
    speeds = []
    for _ in range(runs):
        code, size, seconds = fetch(proxy_port, url, tunnel=tunnel)
        if code != 200 or size != big_mib * MIB:
            raise RuntimeError("download through %s: status %d, %d bytes" % (proxy_port or "origin", code, size))
        speeds.append(size / MIB / seconds)
    return statistics.median(speeds)


def check_small_body(d, proxy_port, origin_port, docs, tunnel=False):
    out = os.path.join(d, "check.out")
    code, size, _ = fetch(proxy_port, "http://127.0.0.1:%d/1k" % origin_port, out=out, timeout=30, tunnel=tunnel)
    with open(out, "rb") as got, open(os.path.join(docs, "1k"), "rb") as want:
        if code != 200 or got.read() != want.read():
            raise RuntimeError("1 KiB body through port %d%s is wrong (status %d, %d bytes)"
                               % (proxy_port, " (CONNECT)" if tunnel else "", code, size))


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


ROWS = [
    ("requests/s", "rps", "%.0f"),
    ("p50 latency ms", "p50", "%.2f"),
    ("p99 latency ms", "p99", "%.2f"),
    ("wrk errors", "errors", "%d"),
    ("CPU us/request", "cpu_us", "%.0f"),  # the process under test (direct: the origin)
    ("ctx switches/request", "switches", "%.1f"),
    ("CONNECT tunnels/s", "tunnels", "%.0f"),
    ("CPU us/tunnel", "tunnel_cpu_us", "%.0f"),
    ("download MiB/s", "mibps", "%.0f"),
    ("download via CONNECT MiB/s", "tunnel_mibps", "%.0f"),
    ("peak RSS KiB", "hwm", "%d"),  # direct: the nginx origin, master and worker
]


def print_table(results, engines):
    names = ["direct", "tinyproxy"] + engines
    header = ["metric"] + names
    for e in engines:
        header += ["%s/tiny" % e, "%s/direct" % e]
    lines = [header]
    for label, key, fmt in ROWS:
        vals = {n: results[n].get(key) for n in names}
        if key in ("tunnels", "tunnel_mibps", "tunnel_cpu_us"):
            vals["direct"] = results["direct"].get("mibps") if key == "tunnel_mibps" else None
        row = [label] + [fmt % vals[n] if vals[n] is not None else "-" for n in names]
        for e in engines:
            row += [ratio(vals[e], vals["tinyproxy"]), ratio(vals[e], vals["direct"])]
        lines.append(row)
    widths = [max(len(str(r[i])) for r in lines) for i in range(len(header))]
    for r in lines:
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print("(download via CONNECT, direct column: the direct download; wrk errors of tinyproxy: see the README)")
    print()
    d, t = results["direct"], results["tinyproxy"]
    for name in engines:
        e = results[name]
        goals = [
            ("requests/s >= 1.3 x tinyproxy's", e["rps"] / t["rps"], e["rps"] >= 1.3 * t["rps"]),
            ("CPU per request below tinyproxy's", e["cpu_us"] / t["cpu_us"], e["cpu_us"] < t["cpu_us"]),
            ("download >= 0.8 x direct", e["mibps"] / d["mibps"], e["mibps"] >= 0.8 * d["mibps"]),
            ("download via CONNECT >= 0.8 x direct", e["tunnel_mibps"] / d["mibps"],
             e["tunnel_mibps"] >= 0.8 * d["mibps"]),
            ("CONNECT tunnels/s >= 1.2 x tinyproxy's", e["tunnels"] / t["tunnels"], e["tunnels"] >= 1.2 * t["tunnels"]),
        ]
        for text, value, met in goals:
            print("goal (%s): %s: %s (%.2f)" % (name, text, "met" if met else "NOT met", value))


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", "--engine", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--rounds", type=int, default=5, help="rounds of every load, medians taken (default 5)")
    p.add_argument("--duration", "--seconds", type=int, default=5, help="seconds of each load run (default 5)")
    p.add_argument("--connections", type=int, default=50, help="connections (and tunnels) at once (default 50)")
    p.add_argument("--threads", type=int, default=1, help="wrk threads (default 1: two cores are shared)")
    p.add_argument("--big-mib", type=int, default=100, help="size of the downloaded file in MiB (default 100)")
    p.add_argument("--origin-sendfile", choices=("on", "off"), default="on",
                   help="nginx's sendfile (default on, as Debian ships it; off copies through user space)")
    p.add_argument("--downloads", type=int, default=5, help="downloads per target and way, median taken (default 5)")
    p.add_argument("--logging", choices=("errors", "default", "both"), default="both",
                   help="engine logging: LogOptions 128 (errors only, like tinyproxy at Warning), the service's "
                        "default, or one engine of each (default both)")
    p.add_argument("--tiny-log-level", default="Warning", help="tinyproxy's LogLevel (default Warning)")
    p.add_argument("--perf", metavar="FILE", help="record the errors-only engine with perf record -g in round 1")
    add_time_wait_option(p)
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 120))
    args.rounds = max(1, min(args.rounds, 20))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)

    # SIGTERM/SIGHUP unwind like ^C so that the finally clause stops everything.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    drained = drain_time_wait(args.time_wait_limit)
    load_at_start = load_average()

    d = tempfile.mkdtemp(prefix="portava-wwwbench-")
    procs = Processes()
    try:
        tunnel_load = build_tunnel_load(d)
        origin, docs, origin_proc = start_origin(procs, d, args.big_mib, args.origin_sendfile == "on")
        targets = [("direct", origin, False, origin_proc)]
        tiny_port, tiny = start_tinyproxy(procs, d, args.tiny_log_level)
        targets.append(("tinyproxy", tiny_port, True, tiny))
        engines = []
        if args.logging in ("errors", "both"):
            port, proc = start_engine(procs, d, binary, 128, "engine")
            targets.append(("engine", port, True, proc))
            engines.append("engine")
        if args.logging in ("default", "both"):
            port, proc = start_engine(procs, d, binary, None, "engine-logs")
            targets.append(("engine-logs", port, True, proc))
            engines.append("engine-logs")
        for name, port, proxied, proc in targets[1:]:
            check_small_body(d, port, origin, docs)
            check_small_body(d, port, origin, docs, tunnel=True)
        plain_relay = start_plain_relay(procs, d, origin)

        samples = {name: [] for name, *_ in targets}
        for round_number in range(args.rounds):
            # The order turns each round, so that no target always follows
            # the same one.
            order = targets[round_number % len(targets):] + targets[:round_number % len(targets)]
            for name, port, proxied, proc in order:
                print("round %d/%d: wrk %ds, %d connections: %s ..." % (round_number + 1, args.rounds, args.duration,
                                                                         args.connections, name), file=sys.stderr)
                recorder = None
                if args.perf and name == "engine" and round_number == 0:
                    recorder = subprocess.Popen([tool("perf"), "record", "-g", "-o", args.perf, "-p", str(proc.pid)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                switches = SwitchCounter(proc.pid, os.path.join(d, "perf-stat-%s.txt" % name))
                cpu_before = cpu_seconds(proc.pid)
                try:
                    r = run_wrk(d, name, port, origin, proxied, args)
                finally:
                    switched = switches.stop()
                    if recorder is not None:
                        recorder.send_signal(signal.SIGINT)
                        try:
                            recorder.wait(30)
                        except subprocess.TimeoutExpired:
                            recorder.kill()
                            recorder.wait(5)
                requests = max(1, r["requests"])
                sample = {"rps": r["rps"], "p50": r["p50_us"] / 1000.0, "p99": r["p99_us"] / 1000.0,
                          "errors": r["errors"], "cpu_us": (cpu_seconds(proc.pid) - cpu_before) * 1e6 / requests,
                          "switches": switched / requests if switched is not None else None}
                time.sleep(1)  # let closing connections drain before the next load
                if proxied:
                    print("round %d/%d: CONNECT tunnels, %d at once: %s ..." % (round_number + 1, args.rounds,
                                                                               args.connections, name), file=sys.stderr)
                    cpu_before = cpu_seconds(proc.pid)
                    t = run_tunnels(tunnel_load, port, origin, args)
                    sample["tunnels"] = t["rate"]
                    sample["tunnel_cpu_us"] = (cpu_seconds(proc.pid) - cpu_before) * 1e6 / max(1, t["tunnels"])
                    sample["tunnel_errors"] = t["errors"]
                    time.sleep(1)
                samples[name].append(sample)

        results = {}
        for name, port, proxied, proc in targets:
            results[name] = {key: median([s.get(key) for s in samples[name]]) for _, key, _ in ROWS}
            results[name]["errors"] = sum(s["errors"] for s in samples[name])
        # Downloads take turns too: each round fetches once through every
        # target and way, so that a change of load meets them all alike.
        speeds = {(name, tunnel): [] for name, _, proxied, _ in targets for tunnel in ((False, True) if proxied
                                                                                        else (False,))}
        for round_number in range(args.downloads):
            print("%d MiB downloads, round %d/%d ..." % (args.big_mib, round_number + 1, args.downloads),
                  file=sys.stderr)
            for name, port, proxied, proc in targets:
                for tunnel in ((False, True) if proxied else (False,)):
                    speeds[(name, tunnel)].append(download(port if proxied else None, origin, args.big_mib, 1,
                                                           tunnel=tunnel))
            if plain_relay:
                speeds.setdefault("plain relay", []).append(download(None, plain_relay, args.big_mib, 1))
        for name, port, proxied, proc in targets:
            results[name]["mibps"] = median(speeds[(name, False)])
            if proxied:
                results[name]["tunnel_mibps"] = median(speeds[(name, True)])
            results[name]["hwm"] = peak_memory_kib(proc.pid)
        print()
        print("WWW proxy benchmark: %d rounds (medians); wrk -t%d -c%d %ds, 1 KiB, Connection: close; CONNECT "
              "tunnels %d at once %ds, one 1 KiB fetch each; %d MiB download (median of %d)"
              % (args.rounds, args.threads, args.connections, args.duration, args.connections, args.duration,
                 args.big_mib, args.downloads))
        print("origin sendfile %s; engine LogOptions 128, engine-logs the service's default; tinyproxy LogLevel %s; "
              "load average before: %s" % (args.origin_sendfile, args.tiny_log_level, load_at_start))
        if drained:
            print("before starting: " + drained)
        print_table(results, engines)
        if plain_relay:
            relay_mibps = median(speeds["plain relay"])
            print()
            print("plain relay (socat -b %d to the origin): %.0f MiB/s, %.2f of direct, the ceiling of a relayed "
                  "download here" % (PLAIN_RELAY_BUFFER, relay_mibps, relay_mibps / results["direct"]["mibps"]))
            for name in engines:
                print("%s / plain relay: download %.2f, via CONNECT %.2f" % (
                    name, results[name]["mibps"] / relay_mibps, results[name]["tunnel_mibps"] / relay_mibps))
        tunnel_errors = {n: sum(s.get("tunnel_errors", 0) for s in samples[n]) for n, *_ in targets[1:]}
        if any(tunnel_errors.values()):
            print("CONNECT load errors: %s" % ", ".join("%s %d" % kv for kv in tunnel_errors.items()))
        return 0
    finally:
        procs.stop_all()
        if args.keep:
            print("kept: " + d, file=sys.stderr)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted")
    except RuntimeError as e:
        sys.exit("www_bench: %s" % e)
