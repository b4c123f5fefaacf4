"""Dial on demand end to end: the engine dials through a stand-in for the PPP
daemon when a WWW proxy session needs the link, never for local sites, once
for many sessions; a failed dial or a refused profile shows in the proxy's 500
page; an idle link is hung up; the stop hangs up what the engine dialled; the
account's password reaches only a private file; without the daemon sessions
go ahead."""
import http.server
import os
import re
import shutil
import subprocess
import threading
import unittest

from portava import (Engine, EngineTestCase, PppdStandIn, dialer_profile, free_port, reg, remote_control, scramble,
                     service, wait_for)

CURL = shutil.which("curl")
PASSWORD = "Pw-7f3q9-secret"


class Hello(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"hello from the origin\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def for_nobody(profile):
    """The sections of a profile's access right that admits no session."""
    key = "Dialer\\Profiles\\%s\\AccessRights" % profile
    return [(key, {"RightType": 0, "IncludeDefaultRights": 0, "Description": "Users can use this dialer account"}),
            (key + "\\Recipient0", {"UserName": "Nobody", "SpecifyUser": 1})]


class DialerCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        if not CURL:
            self.skipTest("curl is not installed")
        self.ppp = self.keep(PppdStandIn())
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)
        self.origin_port = origin.server_address[1]

    def engine(self, *sections):
        """An engine with a WWW proxy; the proxy's port is taken again when
        another program took it between its choice and the engine's bind."""
        for _ in range(3):
            self.proxy = free_port()
            # The web cache is off: every request must reach the origin, and so the link.
            e = self.keep(Engine(reg(remote_control(), ("Cache", {"CacheOptions": 0}),
                                     service("CWWWService", "WWW Proxy", self.proxy, LogOptions=1023),
                                     *sections)))
            e.start()
            # The proxy's own log line, not the port: another engine may listen there.
            started = wait_for(lambda: re.search(r"Service (started|failed startup)", e.log_text("WWW Proxy")),
                               timeout=20)
            self.assertTrue(started, "the proxy did not start")
            if started.group(1) == "started":
                return e
            e.stop()
        self.fail("no free port for the proxy")

    def fetch(self, host="127.0.0.1"):
        """Status and body of a GET of the origin through the proxy."""
        out = subprocess.run([CURL, "-s", "-m", "60", "-x", "127.0.0.1:%d" % self.proxy, "-w", "\n%{http_code}",
                              "http://%s:%d/" % (host, self.origin_port)], capture_output=True, text=True, timeout=90)
        body, _, status = out.stdout.rpartition("\n")
        return int(status or 0), body


class DialOnDemand(DialerCase):
    def test_dials_once_for_the_link_and_never_for_local_sites(self):
        self.ppp.add_entry("isp")
        e = self.engine(self.ppp.settings(), ("Dialer\\LocalSites", {"localhost": 0}),
                        dialer_profile("Work", "isp", PASSWORD, Username="alice", DisconnectAfter=600, Retries=1))

        # A host that contains a local site text never dials.
        self.assertEqual(self.fetch("localhost"), (200, "hello from the origin\n"))
        self.assertEqual(self.ppp.calls("isp"), [])

        # A loopback origin that is not listed is outside: the first session dials.
        self.assertEqual(self.fetch(), (200, "hello from the origin\n"))
        calls = self.ppp.calls("isp")
        self.assertEqual(len(calls), 1)
        argv = calls[0]["argv"]
        self.assertEqual(argv[:6], ["call", "isp", "updetach", "linkname", "isp", "file"])
        self.assertEqual(len(argv), 7)
        # The account went into a private file, which is gone; the password is
        # nowhere on the command line or in the environment.
        self.assertEqual(calls[0]["options_mode"], 0o600)
        self.assertEqual(calls[0]["options"], 'user "alice"\npassword "%s"\n' % PASSWORD)
        self.assertFalse(os.path.exists(argv[6]))
        self.assertNotIn(PASSWORD, " ".join(argv))
        self.assertNotIn(PASSWORD, " ".join(calls[0]["environ"].values()))
        self.assertIsNotNone(self.ppp.link_pid("isp"))

        # The link is up: many sessions, no further dial.
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.fetch())) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, "hello from the origin\n")] * 4)
        self.assertEqual(len(self.ppp.calls("isp")), 1)

        # The stop hangs up what the engine dialled.
        self.assertEqual(e.stop(), 0)
        self.assertTrue(wait_for(lambda: self.ppp.link_pid("isp") is None, timeout=10))
        # The password never reached a log line or the trace.
        for text in [e.trace()] + [e.log_text(name[:-4], d) for d in ("Logs", "Audit")
                                   if os.path.isdir(os.path.join(e.home, d))
                                   for name in os.listdir(os.path.join(e.home, d))]:
            self.assertNotIn(PASSWORD, text)
        # Nor, plain or scrambled, a file of the engine's that others may read
        # (the imported file is the test's own).
        for folder, _, names in os.walk(e.home):
            for name in names:
                path = os.path.join(folder, name)
                if name == "import.reg" or os.path.islink(path) or not os.stat(path).st_mode & 0o044:
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for secret in (PASSWORD.encode(), scramble(PASSWORD.encode())):
                    self.assertNotIn(secret, data, path)

    def test_sessions_waiting_for_one_dial(self):
        # The link takes a while to come up: the sessions that arrive meanwhile
        # wait for that one dial.
        self.ppp.add_entry("isp", delay=2)
        self.engine(self.ppp.settings(), dialer_profile("Work", "isp", Retries=1))
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.fetch()[0])) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 3)
        self.assertEqual(len(self.ppp.calls("isp")), 1)

    def test_dials_the_profile_whose_right_admits_the_session(self):
        # The first profile in order admits nobody; the session's dial is the second's.
        self.ppp.add_entry("closed")
        self.ppp.add_entry("open")
        self.engine(self.ppp.settings(), dialer_profile("A Closed", "closed", Retries=1),
                    *for_nobody("A Closed"), dialer_profile("B Open", "open", Retries=1))
        self.assertEqual(self.fetch(), (200, "hello from the origin\n"))
        self.assertEqual(self.ppp.calls("closed"), [])
        self.assertEqual(len(self.ppp.calls("open")), 1)
        self.assertIsNotNone(self.ppp.link_pid("open"))

    def test_refusals_reach_the_proxys_500_page(self):
        cases = [
            ("failed dial", dict(exit=8), [], "Portava Dialer failed connection", 1),
            ("no usable profile", dict(), for_nobody("Work"),
             "You do not have any access to any active dialers. Contact your system administrator", 0),
        ]
        for title, entry, extra, text, dials in cases:
            with self.subTest(title):
                ppp = self.keep(PppdStandIn())
                ppp.add_entry("isp", delay=0.1, **entry)
                e = self.engine(ppp.settings(), dialer_profile("Work", "isp", Retries=1), *extra)
                status, body = self.fetch()
                self.assertEqual(status, 500)
                self.assertIn(text, body)
                self.assertTrue(wait_for(lambda: "Caught socket exception in CWWWSession::HTTPProcessRequest() %s"
                                         " - terminating" % text in e.log_text("WWW Proxy")))
                self.assertEqual(len(ppp.calls("isp")), dials)
                e.stop()

    def test_idle_link_is_hung_up(self):
        self.ppp.add_entry("isp")
        self.engine(self.ppp.settings(), dialer_profile("Work", "isp", DisconnectAfter=2, Retries=1))
        self.assertEqual(self.fetch()[0], 200)
        self.assertIsNotNone(self.ppp.link_pid("isp"))
        # Nobody uses the link any more: it goes after two idle seconds (and
        # the ticks of the dialer's timer around them).
        self.assertTrue(wait_for(lambda: self.ppp.link_pid("isp") is None, timeout=30))
        # The next session dials again.
        self.assertEqual(self.fetch()[0], 200)
        self.assertEqual(len(self.ppp.calls("isp")), 2)

    def test_without_the_daemon_sessions_go_ahead(self):
        self.ppp.add_entry("isp")
        e = self.engine(self.ppp.settings(PppdCommand=os.path.join(self.ppp.base, "bin", "no-such-pppd")),
                        dialer_profile("Work", "isp"))
        self.assertEqual(self.fetch(), (200, "hello from the origin\n"))
        self.assertEqual(self.ppp.calls("isp"), [])
        self.assertEqual(e.stop(), 0)


if __name__ == "__main__":
    unittest.main()
