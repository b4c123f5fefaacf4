"""The Telnet gateway end to end: command mode, relay, logs, idle time-out,
connection failures, upstream proxies (a real HTTP proxy and a real SOCKS
server), a port already in use, many sessions at once and hostile clients."""
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from portava import (Client, Engine, EngineTestCase, LoopbackServer, count_fds_and_threads, danted_config, free_port, settled_counts,
                     UNRESOLVABLE, peer_binary, reg, remote_control, service, tinyproxy_config, wait_for)

GREETING = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3])
TRAFFIC = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.1\tGuest\t(\d{10})\tTraffic\t \d+\t\d+\t\d+\t\d+\t\d+s\r$",
                     re.M)


def telnet_service(name, port, **values):
    return service("CTelnetService", name, port, **values)


def base_config(*services, remote_port=None):
    remote = remote_control(PortNumber=remote_port) if remote_port else remote_control()
    return reg(remote, *services)


class TelnetCase(EngineTestCase):
    def engine(self, *services, remote_port=None):
        e = self.keep(Engine(base_config(*services, remote_port=remote_port)))
        e.start()
        return e

    def connect(self, port):
        c = wait_for(lambda: self._try_connect(port), timeout=10)
        self.assertIsNotNone(c, "engine never listened on %d" % port)
        return self.keep(c)

    @staticmethod
    def _try_connect(port):
        try:
            return Client(port)
        except OSError:
            return None

    def prompt(self, c):
        self.assertEqual(c.read_until(b"Portava>"), GREETING + b"Portava>")

    def dial(self, c, line, expect=b"Connected\r\n"):
        c.send(line + b"\r\n")
        return c.read_until(expect)


class CommandModeAndRelay(TelnetCase):
    def test_relay_logs_and_quit(self):
        echo = self.keep(LoopbackServer("echo"))
        port = free_port()
        e = self.engine(telnet_service("Telnet", port, LogOptions=255))

        c = self.connect(port)
        self.prompt(c)
        # Typing with a backspace: echoed, then the line end, then the connect.
        c.send(b"127.0.0.1:%dx\x08\r\n" % echo.port)
        expected = (b"127.0.0.1:%dx\x08 \x08\r\nConnecting to host 127.0.0.1...Connected\r\n" % echo.port)
        self.assertEqual(c.read_until(b"Connected\r\n"), expected)
        c.send(b"hello both ways\n")
        self.assertEqual(c.read_until(b"hello both ways\n"), b"hello both ways\n")
        c.close()

        # "host PORT" with a space, then an empty line shows the prompt again.
        d = self.connect(port)
        self.prompt(d)
        d.send(b"\r\n")
        self.assertEqual(d.read_until(b"Portava>"), b"\r\nPortava>")
        self.dial(d, b"127.0.0.1 %d" % echo.port)
        d.send(b"second\n")
        d.read_until(b"second\n")
        d.close()

        q = self.connect(port)
        self.prompt(q)
        q.send(b"QuIt\r\n")
        self.assertTrue(q.wait_closed())

        # Each session's Traffic line comes just before its Terminated line.
        log = wait_for(lambda: (lambda t: t if len(TRAFFIC.findall(t)) == 3 and t.count("Terminated exit code") == 3
                                else None)(e.log_text("Telnet")))
        self.assertIsNotNone(log, e.log_text("Telnet"))
        head = r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.1\tGuest\t%s\t"
        for n, target in (("0000000001", "127.0.0.1:%d" % echo.port), ("0000000002", "127.0.0.1:%d" % echo.port),
                          ("0000000003", "QuIt")):
            self.assertRegex(log, re.compile((head % n) + r"Created:\tTelnet:\r$", re.M))
            self.assertRegex(log, re.compile((head % n) + r"Requested:\tTelnet: " + re.escape(target) + r"\r$", re.M))
            self.assertRegex(log, re.compile((head % n) + r"Terminated exit code 0\r$", re.M))
        # Bytes from the client: the first session typed 22 + 16 bytes.
        first = re.search(r"0000000001\tTraffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t", log)
        self.assertEqual(int(first.group(2)), len(b"127.0.0.1:%dx\x08\r\n" % echo.port) + 16)
        self.assertEqual((int(first.group(3)), int(first.group(4))), (16, 16))

    def test_default_log_options_and_idle_timeout(self):
        port = free_port()
        e = self.engine(telnet_service("Idle", port, SessionTimeout=2))
        c = self.connect(port)
        self.prompt(c)
        started = time.monotonic()
        # Ended within one 2 s tick after the 2 s deadline (plus slack for a busy machine).
        self.assertTrue(c.wait_closed(timeout=10))
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assertLess(time.monotonic() - started, 6.5)
        log = wait_for(lambda: (lambda t: t if "Traffic" in t else None)(e.log_text("Idle")))
        self.assertIsNotNone(log)
        # Default options 219: no Created and no Terminated line.
        self.assertNotIn("Created:", log)
        self.assertNotIn("Terminated", log)

        # With 255 the idle end shows its exit code.
        port2 = free_port()
        e2 = self.engine(telnet_service("Idle255", port2, SessionTimeout=2, LogOptions=255))
        d = self.connect(port2)
        self.prompt(d)
        self.assertTrue(d.wait_closed(timeout=10))
        self.assertIsNotNone(wait_for(lambda: "Terminated exit code 2\r\n" in e2.log_text("Idle255")))

    def test_refused_and_unresolvable_stay_at_prompt(self):
        echo = self.keep(LoopbackServer("echo"))
        port = free_port()
        e = self.engine(telnet_service("Telnet", port))
        c = self.connect(port)
        self.prompt(c)
        self.dial(c, b"127.0.0.1:%d" % free_port(), b"Connection refused by Remote Host\r\n")
        self.dial(c, UNRESOLVABLE.encode(), b"Host name lookup for '%s' failed\r\n" % UNRESOLVABLE.encode())
        # Still in command mode: another destination works.
        self.dial(c, b"127.0.0.1:%d" % echo.port)
        c.send(b"ok\n")
        c.read_until(b"ok\n")
        self.assertIsNotNone(wait_for(lambda: "Caught socket exception in CTelnetSession::ProcessConnectRequest() "
                                              "Connection refused by Remote Host" in e.log_text("Telnet")))

    def test_port_in_use_fails_that_service_only(self):
        busy = self.keep(LoopbackServer("silent"))
        port, remote = free_port(), free_port()
        e = self.engine(telnet_service("Busy", busy.port), telnet_service("Fine", port), remote_port=remote)
        log = wait_for(lambda: (lambda t: t if "Service stopped" in t else None)(e.log_text("Busy")))
        self.assertIsNotNone(log)
        self.assertRegex(log, r"\tError:\tService failed startup Socket Error 10048\r\n.*\tService stopped\r\n")
        c = self.connect(port)
        self.prompt(c)
        # The remote control service, whose protocol is not there yet, closes
        # a console's connection and keeps listening.
        for _ in range(2):
            r = self.connect(remote)
            self.assertTrue(r.wait_closed())


class Upstreams(TelnetCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-peers-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_http_connect_through_tinyproxy_and_socks4_through_dante(self):
        tinyproxy, danted = peer_binary("tinyproxy"), peer_binary("danted")
        if not tinyproxy or not danted:
            self.skipTest("tinyproxy or danted is not installed")
        echo = self.keep(LoopbackServer("echo"))
        hp, sp = free_port(), free_port()
        self.start_peer([tinyproxy, "-d", "-c", self.write("tinyproxy.conf", tinyproxy_config(hp))], hp)
        self.start_peer([danted, "-f", self.write("danted.conf", danted_config(sp))], sp)
        tport, sport = free_port(), free_port()
        self.engine(telnet_service("ViaHTTP", tport, ConnectMethod=4, ProxyServer="127.0.0.1", ProxyPort=hp),
                    telnet_service("ViaSOCKS", sport, ConnectMethod=2, ProxyServer="127.0.0.1", ProxyPort=sp,
                                   SOCKS4Password="portava"))
        for port in (tport, sport):
            with self.subTest(port=port):
                c = self.connect(port)
                self.prompt(c)
                self.dial(c, b"127.0.0.1:%d" % echo.port)
                c.send(b"through the proxy\n")
                # Nothing of the proxy's own reply reaches the client.
                self.assertEqual(c.read_until(b"through the proxy\n"), b"through the proxy\n")

    def test_upstream_refusals(self):
        def http_forbidden(c):
            c.recv(1000)
            c.sendall(b"HTTP/1.0 403 Forbidden by policy\r\n\r\n")

        def socks_denied(c):
            c.recv(1000)
            c.sendall(b"\x00\x5b" + b"\x00" * 6)

        def socks_mute(c):
            c.recv(1000)
            c.close()

        http, denied, mute = (self.keep(LoopbackServer(f)) for f in (http_forbidden, socks_denied, socks_mute))
        ports = [free_port() for _ in range(3)]
        self.engine(telnet_service("H", ports[0], ConnectMethod=4, ProxyServer="127.0.0.1", ProxyPort=http.port),
                    telnet_service("D", ports[1], ConnectMethod=2, ProxyServer="127.0.0.1", ProxyPort=denied.port),
                    telnet_service("M", ports[2], ConnectMethod=2, ProxyServer="127.0.0.1", ProxyPort=mute.port))
        texts = [b"SSLTunnelling connect to 10.9.8.7:23 failed - bad response from HTTP server\r\n",
                 b"SOCKS4 connect to 10.9.8.7:23 failed - denied by SOCKS server\r\n",
                 b"SOCKS4 connect to 10.9.8.7:23 failed - no response from SOCKS server\r\n"]
        for port, text in zip(ports, texts):
            with self.subTest(text=text):
                c = self.connect(port)
                self.prompt(c)
                self.dial(c, b"10.9.8.7", text)


class LoadAndHostileClients(TelnetCase):
    def test_200_sessions_relay_and_end_on_sigterm(self):
        echo = self.keep(LoopbackServer("echo"))
        port = free_port()
        e = self.engine(telnet_service("Telnet", port))
        clients = [self.connect(port) for _ in range(200)]
        for c in clients:
            self.prompt(c)
            c.send(b"127.0.0.1:%d\r\n" % echo.port)
        for i, c in enumerate(clients):
            c.read_until(b"Connected\r\n")
            c.send(b"client %d\n" % i)
        for i, c in enumerate(clients):
            self.assertEqual(c.read_until(b"client %d\n" % i), b"client %d\n" % i)
        started = time.monotonic()
        self.assertEqual(e.stop(timeout=20), 0)
        self.assertLess(time.monotonic() - started, 15)
        for c in clients:
            self.assertTrue(c.wait_closed(timeout=5))

    def test_stop_while_a_session_is_stuck_in_a_connect(self):
        # A destination whose accept queue is full: further connection
        # requests go unanswered, so the engine's connect waits in the kernel.
        full = socket.socket()
        self.addCleanup(full.close)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        fillers = []
        for _ in range(4):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(full.getsockname())
            fillers.append(f)
        self.addCleanup(lambda: [f.close() for f in fillers])
        port = free_port()
        e = self.engine(telnet_service("Telnet", port, LogOptions=255))
        c = self.connect(port)
        self.prompt(c)
        c.send(b"127.0.0.1:%d\r\n" % full.getsockname()[1])
        c.read_until(b"Connecting to host 127.0.0.1...")
        started = time.monotonic()
        self.assertEqual(e.stop(timeout=30), 0)
        # The stop waits a bounded time for the session, then ends the
        # process before the engine is destroyed under its thread, and says so.
        self.assertLess(time.monotonic() - started, 20)
        self.assertIn("sessions still running at exit - ending the process without destroying the engine",
                      e.trace())
        self.assertIn("sessions did not end - going on without them", e.trace())

    def test_hostile_clients_leave_no_threads_or_descriptors(self):
        silent = self.keep(LoopbackServer("silent"))
        http_mute = self.keep(LoopbackServer("silent"))
        port, slow = free_port(), free_port()
        e = self.engine(telnet_service("Telnet", port, SessionTimeout=3),
                        telnet_service("Slow", slow, ConnectMethod=4, ProxyServer="127.0.0.1",
                                       ProxyPort=http_mute.port))
        warm = self.connect(port)
        self.prompt(warm)
        warm.send(b"quit\r\n")
        self.assertTrue(warm.wait_closed())
        baseline = settled_counts(e.proc.pid)

        # A flood of negotiations: each answered, the session survives it.
        flood = self.connect(port)
        self.prompt(flood)
        flood.send(bytes([255, 253, 200]) * 5000 + b"quit\r\n")
        self.assertTrue(flood.wait_closed(timeout=20))
        self.assertEqual(flood.buf.count(bytes([255, 252, 200])), 5000)

        # A megabyte without Enter, then a destination: the line is bounded.
        big = self.connect(port)
        self.prompt(big)
        big.send(b"x" * (1 << 20))
        big.send(b"\r\n")
        big.read_until(b"failed\r\n", timeout=30)
        big.close()

        # A client that leaves while its session waits for an upstream proxy.
        gone = self.connect(slow)
        self.prompt(gone)
        gone.send(b"10.1.1.1:23\r\n")
        gone.read_until(b"Connecting to host 10.1.1.1...")
        gone.close()

        # A destination that accepts and never answers: the idle time-out ends it.
        mute = self.connect(port)
        self.prompt(mute)
        self.dial(mute, b"127.0.0.1:%d" % silent.port)
        self.assertTrue(mute.wait_closed(timeout=10))

        # The upstream wait lasts 30 s; everything is released after it.
        settled = wait_for(lambda: count_fds_and_threads(e.proc.pid) == baseline, timeout=45, interval=0.5)
        self.assertTrue(settled, "%s != %s" % (count_fds_and_threads(e.proc.pid), baseline))
        self.assertIsNone(e.proc.poll())


if __name__ == "__main__":
    unittest.main()
