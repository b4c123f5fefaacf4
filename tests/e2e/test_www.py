"""The WWW proxy end to end with real clients and servers on loopback: curl
through the proxy to python's http.server and nginx (bodies, status, headers,
prompt ends), POST bodies, CONNECT tunnels to a TLS server, error pages and
their log lines, requests to the proxy itself, upstream chaining through
tinyproxy, and many clients at once."""
import hashlib
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from portava import (Engine, EngineTestCase, LoopbackServer, UNRESOLVABLE, count_fds_and_threads, danted_config,
                     free_port, listening, peer_binary, raw_exchange, reg, remote_control, service, settled_counts,
                     tinyproxy_config, wait_for)

CURL = shutil.which("curl")


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def www_service(name, port, **values):
    return service("CWWWService", name, port, **dict({"LogOptions": 1023}, **values))


def base_config(*services):
    # The relay itself is under test here: the web cache (test_cache.py) is off.
    return reg(("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}), ("Cache", {"CacheOptions": 0}),
               remote_control(), *services)


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records each request line and its headers; answers GET with a small
    text and POST/PUT with the length and checksum of the body it read."""
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def _answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Recorder.seen.append((self.requestline, dict(self.headers.items()), list(self.headers.keys())))
        self._answer(b"recorded\n")

    def do_POST(self):
        Recorder.seen.append((self.requestline, dict(self.headers.items()), list(self.headers.keys())))
        length = int(self.headers.get("Content-Length", "0"))
        data = b""
        while len(data) < length:
            chunk = self.rfile.read(min(65536, length - len(data)))
            if not chunk:
                break
            data += chunk
        self._answer(("%d %s\n" % (len(data), hashlib.sha256(data).hexdigest())).encode())

    do_PUT = do_POST


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(handler_class, directory=None):
    """A threaded python HTTP server on 127.0.0.1:0; returns (server, port)."""
    if directory is not None:
        handler = lambda *a, **k: handler_class(*a, directory=directory, **k)  # noqa: E731
    else:
        handler = handler_class
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


class WWWCase(EngineTestCase):
    def setUp(self):
        if not CURL:
            self.skipTest("curl is not installed")
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-www-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return p

    def engine(self, *services):
        e = self.keep(Engine(base_config(*services)))
        e.start()
        for _, values in services:
            if "PortNumber" not in values:
                continue
            port = values["PortNumber"]
            ok = wait_for(lambda: listening(port), timeout=10)
            self.assertTrue(ok, "engine never listened on %d" % port)
        return e

    def python_server(self, handler, directory=None):
        server, port = serve(handler, directory)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return port

    def nginx(self, root):
        nginx = peer_binary("nginx")
        if not nginx:
            self.skipTest("nginx is not installed")
        port = free_port()
        conf = self.write("nginx/nginx.conf", """
user root;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  keepalive_timeout 60;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location / { }
  }
}
""" % {"d": self.path("nginx"), "port": port, "root": root})
        self.start_peer([nginx, "-c", conf, "-p", self.path("nginx"), "-g", "daemon off;"], port)
        return port

    def curl(self, proxy_port, url, *extra, out=None, timeout=60):
        out = out or self.path("curl.out")
        headers = self.path("curl.headers")
        cmd = [CURL, "-s", "-S", "-o", out, "-D", headers, "-x", "127.0.0.1:%d" % proxy_port,
               "--max-time", str(timeout)] + list(extra) + [url]
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
        with open(headers, "rb") as f:
            head = f.read().decode("latin-1")
        return result, head, out


class Relay(WWWCase):
    def test_bodies_status_and_headers_through_the_proxy(self):
        docs = self.path("docs")
        os.makedirs(docs)
        sizes = {"1k": 1024, "1m": 1 << 20, "100m": 100 << 20}
        digests = {}
        for name, size in sizes.items():
            with open(os.path.join(docs, name), "wb") as f:
                left = size
                while left:
                    n = min(left, 1 << 20)
                    f.write(os.urandom(n))
                    left -= n
            digests[name] = sha256_file(os.path.join(docs, name))
        py = self.python_server(Quiet, docs)
        ng = self.nginx(docs)
        port = free_port()
        e = self.engine(www_service("WWW", port))
        variants = {"1.0": ["--http1.0"], "1.1": ["--http1.1"], "1.1 close": ["--http1.1", "-H", "Connection: close"]}
        fetches = 0
        for server, origin in (("python", py), ("nginx", ng)):
            for name, size in sizes.items():
                for variant, args in variants.items():
                    with self.subTest(server=server, file=name, variant=variant):
                        result, head, out = self.curl(port, "http://127.0.0.1:%d/%s" % (origin, name), *args)
                        fetches += 1
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(sha256_file(out), digests[name])
                        status = head.split("\r\n")[0]
                        self.assertRegex(status, r"^HTTP/1\.[01] 200 ")
                        self.assertIn("\r\nContent-Length: %d\r\n" % size, head)
                        self.assertEqual(head.lower().count("\r\nconnection:"), 1, head)
                        self.assertIn("\r\nConnection: close\r\n", head)
                        # The session ends with the server's close (or curl's,
                        # when it has the whole body first), long before nginx's
                        # 60 s keep-alive time-out.
                        ended = wait_for(lambda: e.log_text("WWW").count("\tTerminated exit code ") >= fetches,
                                         timeout=10)
                        self.assertTrue(ended, "session %d did not end" % fetches)

    def test_request_sent_upstream(self):
        port_rec = self.python_server(Recorder)
        port = free_port()
        self.engine(www_service("WWW", port))
        Recorder.seen.clear()
        for args in (["--http1.1"], ["--http1.0"], ["--http1.1", "-H", "Connection: keep-alive"]):
            result, head, out = self.curl(port, "http://127.0.0.1:%d/p?q=1" % port_rec, *args)
            self.assertEqual(result.returncode, 0, result.stderr)
            line, headers, names = Recorder.seen[-1]
            self.assertEqual(line, "GET /p?q=1 %s" % ("HTTP/1.0" if "--http1.0" in args else "HTTP/1.1"))
            lowered = [n.lower() for n in names]
            self.assertNotIn("proxy-connection", lowered)
            self.assertEqual(lowered.count("connection"), 1)
            self.assertEqual(headers["Connection"], "close")
            self.assertEqual(headers["Host"], "127.0.0.1:%d" % port_rec)
        # Mended: a keep-alive server (this one waits for the next request for
        # ever) closes after its response, so the client's fetch ends with it.
        answer = raw_exchange(port, b"GET http://127.0.0.1:%d/k HTTP/1.1\r\nHost: x\r\n"
                                    b"Connection: keep-alive\r\n\r\n" % port_rec, timeout=5)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assertTrue(answer.endswith(b"recorded\n"))

    def test_non_proxy_requests_forwarded_to_the_inner_server(self):
        port_rec = self.python_server(Recorder)
        port = free_port()
        e = self.engine(www_service("WWW", port, NonProxyRequestAction=1, NonProxyRequestHost="127.0.0.1",
                                    NonProxyRequestPort=port_rec, PrependResource=1, PrependInfo="site"))
        Recorder.seen.clear()
        answer = raw_exchange(port, b"GET /docs/a?x=1 HTTP/1.0\r\nHost: proxy\r\n\r\n")
        self.assertTrue(answer.endswith(b"recorded\n"), answer[:300])
        line, headers, _ = Recorder.seen[-1]
        self.assertEqual(line, "GET /site/docs/a?x=1 HTTP/1.0")
        self.assertEqual(headers["Host"], "proxy")
        self.assertTrue(wait_for(lambda: "Requested:\thttp://127.0.0.1:%d/site/docs/a\r\n" % port_rec
                                 in e.log_text("WWW")))

    def test_post_and_put_bodies_reach_the_server_whole(self):
        port_rec = self.python_server(Recorder)
        port = free_port()
        self.engine(www_service("WWW", port))
        body = os.urandom(1 << 20)
        # Binary data that starts with white space and holds zero bytes.
        body = b" \r\n\x00" + body
        data = self.write("body.bin", body)
        expected = "%d %s\n" % (len(body), hashlib.sha256(body).hexdigest())
        for method in ("POST", "PUT"):
            with self.subTest(method=method):
                result, head, out = self.curl(port, "http://127.0.0.1:%d/upload" % port_rec, "-X", method,
                                              "--data-binary", "@" + data, "-H", "Content-Type: application/x-bin")
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out) as f:
                    self.assertEqual(f.read(), expected)


class Tunnels(WWWCase):
    def tls_server(self):
        openssl = shutil.which("openssl")
        if not openssl:
            self.skipTest("openssl is not installed")
        key, cert = self.path("key.pem"), self.path("cert.pem")
        subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        port = free_port()
        self.start_peer([openssl, "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key, "-www",
                   "-quiet"], port)
        return port

    def test_connect_tunnel_to_a_tls_server(self):
        tls = self.tls_server()
        port = free_port()
        e = self.engine(www_service("WWW", port))
        result, head, out = self.curl(port, "https://127.0.0.1:%d/" % tls, "-p", "-k")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(head.startswith("HTTP/1.0 200 Connected OK\r\n\r\n"), head)
        with open(out, "rb") as f:
            self.assertIn(b"s_server", f.read())
        self.assertTrue(wait_for(lambda: "Requested:\tSSL://127.0.0.1:%d/" % tls in e.log_text("WWW")))

    def test_chaining_through_tinyproxy(self):
        tinyproxy = peer_binary("tinyproxy")
        if not tinyproxy:
            self.skipTest("tinyproxy is not installed")
        tls = self.tls_server()
        port_rec = self.python_server(Recorder)
        tp = free_port()
        conf = self.write("tinyproxy.conf", tinyproxy_config(tp))
        self.start_peer([tinyproxy, "-d", "-c", conf], tp)
        port = free_port()
        self.engine(www_service("Chained", port, ConnectMethod=1, ProxyServer="127.0.0.1", ProxyPort=tp))
        Recorder.seen.clear()
        result, head, out = self.curl(port, "http://127.0.0.1:%d/through?x=1" % port_rec)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"recorded\n")
        line, headers, _ = Recorder.seen[-1]
        self.assertTrue(line.startswith("GET /through?x=1 "), line)
        self.assertIn("tinyproxy", headers.get("Via", ""))

        result, head, out = self.curl(port, "https://127.0.0.1:%d/" % tls, "-p", "-k")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(head.split("\r\n")[0], r"^HTTP/1\.[01] 200 ")
        with open(out, "rb") as f:
            self.assertIn(b"s_server", f.read())


class UpstreamMethods(WWWCase):
    def test_get_through_http_connect_and_socks4(self):
        tinyproxy, danted = peer_binary("tinyproxy"), peer_binary("danted")
        if not tinyproxy or not danted:
            self.skipTest("tinyproxy or danted is not installed")
        port_rec = self.python_server(Recorder)
        hp, sp = free_port(), free_port()
        self.start_peer([tinyproxy, "-d", "-c", self.write("tinyproxy.conf", tinyproxy_config(hp))], hp)
        self.start_peer([danted, "-f", self.write("danted.conf", danted_config(sp))], sp)
        via_http, via_socks = free_port(), free_port()
        self.engine(www_service("ViaHTTP", via_http, ConnectMethod=4, ProxyServer="127.0.0.1", ProxyPort=hp),
                    www_service("ViaSOCKS", via_socks, ConnectMethod=2, ProxyServer="127.0.0.1", ProxyPort=sp,
                                SOCKS4Password="portava"))
        for port in (via_http, via_socks):
            with self.subTest(port=port):
                Recorder.seen.clear()
                result, head, out = self.curl(port, "http://127.0.0.1:%d/tunnelled?y=2" % port_rec)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"recorded\n")
                # Through a tunnel the server gets the direct form of the request.
                self.assertTrue(Recorder.seen[-1][0].startswith("GET /tunnelled?y=2 "), Recorder.seen[-1][0])


class Refusals(WWWCase):
    def test_error_pages_and_their_log_lines(self):
        port = free_port()
        closed = free_port()
        e = self.engine(www_service("WWW", port))
        cases = [
            ("unresolvable host", b"GET http://%s/ HTTP/1.0\r\n\r\n" % UNRESOLVABLE.encode(),
             b"HTTP/1.0 500 Internal Server Error\r\n\r\n",
             "Caught socket exception in CWWWSession::HTTPProcessRequest() Host name lookup for "
             "'%s' failed - terminating" % UNRESOLVABLE),
            ("refused port", b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % closed,
             b"HTTP/1.0 500 Internal Server Error\r\n\r\n",
             "Caught socket exception in CWWWSession::HTTPProcessRequest() "),
            ("non-proxy action 0", b"GET /index.html HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 400 Malformed Request\r\n\r\n<HTML><HEAD><TITLE>Browser Error</TITLE></HEAD>\r\n"
             b"<BODY><H1>Browser Error</H1><P><P>Your Browser sent a malformed request\r\n</BODY></HTML>\r\n",
             "Error:\tMalformed Request\r\n"),
            ("gopher", b"GET gopher://127.0.0.1/1 HTTP/1.0\r\n\r\n", b"HTTP/1.0 501 Protocol not supported\r\n\r\n",
             "Error:\tProtocol not supported - requested GOPHER\r\n"),
            ("ftp server not there", b"GET ftp://127.0.0.1:%d/pub/ HTTP/1.0\r\n\r\n" % closed,
             b"HTTP/1.0 500 Internal Server Error\r\n\r\n",
             "Caught socket exception in CWWWSession::FTPProcessRequest() "),
            ("https in clear", b"GET https://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % closed,
             b"HTTP/1.0 501 Protocol not supported\r\n\r\n", "Error:\tProtocol not supported - requested HTTPS\r\n"),
            ("huge header", b"GET http://127.0.0.1/ HTTP/1.0\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
             b"HTTP/1.0 400 Malformed Request\r\n\r\n", "Error:\tMalformed Request\r\n"),
            ("port out of range", b"GET http://127.0.0.1:70000/ HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 400 Malformed Request\r\n\r\n", "Error:\tMalformed Request\r\n"),
        ]
        for name, request, page_start, log_line in cases:
            with self.subTest(case=name):
                answer = raw_exchange(port, request)
                self.assertTrue(answer.startswith(page_start), answer[:300])
                self.assertTrue(wait_for(lambda: log_line in e.log_text("WWW")), log_line)
        self.assertIn(b"Host name lookup for '%s' failed" % UNRESOLVABLE.encode(), raw_exchange(port, cases[0][1]))

    def test_refused_access(self):
        port_rec = self.python_server(Recorder)
        port = free_port()
        base = "Services\\Locked\\AccessRights"
        e = self.engine(www_service("Locked", port),
                        (base, {"RightType": 0, "Description": "Users can access this service",
                                "IncludeDefaultRights": 0}),
                        (base + "\\Recipient0", {"UserName": "Everyone", "SpecifyLocation": 1}),
                        (base + "\\Recipient0\\IncludedLocations", {"127.0.0.2": 0}))
        request = b"GET http://127.0.0.1:%d/r HTTP/1.0\r\n\r\n" % port_rec
        self.assertEqual(raw_exchange(port, request, source="127.0.0.1"),
                         b"HTTP/1.0 403 Access Denied\r\n\r\n<HTML><HEAD><TITLE>Access Denied</TITLE></HEAD>\r\n"
                         b"<BODY><H1>Access Denied</H1><P><P>You do not have sufficient rights for access to this "
                         b"resource\r\n</BODY></HTML>\r\n")
        failed = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.1\tGuest\t\d{10}\tFailed authorisation:\t"
                            r"http://\r$", re.M)
        self.assertTrue(wait_for(lambda: failed.search(e.log_text("Locked"))), e.log_text("Locked"))
        admitted = raw_exchange(port, request, source="127.0.0.2")
        self.assertTrue(admitted.startswith(b"HTTP/1.1 200 OK\r\n"), admitted[:200])
        self.assertTrue(admitted.endswith(b"recorded\n"))

    def test_replaced_page_texts_and_mime_types(self):
        root = self.path("root")
        self.write("root/notes.md", "# notes")
        port, files = free_port(), free_port()
        self.engine(www_service("WWW", port),
                    www_service("Files", files, NonProxyRequestAction=3, ServerRoot=root),
                    ("ErrorStrings\\HTTP", {"ProtocolErrorTitle": "Nicht unterstuetzt",
                                            "ProtocolErrorDescription": "Nur HTTP"}),
                    ("MimeTypes", {"md": "text/markdown"}))
        self.assertEqual(raw_exchange(port, b"GET gopher://127.0.0.1/ HTTP/1.0\r\n\r\n"),
                         b"HTTP/1.0 501 Protocol not supported\r\n\r\n<HTML><HEAD><TITLE>Nicht unterstuetzt</TITLE>"
                         b"</HEAD>\r\n<BODY><H1>Nicht unterstuetzt</H1><P><P>Nur HTTP\r\n</BODY></HTML>\r\n")
        self.assertIn(b"\r\nContent-Type: text/markdown\r\n", raw_exchange(files, b"GET /notes.md HTTP/1.0\r\n\r\n"))

    def test_redirect_action(self):
        port = free_port()
        self.engine(www_service("WWW", port, NonProxyRequestAction=2, RedirectURL="http://portal.test/"))
        self.assertEqual(raw_exchange(port, b"GET /anything HTTP/1.0\r\n\r\n"),
                         b"HTTP/1.0 302 Found\r\nLocation: http://portal.test/\r\n\r\n")

    def test_server_root_and_internal_resources(self):
        root = self.path("root")
        self.write("root/page.html", "<p>served</p>")
        self.write("root/sub/readme", "plain")
        self.write("secret.txt", "secret")
        os.symlink(self.path("secret.txt"), self.path("root/leak.txt"))
        port = free_port()
        e = self.engine(www_service("WWW", port, NonProxyRequestAction=3, ServerRoot=root))
        os.makedirs(os.path.join(e.home, "Resources"), exist_ok=True)
        with open(os.path.join(e.home, "Resources", "Directory.gif"), "wb") as f:
            f.write(b"GIF89a-icon")

        answer = raw_exchange(port, b"GET /page.html HTTP/1.0\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 Document Follows\r\nDate: "), head)
        self.assertIn(b"\r\nServer: Portava Engine\r\nContent-Type: text/html\r\nContent-Length: 13", head)
        self.assertEqual(body, b"<p>served</p>")
        for path, status in ((b"/leak.txt", b"401 Request denied"), (b"/sub/../page.html", b"401 Request denied"),
                             (b"/", b"403 Access Denied"), (b"/missing", b"403 Access Denied")):
            with self.subTest(path=path):
                answer = raw_exchange(port, b"GET " + path + b" HTTP/1.0\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.0 " + status + b"\r\n\r\n"), answer[:200])
                self.assertNotIn(b"secret", answer)

        answer = raw_exchange(port, b"GET http://portava-internal/Resources/Directory.gif HTTP/1.0\r\n\r\n")
        self.assertIn(b"Content-Type: image/gif\r\n", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nGIF89a-icon"))
        for path in (b"/settings.db", b"/Resources/../settings.db"):
            answer = raw_exchange(port, b"GET http://portava-internal" + path + b" HTTP/1.0\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.0 401 Request denied\r\n"), answer[:200])


def read_request(c):
    data = b""
    c.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class ServerBehaviour(WWWCase):
    def test_response_header_edge_cases(self):
        def bare_line_feeds(c):
            read_request(c)
            c.sendall(b"HTTP/1.0 200 OK\nX-Test: lf\n\nbody after bare line feeds")
            c.close()

        def closes_mid_header(c):
            read_request(c)
            c.sendall(b"HTTP/1.0 200 OK\r\nX-Partial: yes\r\n")
            c.close()

        def endless_header(c):
            # Mended: a header that never ends is not waited for.
            read_request(c)
            c.sendall(b"HTTP/1.0 200 OK\r\n")
            for _ in range(20):
                c.sendall(b"X-Filler: " + b"f" * 8000 + b"\r\n")
            time.sleep(30)

        def short_code(c):
            read_request(c)
            c.sendall(b"HTTP/1.0 99 Odd\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\nok")
            c.close()

        servers = {f.__name__: self.keep(LoopbackServer(f)) for f in (bare_line_feeds, closes_mid_header,
                                                                  endless_header, short_code)}
        port = free_port()
        e = self.engine(www_service("WWW", port))

        def fetch(name):
            return raw_exchange(port, b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % servers[name].port)

        self.assertEqual(fetch("bare_line_feeds"),
                         b"HTTP/1.0 200 OK\r\nX-Test: lf\r\nConnection: close\r\n\r\nbody after bare line feeds")
        self.assertEqual(fetch("closes_mid_header"), b"")
        started = time.monotonic()
        self.assertEqual(fetch("endless_header"), b"")
        self.assertLess(time.monotonic() - started, 20)
        self.assertTrue(wait_for(lambda: "Server response header exceeds 65536 bytes - terminating"
                                 in e.log_text("WWW")))
        self.assertEqual(fetch("short_code"),
                         b"HTTP/1.0  99 Odd\r\nKeep-Alive: timeout=5\r\nConnection: close\r\n\r\nok")

    def test_tunnel_forwards_bytes_sent_with_the_request(self):
        # Mended: bytes a client sends right behind its CONNECT request were lost.
        def echo(c):
            c.settimeout(10)
            while True:
                data = c.recv(4096)
                if not data:
                    return
                c.sendall(data)

        server = self.keep(LoopbackServer(echo))
        port = free_port()
        self.engine(www_service("WWW", port))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\nearly bytes|" % server.port)
            expected = b"HTTP/1.0 200 Connected OK\r\n\r\nearly bytes|"
            got = b""
            deadline = time.monotonic() + 10
            while len(got) < len(expected) and time.monotonic() < deadline:
                got += s.recv(4096)
            self.assertEqual(got, expected)
            s.sendall(b"later bytes")
            got = b""
            while len(got) < 11 and time.monotonic() < deadline:
                got += s.recv(4096)
            self.assertEqual(got, b"later bytes")


class StuckClients(WWWCase):
    HUNDRED_MIB = 100 << 20

    def test_idle_time_out_reaches_a_session_whose_client_stopped_reading(self):
        # Mended: a session blocked writing to a client that reads nothing (or
        # in a connect that never completes) held its thread for ever; the
        # idle time-out's tick posted to that very thread. Now the tick shuts
        # its sockets down and it ends on its own.
        def flood(c, header=b""):
            sent = 0
            try:
                if header:
                    read_request(c)
                    c.sendall(header)
                block = b"f" * 65536
                while sent < self.HUNDRED_MIB:
                    c.sendall(block)
                    sent += len(block)
            except OSError:
                pass  # the engine gave up on this side

        def response(c):
            flood(c, b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % self.HUNDRED_MIB)

        origin = self.keep(LoopbackServer(response))
        tunnel_end = self.keep(LoopbackServer(flood))
        timeout, tick = 3, 2
        port = free_port()
        e = self.engine(www_service("WWW", port, TimeOutSessions=1, SessionTimeout=timeout))
        # The session of the listening probe has gone before the count.
        self.assertTrue(wait_for(lambda: "\tTerminated exit code " in e.log_text("WWW")))
        baseline = count_fds_and_threads(e.proc.pid)
        # A server whose queue of connections is full and never taken: the
        # next connect to it waits for ever, as one to a silent host would.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        self.addCleanup(full.close)
        queued = socket.create_connection(full.getsockname(), timeout=5)
        self.addCleanup(queued.close)
        cases = [("GET of 100 MiB", b"GET http://127.0.0.1:%d/big HTTP/1.0\r\n\r\n" % origin.port,
                  "CWWWSession::OnRead()"),
                 ("CONNECT tunnel", b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % tunnel_end.port,
                  "CWWWSession::OnRead()"),
                 ("connect that never completes", b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n"
                  % full.getsockname()[1], "CWWWSession::HTTPProcessRequest()")]
        for ended, (name, request, where) in enumerate(cases, 1):
            with self.subTest(case=name):
                traffic_lines = e.log_text("WWW").count("\tTraffic\t ")
                client = socket.socket()
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect(("127.0.0.1", port))
                client.sendall(request)
                started = time.monotonic()
                # Never read: the engine's writes to it block within moments.
                done = wait_for(lambda: e.log_text("WWW").count("\tTerminated exit code 2\r\n") == ended,
                                timeout=timeout + tick + 15)
                elapsed = time.monotonic() - started
                self.assertTrue(done, "the stuck session was never ended")
                self.assertLess(elapsed, timeout + tick + 3, "ended only after %.1f s" % elapsed)
                log = e.log_text("WWW")
                self.assertIn("Caught socket exception in %s " % where, log)
                self.assertEqual(log.count("\tTraffic\t "), traffic_lines + 1)
                client.close()
        # Its thread is free again, and nothing else is left behind.
        settled = wait_for(lambda: count_fds_and_threads(e.proc.pid) == baseline, timeout=15)
        self.assertTrue(settled, "%s != %s" % (count_fds_and_threads(e.proc.pid), baseline))


LOAD_CLIENT = r"""
import socket, sys, threading, time
port, origin, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ok = [0]
lock = threading.Lock()
def one(i):
    deadline = time.monotonic() + 60
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"GET http://127.0.0.1:%d/page HTTP/1.0\r\n\r\n" % origin)
        data = b""
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.startswith(b"HTTP/1.") and data.endswith(b"x" * 4096):
            with lock:
                ok[0] += 1
    except OSError as e:
        print("client %d: %s" % (i, e), file=sys.stderr)
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join(90)
print(ok[0])
"""


class Load(WWWCase):
    def test_500_concurrent_clients_and_nothing_left_behind(self):
        docs = self.path("docs")
        self.write("docs/page", "x" * 4096)
        origin = self.nginx(docs)
        port = free_port()
        e = self.engine(www_service("WWW", port, LogOptions=219))
        self.assertEqual(raw_exchange(port, b"GET http://127.0.0.1:%d/page HTTP/1.0\r\n\r\n" % origin)[-4:], b"xxxx")
        baseline = settled_counts(e.proc.pid)
        script = self.write("load.py", LOAD_CLIENT)
        result = subprocess.run([sys.executable, script, str(port), str(origin), "500"], capture_output=True,
                                text=True, timeout=150)
        self.assertEqual(result.stdout.strip(), "500", result.stderr[-2000:])
        settled = wait_for(lambda: count_fds_and_threads(e.proc.pid) == baseline, timeout=30, interval=0.5)
        self.assertTrue(settled, "%s != %s" % (count_fds_and_threads(e.proc.pid), baseline))
        self.assertIsNone(e.proc.poll())


if __name__ == "__main__":
    unittest.main()
