"""Destinations the gateways refuse before connecting: any address and port on
which the engine itself listens (a CONNECT, a proxied GET, a forwarded
non-proxy request, a Telnet destination), and, for a client that is not on
loopback, the engine's loopback. The scenarios run in a network namespace of
their own, where a second address on loopback stands for the engine's address
on the network and a third for a client there."""
import http.server
import shutil
import subprocess
import threading
import unittest

from portava import (Client, Engine, EngineTestCase, LoopbackServer, free_port, listening, private_network,
                     raw_exchange, reg, remote_control, service, wait_for)

ENGINE_ADDRESS = "192.0.2.1"
NETWORK_CLIENT = "192.0.2.2"
# Set by the entry point below, before any thread starts.
PRIVATE_NETWORK = False

CURL = shutil.which("curl")
GREETING = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3])


def loop_text(host, port):
    return "Connection to %s:%d refused - the destination is this proxy itself" % (host, port)


def loopback_text(host, port):
    return "Connection to %s:%d refused - loopback destinations are open to local clients only" % (host, port)


def socket_error_page(text):
    return (b"HTTP/1.0 500 Internal Server Error\r\n\r\n<HTML><HEAD><TITLE>Socket Error</TITLE></HEAD>\r\n"
            b"<BODY><H1>Socket Error</H1><P><P>" + text.encode() + b"\r\n</BODY></HTML>\r\n")


class Answering(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"inner " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DestinationCase(EngineTestCase):
    def engine(self, *services):
        # Every request here must reach a server: the web cache is off.
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs"}), ("Cache", {"CacheOptions": 0}),
                                 remote_control(), *services)))
        e.start()
        for _, values in services:
            port = values["PortNumber"]
            self.assertTrue(wait_for(lambda: listening(port), timeout=10), "engine never listened on %d" % port)
        return e

    def http_server(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answering)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def telnet(self, port, source="127.0.0.1", host="127.0.0.1"):
        c = self.keep(Client(port, source=source, host=host))
        self.assertEqual(c.read_until(b"Portava>"), GREETING + b"Portava>")
        return c

    def wait_log(self, e, name, text):
        self.assertTrue(wait_for(lambda: text in e.log_text(name)), "no %r in the %s log" % (text, name))


class LoopsThroughTheEngine(DestinationCase):
    def test_www_requests_naming_the_engine_are_refused(self):
        # Mended: each of these made the engine its own client, one session
        # and two descriptors per hop, until descriptors ran out.
        port, telnet, forward = free_port(), free_port(), free_port()
        e = self.engine(service("CWWWService", "WWW", port, LogOptions=1023),
                        service("CTelnetService", "Telnet", telnet),
                        service("CWWWService", "Forward", forward, NonProxyRequestAction=1,
                                NonProxyRequestHost="localhost", NonProxyRequestPort=forward))
        names = [("127.0.0.1", port), ("localhost", port), ("0.0.0.0", port), ("127.0.0.1", telnet)]
        if PRIVATE_NETWORK:
            # A listener on every interface takes the engine's network address too.
            names.append((ENGINE_ADDRESS, port))
        for host, target in names:
            with self.subTest(host=host, port=target):
                text = loop_text(host, target)
                self.assertEqual(raw_exchange(port, b"GET http://%s:%d/x HTTP/1.0\r\n\r\n" % (host.encode(), target)),
                                 socket_error_page(text))
                self.wait_log(e, "WWW", "Caught socket exception in CWWWSession::HTTPProcessRequest() %s - terminating"
                              % text)
                self.assertEqual(raw_exchange(port, b"CONNECT %s:%d HTTP/1.0\r\n\r\n" % (host.encode(), target)),
                                 socket_error_page(text))
                self.wait_log(e, "WWW", "Socket error in SSLPreProcessRequest %s - terminating" % text)

        # A hundred CONNECT lines in one write: one refusal, one session, and
        # no byte after the first request taken as a request.
        requested = "Requested:\tSSL://127.0.0.1:%d/" % port
        before = e.log_text("WWW").count(requested)
        burst = b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port * 100
        self.assertEqual(raw_exchange(port, burst), socket_error_page(loop_text("127.0.0.1", port)))
        malformed = e.log_text("WWW").count("\tMalformed Request")
        raw_exchange(port, b"GET /after HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: e.log_text("WWW").count("\tMalformed Request") > malformed))
        self.assertEqual(e.log_text("WWW").count(requested), before + 1)

        # The administrator's inner server may not be the service itself.
        self.assertEqual(raw_exchange(forward, b"GET /page HTTP/1.0\r\n\r\n"),
                         socket_error_page(loop_text("localhost", forward)))

    def test_a_service_may_go_through_another_but_not_through_itself(self):
        inner = self.http_server()
        port, chained, itself = free_port(), free_port(), free_port()
        e = self.engine(service("CWWWService", "WWW", port),
                        service("CWWWService", "Chained", chained, ConnectMethod=1, ProxyServer="127.0.0.1",
                                ProxyPort=port),
                        service("CWWWService", "Itself", itself, LogOptions=1023, ConnectMethod=1,
                                ProxyServer="localhost", ProxyPort=itself))
        request = b"GET http://127.0.0.1:%d/chain HTTP/1.0\r\n\r\n" % inner
        self.assertTrue(raw_exchange(chained, request).endswith(b"inner /chain"))
        text = loop_text("localhost", itself)
        self.assertEqual(raw_exchange(itself, request), socket_error_page(text))
        self.wait_log(e, "Itself", "Caught socket exception in CWWWSession::HTTPProcessRequest() %s - terminating"
                      % text)

    def test_telnet_destinations_naming_the_engine_are_refused(self):
        echo = self.keep(LoopbackServer("echo"))
        port, www = free_port(), free_port()
        e = self.engine(service("CTelnetService", "Telnet", port), service("CWWWService", "WWW", www))
        c = self.telnet(port)
        for line, text in ((b"127.0.0.1:%d" % port, loop_text("127.0.0.1", port)),
                           (b"localhost %d" % www, loop_text("localhost", www))):
            c.send(line + b"\r\n")
            c.read_until(text.encode() + b"\r\n")
            self.wait_log(e, "Telnet", "Caught socket exception in CTelnetSession::ProcessConnectRequest() " + text)
        # Still in command mode: another destination works.
        c.send(b"127.0.0.1:%d\r\n" % echo.port)
        c.read_until(b"Connected\r\n")
        c.send(b"through\n")
        c.read_until(b"through\n")

    def test_a_listener_on_one_address_leaves_the_others_alone(self):
        # Only the address a listener is bound to leads back into the engine.
        port = free_port()
        self.engine(service("CWWWService", "WWW", port, SpecifiedInterfaceAddress=1, InterfaceAddress="127.0.0.1"))
        answer = raw_exchange(port, b"CONNECT 127.0.0.2:%d HTTP/1.0\r\n\r\n" % port)
        self.assertEqual(answer, socket_error_page("Connection refused by Remote Host"))


class LoopbackForNetworkClients(DestinationCase):
    def setUp(self):
        if not PRIVATE_NETWORK:
            self.skipTest("needs a network namespace of its own (run as root)")
        super().setUp()

    def test_www_keeps_loopback_for_local_clients(self):
        # Mended: a client on the network reached anything on the engine's
        # loopback, the remote control service among it.
        inner = self.http_server()
        port, forward = free_port(), free_port()
        e = self.engine(service("CWWWService", "WWW", port),
                        service("CWWWService", "Forward", forward, NonProxyRequestAction=1,
                                NonProxyRequestHost="127.0.0.1", NonProxyRequestPort=inner))
        for host in ("127.0.0.1", "localhost", "127.9.9.9"):
            with self.subTest(host=host):
                text = loopback_text(host, inner)
                answer = raw_exchange(port, b"GET http://%s:%d/a HTTP/1.0\r\n\r\n" % (host.encode(), inner),
                                      source=NETWORK_CLIENT, host=ENGINE_ADDRESS)
                self.assertEqual(answer, socket_error_page(text))
                answer = raw_exchange(port, b"CONNECT %s:%d HTTP/1.0\r\n\r\n" % (host.encode(), inner),
                                      source=NETWORK_CLIENT, host=ENGINE_ADDRESS)
                self.assertEqual(answer, socket_error_page(text))
                self.wait_log(e, "WWW", "Socket error in SSLPreProcessRequest %s - terminating" % text)
        # A local client is served; so is the inner server the administrator
        # named, for every client.
        answer = raw_exchange(port, b"GET http://127.0.0.1:%d/a HTTP/1.0\r\n\r\n" % inner)
        self.assertTrue(answer.endswith(b"inner /a"), answer[-200:])
        answer = raw_exchange(forward, b"GET /b HTTP/1.0\r\n\r\n", source=NETWORK_CLIENT, host=ENGINE_ADDRESS)
        self.assertTrue(answer.endswith(b"inner /b"), answer[-200:])

    def test_every_relay_gateway_keeps_it(self):
        # The rule sits where every gateway connects; SOCKS stands for the rest.
        if not CURL:
            self.skipTest("curl is not installed")
        inner = self.http_server()
        port = free_port()
        e = self.engine(service("CSOCKSService", "SOCKS", port, LogOptions=255))

        def fetch(source, proxy):
            return subprocess.run([CURL, "-s", "-S", "--max-time", "20", "--interface", source, "--socks5",
                                   "%s:%d" % (proxy, port), "http://127.0.0.1:%d/s" % inner],
                                  capture_output=True, timeout=30)
        self.assertNotEqual(fetch(NETWORK_CLIENT, ENGINE_ADDRESS).returncode, 0)
        self.wait_log(e, "SOCKS", "Caught socket exception in CSOCKSSession::OnRead() %s - terminating"
                      % loopback_text("127.0.0.1", inner))
        self.assertEqual(fetch("127.0.0.1", "127.0.0.1").stdout, b"inner /s")

    def test_telnet_keeps_loopback_for_local_clients(self):
        echo = self.keep(LoopbackServer("echo"))
        port = free_port()
        e = self.engine(service("CTelnetService", "Telnet", port))
        remote = self.telnet(port, source=NETWORK_CLIENT, host=ENGINE_ADDRESS)
        remote.send(b"127.0.0.1:%d\r\n" % echo.port)
        text = loopback_text("127.0.0.1", echo.port)
        remote.read_until(text.encode() + b"\r\n")
        self.wait_log(e, "Telnet", "Caught socket exception in CTelnetSession::ProcessConnectRequest() " + text)
        local = self.telnet(port)
        local.send(b"127.0.0.1:%d\r\n" % echo.port)
        local.read_until(b"Connected\r\n")


if __name__ == "__main__":
    PRIVATE_NETWORK = private_network(ENGINE_ADDRESS, NETWORK_CLIENT)
    unittest.main(verbosity=2)
