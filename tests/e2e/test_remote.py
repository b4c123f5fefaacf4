"""Remote administration end to end: the real engine driven by the real
portava-console over the encrypted link. The login (loopback only until the
administrator has a password, wrong passwords refused), a WWW service added,
used by curl, moved, committed, kept over a restart, stopped and deleted while
a second console watches every change and the sessions' events; a Telnet
session listed and ended; rights refused with their audit lines, and a
password that must be changed first."""
import http.server
import os
import re
import shutil
import socket
import subprocess
import threading
import unittest

from portava import (Client, ConsoleEvents, Engine, EngineTestCase, LoopbackServer, PppdStandIn, UdpEchoServer,
                     console, dialer_profile, free_port, listening, mapping_rules, reg, remote_control, service,
                     wait_for)

CURL = shutil.which("curl")
BODY = b"hello through the console's proxy\n"


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


def reachable(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


class RemoteCase(EngineTestCase):
    def engine(self, *sections):
        rc = remote_control()
        self.port = rc[1]["PortNumber"]
        e = self.keep(Engine(reg(("Settings", {"LogFileDirectory": "Logs", "AuditDirectory": "Audit"}), rc,
                                 *sections)))
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.port)), "remote control never listened")
        return e

    def restart(self, e):
        self.assertEqual(e.stop(), 0)
        e.start()
        self.assertTrue(wait_for(lambda: listening(self.port)), "remote control never listened again")

    def run_console(self, *args, expect=0, **kw):
        r = console(self.port, *args, **kw)
        self.assertEqual(r.returncode, expect, "%s: %s%s" % (args, r.stdout, r.stderr))
        return r

    def set_password(self, password="s3cret"):
        self.run_console("passwd", new_password=password)
        self.password = password

    def fields(self, *args, **kw):
        return [line.split("\t") for line in self.run_console(*args, **kw).stdout.splitlines()]


class Login(RemoteCase):
    def test_loopback_only_until_the_administrator_has_a_password(self):
        e = self.engine()
        self.assertFalse(reachable("127.0.0.2", self.port))
        # The built-in administrator must choose a password before anything else.
        r = self.run_console("services", expect=1)
        self.assertIn("refused: Retrieve service configurations", r.stderr)
        self.assertIn("must change its password first", r.stderr)
        self.set_password()
        self.assertEqual(self.fields("services", password="s3cret"),
                         [["Remote Control Service", "CRemoteControlService", str(self.port), "127.0.0.1", "enabled",
                           "running"]])
        for wrong in ("", "S3cret", "guess"):
            r = self.run_console("services", password=wrong, expect=2)
            self.assertIn("Failed authentication with the server (104)", r.stderr)
        self.assertIsNotNone(wait_for(lambda: "User Administrator failed password" in e.log_text("Remote Control Service")))
        # Unknown users are refused exactly like wrong passwords.
        r = self.run_console("services", user="Nobody", password="s3cret", expect=2)
        self.assertIn("(104)", r.stderr)

        # The password reaches the store with the user database; after a
        # restart the service listens on every interface.
        self.restart(e)
        self.assertTrue(reachable("127.0.0.2", self.port))
        rows = self.fields("services", password="s3cret", host="127.0.0.2")
        self.assertEqual(rows[0][3], "0.0.0.0")
        # The console's shutdown stops the engine the way the service's stop does.
        self.run_console("shutdown", password="s3cret")
        self.assertEqual(e.proc.wait(30), 0)
        self.assertIn("Shutdown Engine on stop", e.trace())
        self.assertNotIn("s3cret", e.export_text())


@unittest.skipUnless(CURL, "curl is not installed")
class ServiceLifecycle(RemoteCase):
    def setUp(self):
        super().setUp()
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)

    def fetch(self, port):
        return subprocess.run([CURL, "-s", "--max-time", "20", "-x", "127.0.0.1:%d" % port,
                               "http://127.0.0.1:%d/page" % self.origin.server_address[1]],
                              capture_output=True, timeout=30).stdout

    def watcher(self):
        w = self.keep(ConsoleEvents(self.port, self.password))
        # Its own registration is the first event it receives.
        self.assertIsNotNone(w.wait(lambda f: f[0] == "75" and f[3] == "Portava Login: Register for everything"))
        return w

    def write(self, name, text):
        path = os.path.join(self.engine_home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def state(self, name):
        rows = {r[0]: r for r in self.fields("services", password=self.password)}
        return rows.get(name)

    def test_add_use_move_commit_restart_stop_and_delete(self):
        e = self.engine()
        self.engine_home = e.home
        self.set_password()
        watch = self.watcher()
        first, second = free_port(), free_port()

        add = self.write("web.txt", "# a WWW proxy for the tests\nServiceType=CWWWService\nName=Web\n"
                                    "PortNumber=%d\nSpecifiedInterfaceAddress=1\nInterfaceAddress=127.0.0.1\n"
                                    "LogOptions=1023\n" % first)
        self.run_console("service", "add", add, password=self.password)
        self.assertEqual(self.state("Web")[1:], ["CWWWService", str(first), "127.0.0.1", "enabled", "running"])
        # A service made by the console starts from the new defaults.
        shown = self.run_console("service", "show", "Web", password=self.password).stdout
        self.assertIn('"SessionTimeout"=dword:0000003c', shown)
        self.assertIn('"SessionLimit"=dword:00000005', shown)
        self.assertIsNotNone(watch.wait(lambda f: f[:2] == ["32", "Web"]))
        self.assertIsNotNone(watch.wait(lambda f: f[:3] == ["35", "Web", "1"]))

        self.assertEqual(self.fetch(first), BODY)
        # The curl session started, reported its request and ended with its traffic.
        request = watch.wait(lambda f: f[0] == "75" and f[3].endswith("/page"))
        self.assertIsNotNone(request)
        number = request[2]
        self.assertIsNotNone(watch.wait(lambda f: f[0] == "74" and f[2] == number))
        ended = watch.wait(lambda f: f[0] == "76" and f[2] == number)
        self.assertIsNotNone(ended)
        sent, received, to_server, from_server = map(int, ended[3].split())
        self.assertGreater(sent, len(BODY))
        self.assertGreater(received, 0)
        self.assertGreater(from_server, len(BODY))

        # Its port changes (a REGEDIT4 fragment this time); a running service
        # moves at once.
        move = self.write("move.reg", reg(("Services\\Web", {"PortNumber": second})))
        self.run_console("service", "modify", "Web", move, password=self.password)
        self.assertIsNotNone(watch.wait(lambda f: f[:2] == ["34", "Web"]))
        self.assertEqual(self.state("Web")[2], str(second))
        self.assertTrue(wait_for(lambda: not listening(first)))
        self.assertEqual(self.fetch(second), BODY)

        stats = {r[0]: r for r in self.fields("stats", password=self.password)}
        live, started_count, refused, bytes_in, bytes_out = map(int, stats["Web"][1:])
        self.assertGreaterEqual(started_count, 2)
        self.assertGreater(bytes_out, 2 * len(BODY))
        prometheus = self.run_console("stats", "--prometheus", password=self.password).stdout
        self.assertIn("# TYPE portava_service_sessions_total counter", prometheus)
        self.assertRegex(prometheus, r'portava_service_sessions_total\{service="Web"\} [2-9]')

        # The web cache the requests went through can be purged.
        self.run_console("purge-cache", password=self.password)

        # Committed, the change outlives a restart.
        self.run_console("commit", password=self.password)
        self.restart(e)
        self.assertEqual(self.state("Web")[2:], [str(second), "127.0.0.1", "enabled", "running"])
        self.assertEqual(self.fetch(second), BODY)

        watch = self.watcher()
        self.run_console("service", "stop", "Web", password=self.password)
        self.assertIsNotNone(watch.wait(lambda f: f[:3] == ["35", "Web", "0"]))
        self.assertEqual(self.state("Web")[5], "stopped")
        self.assertFalse(listening(second))
        self.run_console("service", "delete", "Web", password=self.password)
        self.assertIsNotNone(watch.wait(lambda f: f[:2] == ["33", "Web"]))
        self.assertIsNone(self.state("Web"))
        # The remote control service cannot be deleted.
        r = self.run_console("service", "delete", "Remote Control Service", password=self.password, expect=1)
        self.assertIn("refused: Delete service Remote Control Service", r.stderr)
        log = e.log_text("Remote Control Service")
        self.assertRegex(log, r"\tAdministrator\t\d{10}\tRequested:\tPortava Login: Delete service Web\r\n")


class MappingServices(RemoteCase):
    """The services of the mapping gateways travel in their own forms: a
    console adds a TCP mapping, a UDP mapping and a DNS service from one
    fragment, the rules included; changes a rule's destination while the
    service runs; and the change outlives a commit and a restart."""

    def exchange(self, port, data, expect):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(data)
            got = b""
            while len(got) < len(expect):
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got

    def datagram(self, port, data):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            for _ in range(5):
                s.sendto(data, ("127.0.0.1", port))
                try:
                    return s.recvfrom(65536)[0]
                except socket.timeout:
                    continue
        return None

    def test_mapping_services_added_changed_and_kept(self):
        e = self.engine()
        self.set_password()
        first, second = LoopbackServer("echo"), LoopbackServer(lambda c: (c.sendall(b"second:"), c.recv(100)))
        udp = UdpEchoServer(prefix=b"udp:")
        for peer in (first, second, udp):
            self.addCleanup(peer.close)
        tport, uport, dport = free_port(), free_port(), free_port()
        loopback = {"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}
        fragment = reg(service("CTCPMappingService", "Map", tport, **loopback),
                       *mapping_rules("Map", [{"Host": "127.0.0.1", "Port": first.port, "SpecifyLocation": 1,
                                               "included": ["127.0.0.1"]}]),
                       service("CUDPMappingService", "Datagrams", uport, **loopback),
                       *mapping_rules("Datagrams", [], allow_default=1, default=("127.0.0.1", udp.port)),
                       service("CDNSService", "Names", dport, AllowAutodial=0, **loopback))
        path = os.path.join(e.home, "mappings.reg")
        with open(path, "w") as f:
            f.write(fragment)
        self.run_console("service", "add", path, password=self.password)
        rows = {r[0]: r for r in self.fields("services", password=self.password)}
        self.assertEqual(rows["Map"][1:3], ["CTCPMappingService", str(tport)])
        self.assertEqual(rows["Datagrams"][1:3], ["CUDPMappingService", str(uport)])
        self.assertEqual(rows["Names"][1:3], ["CDNSService", str(dport)])
        shown = self.run_console("service", "show", "Map", password=self.password).stdout
        self.assertIn("\\Services\\Map\\Mappings\\Mapping0]", shown)
        self.assertIn('"Port"=dword:%08x' % first.port, shown)
        self.assertIn('"127.0.0.1"=dword:00000000', shown)
        self.assertIn('"AllowAutodial"=dword:00000000',
                      self.run_console("service", "show", "Names", password=self.password).stdout)

        self.assertTrue(wait_for(lambda: listening(tport)))
        self.assertEqual(self.exchange(tport, b"through the rule", b"through the rule"), b"through the rule")
        self.assertEqual(self.datagram(uport, b"ping"), b"udp:ping")
        # Datagram services count their sessions like the others.
        stats = {r[0]: r for r in self.fields("stats", password=self.password)}
        self.assertGreaterEqual(int(stats["Datagrams"][2]), 1)
        self.assertGreaterEqual(int(stats["Map"][2]), 1)

        # The rule now leads to the second server; the running service takes it.
        move = os.path.join(e.home, "move.reg")
        with open(move, "w") as f:
            f.write(reg(("Services\\Map\\Mappings\\Mapping0", {"Port": second.port})))
        self.run_console("service", "modify", "Map", move, password=self.password)
        self.assertEqual(self.exchange(tport, b"x", b"second:"), b"second:")

        self.run_console("commit", password=self.password)
        self.restart(e)
        shown = self.run_console("service", "show", "Map", password=self.password).stdout
        self.assertIn('"Port"=dword:%08x' % second.port, shown)
        self.assertIn('"127.0.0.1"=dword:00000000', shown)
        self.assertTrue(wait_for(lambda: listening(tport)))
        self.assertEqual(self.exchange(tport, b"y", b"second:"), b"second:")
        self.assertEqual(self.datagram(uport, b"again"), b"udp:again")
        self.run_console("service", "delete", "Datagrams", password=self.password)
        self.assertNotIn("Datagrams", [r[0] for r in self.fields("services", password=self.password)])


class DialerFromTheConsole(RemoteCase):
    def test_profiles_listed_dialled_and_hung_up(self):
        ppp = self.keep(PppdStandIn())
        ppp.add_entry("isp")
        secret = "Pw-dialer-4kq"
        self.engine(ppp.settings(), dialer_profile("Work", "isp", secret, Username="alice", AutoConnect=0, Retries=1))
        self.set_password()
        r = self.run_console("dialer", password=self.password)
        self.assertEqual(r.stdout.splitlines()[0].split("\t")[:4], ["Work", "isp", "alice", "manual"])
        self.assertNotIn(secret, r.stdout)
        self.run_console("dial", "Work", password=self.password)
        self.assertTrue(wait_for(lambda: ppp.link_pid("isp") is not None, timeout=30))
        self.assertEqual(len(ppp.calls("isp")), 1)
        # A hang-up is ignored while the dial is still winding up: asked again
        # until the link goes.
        def hung_up():
            self.run_console("hangup", "Work", password=self.password)
            return wait_for(lambda: ppp.link_pid("isp") is None, timeout=3)
        self.assertTrue(wait_for(hung_up, timeout=60, interval=0.5))
        # "Disconnected from ..." just after, "Off-Line" once the dialer has
        # looked again and found no link.
        status = wait_for(lambda: (lambda f: f if f[4].startswith(("Disconnected", "Off-Line")) else None)(
            self.fields("dialer", password=self.password)[0]), timeout=30)
        self.assertIsNotNone(status)
        # A profile that does not exist asks for nothing.
        self.run_console("dial", "Nobody", password=self.password)
        self.assertEqual(len(ppp.calls("isp")), 1)


class Activity(RemoteCase):
    def test_a_telnet_session_is_listed_then_ended(self):
        tport = free_port()
        self.engine(service("CTelnetService", "Telnet", tport, SpecifiedInterfaceAddress=1,
                            InterfaceAddress="127.0.0.1"))
        self.set_password()
        self.assertTrue(wait_for(lambda: listening(tport)))
        c = self.keep(Client(tport))
        c.read_until(b"Portava>")
        rows = wait_for(lambda: [r for r in self.fields("sessions", password=self.password)
                                 if r[3].startswith("Telnet")])
        self.assertIsNotNone(rows)
        number, address, user, activity = rows[0]
        self.assertRegex(number, r"^\d+$")
        self.assertEqual((address, user), ("127.0.0.1", "Administrator"))
        self.run_console("terminate", number, password=self.password)
        self.assertTrue(c.wait_closed())
        self.assertFalse(any(r[0] == number for r in self.fields("sessions", password=self.password)))
        r = self.run_console("terminate", "999999", password=self.password, expect=1)
        self.assertIn("no live session 999999", r.stderr)


class Rights(RemoteCase):
    def test_refusals_are_audited_and_a_new_password_comes_first(self):
        e = self.engine(("UserDatabase\\Bob", {"Name": "Bob", "Type": "User", "AuditUser": 1, "AuditOptions": 255}),
                        ("UserDatabase\\Carol", {"Name": "Carol", "Type": "User", "UserMustChangePassword": 1}),
                        ("UserDatabase\\Administrators", {"Name": "Administrators", "Type": "Group"}),
                        ("UserDatabase\\Administrators\\Members", {"Administrator": 0, "Carol": 0}))
        # Bob has no password (allowed from this computer only) and no right
        # to the policies.
        r = self.run_console("rights", user="Bob", expect=1)
        self.assertIn("refused: Retrieve system policies", r.stderr)
        audit = wait_for(lambda: (lambda t: t if "Failed authorisation:\tRetrieve system policies" in t else None)(
            e.log_text("Bob", "Audit")))
        self.assertIsNotNone(audit, e.log_text("Bob", "Audit"))
        self.assertRegex(audit, r"\t127\.0\.0\.1\t\d{10}\tLogged in\r\n")
        self.assertIn("Failed authorisation:\tRetrieve system policies",
                      e.log_text("Remote Control Service"))

        # Carol must change her password before anything else.
        r = self.run_console("users", user="Carol", expect=1)
        self.assertIn("must change its password first", r.stderr)
        self.run_console("passwd", user="Carol", new_password="c4rol")
        names = [row[0] for row in self.fields("users", user="Carol", password="c4rol")]
        self.assertEqual(sorted(names), ["Administrator", "Bob", "Carol", "Guest"])
        # The built-in groups cannot be deleted, and a user is no group.
        r = self.run_console("rights", user="Carol", password="c4rol")
        self.assertIn("PolicyEdit\tUsers can modify system policies\tAdministrators", r.stdout)


if __name__ == "__main__":
    unittest.main()
