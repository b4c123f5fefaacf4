"""TCP and UDP port mappings end to end: forwarding to local servers with
real clients, the choice of destination by user, location, order and default,
the half-closed client, refusals and their log lines, per-sender UDP sessions
with their idle end, whole large datagrams, a flood of UDP senders, and two
engines linked by an encrypted mapping."""
import functools
import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

from portava import (Engine, EngineTestCase, LoopbackServer, UdpEchoServer, count_fds_and_threads, free_port,
                     listening, mapping_rules, reg, remote_control, scramble, service, user, wait_for)

LINE = r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t%s\t%s\t\d{10}\t"


def tcp_mapping(name, port, **values):
    return service("CTCPMappingService", name, port, **values)


def udp_mapping(name, port, **values):
    return service("CUDPMappingService", name, port, **values)


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def tagged(tag):
    """A server that answers every connection with its tag, then echoes."""
    def serve(c):
        c.sendall(tag)
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)
    return serve


def echo_until_eof(c):
    """Echoes, and closes once the client has ended its sending side."""
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)


def connect(port, source="127.0.0.1", timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def read_exactly(sock, count, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_to_eof(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class MappingCase(EngineTestCase):
    def engine(self, *sections):
        e = self.keep(Engine(reg(remote_control(), *sections)))
        e.start()
        return e

    def log(self, e, name, pattern):
        found = wait_for(lambda: re.search(pattern, e.log_text(name), re.M))
        self.assertIsNotNone(found, e.log_text(name))
        return found


class TCPMapping(MappingCase):
    def test_curl_and_a_byte_stream_through_one_mapping(self):
        root = tempfile.mkdtemp(prefix="portava-web-")
        self.addCleanup(shutil.rmtree, root, True)
        body = bytes(range(256)) * 400
        with open(os.path.join(root, "page.bin"), "wb") as f:
            f.write(body)
        http = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
        threading.Thread(target=http.serve_forever, daemon=True).start()
        self.addCleanup(http.server_close)
        self.addCleanup(http.shutdown)
        echo = self.keep(LoopbackServer(echo_until_eof))
        web, stream = free_port(), free_port()
        e = self.engine(tcp_mapping("Web", web, LogOptions=255),
                        *mapping_rules("Web", [{"Host": "127.0.0.1", "Port": http.server_address[1]}]),
                        tcp_mapping("Stream", stream, LogOptions=255),
                        *mapping_rules("Stream", [{"Host": "localhost", "Port": echo.port}]))
        connect(web).close()
        page = subprocess.run(["curl", "-s", "-S", "-f", "--max-time", "20", "http://127.0.0.1:%d/page.bin" % web],
                              capture_output=True, timeout=30)
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertEqual(page.stdout, body)
        self.log(e, "Web", (LINE % (r"127\.0\.0\.1", "Guest")) + r"Requested:\tTCPMapping: Connected to 127\.0\.0\.1:%d\r$"
                 % http.server_address[1])

        # A megabyte each way, then the client ends only its sending side and
        # still receives everything the server sends back.
        c = connect(stream)
        payload = bytes(range(256)) * 4096
        sender = threading.Thread(target=c.sendall, args=(payload,))
        sender.start()
        got = read_exactly(c, len(payload))
        sender.join()
        self.assertEqual(got, payload)
        c.sendall(b"last words")
        c.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_eof(c), b"last words")
        c.close()
        log = self.log(e, "Stream", r"Traffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t\d+s\r$")
        self.assertEqual([int(log.group(i)) for i in range(1, 5)], [len(payload) + 10] * 4)
        self.assertRegex(e.log_text("Stream"), r"Requested:\tTCPMapping: Connected to localhost:%d\r\n" % echo.port)
        self.assertRegex(e.log_text("Stream"), r"Terminated exit code 0\r\n")

    def test_destination_by_user_location_order_and_default(self):
        a, b, c, d, x, y = (self.keep(LoopbackServer(tagged(t))) for t in (b"A", b"B", b"C", b"D", b"X", b"Y"))
        chosen, strict = free_port(), free_port()
        rules = [
            {"Host": "127.0.0.1", "Port": a.port, "SpecifyUser": 1, "UserName": "Friends"},
            {"Host": "127.0.0.1", "Port": b.port, "SpecifyLocation": 1, "included": ["127.0.0.3", "127.0.0.4"],
             "excluded": ["127.0.0.4"]},
            {"Host": "127.0.0.1", "Port": c.port, "Enabled": 0},
        ]
        # Keys made out of order: the numbers decide, so Mapping2 wins over Mapping10.
        ordered = [{"Host": "127.0.0.1", "Port": x.port, "SpecifyLocation": 1, "included": ["127.0.0.5"]},
                   {"Host": "127.0.0.1", "Port": y.port, "SpecifyLocation": 1, "included": ["127.0.0.5"]}]
        e = self.engine(
            user("Alice"),
            ("UserDatabase\\Friends", {"Type": "Group", "Name": "Friends"}),
            ("UserDatabase\\Friends\\Members", {"Alice": 0}),
            ("Locations\\Location0", {"Filter": "127.0.0.2", "Username": "Alice"}),
            tcp_mapping("Chosen", chosen),
            *mapping_rules("Chosen", rules, allow_default=1, default=("127.0.0.1", d.port)),
            tcp_mapping("Strict", strict),
            *mapping_rules("Strict", ordered, names=["Mapping10", "Mapping2"]))
        connect(chosen).close()
        for source, tag in (("127.0.0.2", b"A"), ("127.0.0.3", b"B"), ("127.0.0.4", b"D"), ("127.0.0.1", b"D")):
            with self.subTest(source=source):
                s = connect(chosen, source)
                self.assertEqual(read_exactly(s, 1), tag)
                s.close()
        s = connect(strict, "127.0.0.5")
        self.assertEqual(read_exactly(s, 1), b"Y")
        s.close()

        # No rule for this client and no default: closed without a byte.
        s = connect(strict, "127.0.0.1")
        self.assertEqual(read_to_eof(s), b"")
        s.close()
        self.log(e, "Strict", (LINE % (r"127\.0\.0\.1", "Guest")) +
                 r"Failed authorisation:\tNo mapping or default not allowed - terminating\r$")

    def test_refused_destination_and_refused_client(self):
        closed = free_port()
        port, locked, itself = free_port(), free_port(), free_port()
        e = self.engine(tcp_mapping("Itself", itself, LogOptions=255),
                        *mapping_rules("Itself", [{"Host": "127.0.0.1", "Port": itself}]),
                        tcp_mapping("Dead", port, LogOptions=255),
                        *mapping_rules("Dead", [{"Host": "127.0.0.1", "Port": closed}]),
                        tcp_mapping("Locked", locked),
                        *mapping_rules("Locked", [{"Host": "127.0.0.1", "Port": closed}]),
                        ("Services\\Locked\\AccessRights", {"RightType": 0, "IncludeDefaultRights": 0}))
        s = connect(port)
        self.assertEqual(read_to_eof(s), b"")
        self.log(e, "Dead", r"Error:\tCaught socket exception in CTCPMappingSession::Initialize\(\) "
                            r"Connection refused by Remote Host - terminating\r$")
        self.log(e, "Dead", r"Terminated exit code 1\r$")
        # A mapping that leads back to itself is refused, not followed round.
        s = connect(itself)
        self.assertEqual(read_to_eof(s), b"")
        self.log(e, "Itself", r"Error:\tCaught socket exception in CTCPMappingSession::Initialize\(\) .* - terminating\r$")
        self.assertEqual(e.log_text("Itself").count("Created:"), 1)
        s = connect(locked)
        self.assertEqual(read_to_eof(s), b"")
        self.log(e, "Locked", (LINE % (r"127\.0\.0\.1", "Guest")) + r"Failed authorisation:\tTCPMapping:\r$")


class UDPMapping(MappingCase):
    def client(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        self.addCleanup(s.close)
        return s

    def exchange(self, s, port, data, attempts=20):
        """Sends until an answer comes (the service may still be starting)."""
        for _ in range(attempts):
            s.sendto(data, ("127.0.0.1", port))
            s.settimeout(0.5)
            try:
                return s.recvfrom(70000)
            except socket.timeout:
                continue
            finally:
                s.settimeout(10)
        self.fail("no answer from the UDP mapping on %d" % port)

    def test_two_senders_their_replies_and_idle_end(self):
        echo = self.keep(UdpEchoServer(b"echo:"))
        port = free_port()
        e = self.engine(udp_mapping("Udp", port, LogOptions=255, SessionTimeout=2),
                        *mapping_rules("Udp", [{"Host": "127.0.0.1", "Port": echo.port}]))
        first, second = self.client(), self.client()
        data, sender = self.exchange(first, port, b"one")
        self.assertEqual((data, sender), (b"echo:one", ("127.0.0.1", port)))
        data, sender = self.exchange(second, port, b"two")
        self.assertEqual((data, sender), (b"echo:two", ("127.0.0.1", port)))
        # Whole datagrams both ways, far past 8 KiB.
        big = bytes(range(256)) * 250
        first.sendto(big, ("127.0.0.1", port))
        self.assertEqual(first.recvfrom(70000)[0], b"echo:" + big)
        second.sendto(b"again", ("127.0.0.1", port))
        self.assertEqual(second.recvfrom(70000)[0], b"echo:again")
        # One destination socket per sender: the server saw two sources.
        self.assertEqual(len({s for s, _ in echo.received}), 2)

        for s in (first, second):
            key = r"127\.0\.0\.1:%d" % s.getsockname()[1]
            self.log(e, "Udp", r"Requested:\tUDPMapping: %s -> 127\.0\.0\.1:%d\r$" % (key, echo.port))
        ends = wait_for(lambda: len(re.findall(r"Terminated exit code 2\r$", e.log_text("Udp"), re.M)) >= 2,
                        timeout=15)
        self.assertTrue(ends, e.log_text("Udp"))
        traffic = re.findall(r"Traffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t", e.log_text("Udp"))
        self.assertIn((str(8 + 5 + len(big)), str(3 + len(big)), str(3 + len(big)), str(8 + 5 + len(big))),
                      traffic)

    def test_no_destination_and_a_flood_of_senders(self):
        echo = self.keep(UdpEchoServer())
        strict, flooded = free_port(), free_port()
        e = self.engine(udp_mapping("Strict", strict),
                        *mapping_rules("Strict", [{"Host": "127.0.0.1", "Port": echo.port, "SpecifyLocation": 1,
                                                   "included": ["127.0.0.9"]}]),
                        udp_mapping("Flood", flooded, SessionTimeout=15),
                        *mapping_rules("Flood", [], allow_default=1, default=("127.0.0.1", echo.port)))
        s = self.client()
        self.exchange(s, flooded, b"ready")
        for _ in range(3):
            s.sendto(b"nobody answers", ("127.0.0.1", strict))
        self.log(e, "Strict", (LINE % (r"127\.0\.0\.1", "Guest")) +
                 r"Failed authorisation:\tNo mapping or default not allowed - terminating\r$")
        self.assertEqual(echo.received[-1][1], b"ready")

        fds_before, _ = count_fds_and_threads(e.proc.pid)
        senders, answered = [], 0
        self.addCleanup(lambda: [c.close() for c in senders])
        # In batches that the service's receive queue holds, each batch's
        # answers awaited, so that the kernel drops nothing on the way in.
        for _ in range(1100 // 25):
            batch = []
            for _ in range(25):
                c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                c.bind(("127.0.0.1", 0))
                c.setblocking(False)
                c.sendto(b"x", ("127.0.0.1", flooded))
                batch.append(c)
            senders += batch
            waiting, deadline = selectors.DefaultSelector(), time.monotonic() + 3
            for c in batch:
                waiting.register(c, selectors.EVENT_READ)
            while waiting.get_map() and time.monotonic() < deadline:
                for key, _ in waiting.select(0.2):
                    key.fileobj.recvfrom(100)
                    waiting.unregister(key.fileobj)
                    answered += 1
            waiting.close()
        # One session was there already ("ready"); no sender past the bound was served.
        self.assertLessEqual(answered, 1023)
        self.assertGreater(answered, 900)
        self.log(e, "Flood", r"Error:\tSession limit of 1024 senders reached - datagrams of new senders are dropped\r$")
        fds_peak, _ = count_fds_and_threads(e.proc.pid)
        self.assertLessEqual(fds_peak, fds_before + 1024)
        # Once the idle sessions have ended their sockets are gone, and new senders are served again.
        self.assertTrue(wait_for(lambda: count_fds_and_threads(e.proc.pid)[0] <= fds_before + 5, timeout=60))
        self.assertEqual(self.exchange(self.client(), flooded, b"after")[0], b"after")
        self.assertEqual(e.log_text("Flood").count("Session limit of"), 1)



class RecordingRelay:
    """A loopback TCP relay to `target_port` that keeps every byte it carries,
    both ways, as a capture of the link would."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.recorded = bytearray()
        self.lock = threading.Lock()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                s = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            except OSError:
                c.close()
                continue
            self.conns += [c, s]
            for a, b in ((c, s), (s, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    b.shutdown(socket.SHUT_WR)
                    return
                with self.lock:
                    self.recorded += data
                b.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def stored_password(text):
    return scramble(text.encode()) + b"\0"


class EncryptedLink(MappingCase):
    def test_two_engines_over_an_encrypted_link(self):
        seen = []

        def recording_echo(c):
            with c:
                while True:
                    data = c.recv(65536)
                    if not data:
                        return
                    seen.append(data)
                    c.sendall(data)
        echo = self.keep(LoopbackServer(recording_echo))
        inbound, fixed = free_port(), free_port()
        b = self.engine(user("linker", "s3cret"), user("off", "s3cret", AccountEnabled=0),
                        tcp_mapping("Inbound", inbound, LogOptions=255, EncryptConnectionsIn=1),
                        *mapping_rules("Inbound", [{"Host": "127.0.0.1", "Port": echo.port}]),
                        tcp_mapping("Fixed", fixed, EncryptConnectionsIn=1, SpecifyUserForIncomingConnection=1,
                                    UsernameIn="bridge", PasswordIn=stored_password("s3cret")),
                        *mapping_rules("Fixed", [{"Host": "127.0.0.1", "Port": echo.port}]))
        for port in (inbound, fixed):
            self.assertTrue(wait_for(lambda: listening(port)))
        relay = self.keep(RecordingRelay(inbound))
        outbound, bad_password, wrong_user, disabled = free_port(), free_port(), free_port(), free_port()
        link = {"EncryptConnectionsOut": 1, "UsernameOut": "linker"}
        a = self.engine(tcp_mapping("Outbound", outbound, LogOptions=255, PasswordOut=stored_password("s3cret"), **link),
                        *mapping_rules("Outbound", [{"Host": "127.0.0.1", "Port": relay.port}]),
                        tcp_mapping("BadPassword", bad_password, PasswordOut=stored_password("guess"), **link),
                        *mapping_rules("BadPassword", [{"Host": "127.0.0.1", "Port": inbound}]),
                        tcp_mapping("WrongUser", wrong_user, PasswordOut=stored_password("s3cret"), **link),
                        *mapping_rules("WrongUser", [{"Host": "127.0.0.1", "Port": fixed}]),
                        tcp_mapping("Disabled", disabled, EncryptConnectionsOut=1, UsernameOut="off",
                                    PasswordOut=stored_password("s3cret")),
                        *mapping_rules("Disabled", [{"Host": "127.0.0.1", "Port": inbound}]))

        c = connect(outbound)
        payload = b"plain words that only the two ends may read. " * 2000
        sender = threading.Thread(target=c.sendall, args=(payload,))
        sender.start()
        self.assertEqual(read_exactly(c, len(payload)), payload)
        sender.join()
        c.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_eof(c), b"")
        c.close()
        # In clear at the far end, ciphertext on the link: the relay saw the
        # handshake and as many bytes again as were sent, none of them readable.
        self.assertEqual(b"".join(seen), payload)
        with relay.lock:
            recorded = bytes(relay.recorded)
        self.assertGreaterEqual(len(recorded), 2 * len(payload))
        self.assertNotIn(b"plain words", recorded)
        self.assertNotIn(b"s3cret", recorded)
        self.log(b, "Inbound", r"Requested:\tTCPMapping: Connected to 127\.0\.0\.1:%d\r$" % echo.port)
        self.log(a, "Outbound", r"Requested:\tTCPMapping: Connected to 127\.0\.0\.1:%d\r$" % relay.port)

        for port, far, far_line, near_line in (
                (bad_password, "Inbound", r"User linker failed password", r"Failed authentication with the server"),
                (wrong_user, "Fixed", r"Wrong username", r"Failed authentication with the server"),
                (disabled, "Inbound", r"User off is disabled", r"Failed authentication with the server")):
            with self.subTest(far=far):
                s = connect(port)
                self.assertEqual(read_to_eof(s), b"")
                s.close()
                self.log(b, far, r"Error:\tCaught socket exception in CTCPMappingSession::Initialize\(\) %s - "
                                 r"terminating\r$" % far_line)
        self.log(a, "BadPassword", r"Error:\tCaught socket exception in CTCPMappingSession::Initialize\(\) "
                                   r"Failed authentication with the server - terminating\r$")
        self.log(a, "WrongUser", r"Failed authentication with the server - terminating\r$")


if __name__ == "__main__":
    unittest.main()
