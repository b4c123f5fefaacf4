"""The FTP gateway end to end: python's ftplib and curl, active and passive,
through the engine to a real FTP server (pyftpdlib) and through two gateways
in a row; the refusals that keep the gateway from relaying for anyone else (a
bounce PORT, a hostile 227, a stranger on a data listener); EPSV and EPRT;
a second USER; a failed data connection; an endless control line."""
import ftplib
import io
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from portava import (Client, Engine, EngineTestCase, LoopbackServer, count_fds_and_threads, free_port, listening, peer_python, reg, remote_control,
                     service, settled_counts, wait_for)

USER, PASSWORD = "alice", "secret"
GREETING = b"220 Portava Engine FTP Gateway ready\r\n"


def ftp_service(name, port, **values):
    values.setdefault("LogOptions", 255)
    return service("CFTPService", name, port, **values)


def traffic(log, number):
    """The four byte counts of a session's traffic line."""
    m = re.search(r"\t%s\tTraffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t" % number, log)
    return tuple(int(g) for g in m.groups()) if m else None


class Control:
    """A raw FTP control connection through the gateway, reading reply lines."""

    def __init__(self, case, port, source="127.0.0.1"):
        self.c = case.keep(wait_for(lambda: self._connect(port, source), timeout=10))
        case.assertIsNotNone(self.c, "engine never listened on %d" % port)
        case.assertEqual(self.c.read_until(b"\r\n"), GREETING)

    @staticmethod
    def _connect(port, source):
        try:
            return Client(port, source)
        except OSError:
            return None

    def send(self, line):
        self.c.send(line + b"\r\n")

    def line(self, timeout=10.0):
        return self.c.read_until(b"\n", timeout)

    def ask(self, line, timeout=10.0):
        self.send(line)
        return self.line(timeout)

    def until(self, prefix, timeout=10.0):
        """Reads lines up to the first that begins with prefix; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.line(max(0.1, deadline - time.monotonic()))
            if got.startswith(prefix):
                return got


class ScriptedFTPServer(LoopbackServer):
    """A small FTP server that greets with a multi-line 220 (one continuation
    line without a code), answers the login, and answers PASV with the reply
    it is given. Every line it receives is recorded per connection, and
    "<closed>" when the gateway closes the connection."""

    def __init__(self, host="127.0.0.1", pasv_reply=b"502 no passive here\r\n"):
        self.pasv_reply = pasv_reply
        self.lines = []
        super().__init__(self._serve_ftp, host)

    def _serve_ftp(self, c):
        got = []
        self.lines.append(got)
        c.sendall(b"220-Welcome\r\n to the scripted server\r\n220 ready\r\n")
        f = c.makefile("rb")
        for line in f:
            got.append(line.rstrip(b"\r\n").decode())
            verb = line[:4].upper()
            reply = {b"USER": b"331 need password\r\n", b"PASS": b"230 logged in\r\n", b"PASV": self.pasv_reply,
                     b"NOOP": b"200 noop ok\r\n", b"QUIT": b"221 bye\r\n"}.get(verb, b"502 not here\r\n")
            c.sendall(reply)
            if verb == b"QUIT":
                break
        got.append("<closed>")


class FTPCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-ftp-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        self.server_log = os.path.join(self.dir, "ftpd.log")

    def ftp_server(self):
        """A real FTP server on loopback with one account that may write."""
        python = peer_python("pyftpdlib")
        if not python:
            self.skipTest("pyftpdlib is not installed")
        port = free_port()
        self.start_peer([python, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD,
                         "-w", "-d", self.root], port, output=self.server_log)
        return port

    def engine(self, *services):
        e = self.keep(Engine(reg(remote_control(), *services)))
        e.start()
        for _, values in services:
            self.assertTrue(wait_for(lambda: listening(values["PortNumber"]), timeout=10), "engine never listened")
        return e

    def server_saw(self):
        with open(self.server_log, errors="replace") as f:
            return f.read()


class RealClients(FTPCase):
    def test_ftplib_passive_and_active(self):
        server = self.ftp_server()
        gw = free_port()
        e = self.engine(ftp_service("FTP", gw))
        payloads = {}
        for number, passive in ((1, True), (2, False)):
            with self.subTest(passive=passive):
                name = "up-%s.bin" % ("passive" if passive else "active")
                payload = os.urandom(300_000 + number)
                payloads[number] = payload
                f = ftplib.FTP()
                f.connect("127.0.0.1", gw, timeout=30)
                self.assertEqual(f.getwelcome(), GREETING.decode().strip())
                f.login("%s@127.0.0.1:%d" % (USER, server), PASSWORD)
                f.set_pasv(passive)
                f.storbinary("STOR " + name, io.BytesIO(payload))
                with open(os.path.join(self.root, name), "rb") as stored:
                    self.assertEqual(stored.read(), payload)
                got = bytearray()
                f.retrbinary("RETR " + name, got.extend)
                self.assertEqual(bytes(got), payload)
                self.assertIn(name, f.nlst())
                listing = []
                f.retrlines("LIST", listing.append)
                self.assertTrue(any(name in line for line in listing), listing)
                f.quit()

        # The server saw the plain user name; the gateway logged the destination.
        self.assertIn("USER '%s' logged in." % USER, self.server_saw())
        self.assertNotIn("%s@" % USER, self.server_saw())
        # Sessions are numbered from the engine's first connection on,
        # which may have been the listening probe.
        requested = "Requested:\tFTP: %s at 127.0.0.1:%d\r\n" % (USER, server)
        numbers = lambda t: re.findall(r"\t(\d{10})\t" + re.escape(requested), t)
        log = wait_for(lambda: (lambda t: t if len(numbers(t)) == 2 and all(traffic(t, n) for n in numbers(t))
                                else None)(e.log_text("FTP")))
        self.assertIsNotNone(log, e.log_text("FTP"))
        # Data connections are booked to the control connections: each
        # session received its upload from the client and sent it back.
        for number, payload in zip(numbers(log), payloads.values()):
            sent_client, received_client, sent_server, received_server = traffic(log, number)
            self.assertGreater(received_client, len(payload))
            self.assertGreater(sent_client, len(payload))
            self.assertGreater(sent_server, len(payload))
            self.assertGreater(received_server, len(payload))

    def test_curl_pasv_and_port_fall_back_from_epsv_and_eprt(self):
        server = self.ftp_server()
        gw = free_port()
        e = self.engine(ftp_service("FTP", gw))
        user = urllib.parse.quote("%s@127.0.0.1:%d" % (USER, server), safe="")
        base = "ftp://%s:%s@127.0.0.1:%d/" % (user, PASSWORD, gw)
        payload = os.urandom(200_000)
        source = os.path.join(self.dir, "source.bin")
        with open(source, "wb") as f:
            f.write(payload)
        for mode, option in (("pasv", ["--ftp-pasv"]), ("port", ["--ftp-port", "127.0.0.1"])):
            with self.subTest(mode=mode):
                name = "curl-%s.bin" % mode
                curl = ["curl", "-sS", "--max-time", "60"] + option
                subprocess.run(curl + ["-T", source, base + name], check=True, timeout=90)
                with open(os.path.join(self.root, name), "rb") as stored:
                    self.assertEqual(stored.read(), payload)
                fetched = os.path.join(self.dir, "fetched-" + name)
                subprocess.run(curl + ["-o", fetched, base + name], check=True, timeout=90)
                with open(fetched, "rb") as got:
                    self.assertEqual(got.read(), payload)
                listing = subprocess.run(curl + [base], check=True, timeout=90, capture_output=True).stdout
                self.assertIn(name.encode(), listing)
        self.assertNotIn("%s@" % USER, self.server_saw())
        self.assertIsNotNone(wait_for(lambda: e.log_text("FTP").count("Requested:") == 6))

    def test_through_an_upstream_ftp_gateway(self):
        # Two gateways in a row: the outer one logs in at the inner one with
        # user@host:port, the inner one at the server with the plain user.
        server = self.ftp_server()
        with open(os.path.join(self.root, "far.txt"), "wb") as f:
            f.write(b"far away\n" * 1000)
        outer, inner = free_port(), free_port()
        e = self.engine(ftp_service("Outer", outer, ConnectMethod=1, ProxyServer="127.0.0.1", ProxyPort=inner),
                        ftp_service("Inner", inner))
        for passive in (True, False):
            with self.subTest(passive=passive):
                f = ftplib.FTP()
                f.connect("127.0.0.1", outer, timeout=30)
                f.login("%s@127.0.0.1:%d" % (USER, server), PASSWORD)
                f.set_pasv(passive)
                got = bytearray()
                f.retrbinary("RETR far.txt", got.extend)
                self.assertEqual(bytes(got), b"far away\n" * 1000)
                f.quit()
        self.assertIsNotNone(wait_for(lambda: "Requested:\tFTP: %s at 127.0.0.1:%d\r\n" % (USER, server)
                                      in e.log_text("Inner")))
        self.assertIn("USER '%s' logged in." % USER, self.server_saw())


class Refusals(FTPCase):
    def test_bounce_bad_commands_and_data_peers(self):
        server = self.ftp_server()
        with open(os.path.join(self.root, "listed.txt"), "wb") as f:
            f.write(b"x")
        gw = free_port()
        e = self.engine(ftp_service("FTP", gw))
        c = Control(self, gw)
        self.assertTrue(c.ask(b"NOOP").startswith(b"530 "))
        for line in (b"USER alice", b"USER alice@127.0.0.1:0", b"USER alice@127.0.0.1:70000",
                     b"USER alice@127.0.0.1:21x", b"USER alice@:21"):
            with self.subTest(line=line):
                self.assertEqual(c.ask(line), b"500 Bad username format - format is user@host:port\r\n")
        self.assertTrue(c.ask(b"USER %s@127.0.0.1:%d" % (USER.encode(), server)).startswith(b"331 "))
        self.assertTrue(c.ask(b"PASS " + PASSWORD.encode()).startswith(b"230 "))

        # A PORT may name only the client itself, and no privileged port.
        for line in (b"PORT 127,0,0,5,4,1", b"PORT 10,0,0,5,4,1", b"PORT 127,0,0,1,0,21", b"PORT 127,0,0,1,0,0",
                     b"PORT 127,0,0,1,300,1", b"PORT 127,0,0,1,4", b"PORT 127,0,0,1,-4,1", b"PORT"):
            with self.subTest(line=line):
                self.assertEqual(c.ask(line), b"500 Bad Port command\r\n")
        # Commands whose addresses the gateway cannot rewrite.
        for line in (b"EPSV", b"EPRT |1|127.0.0.1|5000|", b"epsv ALL"):
            with self.subTest(line=line):
                self.assertTrue(c.ask(line).startswith(b"500 "))

        # A data listener admits only the peer it waits for: in passive mode
        # the client; a stranger's connection is closed.
        reply = c.ask(b"PASV")
        m = re.match(rb"227 Entering passive mode \(127,0,0,1,(\d+),(\d+)\)\r\n", reply)
        self.assertIsNotNone(m, reply)
        data_port = int(m.group(1)) * 256 + int(m.group(2))
        stranger = socket.create_connection(("127.0.0.1", data_port), timeout=10, source_address=("127.0.0.3", 0))
        self.assertEqual(stranger.recv(100), b"")
        stranger.close()
        data = socket.create_connection(("127.0.0.1", data_port), timeout=10)
        c.send(b"NLST")
        self.assertRegex(c.line(), rb"^1(25|50) ")
        listing = b""
        while True:
            chunk = data.recv(4096)
            if not chunk:
                break
            listing += chunk
        data.close()
        self.assertEqual(listing, b"listed.txt\r\n")
        c.until(b"226 ")

        # A data connection that cannot be made is reported at once (425) and
        # the session goes on.
        refused = free_port()
        c.send(b"PORT 127,0,0,1,%d,%d" % (refused // 256, refused % 256))
        c.until(b"425 Can't open data connection\r\n")
        c.send(b"PWD")
        c.until(b"257 ")
        c.send(b"QUIT")
        c.until(b"221 ")
        self.assertTrue(c.c.wait_closed())

        log = wait_for(lambda: (lambda t: t if "Terminated" in t else None)(e.log_text("FTP")))
        self.assertIsNotNone(log)
        for text in ("Bad Username format - user sent USER alice\r\n",
                     "Bad Port command - user sent PORT 127,0,0,5,4,1\r\n",
                     "Data connection from 127.0.0.3 refused - expected 127.0.0.1\r\n",
                     "Data connection to 127.0.0.1:%d failed - " % refused):
            self.assertIn(text, log)

    def test_hostile_227_greeting_and_second_user(self):
        watch = self.keep(LoopbackServer("silent"))
        # A server on 127.0.0.2 that names another address in its 227.
        hostile = self.keep(ScriptedFTPServer(
            "127.0.0.2", b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n" % (watch.port // 256, watch.port % 256)))
        second = self.keep(ScriptedFTPServer())
        gw, nonproxy = free_port(), free_port()
        e = self.engine(ftp_service("FTP", gw),
                        ftp_service("Fixed", nonproxy, NonProxyRequestAction=1, NonProxyRequestHost="127.0.0.1",
                                    NonProxyRequestPort=second.port))
        c = Control(self, gw)
        # The server's multi-line greeting is swallowed whole; the login goes once.
        self.assertEqual(c.ask(b"USER bob@127.0.0.2:%d" % hostile.port), b"331 need password\r\n")
        self.assertEqual(c.ask(b"PASS pw"), b"230 logged in\r\n")
        # The 227 is dropped: the next reply the client sees is the NOOP's.
        c.send(b"PASV")
        self.assertEqual(c.ask(b"NOOP"), b"200 noop ok\r\n")
        self.assertEqual(hostile.lines[0], ["USER bob", "PASS pw", "PASV", "NOOP"])

        # A second USER closes the first server's connection before the next.
        self.assertEqual(c.ask(b"USER carol@127.0.0.1:%d" % second.port), b"331 need password\r\n")
        self.assertTrue(wait_for(lambda: hostile.lines[0][-1:] == ["<closed>"]), hostile.lines)
        self.assertEqual(second.lines[0], ["USER carol"])
        self.assertEqual(watch.conns, [])

        # Without "@", the configured non-proxy host takes the whole name.
        d = Control(self, nonproxy)
        self.assertEqual(d.ask(b"USER dave"), b"331 need password\r\n")
        self.assertEqual(second.lines[1], ["USER dave"])
        self.assertIsNotNone(wait_for(lambda: "Bad passive reply - server sent 227 Entering Passive Mode (127,0,0,1,"
                                              in e.log_text("FTP")))
        self.assertIn("Requested:\tFTP: dave at 127.0.0.1:%d\r\n" % second.port, e.log_text("Fixed"))
        self.assertEqual(watch.conns, [])

    def test_abandoned_sessions_leave_no_threads_or_descriptors(self):
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
        gw = free_port()
        e = self.engine(ftp_service("FTP", gw, SessionTimeout=5))

        def session(server):
            f = ftplib.FTP()
            f.connect("127.0.0.1", gw, timeout=30)
            f.login("%s@127.0.0.1:%d" % (USER, server), PASSWORD)
            return f

        # Every abandoned session talks to a server of its own: the test
        # server's one event loop can lose a new connection that reuses the
        # descriptor number of a data connection it is still dropping.
        session(self.ftp_server()).quit()
        baseline = settled_counts(e.proc.pid)

        for passive in (True, False):
            # A client that leaves in the middle of a download.
            f = session(self.ftp_server())
            f.set_pasv(passive)
            conn = f.transfercmd("RETR big.bin")
            conn.recv(65536)
            conn.close()
            f.sock.close()
            # One that asks for a data connection and never uses it.
            f = session(self.ftp_server())
            f.set_pasv(passive)
            if passive:
                f.sendcmd("PASV")
            else:
                f.makeport().close()
            f.sock.close()
        # One that goes silent after its login: the idle time-out ends it.
        silent = session(self.ftp_server())
        self.keep(silent.sock)
        # An endless line.
        c = Control(self, gw)
        c.c.send(b"x" * 100_000)

        settled = wait_for(lambda: count_fds_and_threads(e.proc.pid) == baseline, timeout=40, interval=0.5)
        self.assertTrue(settled, "%s != %s" % (count_fds_and_threads(e.proc.pid), baseline))
        self.assertIsNone(e.proc.poll())

    def test_endless_control_line_ends_the_session(self):
        gw = free_port()
        e = self.engine(ftp_service("FTP", gw))
        c = Control(self, gw)
        c.c.send(b"USER " + b"x" * 200_000)
        self.assertTrue(c.c.wait_closed(timeout=20))
        self.assertIsNotNone(wait_for(lambda: re.search(
            r"\tError:\tCaught socket exception in CFTPSession::OnRead\(\) .* - terminating\r\n",
            e.log_text("FTP"))))
        self.assertIsNotNone(wait_for(lambda: "Terminated exit code 1" in e.log_text("FTP")))


if __name__ == "__main__":
    unittest.main()
