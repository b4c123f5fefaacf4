"""The web cache end to end: curl through the proxy to nginx (whose access log
shows what reached the origin): a first GET stored (index record and body
file), the second answered from the cache, fresh and stale copies with
If-Modified-Since, Pragma: no-cache, query URLs, responses that must not be
kept, a restart and a cut index, the size limit with and without auto purge,
a cache directory that cannot be used or a disk that is full; and the
request filters of rights (a POST refused, a GET allowed) and a renamed
service's stored right."""
import email.utils
import io
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from portava import (ROOT, Engine, EngineTestCase, free_port, listening, nginx_config, peer_binary, reg,
                     remote_control, service, wait_for)

CURL = shutil.which("curl")


def www_service(name, port, **values):
    return service("CWWWService", name, port, **dict({"LogOptions": 1023}, **values))


def read_text(f):
    """One archive text of the index at f's position (lengths below 65534)."""
    length = f.read(1)[0]
    if length == 255:
        length = struct.unpack("<H", f.read(2))[0]
    return f.read(length).decode("latin-1")


def index_records(path):
    """The records of cache.idx: (url, file, stored, last modified, type, size, hits)."""
    records = []
    with open(path, "rb") as f:
        data = f.read()
    f = io.BytesIO(data)
    while f.tell() < len(data):
        try:
            url = read_text(f)
            name = read_text(f)
            stored, modified = struct.unpack("<II", f.read(8))
            ctype = read_text(f)
            size, hits = struct.unpack("<II", f.read(8))
        except (IndexError, struct.error):
            break
        records.append((url, name, stored, modified, ctype, size, hits))
    return records


class CacheCase(EngineTestCase):
    def setUp(self):
        if not CURL:
            self.skipTest("curl is not installed")
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="portava-cache-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.docs = os.path.join(self.dir, "docs")
        os.makedirs(self.docs)
        os.chmod(self.docs, 0o755)

    def write_doc(self, name, data, mtime=None):
        path = os.path.join(self.docs, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def nginx(self):
        nginx = peer_binary("nginx")
        if not nginx:
            self.skipTest("nginx is not installed")
        port = free_port()
        d = os.path.join(self.dir, "nginx")
        os.makedirs(d, exist_ok=True)
        self.access_log = os.path.join(d, "access.log")
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(d, port, self.docs, self.access_log))
        self.start_peer([nginx, "-c", conf, "-p", d, "-g", "daemon off;"], port)
        return port

    def origin_saw(self, path, status=None):
        """How many requests for the path (with that status) reached nginx."""
        try:
            with open(self.access_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return 0
        want = '"GET %s ' % path
        return sum(1 for l in lines if want in l and (status is None or '" %d ' % status in l))

    def engine(self, *sections, reg_text=None):
        e = self.keep(Engine(reg_text or reg(("Settings", {"LogFileDirectory": "Logs"}), remote_control(),
                                              *sections)))
        e.start()
        for _, values in sections:
            if "PortNumber" in values:
                self.assertTrue(wait_for(lambda: listening(values["PortNumber"]), timeout=10))
        return e

    def restart(self, e):
        self.assertEqual(e.stop(), 0)
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.proxy), timeout=10))

    def get(self, url, *extra, method=None):
        out = os.path.join(self.dir, "body")
        head = os.path.join(self.dir, "head")
        cmd = [CURL, "-s", "-S", "-o", out, "-D", head, "-x", "127.0.0.1:%d" % self.proxy, "--max-time", "30"]
        if method:
            cmd += ["-X", method]
        r = subprocess.run(cmd + list(extra) + [url], capture_output=True, text=True, timeout=40)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            body = f.read()
        with open(head, "rb") as f:
            header = f.read().decode("latin-1")
        return header, body

    def cache_dir(self, e):
        return os.path.join(e.home, "cache")

    def bodies(self, e):
        d = self.cache_dir(e)
        return sorted(n for n in os.listdir(d) if n.endswith(".pvc")) if os.path.isdir(d) else []


class Caching(CacheCase):
    def test_store_hit_revalidate_no_cache_query_restart_and_cut_index(self):
        origin = self.nginx()
        modified = int(time.time()) - 86400 * 30
        page = b"<html>" + b"p" * 3000 + b"</html>"
        self.write_doc("page.html", page, modified)
        self.write_doc("note.txt", b"note " * 100, modified)
        self.write_doc("other.txt", b"other", modified)
        self.proxy = free_port()
        # Plain text goes stale at once; HTML keeps two days.
        e = self.engine(www_service("WWW", self.proxy),
                        ("Cache", {"DaysBeforeCheckVolatile": 2, "DaysBeforeCheckNonVolatile": 0}))
        base = "http://127.0.0.1:%d" % origin
        index = os.path.join(self.cache_dir(e), "cache.idx")
        key = "127.0.0.1:%d/page.html" % origin

        head, body = self.get(base + "/page.html")
        self.assertIn(" 200 ", head.splitlines()[0])
        self.assertEqual(body, page)
        self.assertTrue(wait_for(lambda: any(r[0] == key for r in index_records(index))), index_records(index))
        record = [r for r in index_records(index) if r[0] == key][0]
        self.assertEqual((record[4], record[5], record[3]), ("text/html", len(page), modified))
        with open(os.path.join(self.cache_dir(e), record[1] + ".pvc"), "rb") as f:
            self.assertEqual(f.read(), page)

        # Answered from the cache: nginx sees no second request.
        head, body = self.get(base + "/page.html")
        self.assertEqual(body, page)
        self.assertTrue(head.startswith("HTTP/1.0 200 Document Follows\r\n"), head)
        self.assertIn("Content-Length: %d\r\n" % len(page), head)
        self.assertIn("Last-Modified: %s\r\n" % email.utils.formatdate(modified, usegmt=True), head)
        self.assertEqual(self.origin_saw("/page.html"), 1)
        self.assertTrue(wait_for(lambda: "Sent Cached Resource %s in thread" % key in e.log_text("WWW")))

        # Fresh copy, the client's date not older than the copy's: 304 with no
        # server contact.
        head, body = self.get(base + "/page.html", "-H",
                              "If-Modified-Since: " + email.utils.formatdate(modified, usegmt=True))
        self.assertEqual(head, "HTTP/1.0 304 Use cached copy\r\n\r\n")
        self.assertEqual(self.origin_saw("/page.html"), 1)

        # A stale copy: revalidated with the client's date (304 passed on) or
        # with the copy's own (the copy is sent); without a date fetched and
        # relayed, not stored again.
        self.assertEqual(self.get(base + "/note.txt")[1], b"note " * 100)
        self.assertTrue(wait_for(lambda: any(r[0].endswith("/note.txt") for r in index_records(index))))
        head, _ = self.get(base + "/note.txt", "-H",
                           "If-Modified-Since: " + email.utils.formatdate(modified, usegmt=True))
        self.assertEqual(head, "HTTP/1.0 304 Use cached copy\r\n\r\n")
        self.assertEqual(self.origin_saw("/note.txt", 304), 1)
        head, body = self.get(base + "/note.txt", "-H",
                              "If-Modified-Since: " + email.utils.formatdate(modified - 86400, usegmt=True))
        self.assertTrue(head.startswith("HTTP/1.0 200 Document Follows\r\n"), head)
        self.assertEqual(body, b"note " * 100)
        self.assertEqual(self.origin_saw("/note.txt", 304), 2, "the copy's own date went to the server")
        files_before = self.bodies(e)
        self.assertEqual(self.get(base + "/note.txt")[1], b"note " * 100)
        self.assertEqual(self.origin_saw("/note.txt", 200), 2)
        self.assertEqual(self.bodies(e), files_before)

        # Pragma: no-cache fetches and replaces the copy under a new file
        # name; the hit count goes with it.
        page2 = b"<html>new</html>"
        self.write_doc("page.html", page2, modified + 60)
        head, body = self.get(base + "/page.html", "-H", "Pragma: no-cache")
        self.assertEqual(body, page2)
        self.assertEqual(self.origin_saw("/page.html"), 2)
        self.assertTrue(wait_for(lambda: [r for r in index_records(index) if r[0] == key][-1][1] != record[1]))
        newest = [r for r in index_records(index) if r[0] == key][-1]
        self.assertEqual(newest[5], len(page2))
        self.assertGreaterEqual(newest[6], 1)
        self.assertFalse(os.path.exists(os.path.join(self.cache_dir(e), record[1] + ".pvc")))
        self.assertEqual(self.get(base + "/page.html")[1], page2)
        self.assertEqual(self.origin_saw("/page.html"), 2)

        # A URL with a query is never looked up or stored.
        for _ in range(2):
            self.assertEqual(self.get(base + "/other.txt?x=1")[1], b"other")
        self.assertEqual(self.origin_saw("/other.txt?x=1"), 2)
        self.assertFalse(any("other" in r[0] for r in index_records(index)))

        # A restart rewrites and reloads the index: still answered from it.
        self.restart(e)
        self.assertEqual([r[0] for r in index_records(index)].count(key), 1)
        self.assertEqual(self.get(base + "/page.html")[1], page2)
        self.assertEqual(self.origin_saw("/page.html"), 2)

        # A cut index: what was read before the cut stays, caching stays on.
        self.assertEqual(e.stop(), 0)
        with open(index, "rb") as f:
            data = f.read()
        records = index_records(index)
        self.assertGreaterEqual(len(records), 2)
        with open(index, "ab") as f:
            f.write(b"\x20127.0.0.1/cut-in-the-middle")  # a record that ends early
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.proxy), timeout=10))
        self.assertEqual(self.get(base + "/page.html")[1], page2)
        self.assertEqual(self.origin_saw("/page.html"), 2)
        self.assertTrue(wait_for(lambda: len(index_records(index)) == len(records)))
        with open(index, "rb") as f:
            self.assertEqual(f.read(), data, "rewritten without the cut record")
        self.get(base + "/other.txt")
        self.assertTrue(wait_for(lambda: any(r[0].endswith("/other.txt") for r in index_records(index))))

    def test_responses_that_are_not_kept(self):
        """A response cut short, a cookie, private data or an encoding never
        becomes a cached copy; a request with credentials never uses one."""
        import http.server
        import threading

        class Origin(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                extra = {"/cookie": ("Set-Cookie", "a=b"), "/private": ("Cache-Control", "private"),
                         "/gzip": ("Content-Encoding", "gzip"), "/vary": ("Vary", "Accept")}.get(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                if self.path == "/short":
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b"x" * 10)  # and close
                    return
                if extra:
                    self.send_header(*extra)
                if self.path != "/nolength":
                    self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"hello")

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        origin = server.server_address[1]
        self.proxy = free_port()
        e = self.engine(www_service("WWW", self.proxy))
        base = "http://127.0.0.1:%d" % origin
        for path in ("/short", "/cookie", "/private", "/gzip", "/vary"):
            subprocess.run([CURL, "-s", "-o", os.devnull, "-x", "127.0.0.1:%d" % self.proxy, base + path],
                           timeout=30)
        self.get(base + "/auth", "-H", "Authorization: Basic YTpi")
        # A response without a length is whole when the server closes.
        self.assertEqual(self.get(base + "/nolength")[1], b"hello")
        index = os.path.join(self.cache_dir(e), "cache.idx")
        self.assertTrue(wait_for(lambda: any(r[0].endswith("/nolength") for r in index_records(index))))
        self.assertEqual([r[0] for r in index_records(index)], ["127.0.0.1:%d/nolength" % origin])
        self.assertEqual(len(self.bodies(e)), 1)


class SizeLimit(CacheCase):
    def test_over_the_limit_without_auto_purge_stops_storing(self):
        origin = self.nginx()
        big = os.urandom(2 << 20)
        self.write_doc("big.bin", big)
        self.write_doc("small.txt", b"small")
        self.proxy = free_port()
        e = self.engine(www_service("WWW", self.proxy), ("Cache", {"MaxSize": 1, "AutoPurge": 0}))
        base = "http://127.0.0.1:%d" % origin
        self.assertEqual(self.get(base + "/big.bin")[1], big)
        self.assertEqual(self.get(base + "/small.txt")[1], b"small")
        self.assertEqual(self.get(base + "/small.txt")[1], b"small")
        self.assertEqual(self.origin_saw("/small.txt"), 2, "storing stopped with the full cache")
        self.assertEqual(self.bodies(e), [])
        self.assertEqual(e.stop(), 0)
        self.assertEqual(index_records(os.path.join(self.cache_dir(e), "cache.idx")), [])

    def test_auto_purge_removes_what_the_purge_filter_names(self):
        origin = self.nginx()
        for name, size in (("hit.bin", 400000), ("idle.bin", 400000), ("over.bin", 500000)):
            self.write_doc(name, os.urandom(size))
        self.proxy = free_port()
        criterion = "Cache\\PurgeFilter\\Filter0\\Criterion0"
        e = self.engine(www_service("WWW", self.proxy), ("Cache", {"MaxSize": 1}),
                        ("Cache\\PurgeFilter\\Filter0", {"Name": "unused"}),
                        (criterion, {"Type": "CCachePurgeCriterion", "DataIndex": 4, "Comparison": 2,
                                     "DataType": 1, "dwData": 1}))
        base = "http://127.0.0.1:%d" % origin
        for name in ("hit.bin", "hit.bin", "idle.bin", "over.bin"):
            self.get(base + "/" + name)
        index = os.path.join(self.cache_dir(e), "cache.idx")
        self.assertTrue(wait_for(lambda: [r[0] for r in index_records(index)] == ["127.0.0.1:%d/hit.bin" % origin]),
                        index_records(index))
        self.assertEqual(len(self.bodies(e)), 1)
        self.assertEqual(self.origin_saw("/hit.bin"), 1)
        # Storing goes on after the purge.
        self.write_doc("after.txt", b"after")
        self.get(base + "/after.txt")
        self.assertTrue(wait_for(lambda: len(self.bodies(e)) == 2))


class UnusableDirectory(CacheCase):
    def test_unusable_directory_or_full_disk_leave_the_proxy_working(self):
        origin = self.nginx()
        self.write_doc("a.txt", b"a" * 1000)
        self.write_doc("b.txt", b"b" * 1000)
        self.proxy = free_port()
        home = tempfile.mkdtemp(prefix="portava-e2e-")
        with open(os.path.join(home, "notadir"), "w") as f:
            f.write("x")
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs"}), remote_control(),
                                 www_service("WWW", self.proxy), ("Cache", {"CacheDirectory": "notadir/cache"})),
                             home=home))
        self.addCleanup(shutil.rmtree, home, True)
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.proxy), timeout=10))
        base = "http://127.0.0.1:%d" % origin
        for _ in range(3):
            self.assertEqual(self.get(base + "/a.txt")[1], b"a" * 1000)
        self.assertEqual(self.origin_saw("/a.txt"), 3)
        self.assertTrue(wait_for(lambda: "cannot be opened" in e.log_text("WWW")))
        self.assertEqual(e.log_text("WWW").count("caching is off"), 1, e.log_text("WWW"))
        self.assertEqual(e.stop(), 0)

        # A disk that is full: the first two cache files are ways to /dev/full.
        os.makedirs(os.path.join(home, "cache"))
        for name in ("00000001.pvc", "00000002.pvc"):
            os.symlink("/dev/full", os.path.join(home, "cache", name))
        e.import_text(reg(("Cache", {"CacheDirectory": "cache"})))
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.proxy), timeout=10))
        full = "Error (No space left on device) writing to cache file - deleting file, stopping caching"
        for _ in range(2):
            self.assertEqual(self.get(base + "/b.txt")[1], b"b" * 1000)
        self.assertTrue(wait_for(lambda: full in e.log_text("WWW")))
        self.assertFalse(os.path.lexists(os.path.join(home, "cache", "00000002.pvc")))
        self.assertEqual(self.get(base + "/b.txt")[1], b"b" * 1000)
        self.assertTrue(wait_for(lambda: len(self.bodies(e)) == 1))
        self.assertEqual(e.log_text("WWW").count(full), 1, "said once")


class RequestRights(CacheCase):
    def test_request_filter_refuses_posts_and_allows_gets(self):
        origin = self.nginx()
        self.write_doc("a.txt", b"allowed")
        self.proxy = free_port()
        rights = "Services\\WWW\\AccessRights"
        e = self.engine(www_service("WWW", self.proxy),
                        (rights, {"RightType": 0, "Description": "no uploads", "IncludeDefaultRights": 0}),
                        (rights + "\\Recipient0", {"UserName": "Everyone", "SpecifyRequest": 1}),
                        (rights + "\\Recipient0\\RequestFilter\\Filter0", {"Name": "no posts"}),
                        (rights + "\\Recipient0\\RequestFilter\\Filter0\\Criterion0",
                         {"Type": "CRequestCriterion", "DataIndex": 13, "Comparison": 0, "Not": 1, "DataType": 2,
                          "strData": "POST"}))
        base = "http://127.0.0.1:%d" % origin
        self.assertEqual(self.get(base + "/a.txt")[1], b"allowed")
        head, body = self.get(base + "/a.txt", "--data", "x=1")
        self.assertTrue(head.startswith("HTTP/1.0 403 Access Denied\r\n"), head)
        self.assertIn(b"You do not have sufficient rights for access to this resource", body)
        self.assertEqual(self.origin_saw("/a.txt"), 1)
        self.assertTrue(wait_for(lambda: "Failed authorisation:\thttp://127.0.0.1:%d/a.txt\r\n" % origin
                                 in e.log_text("WWW")), e.log_text("WWW"))
        self.assertEqual(e.stop(), 0)
        self.assertIn("RequestFilter\\Filter0\\Criterion0]", e.export_text())

    def test_a_renamed_service_keeps_its_stored_right(self):
        """Regression: rights were looked up under the service's "Name", not its
        key, so a renamed service fell back to the default right (everyone)."""
        origin = self.nginx()
        self.write_doc("a.txt", b"only for .2")
        self.proxy = free_port()
        rights = "Services\\Proxy\\AccessRights"
        e = self.engine(("Services\\Proxy", {"ServiceType": "CWWWService", "Name": "Renamed Proxy",
                                             "PortNumber": self.proxy, "LogOptions": 1023}),
                        (rights, {"RightType": 0, "Description": "one address", "IncludeDefaultRights": 0}),
                        (rights + "\\Recipient0", {"UserName": "Everyone", "SpecifyLocation": 1}),
                        (rights + "\\Recipient0\\IncludedLocations", {"127.0.0.2": 0}))
        url = "http://127.0.0.1:%d/a.txt" % origin
        head, _ = self.get(url)
        self.assertTrue(head.startswith("HTTP/1.0 403 Access Denied\r\n"), head)
        head, body = self.get(url, "--interface", "127.0.0.2")
        self.assertEqual(body, b"only for .2")


if __name__ == "__main__":
    unittest.main()
