"""The POP3 gateway end to end: python's poplib through the engine to a real
POP3 server (dovecot, configured here in a temporary directory), directly
and through a second gateway; a server greeting with -ERR, a server that
closes mid-greeting, bad user commands and the non-proxy answer."""
import os
import poplib
import shutil
import tempfile
import unittest

from portava import (Client, Engine, EngineTestCase, LoopbackServer, free_port, listening, peer_binary, reg,
                     remote_control, service, wait_for)

GREETING = b"+OK Portava Engine POP3 Gateway ready\r\n"


def pop3_service(name, port, **values):
    values.setdefault("LogOptions", 255)
    return service("CPOP3Service", name, port, **values)


def dovecot_config(home, port):
    """dovecot serving POP3 on the loopback port from maildirs below home, with
    passwords from home/passwd; it runs as root and delivers as nobody."""
    return """base_dir = {home}/run
state_dir = {home}/state
log_path = {home}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{home}/mail/%u
first_valid_uid = 1
first_valid_gid = 1
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {home}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={home}/mail/%u
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
""".format(home=home, port=port)


MESSAGES = [
    b"From: a@example.org\r\nSubject: first\r\n\r\nHello mike.\r\n.A line that starts with a dot\r\n",
    b"From: b@example.org\r\nSubject: second\r\n\r\n" + b"".join(b"line %05d of a longer message\r\n" % i
                                                                  for i in range(4000)),
]


class ScriptedPOP3Server(LoopbackServer):
    """Sends the given greeting (and closes when told to), answers USER with
    +OK; records every line per connection."""

    def __init__(self, greeting, close_after_greeting=False):
        self.greeting = greeting
        self.close_after_greeting = close_after_greeting
        self.lines = []
        super().__init__(self._serve_pop3)

    def _serve_pop3(self, c):
        got = []
        self.lines.append(got)
        c.sendall(self.greeting)
        if self.close_after_greeting:
            c.close()
            return
        for line in c.makefile("rb"):
            got.append(line.rstrip(b"\r\n").decode())
            c.sendall(b"+OK scripted\r\n")


class POP3Case(EngineTestCase):
    def engine(self, *services):
        e = self.keep(Engine(reg(remote_control(), *services)))
        e.start()
        for _, values in services:
            self.assertTrue(wait_for(lambda: listening(values["PortNumber"]), timeout=10), "engine never listened")
        return e

    def client(self, port):
        c = self.keep(Client(port))
        self.assertEqual(c.read_until(b"\r\n"), GREETING)
        return c


class WithDovecot(POP3Case):
    def setUp(self):
        super().setUp()
        dovecot = peer_binary("dovecot")
        if not dovecot:
            self.skipTest("dovecot is not installed")
        if os.geteuid() != 0:
            self.skipTest("dovecot needs to start as root")
        self.home = tempfile.mkdtemp(prefix="portava-pop3-")
        self.addCleanup(shutil.rmtree, self.home, True)
        # dovecot's own users read the configuration and the mail below it.
        os.chmod(self.home, 0o755)
        for d in ("run", "state", "mail/mike/new", "mail/mike/cur", "mail/mike/tmp"):
            os.makedirs(os.path.join(self.home, d))
        for i, message in enumerate(MESSAGES):
            with open(os.path.join(self.home, "mail/mike/new/%d.portava" % i), "wb") as f:
                f.write(message)
        for root, dirs, files in os.walk(os.path.join(self.home, "mail")):
            for name in dirs + files:
                os.chown(os.path.join(root, name), 65534, 65534)
            os.chown(root, 65534, 65534)
        with open(os.path.join(self.home, "passwd"), "w") as f:
            f.write("mike:{PLAIN}pw\n")
        self.port = free_port()
        conf = os.path.join(self.home, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(dovecot_config(self.home, self.port))
        self.start_peer([dovecot, "-F", "-c", conf], self.port)

    def retrieve_all(self, port, user):
        p = poplib.POP3("127.0.0.1", port, timeout=30)
        self.assertEqual(p.getwelcome(), GREETING.strip())
        p.user(user)
        p.pass_("pw")
        self.assertEqual(p.stat()[0], len(MESSAGES))
        got = [b"\r\n".join(p.retr(i + 1)[1]) + b"\r\n" for i in range(len(MESSAGES))]
        p.quit()
        return got

    def server_log(self):
        with open(os.path.join(self.home, "dovecot.log"), errors="replace") as f:
            return f.read()

    def test_poplib_directly_and_through_a_second_gateway(self):
        direct, outer, inner = free_port(), free_port(), free_port()
        e = self.engine(pop3_service("POP3", direct),
                        pop3_service("Outer", outer, ConnectMethod=1, ProxyServer="127.0.0.1", ProxyPort=inner),
                        pop3_service("Inner", inner))
        for port, name in ((direct, "POP3"), (outer, "Outer")):
            with self.subTest(service=name):
                self.assertEqual(self.retrieve_all(port, "mike#127.0.0.1:%d" % self.port), MESSAGES)
        # The server saw the plain user name only.
        self.assertIsNotNone(wait_for(lambda: self.server_log().count("Login: user=<mike>") == 2))
        self.assertNotIn("mike#", self.server_log())
        requested = "Requested:\tPOP3: mike at 127.0.0.1:%d\r\n" % self.port
        for name in ("POP3", "Outer", "Inner"):
            self.assertIsNotNone(wait_for(lambda: requested in e.log_text(name) and "Traffic" in e.log_text(name)),
                                 name)


class Scripted(POP3Case):
    def test_server_greetings_and_logins(self):
        refusing = self.keep(ScriptedPOP3Server(b"-ERR too busy\r\n"))
        cut = self.keep(ScriptedPOP3Server(b"+OK hel", close_after_greeting=True))
        fine = self.keep(ScriptedPOP3Server(b"+OK ready\r\n"))
        direct, outer = free_port(), free_port()
        e = self.engine(pop3_service("POP3", direct),
                        pop3_service("Outer", outer, ConnectMethod=1, ProxyServer="127.0.0.1", ProxyPort=fine.port))

        # A greeting that is not +OK reaches the client; no login is sent.
        c = self.client(direct)
        c.send(b"USER mike#127.0.0.1:%d\r\n" % refusing.port)
        self.assertEqual(c.read_until(b"\r\n"), b"-ERR too busy\r\n")
        c.send(b"QUIT\r\n")
        c.read_until(b"+OK scripted\r\n")
        self.assertEqual(refusing.lines[0], ["QUIT"])

        # A server that closes before its greeting line is complete.
        c = self.client(direct)
        c.send(b"USER mike#127.0.0.1:%d\r\n" % cut.port)
        self.assertEqual(c.read_to_close(), b"-ERR Server response was too slow")

        # Through an upstream gateway the login carries the destination, "#"
        # and port; a user without the separator is passed on whole.
        for line, login, described in (
                (b"USER mike#far.example:1110\r\n", "USER mike#far.example:1110", "POP3: mike at far.example:1110"),
                (b"USER mike#far.example\r\n", "USER mike#far.example", "POP3: mike at far.example"),
                (b"USER mike\r\n", "USER mike", "POP3: user mike piped through proxy")):
            with self.subTest(line=line):
                c = self.client(outer)
                c.send(line)
                self.assertEqual(c.read_until(b"\r\n"), b"+OK scripted\r\n")
                self.assertEqual(fine.lines[-1], [login])
                c.close()
                self.assertIsNotNone(wait_for(lambda: "Requested:\t%s\r\n" % described in e.log_text("Outer")))

    def test_bad_user_commands(self):
        direct = free_port()
        e = self.engine(pop3_service("POP3", direct))
        # A mail client's CAPA before its user command is refused, not taken
        # for the user command.
        c = self.client(direct)
        c.send(b"CAPA\r\n")
        self.assertTrue(c.read_until(b"\r\n").startswith(b"-ERR "))
        c.send(b"USER mike\r\n")
        self.assertEqual(c.read_to_close(), b"-ERR bad username\r\n")
        for line in (b"USER mike#127.0.0.1:0\r\n", b"USER mike#127.0.0.1:65536\r\n", b"USER mike#\r\n"):
            with self.subTest(line=line):
                c = self.client(direct)
                c.send(line)
                self.assertEqual(c.read_to_close(), b"-ERR bad username\r\n")
        self.assertIsNotNone(wait_for(lambda: "Error:\tNon proxy request rejected - client sent USER mike\r\n"
                                              in e.log_text("POP3")))

    def test_refused_server_and_non_proxy_host(self):
        fine = self.keep(ScriptedPOP3Server(b"+OK ready\r\n"))
        direct, fixed = free_port(), free_port()
        e = self.engine(pop3_service("POP3", direct),
                        pop3_service("Fixed", fixed, NonProxyRequestAction=1, NonProxyRequestHost="127.0.0.1",
                                     NonProxyRequestPort=fine.port))
        c = self.client(fixed)
        c.send(b"USER mike\r\n")
        self.assertEqual(c.read_until(b"\r\n"), b"+OK scripted\r\n")
        self.assertEqual(fine.lines[0], ["USER mike"])
        self.assertIsNotNone(wait_for(lambda: "Requested:\tPOP3: mike at 127.0.0.1:%d\r\n" % fine.port
                                              in e.log_text("Fixed")))
        # A server that cannot be reached: the client is told why.
        c = self.client(direct)
        c.send(b"USER mike#127.0.0.1:%d\r\n" % free_port())
        self.assertEqual(c.read_to_close(), b"-ERR Connection refused by Remote Host\r\n")
        self.assertIsNotNone(wait_for(lambda: "Caught socket exception in CPOP3Session::OnRead() Connection refused"
                                              in e.log_text("POP3")))


if __name__ == "__main__":
    unittest.main()
