#!/usr/bin/env python3
"""Bulk throughput of the engine's TCP mapping against the direct path and
a plain relay, all on loopback.

Starts an nginx origin serving a large file from a temporary directory, the
engine with one TCP mapping service whose only mapping leads to the origin,
and socat relaying to the origin the same way with a 1 MiB buffer (a relay
with nothing in it but the copy: the ceiling of a relayed download here).
Downloads the file with curl directly, through the mapping and through socat
(median of several runs) and prints each throughput with its ratio to the
direct download, the CPU time of the engine per MiB and the machine's load
average before and after.

Run on demand (not a CTest test):
    python3 bench/mapping_bench.py [--bin build/PortavaEngine] [--big-mib 200] [--downloads 3]
Every process it starts is stopped before it returns, also on failure or ^C.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

from www_bench import (MIB, PLAIN_RELAY_BUFFER, ROOT_KEY, Processes, add_time_wait_option, cpu_seconds,
                       drain_time_wait, free_port, load_average, start_origin, start_plain_relay, tool)

HERE = os.path.dirname(os.path.abspath(__file__))


def write_reg(path, sections):
    lines = ["REGEDIT4", ""]
    for key, values in sections:
        lines.append("[%s\\%s]" % (ROOT_KEY, key))
        for name, value in values.items():
            lines.append('"%s"=dword:%08x' % (name, value) if isinstance(value, int) else '"%s"="%s"' % (name, value))
        lines.append("")
    with open(path, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def start_engine(procs, d, binary, origin_port, log_options):
    home = os.path.join(d, "engine")
    os.makedirs(home)
    port = free_port()
    loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
    write_reg(os.path.join(home, "bench.reg"), [
        ("Services\\Map", dict(ServiceType="CTCPMappingService", Name="Map", PortNumber=port,
                               LogOptions=log_options, **loopback)),
        ("Services\\Map\\Mappings", {"AllowDefault": 0}),
        ("Services\\Map\\Mappings\\Mapping0", {"Host": "127.0.0.1", "Port": origin_port}),
        ("Services\\Remote Control Service", dict(ServiceType="CRemoteControlService", Name="Remote Control Service",
                                                  PortNumber=free_port(), **loopback)),
    ])
    env = dict(os.environ)
    env.pop("PORTAVA_HOME", None)
    result = subprocess.run([binary, "--home", home, "--import", os.path.join(home, "bench.reg")],
                            capture_output=True, text=True, timeout=30, env=env)
    if result.returncode != 0:
        raise RuntimeError("engine import failed: " + result.stderr)
    return port, procs.start("engine", [binary, "--home", home], port, os.path.join(home, "stdout.log"))


def download(port, big_mib, runs, proc):
    url = "http://127.0.0.1:%d/big" % port
    speeds = []
    cpu_before = cpu_seconds(proc.pid) if proc else 0.0
    for _ in range(runs):
        out = subprocess.run([tool("curl"), "-s", "-S", "-o", "/dev/null", "--max-time", "300", "-w",
                              "%{http_code} %{size_download} %{time_total}", url],
                             capture_output=True, text=True, timeout=330)
        code, size, seconds = out.stdout.split()
        if int(code) != 200 or int(size) != big_mib * MIB:
            raise RuntimeError("download from port %d: status %s, %s bytes" % (port, code, size))
        speeds.append(int(size) / MIB / float(seconds))
    cpu_per_mib = (cpu_seconds(proc.pid) - cpu_before) * 1e3 / (big_mib * runs) if proc else 0.0
    return statistics.median(speeds), cpu_per_mib


def main():
    default_bin = os.environ.get("PORTAVA_BIN") or os.path.join(HERE, "..", "build", "PortavaEngine")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=default_bin, help="PortavaEngine binary (default $PORTAVA_BIN or build/)")
    p.add_argument("--big-mib", type=int, default=200, help="size of the downloaded file in MiB (default 200)")
    p.add_argument("--downloads", type=int, default=3, help="downloads per path, median taken (default 3, at most 9)")
    p.add_argument("--log-options", type=int, default=219, help="the mapping service's LogOptions (default 219)")
    add_time_wait_option(p)
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs) and print it")
    args = p.parse_args()
    args.downloads = max(1, min(args.downloads, 9))
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("engine binary not found: %s (build it or pass --bin)" % binary)

    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    drained = drain_time_wait(args.time_wait_limit)

    d = tempfile.mkdtemp(prefix="portava-mapbench-")
    procs = Processes()
    try:
        origin, _, origin_proc = start_origin(procs, d, args.big_mib)
        engine_port, engine = start_engine(procs, d, binary, origin, args.log_options)
        paths = [("direct", origin, None), ("engine mapping", engine_port, engine)]
        relay_port = start_plain_relay(procs, d, origin)
        if relay_port:
            paths.append(("plain relay", relay_port, None))
        load_before = load_average()
        results = []
        for name, port, proc in paths:
            print("%d MiB download x%d: %s ..." % (args.big_mib, args.downloads, name), file=sys.stderr)
            results.append((name,) + download(port, args.big_mib, args.downloads, proc))
        load_after = load_average()

        print()
        print("TCP mapping benchmark: %d MiB download with curl (median of %d); engine LogOptions %d"
              % (args.big_mib, args.downloads, args.log_options))
        print("load average before %s, after %s (%d cores)" % (load_before, load_after, os.cpu_count()))
        if drained:
            print("before starting: " + drained)
        direct = results[0][1]
        print("%-16s %10s %9s %18s" % ("path", "MiB/s", "x direct", "relay CPU ms/MiB"))
        for name, mibps, cpu in results:
            print("%-16s %10.0f %9.2f %18s" % (name, mibps, mibps / direct, "%.2f" % cpu if cpu else "-"))
        engine_ratio = results[1][1] / direct
        if relay_port:
            print("(plain relay: socat -b %d to the origin, the ceiling of a relayed download here; "
                  "engine / plain relay %.2f)" % (PLAIN_RELAY_BUFFER, results[1][1] / results[2][1]))
        print()
        print("goal: mapping throughput >= 0.8 x direct: %s (%.2f)" % ("met" if engine_ratio >= 0.8 else "NOT met",
                                                                       engine_ratio))
        return 0
    finally:
        procs.stop_all()
        if args.keep:
            print("kept: " + d, file=sys.stderr)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
