"""The RealAudio and VDOLive gateways end to end, between a scripted player and
a scripted server built from the gateways' message layouts: the control
dialogue and first messages, the rewrite of the player's UDP port, datagrams
both ways at their largest sizes, non-proxy players, refused input and either
side closing first."""
import re
import socket
import struct
import time
import unittest

from portava import (EngineTestCase, Engine, count_fds_and_threads, free_port, reg, remote_control, service,
                     settled_counts, wait_for)

LOOPBACK = "127.0.0.1"
# A second loopback address: a sender that is not the server.
STRANGER = "127.0.0.2"
CONNECTED_OK = b"\x00\x0e\x06\x00Connected OK"
BAD_INFO = b"\x00\x11\x06\x02Bad Info Passed"
HELLO_ANSWER = b"\x02\x00\x01\x01"


def ra(kind, payload=b"", length=None):
    """A RealAudio control message: length (type and payload), type, payload."""
    return struct.pack(">HB", 1 + len(payload) if length is None else length, kind) + payload


def vdo(kind, body):
    """A VDOLive message: length (type and body), type, body."""
    return struct.pack(">II", 4 + len(body), kind) + body


def vdo_text(text, pad=True):
    return struct.pack(">I", len(text)) + text + (b"\0" * ((4 - len(text) % 4) % 4) if pad else b"")


def vdo_target(port, host, file):
    return vdo(32, struct.pack(">I", port) + vdo_text(host) + vdo_text(file, pad=False))


def vdo_player_port(text, port):
    return vdo(6, vdo_text(text) + b"\xee" * 8 + struct.pack(">I", port))


def recv_exact(sock, count, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("got %d of %d bytes: %r" % (len(data), count, data[-100:]))
        sock.settimeout(left)
        try:
            piece = sock.recv(count - len(data))
        except socket.timeout:
            continue
        if not piece:
            raise AssertionError("closed after %d of %d bytes: %r" % (len(data), count, data[-100:]))
        data += piece
    return data


def rest_until_closed(sock, timeout=10.0):
    """What arrives until the peer closes; fails at the deadline."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece
    raise AssertionError("still open; got %r" % data[-100:])


def datagram_socket(address=LOOPBACK):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(10)
    return s


class ScriptedServer:
    """An audio or video server: a TCP listener and a datagram socket on loopback."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.udp = datagram_socket()
        self.conns = []

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        self.conns.append(conn)
        return conn

    def close(self):
        for s in [self.listener, self.udp] + self.conns:
            s.close()


class Player:
    """A player's TCP connection to the gateway, and its own datagram socket."""

    def __init__(self, port):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.udp = datagram_socket()
        self.udp_port = self.udp.getsockname()[1]

    def send(self, data):
        self.sock.sendall(data)

    def send_in_pieces(self, data, cuts):
        """Sends the bytes split at the offsets, pausing so that the gateway
        is likely to see each piece on its own (the result must not depend on it)."""
        start = 0
        for cut in list(cuts) + [len(data)]:
            self.sock.sendall(data[start:cut])
            start = cut
            time.sleep(0.05)

    def recv(self, count):
        return recv_exact(self.sock, count)

    def close(self):
        self.sock.close()
        self.udp.close()


def connect_player(port):
    player = wait_for(lambda: _try(lambda: Player(port)), timeout=10)
    if player is None:
        raise AssertionError("the engine never listened on %d" % port)
    return player


def _try(make):
    try:
        return make()
    except OSError:
        return None


def session_lines(log, number):
    return [line for line in log.split("\r\n") if "\t%010d\t" % number in line]


class StreamingCase(EngineTestCase):
    def engine(self, *services):
        e = self.keep(Engine(reg(remote_control(), *services)))
        e.start()
        return e

    def server(self):
        return self.keep(ScriptedServer())

    def player(self, port):
        return self.keep(connect_player(port))

    def wait_log(self, e, name, pattern, timeout=10.0):
        """The log text once the pattern matches a line of it."""
        regex = re.compile(pattern, re.M)
        text = wait_for(lambda: (lambda t: t if regex.search(t) else None)(e.log_text(name)), timeout)
        self.assertIsNotNone(text, "no %r in:\n%s" % (pattern, e.log_text(name)))
        return text

    def ended(self, e, name, number, code):
        return self.wait_log(e, name, r"\t%010d\tTerminated exit code %d\r$" % (number, code))

    def traffic(self, e, name, number):
        log = self.wait_log(e, name, r"\t%010d\tTraffic\t" % number)
        found = re.search(r"\t%010d\tTraffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t" % number, log)
        return tuple(int(found.group(i)) for i in range(1, 5))

    def assert_datagram(self, sock, data):
        got, sender = sock.recvfrom(65536)
        self.assertEqual(got, data)
        return sender


def realaudio(name, port, **values):
    return service("CRealAudioService", name, port, LogOptions=255, **values)


def vdolive(name, port, **values):
    return service("CVDOLiveService", name, port, LogOptions=255, **values)


class RealAudio(StreamingCase):
    def test_dialogue_port_rewrite_datagrams_and_server_closing(self):
        server = self.server()
        port = free_port()
        # An upstream SOCKS server that does not exist: this gateway always
        # connects directly.
        e = self.engine(realaudio("RealAudio", port, ConnectMethod=2, ProxyServer=LOOPBACK, ProxyPort=free_port()))
        p = self.player(port)

        p.send(ra(1, b"\x07"))
        self.assertEqual(p.recv(4), HELLO_ANSWER)
        dialogue = ra(2, b"127.0.0.1") + ra(3, struct.pack(">H", server.port)) + ra(4, struct.pack(">H", 10)) + ra(0)
        p.send(dialogue)
        self.assertEqual(p.recv(len(CONNECTED_OK)), CONNECTED_OK)
        s = server.accept()
        self.wait_log(e, "RealAudio", r"\t0000000001\tRequested:\tRealAudio: 127\.0\.0\.1\r$")

        # The first data packet, one byte short of its port first.
        packet = bytes(range(100, 110)) + struct.pack(">H", p.udp_port) + b"rest of the first packet"
        p.send_in_pieces(packet, [11])
        forwarded = recv_exact(s, len(packet))
        gateway_port = struct.unpack(">H", forwarded[10:12])[0]
        self.assertEqual(forwarded[:10] + forwarded[12:], packet[:10] + packet[12:])
        self.assertNotEqual(gateway_port, p.udp_port)

        # Only the server's address may fix the sender; the sender is then the
        # only one heard. The largest datagram passes whole, a longer one not at all.
        stranger = self.keep(datagram_socket(STRANGER))
        same_address = self.keep(datagram_socket())
        stranger.sendto(b"stranger first", (LOOPBACK, gateway_port))
        server.udp.sendto(b"a" * 512, (LOOPBACK, gateway_port))
        gateway_player_side = self.assert_datagram(p.udp, b"a" * 512)
        server.udp.sendto(b"b" * 513, (LOOPBACK, gateway_port))
        stranger.sendto(b"stranger later", (LOOPBACK, gateway_port))
        same_address.sendto(b"another port", (LOOPBACK, gateway_port))
        # An empty datagram is taken too, not left queued ahead of the next.
        server.udp.sendto(b"", (LOOPBACK, gateway_port))
        server.udp.sendto(b"c", (LOOPBACK, gateway_port))
        self.assertEqual(gateway_player_side[0], LOOPBACK)
        self.assertEqual(self.assert_datagram(p.udp, b"c"), gateway_player_side)

        # The player's own datagrams are read and dropped.
        for _ in range(3):
            p.udp.sendto(b"p" * 100, gateway_player_side)

        p.send(b"more from the player")
        self.assertEqual(recv_exact(s, 20), b"more from the player")
        s.sendall(b"from the server")
        self.assertEqual(p.recv(15), b"from the server")

        s.close()
        self.assertEqual(rest_until_closed(p.sock), b"")
        self.ended(e, "RealAudio", 1, 0)
        sent_to_client, from_client, sent_to_server, from_server = self.traffic(e, "RealAudio", 1)
        self.assertEqual(sent_to_client, 4 + len(CONNECTED_OK) + 15 + 512 + 1)
        self.assertEqual(from_client, 4 + len(dialogue) + len(packet) + 20 + 300)
        self.assertEqual(sent_to_server, len(packet) + 20)
        # Datagrams read from the server's side count, the dropped ones too.
        self.assertEqual(from_server, 15 + len(b"stranger first") + 512 + 513 + 1)

    def test_dialogue_edges(self):
        server = self.server()
        closed_port = free_port()
        port = free_port()
        e = self.engine(realaudio("RA", port))
        host = ra(2, b"127.0.0.1")
        to_server = ra(3, struct.pack(">H", server.port))
        # (what, bytes sent, reply expected before the close, error entry, exit code)
        refusals = [
            ("connect before any host", ra(0), BAD_INFO,
             "Bad protocol - no server name given or bad port number", 0),
            ("a 3-byte port payload is read as the next message: a hello", host + ra(3, b"\x00\x02\x01", length=4)
             + b"\x09" + ra(0), HELLO_ANSWER + BAD_INFO, "Bad protocol - no server name given or bad port number", 0),
            ("host of 256 characters", ra(2, b"h" * 256), BAD_INFO,
             "Bad protocol - server name longer than 255 characters", 1),
            ("server unreachable", host + ra(3, struct.pack(">H", closed_port)) + ra(0),
             b"\x00\x23\x06\x01Connection refused by Remote Host",
             "Caught socket exception in CRealAudioSession::ReadPacket() Connection refused by Remote Host "
             "- terminating", 1),
            ("port position past any first packet", host + to_server + ra(4, struct.pack(">H", 2047)) + ra(0)
             + b"first data", CONNECTED_OK, "Bad protocol - UDP port position 2047 lies beyond the first data packet",
             1),
        ]
        # A player opens the dialogue with a hello; anything else is a non-proxy request.
        hello = ra(1, b"\x01")
        for number, (what, data, reply, error, code) in enumerate(refusals, start=1):
            with self.subTest(what):
                p = self.player(port)
                p.send(hello + data)
                self.assertEqual(rest_until_closed(p.sock), HELLO_ANSWER + reply)
                log = self.ended(e, "RA", number, code)
                self.assertIn("\tError:\t%s\r" % error, "\r\n".join(session_lines(log, number)))
                p.close()
        # The connection of the refused port position, made before the refusal.
        server.accept()

        # Every message split across reads, a long type-6 payload dropped
        # whole, and TCP only: the first data packet goes on unchanged.
        p = self.player(port)
        dialogue = hello + ra(6, b"x" * 1000) + ra(5, b"\x01") + host + to_server + ra(0)
        p.send_in_pieces(dialogue, [1, 2, 3, 5, 500, 1007, 1008, 1009, 1011] + list(range(1012, len(dialogue))))
        self.assertEqual(p.recv(4 + len(CONNECTED_OK)), HELLO_ANSWER + CONNECTED_OK)
        s = server.accept()
        p.send(b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c")
        self.assertEqual(recv_exact(s, 13), b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c")
        # The player closing first ends the session with code 1 and closes the server's side.
        p.close()
        self.assertEqual(rest_until_closed(s), b"")
        self.ended(e, "RA", len(refusals) + 1, 1)

    def test_non_proxy_players(self):
        server = self.server()
        rejecting, forwarding = free_port(), free_port()
        e = self.engine(realaudio("Reject", rejecting),
                        realaudio("Forward", forwarding, NonProxyRequestAction=1, NonProxyRequestHost=LOOPBACK,
                                  NonProxyRequestPort=server.port))
        p = self.player(rejecting)
        p.send(b"\x00\x10\x02 not a control dialogue")
        self.assertEqual(rest_until_closed(p.sock), BAD_INFO)
        log = self.ended(e, "Reject", 1, 0)
        self.assertIn("\tError:\tNon proxy request rejected\r", log)

        # Sent on without a reply; the first packet, its first two bytes on
        # their own, carries the player's port at 9.
        p = self.player(forwarding)
        packet = b"PNA" + b"\x00" * 6 + struct.pack(">H", p.udp_port) + b" request"
        p.send_in_pieces(packet, [2])
        s = server.accept()
        forwarded = recv_exact(s, len(packet))
        self.assertEqual(forwarded[:9] + forwarded[11:], packet[:9] + packet[11:])
        gateway_port = struct.unpack(">H", forwarded[9:11])[0]
        s.sendall(b"the server answers")
        self.assertEqual(p.recv(18), b"the server answers")
        server.udp.sendto(b"audio", (LOOPBACK, gateway_port))
        self.assert_datagram(p.udp, b"audio")
        self.wait_log(e, "Forward", r"\t0000000002\tRequested:\tRealAudio: 127\.0\.0\.1:%d\r$" % server.port)
        # Stopping the engine ends the streaming session and closes both sides.
        self.assertEqual(e.stop(timeout=20), 0)
        self.assertEqual(rest_until_closed(p.sock), b"")
        self.assertEqual(rest_until_closed(s), b"")


class VDOLive(StreamingCase):
    def test_first_message_port_rewrites_datagrams_and_player_closing(self):
        server = self.server()
        port = free_port()
        e = self.engine(vdolive("VDOLive", port))
        p = self.player(port)

        # Host length 9 padded with 3 bytes; the message arrives in three pieces.
        first = vdo_target(server.port, b"127.0.0.1", b"clip")
        p.send_in_pieces(first, [2, 13])
        s = server.accept()
        self.wait_log(e, "VDOLive", r"\t0000000001\tRequested:\tVDOLive://127\.0\.0\.1:%d/clip\r$" % server.port)

        announce = vdo_player_port(b"abcde", p.udp_port)
        other_case = vdo(1, b"vdo live" + struct.pack(">I", p.udp_port))
        tagged = vdo(1, b"VDO Live" + struct.pack(">I", p.udp_port) + b"tail")
        after = vdo_player_port(b"zz", p.udp_port) + b"plain data"
        p.send(announce + other_case + tagged + after)
        # The first message never reaches the server: the announcement comes first.
        got = recv_exact(s, len(announce) + len(other_case) + len(tagged) + len(after))
        gateway_port = struct.unpack(">I", got[28:32])[0]
        self.assertNotEqual(gateway_port, p.udp_port)
        self.assertEqual(got[:28] + got[32:len(announce)], announce[:28] + announce[32:])
        rest = got[len(announce):]
        self.assertEqual(rest[:len(other_case)], other_case)
        rest = rest[len(other_case):]
        self.assertEqual(rest[:len(tagged)], tagged[:16] + struct.pack(">I", gateway_port) + tagged[20:])
        self.assertEqual(rest[len(tagged):], after)

        stranger = self.keep(datagram_socket(STRANGER))
        stranger.sendto(b"stranger first", (LOOPBACK, gateway_port))
        server.udp.sendto(b"v" * 2048, (LOOPBACK, gateway_port))
        gateway_player_side = self.assert_datagram(p.udp, b"v" * 2048)
        server.udp.sendto(b"w" * 2049, (LOOPBACK, gateway_port))
        stranger.sendto(b"stranger later", (LOOPBACK, gateway_port))
        server.udp.sendto(b"x", (LOOPBACK, gateway_port))
        self.assertEqual(self.assert_datagram(p.udp, b"x"), gateway_player_side)

        p.udp.sendto(b"q" * 512, gateway_player_side)
        self.assertEqual(self.assert_datagram(server.udp, b"q" * 512), (LOOPBACK, gateway_port))
        p.udp.sendto(b"r" * 513, gateway_player_side)
        p.udp.sendto(b"", gateway_player_side)
        p.udp.sendto(b"s", gateway_player_side)
        self.assert_datagram(server.udp, b"s")

        s.sendall(b"server stream")
        self.assertEqual(p.recv(13), b"server stream")
        p.close()
        self.assertEqual(rest_until_closed(s), b"")
        self.ended(e, "VDOLive", 1, 1)
        sent_to_client, from_client, sent_to_server, from_server = self.traffic(e, "VDOLive", 1)
        self.assertEqual(sent_to_client, 13 + 2048 + 1)
        self.assertEqual(from_client, len(first) + len(got) + 512 + 513 + 1)
        self.assertEqual(sent_to_server, len(got) + 512 + 1)
        self.assertEqual(from_server, 13 + len(b"stranger first") + 2048 + 2049 + 1)

    def test_non_proxy_players_refusals_and_server_closing(self):
        server = self.server()
        rejecting, forwarding, plain = free_port(), free_port(), free_port()
        e = self.engine(vdolive("Reject", rejecting), vdolive("Plain", plain),
                        vdolive("Forward", forwarding, NonProxyRequestAction=1, NonProxyRequestHost=LOOPBACK,
                                NonProxyRequestPort=server.port))
        self.assertTrue(wait_for(lambda: all("Service started" in e.log_text(n) for n in ("Reject", "Plain", "Forward"))))
        baseline = settled_counts(e.proc.pid)

        p = self.player(forwarding)
        announce = vdo_player_port(b"hello", p.udp_port)
        p.send(announce)
        s = server.accept()
        got = recv_exact(s, len(announce))
        gateway_port = struct.unpack(">I", got[28:32])[0]
        self.assertEqual(got[:28] + got[32:], announce[:28] + announce[32:])
        self.wait_log(e, "Forward",
                      r"\t\d{10}\tRequested:\tVDOLive://127\.0\.0\.1:%d/Unknown File\r$" % server.port)
        server.udp.sendto(b"video", (LOOPBACK, gateway_port))
        self.assert_datagram(p.udp, b"video")
        # The server closing first ends the session with code 0.
        s.close()
        self.assertEqual(rest_until_closed(p.sock), b"")
        self.wait_log(e, "Forward", r"\tTerminated exit code 0\r$")

        p = self.player(rejecting)
        p.send(vdo_player_port(b"hello", p.udp_port))
        self.assertEqual(rest_until_closed(p.sock), b"")
        self.wait_log(e, "Reject", r"\tTerminated exit code 1\r$")

        # The largest message that fits the relay buffer is taken whole.
        p = self.player(plain)
        largest = vdo_target(server.port, b"127.0.0.1", b"f" * (2052 - 32))
        self.assertEqual(len(largest), 2052)
        p.send(largest)
        s = server.accept()
        tagged = vdo(1, b"VDO Live" + struct.pack(">I", p.udp_port))
        p.send(tagged)
        self.assertEqual(recv_exact(s, len(tagged))[:16], tagged[:16])
        p.close()
        self.assertEqual(rest_until_closed(s), b"")

        # (what, bytes sent, error entry or None)
        refusals = [
            ("longer than the relay buffer", struct.pack(">I", 2049),
             "Bad protocol - message longer than the relay buffer"),
            ("too short for its type", struct.pack(">I", 3) + b"abc", "Bad protocol - message too short for its type"),
            ("host length beyond the message", vdo(32, struct.pack(">II", 7000, 200) + b"host"),
             "Bad protocol - text length beyond the message"),
            ("a first message of another type", vdo(7, b"\0" * 16), None),
            ("a later announcement with no port", vdo_target(server.port, b"127.0.0.1", b"clip")
             + vdo_player_port(b"x", 70000), "Bad protocol - no player UDP port within the message"),
        ]
        for what, data, error in refusals:
            with self.subTest(what):
                p = self.player(plain)
                p.send(data)
                self.assertEqual(rest_until_closed(p.sock), b"")
                p.close()
        ends = len(refusals) + 1
        log = wait_for(lambda: (lambda t: t if t.count("\tTerminated exit code 1\r\n") == ends else None)(
            e.log_text("Plain")))
        self.assertIsNotNone(log, e.log_text("Plain"))
        for what, data, error in refusals:
            if error:
                self.assertIn("\tError:\t%s\r" % error, log)
        self.assertEqual(log.count("\tError:\t"), len([r for r in refusals if r[2]]))
        # Ended sessions leave no thread or socket behind, their datagram sockets included.
        self.assertTrue(wait_for(lambda: count_fds_and_threads(e.proc.pid) == baseline, timeout=10),
                        "%s != %s" % (count_fds_and_threads(e.proc.pid), baseline))


if __name__ == "__main__":
    unittest.main()
