"""HTTP messages through the WWW proxy as today's clients and servers write
them, and as a hostile client would: header lines without a space after the
colon, bare LF line ends, requests whose framing a server could read another
way, control bytes in the URL, the Host sent upstream, hop-by-hop headers and
proxy credentials; and files of the server root that are not plain files."""
import http.client
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from portava import (Engine, EngineTestCase, LoopbackServer, free_port, listening, raw_exchange, reg, remote_control,
                     service, wait_for)

CURL = shutil.which("curl")

MALFORMED = (b"HTTP/1.0 400 Malformed Request\r\n\r\n<HTML><HEAD><TITLE>Browser Error</TITLE></HEAD>\r\n"
             b"<BODY><H1>Browser Error</H1><P><P>Your Browser sent a malformed request\r\n</BODY></HTML>\r\n")


def read_head(c):
    """The request head (and what came with it) from a connection."""
    data = b""
    c.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class Origin(LoopbackServer):
    """Records the bytes of each request it gets and answers with `response`."""

    def __init__(self, response=b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\norigin"):
        self.requests = []
        self.response = response
        super().__init__(self._answer)

    def _answer(self, c):
        head = read_head(c)
        length = 0
        for line in head.split(b"\r\n"):
            value = line.split(b":", 1)[1].strip() if b":" in line else b""
            if line.lower().startswith(b"content-length:") and value.isdigit():
                length = int(value)
        body = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
        while len(body) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            body += chunk
        self.requests.append(head.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n" + body)
        c.sendall(self.response)
        c.close()

    def head_lines(self):
        """The header lines of the last request, as sent."""
        return self.requests[-1].split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]


class MessagesCase(EngineTestCase):
    def engine(self, *services):
        # Every request here must reach a server: the web cache is off.
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs"}), ("Cache", {"CacheOptions": 0}),
                                 remote_control(), *services)))
        e.start()
        for _, values in services:
            port = values["PortNumber"]
            self.assertTrue(wait_for(lambda: listening(port), timeout=10), "engine never listened on %d" % port)
        return e

    def www(self, **values):
        port = free_port()
        return port, self.engine(service("CWWWService", "WWW", port, LogOptions=1023, **values))


class HeaderLines(MessagesCase):
    def test_header_without_space_after_the_colon_from_curl_and_from_a_server(self):
        # Mended: "Host:127.0.0.1" or "X-Empty:" ran into the next header line
        # ("Host127.0.0.1Accept: */*"), on requests and on responses.
        if not CURL:
            self.skipTest("curl is not installed")
        origin = self.keep(Origin(b"HTTP/1.0 200 OK\r\nContent-Type:text/plain\r\nSet-Cookie: a=b\r\nX-Empty:\r\n"
                                  b"Content-Length: 2\r\n\r\nok"))
        port, _ = self.www()
        result = subprocess.run([CURL, "-s", "-S", "-D", "-", "-x", "127.0.0.1:%d" % port, "--http1.0",
                                 "-H", "X-A:b", "-H", "X-Empty;", "-H", "X-Tab:\tt",
                                 "http://127.0.0.1:%d/curl" % origin.port], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=b\r\nX-Empty:\r\n"
                         b"Content-Length: 2\r\nConnection: close\r\n\r\nok")
        lines = origin.head_lines()
        for line in (b"X-A: b", b"X-Empty:", b"X-Tab: t", b"Accept: */*"):
            self.assertIn(line, lines)

        # The same from python's client, which reads the headers one by one.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "http://127.0.0.1:%d/py" % origin.port, headers={"X-B": "c"})
        response = conn.getresponse()
        self.assertEqual((response.status, response.read()), (200, b"ok"))
        self.assertEqual(response.getheader("Content-Type"), "text/plain")
        self.assertEqual(response.getheader("Set-Cookie"), "a=b")
        conn.close()

    def test_bare_line_feeds_end_request_lines(self):
        # Mended: a request with LF-only line ends waited for CR LF CR LF until
        # the idle time-out.
        origin = self.keep(Origin())
        echo = self.keep(LoopbackServer("echo"))
        port, _ = self.www()
        answer = raw_exchange(port, b"GET http://127.0.0.1:%d/lf HTTP/1.0\nHost:x\nX-A: 1\r\n\n" % origin.port,
                              timeout=10)
        self.assertTrue(answer.endswith(b"\r\n\r\norigin"), answer)
        self.assertEqual(origin.requests[-1], b"GET /lf HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nX-A: 1\r\n"
                                              b"Connection: close\r\n\r\n" % origin.port)
        answer = raw_exchange(port, b"POST http://127.0.0.1:%d/form HTTP/1.0\nContent-Length: 5\n\nhello"
                              % origin.port, timeout=10)
        self.assertTrue(answer.endswith(b"origin"), answer)
        self.assertTrue(origin.requests[-1].endswith(b"Content-Length: 5\r\nConnection: close\r\n\r\nhello"))
        # A tunnel's first bytes behind an LF-only request are tunnel data.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\n\nearly" % echo.port)
            expected = b"HTTP/1.0 200 Connected OK\r\n\r\nearly"
            got = b""
            deadline = time.monotonic() + 10
            while len(got) < len(expected) and time.monotonic() < deadline:
                got += s.recv(4096)
            self.assertEqual(got, expected)


class Framing(MessagesCase):
    def test_requests_a_server_could_frame_another_way_are_refused(self):
        # Mended: these went to the server as they came, leaving the server to
        # decide where the request ends, or put raw control bytes into the
        # target text of the log lines.
        origin = self.keep(Origin())
        port, e = self.www()
        url = b"http://127.0.0.1:%d/" % origin.port
        cases = {
            "chunked and a length": b"POST " + url + b" HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                    b"Content-Length: 4\r\n\r\n0\r\n\r\n",
            "two lengths": b"POST " + url + b" HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody!",
            "a list of two lengths": b"POST " + url + b" HTTP/1.1\r\nContent-Length: 4, 5\r\n\r\nbody!",
            "a length that is no number": b"POST " + url + b" HTTP/1.1\r\nContent-Length: 0x4\r\n\r\nbody",
            "a folded line": b"GET " + url + b" HTTP/1.1\r\nX-A: 1\r\n X-Smuggled: 2\r\n\r\n",
            "space before the colon": b"GET " + url + b" HTTP/1.1\r\nContent-Length : 4\r\n\r\n",
            "no colon": b"GET " + url + b" HTTP/1.1\r\nX-A 1\r\n\r\n",
            "a NUL in the host": b"GET http://127.0.0.1\x00.example:%d/ HTTP/1.1\r\n\r\n" % origin.port,
            "a CR in the host": b"GET http://127.0.0.1\r.example:%d/ HTTP/1.1\r\n\r\n" % origin.port,
            "a LF in the host": b"GET http://127.0.0.1\nX: y:%d/ HTTP/1.1\r\n\r\n" % origin.port,
            "an escape in the path": b"GET " + url + b"\x1b[2J HTTP/1.1\r\n\r\n",
        }
        for name, request in cases.items():
            with self.subTest(case=name):
                malformed = e.log_text("WWW").count("\tError:\tMalformed Request\r\n")
                self.assertEqual(raw_exchange(port, request), MALFORMED)
                self.assertTrue(wait_for(lambda: e.log_text("WWW").count("\tError:\tMalformed Request\r\n")
                                         > malformed))
        self.assertEqual(origin.requests, [])
        log = e.log_text("WWW")
        self.assertFalse([c for c in log if ord(c) < 32 and c not in "\t\r\n"], log)
        # Agreeing lengths are one length.
        answer = raw_exchange(port, b"POST " + url + b" HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody")
        self.assertTrue(answer.endswith(b"origin"), answer)
        self.assertEqual(origin.requests[-1].count(b"Content-Length"), 1)

    def test_host_hop_by_hop_headers_and_proxy_credentials(self):
        # Mended: a Host naming another server than the URL reached the
        # server, and so did the headers Connection names and the client's
        # credentials for the proxy.
        origin = self.keep(Origin())
        upstream = self.keep(Origin(b"HTTP/1.0 200 OK\r\n\r\nupstream"))
        port, chained = free_port(), free_port()
        self.engine(service("CWWWService", "WWW", port),
                    service("CWWWService", "Chained", chained, ConnectMethod=1, ProxyServer="127.0.0.1",
                            ProxyPort=upstream.port))
        request = (b"GET http://127.0.0.1:%d/h HTTP/1.1\r\nHost: intranet.example\r\nConnection: X-Trace, keep-alive\r\n"
                   b"X-Trace: 1\r\nKeep-Alive: 300\r\nProxy-Authorization: Basic dTpw\r\nX-Kept: 2\r\n\r\n" % origin.port)
        self.assertTrue(raw_exchange(port, request).endswith(b"origin"))
        self.assertEqual(origin.requests[-1], b"GET /h HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kept: 2\r\n"
                                              b"Connection: close\r\n\r\n" % origin.port)
        # An upstream proxy is the one the credentials are for.
        self.assertTrue(raw_exchange(chained, request).endswith(b"upstream"))
        self.assertEqual(upstream.requests[-1],
                         b"GET http://127.0.0.1:%d/h HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Authorization: Basic dTpw"
                         b"\r\nX-Kept: 2\r\nConnection: close\r\n\r\n" % (origin.port, origin.port))


def read_all(c, timeout=15):
    """Everything until the proxy closes the connection."""
    c.settimeout(timeout)
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return data
        data += chunk


class HalfClosedClients(MessagesCase):
    """A client that shuts its sending side once its request is written still
    reads the whole answer."""

    def test_request_then_end_of_input_gets_the_response(self):
        """Fault: a client that shut its sending side after the request got zero bytes."""
        origin = self.keep(Origin(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\norigin"))
        port = free_port()
        self.engine(service("CWWWService", "WWW", port))
        request = b"GET http://127.0.0.1:%d/half HTTP/1.0\r\n\r\n" % origin.port
        c = self.keep(socket.create_connection(("127.0.0.1", port), timeout=15))
        c.sendall(request)
        c.shutdown(socket.SHUT_WR)
        reply = read_all(c)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\norigin"), reply)
        # As a shell script sends it: the request on standard input, which
        # ends, then the answer read until the proxy closes.
        if not shutil.which("socat"):
            self.skipTest("socat is not installed")
        out = subprocess.run(["socat", "-t", "15", "-", "TCP:127.0.0.1:%d" % port], input=request,
                             capture_output=True, timeout=60).stdout
        self.assertTrue(out.endswith(b"\r\n\r\norigin"), out)

    def test_tunnel_relays_both_ways_until_the_server_ends(self):
        """Fault: a tunnel ended at the client's end of input, losing the server's answer."""
        def server(c):
            # Greets, reads until the client's end of input, answers, ends.
            c.sendall(b"banner\r\n")
            got = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
            c.sendall(b"got " + got)
            c.close()

        target = self.keep(LoopbackServer(server))
        port = free_port()
        self.engine(service("CWWWService", "WWW", port))
        c = self.keep(socket.create_connection(("127.0.0.1", port), timeout=15))
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\nearly " % target.port)
        c.settimeout(15)
        head = b""
        while b"banner\r\n" not in head:
            chunk = c.recv(65536)
            self.assertTrue(chunk, head)
            head += chunk
        c.sendall(b"late")
        c.shutdown(socket.SHUT_WR)
        self.assertEqual(head + read_all(c), b"HTTP/1.0 200 Connected OK\r\n\r\nbanner\r\ngot early late")


class ServedFiles(MessagesCase):
    def test_a_fifo_in_the_server_root_is_refused_at_once(self):
        # Mended: opening a FIFO blocked the session until a writer came.
        root = tempfile.mkdtemp(prefix="portava-root-")
        self.addCleanup(shutil.rmtree, root, True)
        os.mkfifo(os.path.join(root, "pipe"))
        with open(os.path.join(root, "page.txt"), "w") as f:
            f.write("plain")
        port, _ = self.www(NonProxyRequestAction=3, ServerRoot=root)
        answer = raw_exchange(port, b"GET /pipe HTTP/1.0\r\n\r\n", timeout=10)
        self.assertTrue(answer.startswith(b"HTTP/1.0 403 Access Denied\r\n\r\n"), answer[:200])
        if os.geteuid() == 0:
            os.mknod(os.path.join(root, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            answer = raw_exchange(port, b"GET /null HTTP/1.0\r\n\r\n", timeout=10)
            self.assertTrue(answer.startswith(b"HTTP/1.0 403 Access Denied\r\n\r\n"), answer[:200])
        self.assertTrue(raw_exchange(port, b"GET /page.txt HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\nplain"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
