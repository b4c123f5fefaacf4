"""What bounds the engine's resources against clients that take them: the
descriptor limit reached by idle clients (the listener rests instead of
spinning, and serves again when descriptors come back), the per-service
session limit and the engine's bound on live sessions (refused with the
protocol's text and a log line, admitted again when a session ends), and
connects that never finish (a deadline, and the client's close)."""
import os
import re
import socket
import struct
import time
import unittest

from portava import (BIN, Client, Engine, EngineTestCase, free_port, listening, raw_exchange, reg,
                     remote_control, service, wait_for)

GREETING = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3])
BUSY_TELNET = b"Service busy - too many sessions, please try again later\r\n"
BUSY_PAGE = (b"HTTP/1.0 503 Service Unavailable\r\n\r\n<HTML><HEAD><TITLE>Service Busy</TITLE></HEAD>\r\n"
             b"<BODY><H1>Service Busy</H1><P><P>The proxy serves as many sessions as it may; please try again "
             b"later\r\n</BODY></HTML>\r\n")
# Every category, errors among them.
ALL_LOGS = 0xFFFF


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LimitCase(EngineTestCase):
    def engine(self, *sections, nofile=None):
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs"}), ("Cache", {"CacheOptions": 0}),
                                 remote_control(), *sections)))
        e.start(nofile=nofile)
        # Told by the log, not by a probe connection, which would be a session
        # that counts against the limits under test until it has ended.
        for name, values in sections:
            if name.startswith("Services\\"):
                log = name.split("\\", 1)[1]
                self.assertTrue(wait_for(lambda: "Service started" in e.log_text(log), timeout=10),
                                "%s never started" % log)
        return e

    def telnet(self, port):
        c = self.keep(Client(port))
        self.assertEqual(c.read_until(b"Portava>"), GREETING + b"Portava>")
        return c

    @staticmethod
    def refused_once(port):
        c = Client(port)
        try:
            return c.read_to_close()
        finally:
            c.close()

    def refused(self, port):
        c = self.keep(Client(port))
        got = c.read_to_close()
        self.assertIsNotNone(got, "a refused client was not closed")
        return got


def sanitized():
    """Whether the engine carries the sanitizers' runtime, which needs
    descriptors of its own (a pipe for each check of a pointer it makes)
    and so reports false errors once the process has none left."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


class DescriptorLimit(LimitCase):
    def setUp(self):
        super().setUp()
        if sanitized():
            self.skipTest("the sanitizers' runtime fails without descriptors of its own")

    def test_idle_clients_past_the_descriptor_limit_pause_accepts_and_service_resumes(self):
        """Fault: out of descriptors the listener spun and logged every try."""
        port = free_port()
        # The engine's own bound on sessions is lifted, so that the descriptors
        # run out first.
        e = self.engine(("Settings", {"LogFileDirectory": "Logs", "LiveSessionLimit": 100000}),
                        service("CWWWService", "WWW", port, LogOptions=ALL_LOGS), nofile=96)
        idle = []
        for _ in range(150):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            idle.append(s)
            self.addCleanup(s.close)
        self.assertTrue(wait_for(lambda: "Cannot accept connections" in e.log_text("WWW"), timeout=20),
                        "no line about the failing accepts")
        # While the shortage lasts the listener neither spins nor writes a line
        # per try.
        before = cpu_seconds(e.proc.pid)
        time.sleep(2)
        used = cpu_seconds(e.proc.pid) - before
        log = e.log_text("WWW")
        self.assertEqual(log.count("Cannot accept connections"), 1, log[-2000:])
        self.assertNotIn("Caught CException", log)
        self.assertLess(used, 0.5, "the engine used %.2f s of CPU in 2 s" % used)
        self.assertIn("pausing accepts for 100 ms, up to 1000 ms while it lasts", log)
        # Descriptors come back: a new client is served.
        for s in idle:
            s.close()
        reply = raw_exchange(port, b"GET /no-such-resource HTTP/1.0\r\n\r\n", timeout=30)
        self.assertTrue(reply.startswith(b"HTTP/1.0 "), reply[:200])
        self.assertTrue(wait_for(lambda: "Accepting connections again after" in e.log_text("WWW"), timeout=10))


class SessionLimits(LimitCase):
    def test_service_limit_refuses_with_its_text_and_admits_again(self):
        """Fault: "LimitSessions"/"SessionLimit" were stored but never applied."""
        telnet, www = free_port(), free_port()
        e = self.engine(service("CTelnetService", "Telnet", telnet, LimitSessions=1, SessionLimit=2,
                                LogOptions=ALL_LOGS),
                        service("CWWWService", "WWW", www, LimitSessions=1, SessionLimit=1, LogOptions=ALL_LOGS))
        first, second = self.telnet(telnet), self.telnet(telnet)
        self.assertEqual(self.refused(telnet), BUSY_TELNET)
        self.assertTrue(wait_for(lambda: "refused - the service's limit of 2 sessions is reached"
                                 in e.log_text("Telnet"), timeout=10), e.log_text("Telnet"))
        first.close()
        # Admitted again once that session has ended.
        self.assertTrue(wait_for(lambda: self._admitted(telnet), timeout=10))
        second.close()
        # The WWW service answers a refused browser with a page.
        held = self.keep(Client(www))
        held.send(b"GET http://127.0.0.1:1/")  # an unfinished request holds the session
        self.assertTrue(wait_for(lambda: "Created" in e.log_text("WWW"), timeout=10))
        self.assertEqual(raw_exchange(www, b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n"), BUSY_PAGE)
        self.assertTrue(wait_for(lambda: "refused - the service's limit of 1 sessions is reached"
                                 in e.log_text("WWW"), timeout=10))

    def _admitted(self, port):
        c = Client(port)
        try:
            data = c.read_to_close(timeout=2)
            if data is None:  # still open: a session, not a refusal
                return c.buf.startswith(GREETING)
            return False
        finally:
            c.close()

    def test_engine_bound_on_live_sessions_keeps_room_for_other_services(self):
        """Fault: no bound on live sessions, so a flood could take every thread and descriptor."""
        a, b = free_port(), free_port()
        # A bound of 4: one service may hold 3, the fourth is the others'.
        e = self.engine(("Settings", {"LogFileDirectory": "Logs", "LiveSessionLimit": 4}),
                        service("CTelnetService", "A", a, LogOptions=ALL_LOGS),
                        service("CTelnetService", "B", b, LogOptions=ALL_LOGS))
        held = [self.telnet(a) for _ in range(3)]
        self.assertEqual(self.refused(a), BUSY_TELNET)
        self.assertTrue(wait_for(lambda: "Session from 127.0.0.1 refused - the service holds 3 of the engine's 4 "
                                 "live sessions" in e.log_text("A"), timeout=10), e.log_text("A"))
        self.telnet(b)
        self.assertEqual(self.refused(b), BUSY_TELNET)
        self.assertTrue(wait_for(lambda: "refused - the engine's limit of 4 live sessions is reached"
                                 in e.log_text("B"), timeout=10), e.log_text("B"))
        held[0].close()
        self.assertTrue(wait_for(lambda: self._admitted(b), timeout=10))

    def test_a_flood_of_refusals_writes_a_bounded_number_of_lines(self):
        """Fault: a line per refusal would let a flood grow the log without bound."""
        port = free_port()
        e = self.engine(service("CTelnetService", "Telnet", port, LimitSessions=1, SessionLimit=0,
                                LogOptions=ALL_LOGS))
        start = time.monotonic()
        for _ in range(200):
            self.assertEqual(self.refused_once(port), BUSY_TELNET)
        elapsed = time.monotonic() - start
        time.sleep(1.2)  # past the interval, so that the next line is written
        self.assertEqual(self.refused_once(port), BUSY_TELNET)
        # At most one line a second, and the next one counts those left out.
        self.assertTrue(wait_for(lambda: "more refused since the last line" in e.log_text("Telnet"), timeout=10))
        # The last of a burst are counted by the engine's tick once it is over.
        for _ in range(20):
            self.assertEqual(self.refused_once(port), BUSY_TELNET)
        self.assertTrue(wait_for(lambda: re.search(r"\t\d+ more sessions refused since the last line",
                                                   e.log_text("Telnet")), timeout=10), e.log_text("Telnet"))
        lines = re.findall(r"Session from [0-9.]+ refused[^\r\n]*", e.log_text("Telnet"))
        self.assertLessEqual(len(lines), int(elapsed) + 3, lines)


class BlackHole:
    """A loopback port whose connects never finish: its listener's queue is
    full and never accepted from, so further handshakes go unanswered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
        probe = socket.socket()
        probe.settimeout(1)
        try:
            probe.connect(("127.0.0.1", self.port))
            raise unittest.SkipTest("the system answers connects past a full queue")
        except socket.timeout:
            pass
        finally:
            probe.close()

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()


def reset(c):
    """Closes the client's connection with a reset."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.sock.close()


class ConnectsThatNeverFinish(LimitCase):
    def test_connect_deadline_gives_the_time_out_text(self):
        """Fault: a connect to an address that never answers held the session for minutes."""
        hole = self.keep(BlackHole())
        telnet, www = free_port(), free_port()
        e = self.engine(("Settings", {"LogFileDirectory": "Logs", "ConnectTimeout": 2}),
                        service("CTelnetService", "Telnet", telnet, LogOptions=ALL_LOGS),
                        service("CWWWService", "WWW", www, LogOptions=ALL_LOGS))
        c = self.telnet(telnet)
        c.send(b"127.0.0.1:%d\r\n" % hole.port)
        c.read_until(b"Connection to Remote Host timed out\r\n", timeout=20)
        reply = raw_exchange(www, b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % hole.port, timeout=20)
        self.assertTrue(reply.startswith(b"HTTP/1.0 500 Internal Server Error\r\n"), reply)
        self.assertIn(b"Connection to Remote Host timed out", reply)
        # A browser's script that ended its input behind the request is still
        # waiting for the answer: its end of input does not end the connect.
        c = self.keep(socket.create_connection(("127.0.0.1", www), timeout=20))
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % hole.port)
        c.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            reply += chunk
        self.assertIn(b"Connection to Remote Host timed out", reply)

    def test_a_client_that_goes_ends_a_session_still_connecting(self):
        """Fault: a session inside its connect outlived its client by minutes."""
        hole = self.keep(BlackHole())
        telnet, www = free_port(), free_port()
        # The deadline stays at its default, far beyond the waits below.
        e = self.engine(service("CTelnetService", "Telnet", telnet, LogOptions=ALL_LOGS),
                        service("CWWWService", "WWW", www, LogOptions=ALL_LOGS))
        c = self.telnet(telnet)
        c.send(b"127.0.0.1:%d\r\n" % hole.port)
        c.read_until(b"Connecting to host")
        c.close()
        self.assertTrue(wait_for(lambda: "Terminated" in e.log_text("Telnet"), timeout=10), e.log_text("Telnet"))
        # A browser that gives up resets or closes; a reset ends the session at
        # once (an end of input alone may be a client still waiting).
        b = self.keep(Client(www))
        b.send(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % hole.port)
        # Parsed: the connect is next (a reset before it ends the connect at
        # once all the same).
        self.assertTrue(wait_for(lambda: "parsing HTTP request" in e.log_text("WWW"), timeout=10))
        reset(b)
        self.assertTrue(wait_for(lambda: "Terminated" in e.log_text("WWW"), timeout=10), e.log_text("WWW"))


if __name__ == "__main__":
    unittest.main()
