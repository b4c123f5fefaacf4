#!/usr/bin/env python3
"""Queries per second of the engine's DNS service against dnsmasq forwarding
the same names to the same resolver, side by side, in a network namespace of
its own (root needed).

The namespace has its own /etc/hosts (localhost only) and /etc/resolv.conf
naming an upstream dnsmasq on 127.0.0.2 that answers every name below
bench.test from its cache. The engine's DNS service (on 127.0.0.1) looks
names up through the C library, which asks that upstream; a second dnsmasq
(on 127.0.0.1, cache off) forwards to the same upstream. dnsperf (or, when it
is missing, a bounded python loop) sends A queries for --names distinct names
with at most 64 outstanding, for --seconds each run; the runs alternate
between the two, and the median of each side is compared. The machine's load
average before and after is printed with the figures.

Run on demand (not a CTest test):
    python3 bench/dns_bench.py [--bin build/PortavaEngine] [--seconds 10] [--runs 3]
Every process and the namespace are removed before it returns, also on failure or ^C.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from www_bench import ROOT_KEY, cpu_seconds, load_average, tool

HERE = os.path.dirname(os.path.abspath(__file__))
OUTSTANDING = 64


class Namespace:
    def __init__(self):
        self.name = "portava-dnsbench-%d" % os.getpid()
        self.etc = "/etc/netns/" + self.name
        os.makedirs(self.etc, exist_ok=True)
        with open(self.etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        with open(self.etc + "/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.2\n")
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.procs = []
        subprocess.run(self.argv(["ip", "link", "set", "lo", "up"]), check=True)

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def start(self, argv, log_path):
        log = open(log_path, "ab")
        proc = subprocess.Popen(self.argv(argv), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append((proc, log))
        return proc

    def close(self):
        for proc, log in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
            log.close()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)


def query(ident, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", 1, 1)


# The fallback load loop, run inside the namespace: at most 64 outstanding,
# bounded in time and count; prints "qps answered lost".
LOOP = r'''
import socket, struct, sys, time, select
port, seconds, names = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
def q(i, n):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in n.split("."))
    return struct.pack("!HHHHHH", i, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect(("127.0.0.1", port))
outstanding, answered, sent, lost, ident = {}, 0, 0, 0, 0
end = time.monotonic() + seconds; limit = 2000000
while time.monotonic() < end and sent < limit:
    while len(outstanding) < 64:
        ident = (ident + 1) & 0xFFFF
        s.send(q(ident, "n%d.bench.test" % (sent % names))); outstanding[ident] = time.monotonic(); sent += 1
    r, _, _ = select.select([s], [], [], 0.5)
    if r:
        i = struct.unpack("!H", s.recv(4096)[:2])[0]
        if outstanding.pop(i, None) is not None: answered += 1
    now = time.monotonic()
    for i in [i for i, t in outstanding.items() if now - t > 2]:
        del outstanding[i]; lost += 1
print("%f %d %d" % (answered / seconds, answered, lost))
'''


def run_load(ns, port, args, d):
    if args.dnsperf:
        queries = os.path.join(d, "queries.txt")
        with open(queries, "w") as f:
            for i in range(args.names):
                f.write("n%d.bench.test A\n" % i)
        out = subprocess.run(ns.argv([args.dnsperf, "-s", "127.0.0.1", "-p", str(port), "-d", queries, "-l",
                                      str(args.seconds), "-q", str(OUTSTANDING), "-c", "1", "-t", "2"]),
                             capture_output=True, text=True, timeout=args.seconds + 60)
        qps = re.search(r"Queries per second:\s+([\d.]+)", out.stdout)
        lost = re.search(r"Queries lost:\s+(\d+)", out.stdout)
        if not qps:
            raise RuntimeError("dnsperf gave no result: " + out.stdout + out.stderr)
        return float(qps.group(1)), int(lost.group(1)) if lost else 0
    out = subprocess.run(ns.argv([sys.executable, "-c", LOOP, str(port), str(args.seconds), str(args.names)]),
                         capture_output=True, text=True, timeout=args.seconds + 60)
    qps, _, lost = out.stdout.split()
    return float(qps), int(lost)


def wait_answering(ns, port, what, timeout=20):
    probe = ("import socket,struct,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.5)\n"
             "s.sendto(%r,('127.0.0.1',%d))\ntry:\n s.recv(512)\nexcept OSError:\n sys.exit(1)\n"
             % (query(1, "probe.bench.test"), port))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if subprocess.run(ns.argv([sys.executable, "-c", probe]), capture_output=True).returncode == 0:
            return
    raise RuntimeError(what + " did not answer")


def write_reg(path, sections):
    lines = ["REGEDIT4", ""]
    for key, values in sections:
        lines.append("[%s\\%s]" % (ROOT_KEY, key))
        for name, value in values.items():
            lines.append('"%s"=dword:%08x' % (name, value) if isinstance(value, int) else '"%s"="%s"' % (name, value))
        lines.append("")
    with open(path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--seconds", type=int, default=10, help="seconds of each run (default 10, at most 60)")
    p.add_argument("--runs", type=int, default=3, help="runs per server, alternating (default 3, at most 9)")
    p.add_argument("--names", type=int, default=1000, help="distinct names queried (default 1000)")
    p.add_argument("--log-options", type=int, default=128, help="the DNS service's LogOptions (default 128)")
    p.add_argument("--no-dnsperf", action="store_true", help="use the python load loop even when dnsperf is there")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.seconds = max(1, min(args.seconds, 60))
    args.runs = max(1, min(args.runs, 9))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)
    if os.geteuid() != 0:
        sys.exit("the benchmark makes a network namespace: run it as root")
    dnsmasq = tool("dnsmasq", "/usr/sbin/dnsmasq")
    args.dnsperf = None if args.no_dnsperf else shutil.which("dnsperf")

    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    d = tempfile.mkdtemp(prefix="portava-dnsbench-")
    ns = Namespace()
    try:
        common = ["--no-daemon", "--conf-file=/dev/null", "--bind-interfaces", "--no-hosts"]
        ns.start([dnsmasq] + common + ["--port=53", "--listen-address=127.0.0.2", "--no-resolv",
                                       "--local=/bench.test/", "--address=/bench.test/192.0.2.9",
                                       "--cache-size=10000"], os.path.join(d, "upstream.log"))
        engine_port, forwarder_port = 5300, 5301
        ns.start([dnsmasq] + common + ["--port=%d" % forwarder_port, "--listen-address=127.0.0.1",
                                       "--no-resolv", "--server=127.0.0.2", "--cache-size=0",
                                       "--dns-forward-max=1000"], os.path.join(d, "forwarder.log"))
        home = os.path.join(d, "engine")
        os.makedirs(home)
        loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
        write_reg(os.path.join(home, "bench.reg"), [
            ("Services\\DNS", dict(ServiceType="CDNSService", Name="DNS", PortNumber=engine_port,
                                   LogOptions=args.log_options, **loopback)),
            ("Services\\Remote Control Service", dict(ServiceType="CRemoteControlService",
                                                      Name="Remote Control Service", PortNumber=5302, **loopback)),
        ])
        env = dict(os.environ)
        env.pop("PORTAVA_HOME", None)
        result = subprocess.run([binary, "--home", home, "--import", os.path.join(home, "bench.reg")],
                                capture_output=True, text=True, timeout=30, env=env)
        if result.returncode != 0:
            raise RuntimeError("engine import failed: " + result.stderr)
        engine = ns.start([binary, "--home", home], os.path.join(home, "stdout.log"))
        forwarder = ns.procs[1][0]
        wait_answering(ns, forwarder_port, "the forwarding dnsmasq")
        wait_answering(ns, engine_port, "the engine")

        load_before = load_average()
        runs = {"engine": [], "dnsmasq": []}
        cpu = {"engine": 0.0, "dnsmasq": 0.0}
        answered = {"engine": 0.0, "dnsmasq": 0.0}
        for r in range(args.runs):
            for name, port, proc in (("engine", engine_port, engine), ("dnsmasq", forwarder_port, forwarder)):
                print("run %d/%d: %s, %ds, %d outstanding ..." % (r + 1, args.runs, name, args.seconds, OUTSTANDING),
                      file=sys.stderr)
                before = cpu_seconds(proc.pid)
                qps, lost = run_load(ns, port, args, d)
                cpu[name] += cpu_seconds(proc.pid) - before
                answered[name] += qps * args.seconds
                runs[name].append((qps, lost))
        load_after = load_average()

        print()
        print("DNS benchmark: A queries for %d names below bench.test, %d outstanding, %ds x %d runs each, with %s; "
              "engine LogOptions %d" % (args.names, OUTSTANDING, args.seconds, args.runs,
                                        "dnsperf" if args.dnsperf else "the python loop", args.log_options))
        print("load average before %s, after %s (%d cores)" % (load_before, load_after, os.cpu_count()))
        print("%-9s %-30s %10s %14s" % ("server", "queries/s per run (lost)", "median", "CPU us/query"))
        medians = {}
        for name in ("engine", "dnsmasq"):
            medians[name] = statistics.median(q for q, _ in runs[name])
            per_run = " ".join("%.0f(%d)" % (q, l) for q, l in runs[name])
            print("%-9s %-30s %10.0f %14.0f" % (name, per_run, medians[name],
                                               cpu[name] * 1e6 / max(1.0, answered[name])))
        ratio = medians["engine"] / medians["dnsmasq"]
        print()
        print("goal: engine >= 0.5 x dnsmasq forwarding: %s (%.2f)" % ("met" if ratio >= 0.5 else "NOT met", ratio))
        return 0
    finally:
        ns.close()
        if args.keep:
            print("kept: " + d, file=sys.stderr)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
