"""FTP through the web proxy end to end: curl -x with ftp:// URLs against a
real FTP server (pyftpdlib) on loopback: a directory as an HTML listing with
links, icons and the server's banner, a file byte for byte with its MIME type,
a missing file, a refused anonymous login; a scripted server for what a
hostile or failing one may send (a 227 naming another host, markup in names,
an endless listing line, refusals), a path with a line end in it, and the
request forwarded as an absolute ftp URL to an upstream HTTP proxy."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from portava import (Engine, EngineTestCase, LoopbackServer, free_port, listening, peer_python, reg, remote_control,
                     service, wait_for)

CURL = shutil.which("curl")

FTP_SERVER = r"""
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, mode, banner = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
authorizer = DummyAuthorizer()
if mode == "anonymous":
    authorizer.add_anonymous(root)
else:
    authorizer.add_user("alice", "secret", root)
FTPHandler.authorizer = authorizer
FTPHandler.banner = banner
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
"""

BANNER = "Welcome to the <b>test</b> archive - " + "long enough to be sent as a reply of several lines"


def www_service(name, port, **values):
    return service("CWWWService", name, port, **dict({"LogOptions": 1023}, **values))


class FTPCase(EngineTestCase):
    def setUp(self):
        if not CURL:
            self.skipTest("curl is not installed")
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-wwwftp-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def ftp_server(self, mode="anonymous"):
        python = peer_python("pyftpdlib")
        if not python:
            self.skipTest("pyftpdlib is not installed")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "pub", "docs"), exist_ok=True)
        script = os.path.join(self.dir, "server.py")
        with open(script, "w") as f:
            f.write(FTP_SERVER)
        self.server_log = os.path.join(self.dir, "server.log")
        port = free_port()
        self.start_peer([python, script, str(port), self.root, mode, BANNER], port, output=self.server_log)
        return port

    def server_saw(self):
        with open(self.server_log, errors="replace") as f:
            return f.read()

    def engine(self, *services):
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs"}), remote_control(), *services)))
        e.start()
        for _, values in services:
            self.assertTrue(wait_for(lambda: listening(values["PortNumber"]), timeout=10))
        return e

    def curl(self, proxy, url, timeout=30):
        out = os.path.join(self.dir, "body")
        head = os.path.join(self.dir, "head")
        r = subprocess.run([CURL, "-s", "-S", "-o", out, "-D", head, "-x", "127.0.0.1:%d" % proxy, "--max-time",
                            str(timeout), url], capture_output=True, text=True, timeout=timeout + 10)
        with open(head, "rb") as f:
            header = f.read().decode("latin-1")
        with open(out, "rb") as f:
            body = f.read()
        return r, header, body


def raw_exchange(port, data, timeout=15.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionError:
                return out
            if not chunk:
                return out
            out += chunk


class RealServer(FTPCase):
    def test_listing_file_missing_file_and_icons(self):
        ftp = self.ftp_server()
        pub = os.path.join(self.root, "pub")
        data = os.urandom(300000)
        files = {"readme.txt": b"read me\n", "data.bin": data, "<script>.txt": b"x", "total.txt": b"t"}
        for name, content in files.items():
            with open(os.path.join(pub, name), "wb") as f:
                f.write(content)
        proxy = free_port()
        e = self.engine(www_service("WWW", proxy))
        base = "ftp://127.0.0.1:%d" % ftp

        r, head, body = self.curl(proxy, base + "/pub/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(head.startswith("HTTP/1.0 200 Document Follows\r\n"), head)
        self.assertIn("Content-Type: text/html\r\n", head)
        page = body.decode("latin-1")
        self.assertIn("<TITLE>Directory of /pub/</TITLE>", page)
        # The multi-line greeting is shown between rules, as text.
        self.assertIn("<HR><FONT SIZE=3>Welcome to the &lt;b&gt;test&lt;/b&gt; archive", page)
        self.assertIn('<A HREF="/pub/../"><IMG BORDER=0 ALIGN=absbottom '
                      'SRC="http://portava-internal/Resources/Directory.gif"><B>Parent directory</B></A>', page)
        self.assertIn('<A HREF="/pub/docs/"><IMG BORDER=0 ALIGN=absbottom '
                      'SRC="http://portava-internal/Resources/Directory.gif"><B>docs</B></A>', page)
        self.assertIn('<A HREF="/pub/readme.txt"><IMG BORDER=0 ALIGN=absbottom '
                      'SRC="http://portava-internal/Resources/txt.gif"><B>readme.txt</B></A>', page)
        self.assertIn('<A HREF="/pub/%3Cscript%3E.txt">', page)
        self.assertIn("<B>&lt;script&gt;.txt</B>", page)
        self.assertNotIn("<script>", page)
        self.assertNotIn("total.txt", page)
        self.assertTrue(page.endswith("Vexo Software Limited</A></B></I></FONT></BODY></HTML>\r\n"), page[-200:])
        saw = self.server_saw()
        for command in ("USER anonymous", "CWD /pub/", "PASV", "LIST"):
            self.assertIn("<- " + command, saw)
        self.assertIn("<- PASS ", saw)

        # A directory asked for without its final "/": links still go below it.
        r, head, body = self.curl(proxy, base + "/pub")
        self.assertIn(b'<A HREF="/pub/readme.txt">', body)

        # A file: CWD refused, then the file in image type, byte for byte.
        r, head, body = self.curl(proxy, base + "/pub/data.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Content-Type: application/octet-stream\r\n", head)
        self.assertEqual(body, data)
        saw = self.server_saw()
        for command in ("CWD /pub/data.bin", "TYPE I", "RETR /pub/data.bin"):
            self.assertIn("<- " + command, saw)
        r, head, body = self.curl(proxy, base + "/pub/readme.txt")
        self.assertIn("Content-Type: text/plain\r\n", head)
        self.assertEqual(body, b"read me\n")

        # A missing file: the file page, not a 200 with the page as its body.
        r, head, body = self.curl(proxy, base + "/pub/missing.txt")
        self.assertTrue(head.startswith("HTTP/1.0 403 Access Denied\r\n"), head)
        self.assertIn(b"File not found or access denied", body)

        # The icons come from the engine itself.
        r, head, body = self.curl(proxy, "http://portava-internal/Resources/Directory.gif")
        self.assertIn("Content-Type: image/gif\r\n", head)
        self.assertTrue(body.startswith(b"GIF89a"))
        self.assertEqual(body, open(os.path.join(e.home, "Resources", "Directory.gif"), "rb").read())
        self.assertTrue(wait_for(lambda: "FTP Response (Thread" in e.log_text("WWW")))
        self.assertIn("FTP Command (Thread", e.log_text("WWW"))

    def test_anonymous_login_refused(self):
        ftp = self.ftp_server(mode="users")
        proxy = free_port()
        self.engine(www_service("WWW", proxy))
        r, head, body = self.curl(proxy, "ftp://127.0.0.1:%d/pub/" % ftp)
        self.assertTrue(head.startswith("HTTP/1.0 403 Access Denied\r\n"), head)
        self.assertIn(b"Anonymous Access Denied", body)


class Scripted(FTPCase):
    """An FTP server that answers as it is told, to show what the proxy does
    with replies a real server would not send."""

    def scripted(self, listing=b"", retr_reply=b"150 here it comes\r\n", list_reply=b"150 listing\r\n",
                 pasv_host="127,0,0,1"):
        data_port = free_port()
        self.data = socket.socket()
        self.data.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.data.bind(("127.0.0.1", data_port))
        self.data.listen(5)
        self.addCleanup(self.data.close)
        commands = self.commands = []

        def serve(c):
            f = c.makefile("rb")
            c.sendall(b"220 scripted\r\n")
            for line in f:
                commands.append(line)
                word = line.split(b" ")[0].strip().upper()
                if word == b"USER":
                    c.sendall(b"331 password\r\n")
                elif word == b"PASS":
                    c.sendall(b"230 in\r\n")
                elif word == b"CWD":
                    c.sendall(b"550 not a directory\r\n" if b"file" in line else b"250 ok\r\n")
                elif word == b"PASV":
                    c.sendall(b"227 Entering Passive Mode (%s,%d,%d)\r\n" % (pasv_host.encode(), data_port >> 8,
                                                                             data_port & 255))
                elif word == b"TYPE":
                    c.sendall(b"200 binary\r\n")
                elif word in (b"LIST", b"RETR"):
                    reply = list_reply if word == b"LIST" else retr_reply
                    c.sendall(reply)
                    if reply.startswith(b"150"):
                        d, _ = self.data.accept()
                        d.sendall(listing)
                        d.close()
                        c.sendall(b"226 done\r\n")
                elif word == b"QUIT":
                    c.sendall(b"221 bye\r\n")
                    return
                else:
                    c.sendall(b"500 what\r\n")

        server = self.keep(LoopbackServer(serve))
        return server.port

    def test_passive_reply_naming_another_host(self):
        """The data connection goes to the control connection's peer only."""
        trap = socket.socket()
        trap.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ftp = self.scripted(listing=b"-rw-r--r-- 1 a b 5 Jan 1 00:00 safe.txt\r\n", pasv_host="127,0,0,2")
        trap.bind(("127.0.0.2", self.data.getsockname()[1]))
        trap.listen(5)
        trap.settimeout(0.5)
        self.addCleanup(trap.close)
        proxy = free_port()
        self.engine(www_service("WWW", proxy))
        r, head, body = self.curl(proxy, "ftp://127.0.0.1:%d/dir/" % ftp)
        self.assertIn(b"safe.txt", body)
        with self.assertRaises(socket.timeout):
            trap.accept()

    def test_hostile_names_and_an_endless_line(self):
        listing = (b"-rw-r--r-- 1 a b 5 Jan 1 00:00 <img src=x onerror=alert(1)>\r\n"
                   b"-rw-r--r-- 1 <script>alert(2)</script> b 5 Jan 1 00:00 plain\r\n")
        ftp = self.scripted(listing=listing)
        proxy = free_port()
        self.engine(www_service("WWW", proxy))
        r, head, body = self.curl(proxy, "ftp://127.0.0.1:%d/dir/" % ftp)
        self.assertNotIn(b"<img", body)
        self.assertNotIn(b"<script>", body)
        self.assertIn(b"&lt;script&gt;alert(2)&lt;/script&gt;", body)
        self.assertIn(b"<B>plain</B>", body)
        # A line that never ends ends the session, not the engine's memory.
        ftp = self.scripted(listing=b"-rw " + b"x" * 200000)
        r, head, body = self.curl(proxy, "ftp://127.0.0.1:%d/dir/" % ftp)
        self.assertTrue(head.startswith("HTTP/1.0 200 Document Follows"), head)
        self.assertLess(len(body), 10000)
        self.assertNotIn(b"</HTML>", body)

    def test_refusals_end_with_a_page_at_once(self):
        proxy = free_port()
        e = self.engine(www_service("WWW", proxy, SessionTimeout=120))
        cases = [
            ("RETR refused after TYPE I", "/file.bin", dict(retr_reply=b"550 no such file\r\n"),
             "HTTP/1.0 403 Access Denied\r\n", b"File not found or access denied"),
            ("LIST refused", "/dir/", dict(list_reply=b"450 cannot list\r\n"),
             "HTTP/1.0 403 Access Denied\r\n", b"File not found or access denied"),
            ("a 227 without its numbers", "/dir/", dict(pasv_host="127,0,0"),
             "HTTP/1.0 403 Access Denied\r\n", b"File not found or access denied"),
        ]
        for name, path, script, status, text in cases:
            with self.subTest(case=name):
                ftp = self.scripted(**script)
                r, head, body = self.curl(proxy, "ftp://127.0.0.1:%d%s" % (ftp, path), timeout=20)
                self.assertTrue(head.startswith(status), head)
                self.assertIn(text, body)

    def test_line_end_in_the_path_never_reaches_the_server(self):
        ftp = self.scripted()
        proxy = free_port()
        e = self.engine(www_service("WWW", proxy))
        for path in (b"/a%0d%0aDELE%20x", b"/a%0Ab", b"/a%00b"):
            answer = raw_exchange(proxy, b"GET ftp://127.0.0.1:%d%s HTTP/1.0\r\n\r\n" % (ftp, path))
            self.assertTrue(answer.startswith(b"HTTP/1.0 400 Malformed Request\r\n"), answer[:200])
        self.assertEqual(self.commands, [])

    def test_upstream_proxy_gets_the_absolute_ftp_url(self):
        seen = []

        def upstream(c):
            f = c.makefile("rb")
            seen.append(f.readline())
            while f.readline() not in (b"\r\n", b"\n", b""):
                pass
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom upstream")
            c.close()

        up = self.keep(LoopbackServer(upstream))
        proxy = free_port()
        self.engine(www_service("WWW", proxy, ConnectMethod=1, ProxyServer="127.0.0.1", ProxyPort=up.port))
        r, head, body = self.curl(proxy, "ftp://127.0.0.1/pub/x.txt")
        self.assertEqual(body, b"from upstream")
        r, head, body = self.curl(proxy, "ftp://127.0.0.1:2121/pub/")
        self.assertEqual(seen, [b"GET ftp://127.0.0.1/pub/x.txt HTTP/1.1\r\n",
                                b"GET ftp://127.0.0.1:2121/pub/ HTTP/1.1\r\n"])


if __name__ == "__main__":
    unittest.main()
