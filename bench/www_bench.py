#!/usr/bin/env python3
"""WWW proxy benchmark: a local nginx origin, the engine's WWW proxy and
tinyproxy side by side in one run, all on loopback.

For each of direct origin, engine and tinyproxy: wrk with 50 connections for
a fixed time against a 1 KiB resource (absolute URLs through the proxies, every
request asking for "Connection: close"), then one 100 MiB download with curl.
Prints requests/s, p50/p99 latency, download throughput and peak resident
memory, and each figure as a ratio to tinyproxy and to the direct origin.

Usage: bench/www_bench.py [--engine PATH] [--seconds N] [--perf FILE]
Needs nginx, tinyproxy, wrk and curl (Debian packages of those names)."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from portava import Engine, reg, wait_for  # noqa: E402

CONNECTIONS = 50
BIG = 100 << 20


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


def need(tool):
    path = shutil.which(tool) or ("/usr/sbin/" + tool if os.path.exists("/usr/sbin/" + tool) else None)
    if not path:
        sys.exit("%s is not installed (apt-get install %s)" % (tool, tool))
    return path


def peak_rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def wrk(wrk_bin, target_port, path, seconds, workdir):
    """wrk against host:port with the request target `path`; returns
    (requests/s, p50 ms, p99 ms, errors)."""
    script = os.path.join(workdir, "wrk.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "GET"\nwrk.path = "%s"\nwrk.headers["Connection"] = "close"\n' % path)
    out = subprocess.run([wrk_bin, "-t", "2", "-c", str(CONNECTIONS), "-d", "%ds" % seconds, "--latency",
                          "--timeout", "10s", "-s", script, "http://127.0.0.1:%d" % target_port],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\s*$" % re.escape(label), out, re.M)
        if not m:
            return float("nan")
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    problems = (errors.group(1) if errors else "") + (" non-2xx %s" % non2xx.group(1) if non2xx else "")
    return rps, pct("50%"), pct("99%"), problems.strip()


def download(curl_bin, url, proxy_port):
    cmd = [curl_bin, "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", "--max-time", "120"]
    if proxy_port:
        cmd += ["-x", "127.0.0.1:%d" % proxy_port]
    speed, size = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=150).stdout.split()
    if int(size) != BIG:
        raise SystemExit("download through %s gave %s bytes" % (proxy_port or "direct", size))
    return float(speed) / (1 << 20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default=os.environ.get("PORTAVA_BIN")
                        or os.path.join(HERE, "..", "build", "PortavaEngine"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--perf", metavar="FILE", help="record the engine with perf during its wrk run")
    args = parser.parse_args()
    os.environ["PORTAVA_BIN"] = args.engine
    import portava
    portava.BIN = args.engine

    nginx, tinyproxy, wrk_bin, curl_bin = need("nginx"), need("tinyproxy"), need("wrk"), need("curl")
    work = tempfile.mkdtemp(prefix="portava-bench-")
    os.chmod(work, 0o755)
    procs = []
    engine = None
    try:
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "1k"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(docs, "100m"), "wb") as f:
            for _ in range(100):
                f.write(os.urandom(1 << 20))

        origin = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""user root;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(w)s/body;
  proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fastcgi;
  uwsgi_temp_path %(w)s/uwsgi;
  scgi_temp_path %(w)s/scgi;
  keepalive_timeout 60;
  server { listen 127.0.0.1:%(p)d; root %(d)s; location / { } }
}
""" % {"w": work, "p": origin, "d": docs})
        procs.append(subprocess.Popen([nginx, "-c", conf, "-p", work, "-g", "daemon off;"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        tp = free_port()
        tconf = os.path.join(work, "tinyproxy.conf")
        with open(tconf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\n"
                    "MaxClients 1000\n" % tp)
        tiny = subprocess.Popen([tinyproxy, "-d", "-c", tconf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(tiny)

        ep = free_port()
        remote = ("Services\\Remote Control Service", {"ServiceType": "CRemoteControlService",
                                                        "Name": "Remote Control Service", "PortNumber": free_port()})
        www = ("Services\\WWW", {"ServiceType": "CWWWService", "Name": "WWW", "PortNumber": ep, "LogOptions": 0})
        engine = Engine(reg(("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}), remote, www))
        engine.start()

        for port in (origin, tp, ep):
            if not wait_for(lambda: listening(port), timeout=10):
                raise SystemExit("port %d never listened" % port)

        url1k = "http://127.0.0.1:%d/1k" % origin
        url_big = "http://127.0.0.1:%d/100m" % origin
        rows = {}
        for name, port, path, proxy in (("direct", origin, "/1k", None), ("engine", ep, url1k, ep),
                                        ("tinyproxy", tp, url1k, tp)):
            recorder = None
            if args.perf and name == "engine":
                recorder = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(engine.proc.pid)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rps, p50, p99, problems = wrk(wrk_bin, port, path, args.seconds, work)
            if recorder is not None:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(30)
            mib_s = download(curl_bin, url_big, proxy)
            rows[name] = {"rps": rps, "p50": p50, "p99": p99, "mib_s": mib_s, "problems": problems}
        nginx_pids = [procs[0].pid] + children(procs[0].pid)
        rows["direct"]["rss"] = peak_rss_kib(nginx_pids)
        rows["engine"]["rss"] = peak_rss_kib([engine.proc.pid])
        rows["tinyproxy"]["rss"] = peak_rss_kib([tiny.pid] + children(tiny.pid))

        print("%d connections, %d s per wrk run, 1 KiB responses, Connection: close; 100 MiB download"
              % (CONNECTIONS, args.seconds))
        print("%-10s %10s %9s %9s %10s %10s  %s" % ("", "req/s", "p50 ms", "p99 ms", "MiB/s", "peak KiB", ""))
        for name, r in rows.items():
            print("%-10s %10.0f %9.2f %9.2f %10.1f %10d  %s" % (name, r["rps"], r["p50"], r["p99"], r["mib_s"],
                                                               r["rss"], r["problems"]))
        e, t, d = rows["engine"], rows["tinyproxy"], rows["direct"]
        for label, key in (("req/s", "rps"), ("p50", "p50"), ("p99", "p99"), ("throughput", "mib_s"),
                           ("peak memory", "rss")):
            print("engine %-12s vs tinyproxy %6.2f   vs direct %6.2f" % (label, e[key] / t[key], e[key] / d[key]))
    finally:
        if engine is not None:
            engine.close()
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
