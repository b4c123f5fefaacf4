#!/usr/bin/env python3
"""Side-by-side benchmark of the engine's WWW proxy, tinyproxy and the direct
origin, all on loopback.

Starts an nginx origin (a 1 KiB and a large file from a temporary directory),
the engine with one WWW proxy service, and tinyproxy. Drives each with wrk
(absolute URLs through the proxies, clients asking for "Connection: close"),
then downloads the large file through each with curl. Prints requests/s,
p50/p99 latency, download throughput and the proxies' peak resident memory,
with the ratios to tinyproxy and to the direct origin.

Run on demand (not a CTest test):
    python3 bench/www_bench.py [--bin build/PortavaEngine] [--duration 10] [--perf FILE]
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


def start_engine(procs, d, binary, log_options):
    home = os.path.join(d, "engine")
    os.makedirs(home)
    port = free_port()
    loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
    www = dict(ServiceType="CWWWService", Name="WWW", PortNumber=port, **loopback)
    if log_options is not None:
        www["LogOptions"] = log_options
    remote = dict(ServiceType="CRemoteControlService", Name="Remote Control Service", PortNumber=free_port(),
                  **loopback)
    sections = [("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}),
                ("Services\\WWW", www), ("Services\\Remote Control Service", remote)]
    lines = ["REGEDIT4", ""]
    for path, values in sections:
        lines.append("[%s\\%s]" % (ROOT_KEY, path))
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\")))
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
    proc = procs.start("engine", [binary, "--home", home], port, os.path.join(home, "stdout.log"))
    return port, proc


def start_tinyproxy(procs, d, log_level):
    td = os.path.join(d, "tinyproxy")
    os.makedirs(td)
    port = free_port()
    conf = os.path.join(td, "tinyproxy.conf")
    user = pwd.getpwuid(os.geteuid()).pw_name
    # Loopback only, enough clients for the load, no Via header (the engine
    # adds none either). Its shipped log level (Info) writes and syncs about
    # eight lines a request, which alone caps it near 100 requests/s here: the
    # default is Warning, errors only.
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


def fetch(proxy_port, url, out="/dev/null", timeout=300):
    argv = [tool("curl"), "-s", "-S", "-o", out, "--max-time", str(timeout), "-w",
            "%{http_code} %{size_download} %{time_total}"]
    if proxy_port:
        argv += ["-x", "127.0.0.1:%d" % proxy_port]
    result = subprocess.run(argv + [url], capture_output=True, text=True, timeout=timeout + 30)
    code, size, seconds = result.stdout.split()
    return int(code), int(size), float(seconds)


def download(proxy_port, origin_port, big_mib, runs):
    """Median throughput in MiB/s over a few downloads of the large file."""
    url = "http://127.0.0.1:%d/big" % origin_port
    speeds = []
    for _ in range(runs):
        code, size, seconds = fetch(proxy_port, url)
        if code != 200 or size != big_mib * MIB:
            raise RuntimeError("download through %s: status %d, %d bytes" % (proxy_port or "origin", code, size))
        speeds.append(size / MIB / seconds)
    return statistics.median(speeds)


def check_small_body(d, proxy_port, origin_port, docs):
    out = os.path.join(d, "check.out")
    code, size, _ = fetch(proxy_port, "http://127.0.0.1:%d/1k" % origin_port, out=out, timeout=30)
    with open(out, "rb") as got, open(os.path.join(docs, "1k"), "rb") as want:
        if code != 200 or got.read() != want.read():
            raise RuntimeError("1 KiB body through port %d is wrong (status %d, %d bytes)" % (proxy_port, code, size))


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


def print_table(results):
    d, t, e = results["direct"], results["tinyproxy"], results["engine"]
    rows = [
        ("requests/s", "rps", "%.0f"),
        ("p50 latency ms", "p50", "%.2f"),
        ("p99 latency ms", "p99", "%.2f"),
        ("wrk errors", "errors", "%d"),
        ("CPU us/request", "cpu_us", "%.0f"),  # the process under test (direct: the origin)
        ("download MiB/s", "mibps", "%.0f"),
        ("peak RSS KiB", "hwm", "%d"),  # direct: the nginx origin, master and worker
    ]
    header = ("metric", "direct", "tinyproxy", "engine", "eng/tiny", "eng/direct", "tiny/direct")
    lines = [header]
    for label, key, fmt in rows:
        vals = [x.get(key) for x in (d, t, e)]
        cells = [fmt % v if v is not None else "-" for v in vals]
        lines.append((label, *cells, ratio(vals[2], vals[1]), ratio(vals[2], vals[0]), ratio(vals[1], vals[0])))
    widths = [max(len(str(r[i])) for r in lines) for i in range(len(header))]
    for r in lines:
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    for name, r in results.items():
        if r.get("error_kinds"):
            print("wrk errors of %s: %s" % (name, ", ".join("%s %d" % kv for kv in r["error_kinds"].items())))
    print()
    rps_ok = e["rps"] >= t["rps"]
    dl_ok = e["mibps"] >= 0.8 * d["mibps"]
    print("goal: engine requests/s >= tinyproxy's: %s (%.2f)" % ("met" if rps_ok else "NOT met", e["rps"] / t["rps"]))
    print("goal: engine download >= 0.8 x direct: %s (%.2f)" % ("met" if dl_ok else "NOT met",
                                                                 e["mibps"] / d["mibps"]))


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", "--engine", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--duration", "--seconds", type=int, default=10, help="seconds of each wrk run (default 10)")
    p.add_argument("--connections", type=int, default=50, help="wrk connections (default 50)")
    p.add_argument("--threads", type=int, default=1, help="wrk threads (default 1: two cores are shared)")
    p.add_argument("--big-mib", type=int, default=100, help="size of the downloaded file in MiB (default 100)")
    p.add_argument("--origin-sendfile", choices=("on", "off"), default="on",
                   help="nginx's sendfile (default on, as Debian ships it; off copies through user space)")
    p.add_argument("--downloads", type=int, default=3, help="downloads per target, median taken (default 3)")
    p.add_argument("--log-options", type=int, default=128,
                   help="the WWW service's LogOptions (default 128, errors only, like tinyproxy at Warning)")
    p.add_argument("--tiny-log-level", default="Warning", help="tinyproxy's LogLevel (default Warning)")
    p.add_argument("--perf", metavar="FILE", help="record the engine with perf record -g during its wrk run")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 120))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)

    # SIGTERM/SIGHUP unwind like ^C so that the finally clause stops everything.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    d = tempfile.mkdtemp(prefix="portava-wwwbench-")
    procs = Processes()
    try:
        origin, docs, origin_proc = start_origin(procs, d, args.big_mib, args.origin_sendfile == "on")
        engine_port, engine = start_engine(procs, d, binary, args.log_options)
        tiny_port, tiny = start_tinyproxy(procs, d, args.tiny_log_level)
        check_small_body(d, engine_port, origin, docs)
        check_small_body(d, tiny_port, origin, docs)

        results = {}
        targets = [("direct", origin, False, origin_proc), ("tinyproxy", tiny_port, True, tiny),
                   ("engine", engine_port, True, engine)]
        for name, port, proxied, proc in targets:
            print("wrk %ds, %d connections: %s ..." % (args.duration, args.connections, name), file=sys.stderr)
            recorder = None
            if args.perf and name == "engine":
                recorder = subprocess.Popen([tool("perf"), "record", "-g", "-o", args.perf, "-p", str(proc.pid)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cpu_before = cpu_seconds(proc.pid)
            try:
                r = run_wrk(d, name, port, origin, proxied, args)
            finally:
                if recorder is not None:
                    recorder.send_signal(signal.SIGINT)
                    try:
                        recorder.wait(30)
                    except subprocess.TimeoutExpired:
                        recorder.kill()
                        recorder.wait(5)
            results[name] = {"rps": r["rps"], "p50": r["p50_us"] / 1000.0, "p99": r["p99_us"] / 1000.0,
                             "errors": r["errors"],
                             "cpu_us": (cpu_seconds(proc.pid) - cpu_before) * 1e6 / max(1, r["requests"]),
                             "error_kinds": {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]}}
            time.sleep(1)  # let closing connections drain before the next target
        for name, port, proxied, proc in targets:
            print("%d MiB download x%d: %s ..." % (args.big_mib, args.downloads, name), file=sys.stderr)
            results[name]["mibps"] = download(port if proxied else None, origin, args.big_mib, args.downloads)
            results[name]["hwm"] = peak_memory_kib(proc.pid)
        print()
        print("WWW proxy benchmark: wrk -t%d -c%d %ds, 1 KiB, Connection: close; %d MiB download (median of %d)"
              % (args.threads, args.connections, args.duration, args.big_mib, args.downloads))
        print("origin sendfile %s; engine LogOptions %d; tinyproxy LogLevel %s"
              % (args.origin_sendfile, args.log_options, args.tiny_log_level))
        print_table(results)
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
