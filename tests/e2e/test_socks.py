"""The SOCKS gateway end to end: curl through every version to a local nginx,
logins against the user database, rights, requests that arrive in pieces,
BIND with its back connection, UDP ASSOCIATE through a local echo server,
and the handover of web requests to the WWW proxy."""
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from portava import (Client, Engine, EngineTestCase, LoopbackServer, free_port, listening, nginx_config, peer_binary,
                     reg, remote_control, service, user, wait_for)
from test_access import parse_export

CURL = shutil.which("curl")


def socks_service(name, port, **values):
    return service("CSOCKSService", name, port, **dict({"LogOptions": 255}, **values))


def location_right(name, pattern):
    """An access right for the service that admits only the address pattern."""
    base = "Services\\%s\\AccessRights" % name
    return [(base, {"RightType": 0, "Description": "Users can access this service", "IncludeDefaultRights": 0}),
            (base + "\\Recipient0", {"SpecifyLocation": 1}),
            (base + "\\Recipient0\\IncludedLocations", {pattern: 0})]


def user_right(name, user_name):
    base = "Services\\%s\\AccessRights" % name
    return [(base, {"RightType": 0, "Description": "Users can access this service", "IncludeDefaultRights": 0}),
            (base + "\\Recipient0", {"UserName": user_name, "SpecifyUser": 1})]


def v4(command, port, address, user_id=b"", name=None):
    message = bytes([4, command]) + struct.pack(">H", port) + socket.inet_aton(address) + user_id + b"\0"
    return message + (name + b"\0" if name is not None else b"")


def v5(command, host, port):
    try:
        return bytes([5, command, 0, 1]) + socket.inet_aton(host) + struct.pack(">H", port)
    except OSError:
        name = host.encode()
        return bytes([5, command, 0, 3, len(name)]) + name + struct.pack(">H", port)


def login(name, password):
    return bytes([1, len(name)]) + name + bytes([len(password)]) + password


def reply5(code, address="0.0.0.0", port=0):
    return bytes([5, code, 0, 1]) + socket.inet_aton(address) + struct.pack(">H", port)


REFUSED4 = bytes([0, 91, 0, 0, 0, 0, 0, 0])
GRANTED4 = bytes([0, 90, 0, 0, 0, 0, 0, 0])


class SocksClient(Client):
    def recv_exact(self, count, timeout=10.0):
        """Exactly `count` bytes; fails at the deadline or when the engine closes first."""
        while len(self.buf) < count:
            self.sock.settimeout(timeout)
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("closed after %r, %d bytes wanted" % (self.buf, count))
            self.buf += data
        got, self.buf = self.buf[:count], self.buf[count:]
        return got

    def negotiate(self, methods=b"\0"):
        self.send(bytes([5, len(methods)]) + methods)
        return self.recv_exact(2)


class UdpEcho:
    """A datagram echo server on a loopback address, on a thread."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


class SocksCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-socks-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def engine(self, *sections, ports=()):
        e = self.keep(Engine(reg(remote_control(), *sections)))
        e.start()
        for port in ports:
            self.assertTrue(wait_for(lambda: listening(port), timeout=10), "engine never listened on %d" % port)
        return e

    def client(self, port, source="127.0.0.1"):
        return self.keep(SocksClient(port, source))

    def nginx(self, root):
        nginx = peer_binary("nginx")
        if not nginx:
            self.skipTest("nginx is not installed")
        port = free_port()
        os.makedirs(self.path("nginx"), exist_ok=True)
        conf = self.path("nginx", "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(self.path("nginx"), port, root))
        self.start_peer([nginx, "-c", conf, "-p", self.path("nginx"), "-g", "daemon off;"], port)
        return port

    def docs(self, files):
        root = self.path("docs")
        os.makedirs(root, exist_ok=True)
        digests = {}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
            digests[name] = hashlib.sha256(data).hexdigest()
        return root, digests

    def curl(self, *args, timeout=60):
        if not CURL:
            self.skipTest("curl is not installed")
        out = self.path("curl.out")
        if os.path.exists(out):
            os.unlink(out)
        result = subprocess.run([CURL, "-sS", "--max-time", str(timeout), "-o", out] + list(args),
                                capture_output=True, text=True, timeout=timeout + 10)
        body = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return result, body

    def wait_log(self, e, name, pattern, timeout=10):
        found = wait_for(lambda: re.search(pattern, e.log_text(name), re.M), timeout)
        self.assertIsNotNone(found, "no %r in the %s log:\n%s" % (pattern, name, e.log_text(name)))
        return found


class RealClients(SocksCase):
    def test_curl_through_every_version(self):
        big = os.urandom(3 << 20)
        root, digests = self.docs({"big": big, "small": b"small body\n"})
        origin = self.nginx(root)
        port = free_port()
        e = self.engine(socks_service("SOCKS", port), ports=[port])
        for flag, host in (("--socks4", "127.0.0.1"), ("--socks4a", "localhost"), ("--socks5", "127.0.0.1"),
                           ("--socks5-hostname", "localhost")):
            for name in ("big", "small"):
                result, body = self.curl(flag, "127.0.0.1:%d" % port, "http://%s:%d/%s" % (host, origin, name))
                self.assertEqual(result.returncode, 0, "%s %s: %s" % (flag, name, result.stderr))
                self.assertEqual(hashlib.sha256(body).hexdigest(), digests[name], "%s %s" % (flag, name))
        log = lambda: e.log_text("SOCKS")
        for description in ("SOCKS4 Connect 127.0.0.1:%d", "SOCKS4 Connect localhost:%d", "SOCKS5 Connect 127.0.0.1:%d",
                            "SOCKS5 Connect localhost:%d"):
            self.assertEqual(log().count("\tRequested:\t" + description % origin + "\r\n"), 2, log())
        # Each download ends normally once the server has answered and closed.
        self.assertTrue(wait_for(lambda: log().count("Terminated exit code 0") >= 8), log())
        self.assertNotIn("Error:", log())


class Login(SocksCase):
    def test_logins_against_the_user_database(self):
        root, digests = self.docs({"page": b"for logged-in users\n" * 1000})
        origin = self.nginx(root)
        port = free_port()
        v4port = free_port()
        e = self.engine(socks_service("SOCKS", port, UseRFC1929=1),
                        user("alice", "s3cret", AuditUser=1, AuditOptions=32 + 64),
                        user("carol", "pw", AccountEnabled=0),
                        ports=[port])
        url = "http://127.0.0.1:%d/page" % origin

        result, body = self.curl("--socks5", "127.0.0.1:%d" % port, "--proxy-user", "alice:s3cret", url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(hashlib.sha256(body).hexdigest(), digests["page"])
        # The login is the session's user: in its log lines and its audit file.
        self.wait_log(e, "SOCKS", r"\talice\t\d{10}\tRequested:\tSOCKS5 Connect 127\.0\.0\.1:%d\r$" % origin)
        self.assertIsNotNone(wait_for(lambda: "\tRequested\tSOCKS5 Connect" in e.log_text("alice", "Audit")),
                             e.log_text("alice", "Audit"))

        result, _ = self.curl("--socks5", "127.0.0.1:%d" % port, "--proxy-user", "alice:wrong", url)
        self.assertNotEqual(result.returncode, 0)
        result, _ = self.curl("--socks4", "127.0.0.1:%d" % port, url)
        self.assertNotEqual(result.returncode, 0)

        # The exact refusals, from a scripted client.
        cases = [
            ("wrong password", b"\0\2", login(b"alice", b"wrong"), b"\1\2" + reply5(2)),
            ("disabled account", b"\0\2", login(b"carol", b"pw"), b"\1\2" + reply5(2)),
            ("empty password", b"\0\2", login(b"Guest", b""), b"\1\2" + reply5(2)),
            ("unknown user", b"\2", login(b"mallory", b"x"), b"\1\2" + reply5(2)),
        ]
        for name, methods, sub, expected in cases:
            c = self.client(port)
            self.assertEqual(c.negotiate(methods), b"\5\2", name)
            c.send(sub)
            self.assertEqual(c.read_to_close(), expected, name)
        # No login offered where one is required; version 4 has none.
        c = self.client(port)
        c.send(b"\5\1\0")
        self.assertEqual(c.read_to_close(), b"\5\xff")
        c = self.client(port)
        c.send(v4(1, origin, "127.0.0.1"))
        self.assertEqual(c.read_to_close(), REFUSED4)
        self.assertIn("Could not negotiate SOCKS5 access - terminating", e.log_text("SOCKS"))
        self.wait_log(e, "SOCKS", r"\tGuest\t\d{10}\tFailed authorisation:\tSOCKS4 request without the login")

        # The traffic of alice's sessions is booked to alice.
        self.wait_log(e, "SOCKS", r"\talice\t\d{10}\tTraffic\t")
        e.stop()
        stored = parse_export(e.export_text())
        self.assertGreater(stored["UserDatabase\\alice"]["NonClientRecvTraffic"], 20000)
        self.assertGreater(stored["UserDatabase\\alice"]["ClientSendTraffic"], 20000)


class Rights(SocksCase):
    def test_refusals_by_address_and_by_logged_in_user(self):
        echo = self.keep(LoopbackServer("echo"))
        open_port, login_port = free_port(), free_port()
        e = self.engine(socks_service("Nearby", open_port), *location_right("Nearby", "127.0.0.9"),
                        socks_service("Members", login_port, UseRFC1929=1), *user_right("Members", "alice"),
                        user("alice", "a"), user("bob", "b"), ports=[open_port, login_port])
        # Only 127.0.0.9 may use "Nearby": others learn it at their request.
        c = self.client(open_port)
        self.assertEqual(c.negotiate(), b"\5\0")
        c.send(v5(1, "127.0.0.1", echo.port))
        self.assertEqual(c.read_to_close(), reply5(2))
        c = self.client(open_port)
        c.send(v4(1, echo.port, "127.0.0.1"))
        self.assertEqual(c.read_to_close(), REFUSED4)
        self.wait_log(e, "Nearby", r"\t127\.0\.0\.1\tGuest\t\d{10}\tFailed authorisation:\tSOCKS4 Connect")
        c = self.client(open_port, source="127.0.0.9")
        c.send(v4(1, echo.port, "127.0.0.1"))
        self.assertEqual(c.recv_exact(8), GRANTED4)
        c.send(b"near")
        self.assertEqual(c.recv_exact(4), b"near")
        c.close()

        # "Members" admits alice only, known by her login.
        for name, password, expected in ((b"bob", b"b", reply5(2)), (b"alice", b"a", None)):
            c = self.client(login_port)
            self.assertEqual(c.negotiate(b"\0\2"), b"\5\2")
            c.send(login(name, password))
            self.assertEqual(c.recv_exact(2), b"\1\0")
            c.send(v5(1, "127.0.0.1", echo.port))
            if expected is not None:
                self.assertEqual(c.read_to_close(), expected)
                continue
            self.assertEqual(c.recv_exact(10)[:4], b"\5\0\0\1")
            c.send(b"member")
            self.assertEqual(c.recv_exact(6), b"member")
        self.wait_log(e, "Members", r"\tbob\t\d{10}\tFailed authorisation:\tSOCKS5 Connect")


class Requests(SocksCase):
    def test_messages_in_pieces_pipelined_and_refused(self):
        echo = self.keep(LoopbackServer("echo"))
        port = free_port()
        e = self.engine(socks_service("SOCKS", port), ports=[port])

        def byte_by_byte(c, data):
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in data:
                c.send(bytes([b]))

        # Every message one byte at a time: a version 4a request with a user
        # id, and a version 5 negotiation and request naming a domain.
        c = self.client(port)
        byte_by_byte(c, v4(1, echo.port, "0.0.0.1", b"fred", b"localhost"))
        self.assertEqual(c.recv_exact(8), GRANTED4)
        c.send(b"four")
        self.assertEqual(c.recv_exact(4), b"four")
        c = self.client(port)
        byte_by_byte(c, b"\5\1\0")
        self.assertEqual(c.recv_exact(2), b"\5\0")
        byte_by_byte(c, v5(1, "localhost", echo.port))
        self.assertEqual(c.recv_exact(10)[:4], b"\5\0\0\1")
        c.send(b"five")
        self.assertEqual(c.recv_exact(4), b"five")
        # Everything in one write: the bytes after each message wait for its stage.
        c = self.client(port)
        c.send(b"\5\1\0" + v5(1, "127.0.0.1", echo.port) + b"early data")
        self.assertEqual(c.recv_exact(2), b"\5\0")
        self.assertEqual(c.recv_exact(10)[:4], b"\5\0\0\1")
        self.assertEqual(c.recv_exact(10), b"early data")
        c = self.client(port)
        c.send(v4(1, echo.port, "127.0.0.1", b"user") + b"after the NUL")
        self.assertEqual(c.recv_exact(8), GRANTED4)
        self.assertEqual(c.recv_exact(13), b"after the NUL")

        # Failures, each with its reply.
        closed = free_port()
        cases = [
            ("IPv6 address", b"\5\1\0" + bytes([5, 1, 0, 4]) + bytes(18), reply5(8)),
            ("unknown address type", b"\5\1\0" + bytes([5, 1, 0, 9, 1, 2, 3]), reply5(8)),
            ("unknown command", b"\5\1\0" + v5(9, "127.0.0.1", echo.port), reply5(7)),
            ("refused connection", b"\5\1\0" + v5(1, "127.0.0.1", closed), reply5(1)),
            ("empty domain", b"\5\1\0" + bytes([5, 1, 0, 3, 0, 0, 80]), reply5(1)),
            ("version 4 refused connection", v4(1, closed, "127.0.0.1"), REFUSED4),
            ("version 4 unknown command", v4(7, echo.port, "127.0.0.1"), REFUSED4),
            ("version 4 user id too long", v4(1, echo.port, "127.0.0.1", b"u" * 300), REFUSED4),
        ]
        for name, data, expected in cases:
            c = self.client(port)
            c.send(data)
            got = c.read_to_close()
            if data.startswith(b"\5"):
                self.assertEqual(got[:2], b"\5\0", name)
                got = got[2:]
            self.assertEqual(got, expected, name)
        # The log writer may still be behind the closes.
        for text in ("Unsupported or invalid address type (4) in SOCKS5 request - terminating",
                     "Unsupported or invalid address type (9) in SOCKS5 request - terminating",
                     "Invalid command received in SOCKS session - terminating"):
            self.wait_log(e, "SOCKS", re.escape(text))

        # A client that ends its sending side still reads the whole answer.
        def answer_at_end(conn):
            got = b""
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                got += data
            conn.sendall(b"answer to " + got)
            conn.close()
        asker = self.keep(LoopbackServer(answer_at_end))
        c = self.client(port)
        c.send(v4(1, asker.port, "127.0.0.1"))
        self.assertEqual(c.recv_exact(8), GRANTED4)
        c.send(b"a question")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.read_to_close(), b"answer to a question")

        # Not a SOCKS client: nothing is answered, nothing is requested.
        c = self.client(port)
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.read_to_close(), b"")

        # A version 4 request that stops after its fixed eight bytes.
        c = self.client(port)
        c.send(v4(1, echo.port, "127.0.0.1")[:8])
        self.assertEqual(c.read_to_close(), b"")
        text = "SOCKS4 Session did not send password - terminating"
        self.wait_log(e, "SOCKS", r"\d{10}\tRequested:\t%s\r$" % text)
        self.wait_log(e, "SOCKS", r"\d{10}\tError:\t%s\r$" % text)
        self.wait_log(e, "SOCKS", r"\d{10}\tTerminated exit code 0\r$")


class Bind(SocksCase):
    def test_back_connection_from_the_right_and_the_wrong_address(self):
        port = free_port()
        e = self.engine(socks_service("SOCKS", port), ports=[port])
        for version in (4, 5):
            for source, allowed in (("127.0.0.1", True), ("127.0.0.2", False)):
                name = "version %d, peer from %s" % (version, source)
                c = self.client(port)
                if version == 4:
                    c.send(v4(2, 21, "127.0.0.1"))
                    first = c.recv_exact(8)
                    self.assertEqual(first[:2], b"\0\x5a", name)
                    listen_port, listen_address = struct.unpack(">H", first[2:4])[0], socket.inet_ntoa(first[4:8])
                else:
                    self.assertEqual(c.negotiate(), b"\5\0")
                    c.send(v5(2, "127.0.0.1", 21))
                    first = c.recv_exact(10)
                    self.assertEqual(first[:4], b"\5\0\0\1", name)
                    listen_address, listen_port = socket.inet_ntoa(first[4:8]), struct.unpack(">H", first[8:10])[0]
                self.assertEqual(listen_address, "127.0.0.1", name)
                # The client may talk before the peer is there.
                c.send(b"early ")
                peer = self.keep(Client(listen_port, source))
                if not allowed:
                    self.assertEqual(c.read_to_close(), REFUSED4 if version == 4 else reply5(1), name)
                    self.assertTrue(peer.wait_closed(), name)
                    continue
                second = c.recv_exact(8 if version == 4 else 10)
                if version == 4:
                    self.assertEqual(second[:2], b"\0\x5a", name)
                else:
                    # The address and port of the host that connected back.
                    self.assertEqual(second, reply5(0, "127.0.0.1", peer.sock.getsockname()[1]), name)
                self.assertEqual(peer.read_until(b"early "), b"early ", name)
                peer.send(b"from the peer")
                self.assertEqual(c.recv_exact(13), b"from the peer", name)
                peer.close()
                self.assertEqual(c.read_to_close(), b"", name)
        log = e.log_text("SOCKS")
        self.assertIn("\tRequested:\tSOCKS4 Bind 127.0.0.1:21 - connected\r\n", log)
        self.assertIn("\tRequested:\tSOCKS5 Bind 127.0.0.1:21 - connected\r\n", log)
        self.assertIn("SOCKS Bind connection from 127.0.0.2 instead of 127.0.0.1 - terminating", log)


class UdpAssociate(SocksCase):
    def test_datagrams_through_the_relay(self):
        echo = self.keep(UdpEcho("127.0.0.1"))
        port = free_port()
        e = self.engine(socks_service("SOCKS", port, LogOptions=1023), ports=[port])
        # The client on an address of its own, so that the relay tells it
        # from the echo server.
        c = self.client(port, source="127.0.0.2")
        self.assertEqual(c.negotiate(), b"\5\0")
        inbound = free_port()
        c.send(v5(3, "0.0.0.0", inbound))
        answer = c.recv_exact(10)
        self.assertEqual(answer[:8], b"\5\0\0\1" + socket.inet_aton("127.0.0.1"))
        relay = struct.unpack(">H", answer[8:10])[0]

        mine = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(mine.close)
        mine.bind(("127.0.0.2", 0))
        mine.settimeout(10)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.3", 0))

        def header(address, port_):
            return b"\0\0\0\1" + socket.inet_aton(address) + struct.pack(">H", port_)

        # Before the client's first datagram nothing goes towards it.
        stranger.sendto(b"too soon", ("127.0.0.1", inbound))
        self.wait_log(e, "SOCKS", r"datagram from 127\.0\.0\.3:%d dropped before the client's first" %
                      stranger.getsockname()[1])
        # Too short for its own header: dropped, and the session goes on.
        mine.sendto(b"\0\0\0", ("127.0.0.1", relay))
        mine.sendto(header("127.0.0.1", echo.port) + b"ping", ("127.0.0.1", relay))
        data, sender = mine.recvfrom(65536)
        self.assertEqual(sender, ("127.0.0.1", relay))
        self.assertEqual(data, header("127.0.0.1", echo.port) + b"ping")
        # A large datagram, and one naming its destination by name.
        big = os.urandom(60000)
        mine.sendto(header("127.0.0.1", echo.port) + big, ("127.0.0.1", relay))
        self.assertEqual(mine.recvfrom(65536)[0], header("127.0.0.1", echo.port) + big)
        mine.sendto(b"\0\0\0\3\x09localhost" + struct.pack(">H", echo.port) + b"named", ("127.0.0.1", relay))
        self.assertEqual(mine.recvfrom(65536)[0], header("127.0.0.1", echo.port) + b"named")
        # Datagrams to the inbound port reach the client now, with the sender.
        stranger.sendto(b"inbound", ("127.0.0.1", inbound))
        self.assertEqual(mine.recvfrom(65536)[0], header("127.0.0.3", stranger.getsockname()[1]) + b"inbound")
        # Never to the engine's own ports.
        mine.sendto(header("127.0.0.1", relay) + b"loop", ("127.0.0.1", relay))
        mine.sendto(header("127.0.0.1", port) + b"loop", ("127.0.0.1", relay))
        self.wait_log(e, "SOCKS", r"datagram to the engine's own port 127\.0\.0\.1:%d dropped" % relay)
        self.wait_log(e, "SOCKS", r"datagram to the engine's own port 127\.0\.0\.1:%d dropped" % port)
        mine.sendto(header("127.0.0.1", echo.port) + b"still here", ("127.0.0.1", relay))
        self.assertEqual(mine.recvfrom(65536)[0], header("127.0.0.1", echo.port) + b"still here")

        # A fragment ends the whole association.
        mine.sendto(b"\0\0\1\1" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo.port) + b"x",
                    ("127.0.0.1", relay))
        self.assertEqual(c.read_to_close(), b"")
        # The log line is written on the log manager's thread, possibly after the close.
        self.wait_log(e, "SOCKS", r"Fragmented SOCKS5 datagram - terminating")
        log = e.log_text("SOCKS")
        self.assertIn("\tRequested:\tSOCKS5 UDP Associate 0.0.0.0:%d\r\n" % inbound, log)


class OriginHandler(BaseHTTPRequestHandler):
    seen = []

    def _answer(self):
        OriginHandler.seen.append("%s %s" % (self.command, self.path))
        body = ("%s %s from the origin\n" % (self.command, self.path)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        if self.path.endswith(".html"):
            # A page a web cache may keep for days.
            self.send_header("Content-Type", "text/html")
            self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_HEAD = do_POST = do_OPTIONS = _answer

    def log_message(self, *args):
        pass


class Handover(SocksCase):
    def origin(self, port):
        """An origin on a web port of the given loopback address, or a skip when the port is taken."""
        for address in ("127.0.0.1",):
            try:
                server = ThreadingHTTPServer((address, port), OriginHandler)
            except OSError:
                self.skipTest("port %d on %s is in use" % (port, address))
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
            return server

    def test_web_requests_go_to_the_www_service(self):
        self.origin(80)
        www, socks_port, other, uncached = free_port(), free_port(), free_port(), free_port()
        e = self.engine(service("CWWWService", "WWW Proxy", www, LogOptions=255),
                        socks_service("SOCKS", socks_port, UseSpecifiedPolicy=1, HTTPPolicy="WWW Proxy",
                                      DoReverseLookups=1),
                        socks_service("Lost", other, UseSpecifiedPolicy=1, HTTPPolicy="No such service"),
                        socks_service("Uncached", uncached, UseSpecifiedPolicy=1, HTTPPolicy="WWW Proxy",
                                      CacheReferredHTTPRequests=0),
                        ports=[www, socks_port, other, uncached])
        result, body = self.curl("--socks5", "127.0.0.1:%d" % socks_port, "http://127.0.0.1/page?x=1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(body, b"GET /page?x=1 from the origin\n")
        # The WWW service logs the request, for the address the client asked
        # for; the SOCKS description shows the reverse name.
        self.wait_log(e, "WWW Proxy", r"\tRequested:\thttp://127\.0\.0\.1/page\r$")
        self.assertIn("\tRequested:\tSOCKS5 Connect localhost:80\r\n", e.log_text("SOCKS"))

        # First words in any case are handed over; others are relayed.
        for first, handed in ((b"get /lower HTTP/1.0\r\n\r\n", True), (b"HEAD /head HTTP/1.0\r\n\r\n", True),
                              (b"OPTIONS /opt HTTP/1.0\r\n\r\n", False)):
            c = self.client(socks_port)
            self.assertEqual(c.negotiate(), b"\5\0")
            c.send(v5(1, "127.0.0.1", 80))
            self.assertEqual(c.recv_exact(10)[:4], b"\5\0\0\1")
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The first word split early: it is waited for.
            c.send(first[:2])
            c.send(first[2:])
            answer = c.read_to_close()
            self.assertIsNotNone(answer)
            path = first.split()[1].decode()
            if handed:
                self.wait_log(e, "WWW Proxy", r"\tRequested:\thttp://127\.0\.0\.1%s\r$" % re.escape(path))
            else:
                self.assertIn(b"OPTIONS /opt from the origin", answer)
                self.assertNotIn(path, e.log_text("WWW Proxy"))
        # A handed-over session leaves no Traffic or Terminated lines of its own.
        socks_log = e.log_text("SOCKS")
        numbers = re.findall(r"\t(\d{10})\tRequested:\tSOCKS5 Connect localhost:80\r$", socks_log, re.M)
        self.assertEqual(len(numbers), 4, socks_log)
        for number in numbers[:3]:
            self.assertNotIn("\t%s\tTerminated" % number, socks_log)

        # The second fetch of a page the cache keeps is answered from it: the
        # origin sees one request.
        OriginHandler.seen.clear()
        for _ in range(2):
            result, body = self.curl("--socks5", "127.0.0.1:%d" % socks_port, "http://127.0.0.1/kept.html")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(body, b"GET /kept.html from the origin\n")
        self.assertEqual(OriginHandler.seen, ["GET /kept.html"])
        # A service that does not let the cache answer its requests.
        result, body = self.curl("--socks5", "127.0.0.1:%d" % uncached, "http://127.0.0.1/kept.html")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(OriginHandler.seen, ["GET /kept.html"] * 2)

        # A policy that names no service ends the session.
        c = self.client(other)
        self.assertEqual(c.negotiate(), b"\5\0")
        c.send(v5(1, "127.0.0.1", 80))
        self.assertEqual(c.recv_exact(10)[:4], b"\5\0\0\1")
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(c.read_to_close(), b"")
        self.wait_log(e, "Lost", r"\tError:\tCould not lookup specified WWW Server for HTTP Handover\r$")


if __name__ == "__main__":
    unittest.main()
