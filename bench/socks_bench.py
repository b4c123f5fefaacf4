#!/usr/bin/env python3
"""Side-by-side benchmark of the engine's SOCKS gateway, dante and microsocks,
all on loopback.

Starts an nginx origin (a large file from a temporary directory), the engine
with one SOCKS service, dante and microsocks. Downloads the large file with
curl --socks5 through each and directly (median throughput, and its ratio to
the direct download), then measures the rate of short SOCKS5 CONNECTs through
each (negotiate, connect, reply, close) with a small load generator, and the
rate of plain connects to the origin as the baseline. Reports the load
average of the machine with the figures.

Run on demand (not a CTest test):
    python3 bench/socks_bench.py [--bin build/PortavaEngine] [--seconds 5] [--threads 16]
Every process it starts is stopped before it returns, also on failure or ^C.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from www_bench import (MIB, PLAIN_RELAY_BUFFER, ROOT_KEY, Processes, add_time_wait_option, cpu_seconds,
                       drain_time_wait, free_port, load_average, peak_memory_kib, start_origin, start_plain_relay, tool)

HERE = os.path.dirname(os.path.abspath(__file__))


def install_peers():
    """dante and microsocks from Debian's packages, when missing (as root)."""
    missing = [p for p, b in (("dante-server", "danted"), ("microsocks", "microsocks"))
               if not shutil.which(b) and not os.path.exists("/usr/sbin/" + b)]
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing %s: install with apt-get (as root)" % " ".join(missing))
    print("installing " + " ".join(missing), file=sys.stderr)
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    # Peers must not start as system services: the benchmark starts its own.
    with open("/usr/sbin/policy-rc.d", "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod("/usr/sbin/policy-rc.d", 0o755)
    try:
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, check=True)
    finally:
        os.unlink("/usr/sbin/policy-rc.d")


def load_generator(d):
    """The load generator from a build tree, else compiled here."""
    for candidate in (os.path.join(HERE, "..", "build-bench", "bench", "socks_connect_load"),):
        if os.access(candidate, os.X_OK):
            return candidate
    binary = os.path.join(d, "socks_connect_load")
    subprocess.run([tool("c++", "/usr/bin/g++"), "-O2", "-std=c++17", "-pthread", "-o", binary,
                    os.path.join(HERE, "SocksConnectLoad.cc")], check=True)
    return binary


def start_engine(procs, d, binary, log_options):
    home = os.path.join(d, "engine")
    os.makedirs(home)
    port = free_port()
    loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
    socks = dict(ServiceType="CSOCKSService", Name="SOCKS", PortNumber=port, LogOptions=log_options, **loopback)
    remote = dict(ServiceType="CRemoteControlService", Name="Remote Control Service", PortNumber=free_port(),
                  **loopback)
    lines = ["REGEDIT4", ""]
    for path, values in (("Services\\SOCKS", socks), ("Services\\Remote Control Service", remote)):
        lines.append("[%s\\%s]" % (ROOT_KEY, path))
        for name, value in values.items():
            lines.append('"%s"=dword:%08x' % (name, value) if isinstance(value, int) else '"%s"="%s"' % (name, value))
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
    return port, procs.start("engine", [binary, "--home", home], port, os.path.join(home, "stdout.log"))


def start_dante(procs, d):
    dd = os.path.join(d, "dante")
    os.makedirs(dd)
    port = free_port()
    conf = os.path.join(dd, "danted.conf")
    # Errors only, like the engine's LogOptions 128 and microsocks' silence.
    with open(conf, "w") as f:
        f.write("logoutput: %s/danted.log\nerrorlog: %s/danted.log\n"
                "internal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: error\n}\n"
                "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: error\n}\n"
                % (dd, dd, port))
    danted = tool("danted", "/usr/sbin/danted")
    return port, procs.start("dante", [danted, "-f", conf, "-p", os.path.join(dd, "danted.pid")], port,
                             os.path.join(dd, "stdout.log"))


def start_microsocks(procs, d):
    md = os.path.join(d, "microsocks")
    os.makedirs(md)
    port = free_port()
    return port, procs.start("microsocks", [tool("microsocks"), "-i", "127.0.0.1", "-p", str(port)], port,
                             os.path.join(md, "stdout.log"))


def fetch(proxy_port, url, timeout=300):
    argv = [tool("curl"), "-s", "-S", "-o", "/dev/null", "--max-time", str(timeout), "-w",
            "%{http_code} %{size_download} %{time_total}"]
    if proxy_port:
        argv += ["--socks5", "127.0.0.1:%d" % proxy_port]
    result = subprocess.run(argv + [url], capture_output=True, text=True, timeout=timeout + 30)
    code, size, seconds = result.stdout.split()
    return int(code), int(size), float(seconds)


def download(proxy_port, origin_port, big_mib, runs):
    url = "http://127.0.0.1:%d/big" % origin_port
    speeds = []
    for _ in range(runs):
        code, size, seconds = fetch(proxy_port, url)
        if code != 200 or size != big_mib * MIB:
            raise RuntimeError("download through %s: status %d, %d bytes" % (proxy_port or "origin", code, size))
        speeds.append(size / MIB / seconds)
    return statistics.median(speeds)


def connect_rate(generator, proxy_port, origin_port, args):
    argv = [generator, "--target", str(origin_port), "--threads", str(args.threads), "--seconds", str(args.seconds),
            "--max", str(args.max_connects)]
    argv += ["--proxy", str(proxy_port)] if proxy_port else ["--direct"]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError("no result from the load generator: %s %s" % (out.stdout, out.stderr))


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--seconds", type=float, default=5, help="seconds of each connect-rate run (default 5, at most 30)")
    p.add_argument("--threads", type=int, default=16, help="concurrent connecting clients (default 16)")
    p.add_argument("--max-connects", type=int, default=60000, help="connects per run at most (default 60000)")
    p.add_argument("--big-mib", type=int, default=100, help="size of the downloaded file in MiB (default 100)")
    p.add_argument("--downloads", type=int, default=3, help="downloads per target, median taken (default 3)")
    p.add_argument("--log-options", type=int, default=128, help="the SOCKS service's LogOptions (default 128)")
    add_time_wait_option(p)
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.seconds = max(1.0, min(args.seconds, 30.0))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)
    install_peers()

    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    drained = drain_time_wait(args.time_wait_limit)

    d = tempfile.mkdtemp(prefix="portava-socksbench-")
    procs = Processes()
    try:
        generator = load_generator(d)
        origin, _, origin_proc = start_origin(procs, d, args.big_mib)
        engine_port, engine = start_engine(procs, d, binary, args.log_options)
        dante_port, dante = start_dante(procs, d)
        micro_port, micro = start_microsocks(procs, d)
        targets = [("direct", None, origin_proc), ("engine", engine_port, engine), ("dante", dante_port, dante),
                   ("microsocks", micro_port, micro)]
        load_before = load_average()
        results = {name: {} for name, _, _ in targets}
        for name, port, proc in targets:
            print("%d MiB download x%d: %s ..." % (args.big_mib, args.downloads, name), file=sys.stderr)
            results[name]["mibps"] = download(port, origin, args.big_mib, args.downloads)
        relay_port = start_plain_relay(procs, d, origin)
        relay_mibps = download(None, relay_port, args.big_mib, args.downloads) if relay_port else None
        for name, port, proc in targets:
            print("short connects for %gs, %d clients: %s ..." % (args.seconds, args.threads, name), file=sys.stderr)
            cpu_before = cpu_seconds(proc.pid)
            r = connect_rate(generator, port, origin, args)
            results[name].update(rate=r["rate"], errors=r["errors"],
                                 cpu_us=(cpu_seconds(proc.pid) - cpu_before) * 1e6 / max(1, r["connects"]),
                                 hwm=peak_memory_kib(proc.pid))
            time.sleep(1)  # closing connections drain before the next target
        load_after = load_average()

        print()
        print("SOCKS benchmark: %d MiB download with curl --socks5 (median of %d); short SOCKS5 CONNECTs, %d clients, "
              "%gs; engine LogOptions %d" % (args.big_mib, args.downloads, args.threads, args.seconds,
                                             args.log_options))
        print("load average before %s, after %s (%d cores)" % (load_before, load_after, os.cpu_count()))
        if drained:
            print("before starting: " + drained)
        direct = results["direct"]
        header = ("target", "MiB/s", "x direct", "connects/s", "errors", "CPU us/connect", "peak RSS KiB")
        rows = [header]
        for name, _, _ in targets:
            r = results[name]
            rows.append((name, "%.0f" % r["mibps"], "%.2f" % (r["mibps"] / direct["mibps"]), "%.0f" % r["rate"],
                         "%d" % r["errors"], "%.0f" % r["cpu_us"], "%d" % r["hwm"]))
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        for row in rows:
            print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))
        e = results["engine"]
        if relay_mibps:
            print("plain relay (socat -b %d to the origin): %.0f MiB/s, %.2f of direct, the ceiling of a relayed "
                  "download here; engine / plain relay %.2f" % (PLAIN_RELAY_BUFFER, relay_mibps,
                                                                relay_mibps / direct["mibps"], e["mibps"] / relay_mibps))
        print()
        print("goal: engine download >= 0.9 x direct: %s (%.2f)"
              % ("met" if e["mibps"] >= 0.9 * direct["mibps"] else "NOT met", e["mibps"] / direct["mibps"]))
        best = max(results["dante"]["rate"], results["microsocks"]["rate"])
        print("goal: engine connects/s above dante's and microsocks': %s (%.2f of the faster)"
              % ("met" if e["rate"] > best else "NOT met", e["rate"] / best))
        return 0
    finally:
        procs.stop_all()
        if args.keep:
            print("kept: " + d, file=sys.stderr)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
