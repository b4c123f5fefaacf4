"""The WWW proxy under 500 simultaneous clients on loopback: every client gets
its own body, the 500 sessions are in the engine at the same moment, and once
they end the engine is back to its idle count of threads and descriptors."""
import hashlib
import http.server
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from portava import Engine, free_port, listening, reg, settled_counts, wait_for, working_threads

CLIENTS = 500


def body_for(path):
    """A body that tells which request it answers, so that a response handed
    to the wrong client is caught."""
    seed = hashlib.sha256(path.encode()).hexdigest().encode()
    return (seed * 48)[:3000]


class HoldingOrigin(http.server.ThreadingHTTPServer):
    """Answers each GET with body_for(path) only once `expected` requests have
    arrived (or the hold deadline passed), so that every proxy session is
    open at once."""
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, expected, hold_seconds):
        super().__init__(("127.0.0.1", 0), OriginHandler)
        self.expected = expected
        self.hold_seconds = hold_seconds
        self.lock = threading.Lock()
        self.arrived = 0
        self.all_arrived = threading.Event()

    def arrive(self):
        with self.lock:
            self.arrived += 1
            if self.arrived >= self.expected:
                self.all_arrived.set()
        self.all_arrived.wait(self.hold_seconds)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.arrive()
        body = body_for(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# The clients run in a process of their own. All connect first, then all send
# at once; each reads its answer until the proxy closes, within a deadline.
CLIENT_SCRIPT = r"""
import hashlib, json, socket, sys, threading, time
proxy, origin, count, deadline_s = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
def body_for(path):
    seed = hashlib.sha256(path.encode()).hexdigest().encode()
    return (seed * 48)[:3000]
start = threading.Barrier(count + 1)
results = [None] * count
def one(i):
    deadline = time.monotonic() + deadline_s
    s = None
    try:
        s = socket.create_connection(("127.0.0.1", proxy), timeout=deadline_s)
    except OSError as e:
        results[i] = "connect: %s" % e
    try:
        start.wait(deadline_s)
    except threading.BrokenBarrierError:
        pass
    if s is None:
        return
    path = "/item/%d" % i
    # Half speak HTTP/1.1, the other half HTTP/1.0 asking for close.
    if i % 2:
        request = "GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin, path, origin)
    else:
        request = "GET http://127.0.0.1:%d%s HTTP/1.0\r\nConnection: close\r\n\r\n" % (origin, path)
    data = b""
    try:
        s.sendall(request.encode())
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                results[i] = "no close after %d bytes" % len(data)
                return
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        results[i] = "%s after %d bytes" % (e, len(data))
        return
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
        results[i] = "status: %r" % head[:80]
    elif body != body_for(path):
        results[i] = "wrong body (%d bytes)" % len(body)
    else:
        results[i] = "ok"
threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
for t in threads:
    t.start()
try:
    start.wait(deadline_s)
except threading.BrokenBarrierError:
    pass
end = time.monotonic() + deadline_s + 5
for t in threads:
    t.join(max(0.01, end - time.monotonic()))
failures = [(i, r or "unfinished") for i, r in enumerate(results) if r != "ok"]
print(json.dumps({"ok": count - len(failures), "failures": failures[:20]}))
"""


def threads_and_fds(pid):
    return working_threads(pid), len(os.listdir("/proc/%d/fd" % pid))


class Load(unittest.TestCase):
    def setUp(self):
        # Each session holds two descriptors: keep the engine (which inherits
        # this limit) and the origin clear of a low default.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.dir = tempfile.mkdtemp(prefix="portava-wwwload-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.origin = HoldingOrigin(CLIENTS, hold_seconds=30)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)
        self.port = free_port()
        loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
        self.engine = Engine(reg(
            ("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}),
            ("Services\\Remote Control Service", dict(ServiceType="CRemoteControlService",
                                                     Name="Remote Control Service", PortNumber=free_port(),
                                                     **loopback)),
            ("Services\\WWW", dict(ServiceType="CWWWService", Name="WWW", PortNumber=self.port, **loopback))))
        self.addCleanup(self.engine.close)
        self.engine.start()
        self.assertTrue(wait_for(self._listening, timeout=10), "the WWW service never listened")

    def tearDown(self):
        outcome = self._outcome.result
        if outcome.failures or outcome.errors:
            print(self.engine.dump()[-20000:])
        self.engine.stop()
        report = self.engine.sanitizer_report()
        self.assertIsNone(report, "sanitizer report from the engine")

    def _listening(self):
        return listening(self.port)

    def _get(self, path):
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.0\r\n\r\n" % (self.origin.server_address[1], path.encode()))
            data = b""
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def test_500_simultaneous_clients_all_served_and_nothing_left_behind(self):
        pid = self.engine.proc.pid
        # One request first, so that whatever the engine keeps after its
        # first session (resolver, log files) is part of the idle count.
        self.origin.expected = 1
        self.assertTrue(self._get("/warm-up").endswith(body_for("/warm-up")))
        self.origin.all_arrived.clear()
        with self.origin.lock:
            self.origin.arrived, self.origin.expected = 0, CLIENTS
        settled_counts(pid)
        idle = threads_and_fds(pid)

        script = os.path.join(self.dir, "clients.py")
        with open(script, "w") as f:
            f.write(CLIENT_SCRIPT)
        result = subprocess.run([sys.executable, script, str(self.port), str(self.origin.server_address[1]),
                                 str(CLIENTS), "60"], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        report = json.loads(result.stdout)
        self.assertEqual(report["ok"], CLIENTS, report["failures"])
        self.assertTrue(self.origin.all_arrived.is_set(), "only %d requests were in flight at once"
                        % self.origin.arrived)

        back = wait_for(lambda: threads_and_fds(pid) == idle, timeout=30, interval=0.25)
        self.assertTrue(back, "threads and descriptors %s, idle %s" % (threads_and_fds(pid), idle))
        self.assertIsNone(self.engine.proc.poll(), "the engine died")


if __name__ == "__main__":
    unittest.main()
