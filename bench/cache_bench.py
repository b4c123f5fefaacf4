#!/usr/bin/env python3
"""Side-by-side benchmark of cache hits: the engine's web cache against
squid's memory cache, all on loopback.

Starts an nginx origin with a 1 KiB and a 100 KiB object, the engine with one
WWW proxy service and its web cache, and squid with a memory-only cache.
Primes both caches and checks that the second request of each object is a
hit, then drives each proxy with wrk (absolute URLs, "Connection: close" on
every request, 50 connections) for each object and prints requests/s, p50/p99
latency, CPU time per request and the engine's ratios to squid, with the
machine's load before and after.

Run on demand (not a CTest test):
    python3 bench/cache_bench.py [--bin build/PortavaEngine] [--duration 10]
Every process it starts is stopped before it returns, also on failure or ^C.
"""
import argparse
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import www_bench as wb  # noqa: E402  (the shared helpers of the WWW benchmark)

OBJECTS = {"1k": 1024, "100k": 100 * 1024}


def start_origin(procs, d):
    docs = os.path.join(d, "docs")
    os.makedirs(docs)
    # Old enough that squid's heuristic freshness keeps the copies fresh.
    old = time.time() - 10 * 86400
    for name, size in OBJECTS.items():
        path = os.path.join(docs, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        os.utime(path, (old, old))
    nd = os.path.join(d, "nginx")
    os.makedirs(nd)
    port = wb.free_port()
    user = "user %s;" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
    conf = os.path.join(nd, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""%(user)s
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  access_log %(d)s/access.log;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location / { }
  }
}
""" % {"user": user, "d": nd, "port": port, "root": docs})
    procs.start("nginx", [wb.tool("nginx", "/usr/sbin/nginx"), "-c", conf, "-p", nd, "-g", "daemon off;"], port,
                os.path.join(nd, "stdout.log"))
    return port, docs, os.path.join(nd, "access.log")


def start_squid(procs, d):
    sd = os.path.join(d, "squid")
    os.makedirs(sd)
    # squid runs as its own user; it writes its pid and log here.
    os.chmod(d, 0o755)
    os.chmod(sd, 0o777)
    port = wb.free_port()
    conf = os.path.join(sd, "squid.conf")
    with open(conf, "w") as f:
        f.write("""http_port 127.0.0.1:%(port)d
pid_filename %(d)s/squid.pid
cache_log %(d)s/cache.log
access_log none
cache_store_log none
coredump_dir %(d)s
cache_mem 64 MB
maximum_object_size_in_memory 1 MB
memory_cache_mode always
max_filedescriptors 4096
workers 1
via off
forwarded_for delete
shutdown_lifetime 1 seconds
http_access allow localhost
http_access deny all
""" % {"port": port, "d": sd})
    procs.start("squid", [wb.tool("squid", "/usr/sbin/squid"), "-N", "-f", conf], port,
                os.path.join(sd, "stdout.log"), timeout=30)
    return port


def fetch_head(proxy_port, url, out):
    head = out + ".head"
    subprocess.run([wb.tool("curl"), "-s", "-S", "-o", out, "-D", head, "--max-time", "30", "-x",
                    "127.0.0.1:%d" % proxy_port, url], check=True, timeout=60)
    with open(head, "rb") as f:
        return f.read().decode("latin-1")


def prime(d, name, proxy_port, origin_port, docs, access_log):
    """Fetches each object twice and checks that the second time is a hit
    (the origin saw the object once) with the right body."""
    for obj in OBJECTS:
        url = "http://127.0.0.1:%d/%s" % (origin_port, obj)
        out = os.path.join(d, "prime.out")
        for _ in range(2):
            head = fetch_head(proxy_port, url, out)
        with open(out, "rb") as got, open(os.path.join(docs, obj), "rb") as want:
            if got.read() != want.read():
                raise RuntimeError("%s: wrong body for %s" % (name, obj))
        # The origin's log is written when the request ends.
        time.sleep(0.2)
        with open(access_log) as f:
            seen = sum(1 for line in f if '"GET /%s ' % obj in line)
        if seen != 1:
            raise RuntimeError("%s: the second request for %s reached the origin (%d requests); %s"
                               % (name, obj, seen, head.splitlines()[0]))
        with open(access_log, "w"):
            pass


def run_wrk(d, name, listen_port, origin_port, obj, args):
    host = "127.0.0.1:%d" % origin_port
    script = os.path.join(d, "wrk-%s-%s.lua" % (name, obj))
    with open(script, "w") as f:
        f.write(wb.WRK_SCRIPT % {"path": "http://%s/%s" % (host, obj), "host": host})
    argv = [wb.tool("wrk"), "-t", "1", "-c", str(args.connections), "-d", "%ds" % args.duration, "--timeout", "5s",
            "-s", script, "http://127.0.0.1:%d/" % listen_port]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.duration + 60)
    for line in out.stdout.splitlines():
        if line.startswith("WRKRESULT "):
            r = wb.json.loads(line[len("WRKRESULT "):])
            r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
            r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
            return r
    raise RuntimeError("wrk gave no result for %s: %s %s" % (name, out.stdout, out.stderr))


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--duration", type=int, default=10, help="seconds of each wrk run (default 10, at most 60)")
    p.add_argument("--connections", type=int, default=50, help="wrk connections (default 50)")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 60))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)

    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    d = tempfile.mkdtemp(prefix="portava-cachebench-")
    procs = wb.Processes()
    load_before = os.getloadavg()
    try:
        origin, docs, access_log = start_origin(procs, d)
        engine_port, engine = wb.start_engine(procs, d, binary, 128, cache=True)
        squid_port = start_squid(procs, d)
        squid = procs.items[-1][1]
        prime(d, "engine", engine_port, origin, docs, access_log)
        prime(d, "squid", squid_port, origin, docs, access_log)

        results = {}
        for obj in OBJECTS:
            for name, port, proc in (("squid", squid_port, squid), ("engine", engine_port, engine)):
                print("wrk %ds, %d connections: %s, %s ..." % (args.duration, args.connections, name, obj),
                      file=sys.stderr)
                cpu_before = wb.cpu_seconds(proc.pid)
                r = run_wrk(d, name, port, origin, obj, args)
                r["cpu_us"] = (wb.cpu_seconds(proc.pid) - cpu_before) * 1e6 / max(1, r["requests"])
                results[(name, obj)] = r
        with open(access_log) as f:
            misses = sum(1 for _ in f)
    finally:
        procs.stop_all()
    load_after = os.getloadavg()

    print("cache hits through each proxy: wrk, %d connections, %d s each, Connection: close"
          % (args.connections, args.duration))
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f, %d CPUs"
          % (load_before + load_after + (os.cpu_count() or 0,)))
    print("requests that reached the origin during the runs: %d" % misses)
    header = ("object", "metric", "squid", "engine", "engine/squid")
    lines = [header]
    for obj in OBJECTS:
        s, e = results[("squid", obj)], results[("engine", obj)]
        for label, key, scale, fmt in (("requests/s", "rps", 1, "%.0f"), ("p50 latency ms", "p50_us", 1e-3, "%.2f"),
                                       ("p99 latency ms", "p99_us", 1e-3, "%.2f"), ("CPU us/request", "cpu_us", 1, "%.0f"),
                                       ("wrk errors", "errors", 1, "%d")):
            sv, ev = s[key] * scale, e[key] * scale
            lines.append((obj, label, fmt % sv, fmt % ev, "%.2f" % (ev / sv) if sv else "-"))
    widths = [max(len(str(r[i])) for r in lines) for i in range(len(header))]
    for r in lines:
        print("  ".join(str(c).rjust(w) if i > 1 else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print()
    for obj in OBJECTS:
        ratio = results[("engine", obj)]["rps"] / results[("squid", obj)]["rps"]
        print("goal: engine hits/s >= squid's (%s): %s (%.2f)" % (obj, "met" if ratio >= 1 else "NOT met", ratio))
    if args.keep:
        print("kept:", d)
    else:
        wb.shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
