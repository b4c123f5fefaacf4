"""Access control end to end: the built-in users, groups and engine rights of a
fresh store, scrambled passwords, and Telnet services whose access rights
admit or refuse clients by address, user, nested group and enabled account,
with the traffic booked to the user and the user's audit file."""
import os
import re
import time
import unittest

from portava import (Client, Engine, EngineTestCase, LoopbackServer, ROOT, free_port, listening, reg, remote_control,
                     service, wait_for)

GREETING = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3])


RIGHTS = {
    "DefaultRights\\Access": (0, "Users can access services"),
    "DefaultRights\\StartStop": (1, "Users can start/stop services"),
    "DefaultRights\\Edit": (2, "Users can modify services"),
    "SystemRights\\UserAdd": (3, "Users can create and edit users"),
    "SystemRights\\ServiceAdd": (4, "Users can create/delete services"),
    "SystemRights\\ActivityMonitor": (5, "Users can monitor activity on this server"),
    "SystemRights\\ActivityControl": (6, "Users can delete sessions from this server"),
    "SystemRights\\PolicyEdit": (7, "Users can modify system policies"),
    "SystemRights\\DialerEdit": (8, "Users can modify and control Portava Dialer"),
    "SystemRights\\CacheManagement": (9, "Users can modify and control Portava cache"),
    "SystemRights\\Shutdown": (10, "Users can shutdown Portava"),
}

# The store's password scrambling, so that a test can place a password.
SCRAMBLE_KEY = [0x5a, 0xc3, 0x96, 0x3c, 0xa7, 0x69, 0xe1, 0x1e, 0x8b, 0x74, 0xd2, 0x2d, 0xb4, 0x4b, 0xf0, 0x0f]


def scramble(data):
    out = bytearray(data)
    for i, c in enumerate(out):
        k = SCRAMBLE_KEY[i % len(SCRAMBLE_KEY)]
        if c != 0 and c != k:
            out[i] = c ^ k
    return bytes(out)


def parse_export(text):
    """{key path below the settings root: {value name: int, str or bytes}}."""
    keys, current = {}, None
    prefix = "[" + ROOT
    for line in text.splitlines():
        if line.startswith("["):
            current = None
            if line.startswith(prefix):
                current = line[len(prefix):-1].lstrip("\\")
                keys.setdefault(current, {})
            continue
        if current is None:
            continue
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if not m:
            continue
        name, data = m.group(1).replace('\\"', '"').replace("\\\\", "\\"), m.group(2)
        if data.startswith("dword:"):
            keys[current][name] = int(data[6:], 16)
        elif data.startswith('"'):
            keys[current][name] = data[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        else:
            hexpart = data.split(":", 1)[1].replace("\\", "").replace(" ", "")
            keys[current][name] = bytes(int(b, 16) for b in hexpart.split(",") if b)
    return keys


def telnet(name, port, **values):
    return service("CTelnetService", name, port, **values)


def access_right(service, recipients, include_default=0):
    """The sections of a service's access right with the given recipients, each
    (values, included patterns)."""
    base = "Services\\%s\\AccessRights" % service
    sections = [(base, {"RightType": 0, "Description": "Users can access this service",
                        "IncludeDefaultRights": include_default})]
    for i, (values, patterns) in enumerate(recipients):
        sections.append(("%s\\Recipient%d" % (base, i), values))
        if patterns:
            sections.append(("%s\\Recipient%d\\IncludedLocations" % (base, i), {p: 0 for p in patterns}))
    return sections


class AccessCase(EngineTestCase):
    def wait_listening(self, port):
        self.assertTrue(wait_for(lambda: listening(port), timeout=15), "engine never listened on %d" % port)

    def connect(self, port, source="127.0.0.1"):
        return self.keep(Client(port, source))

    def start(self, e, port):
        e.start()
        self.wait_listening(port)

    def stop(self, e):
        self.assertEqual(e.stop(), 0)


class FreshStore(AccessCase):
    def test_built_in_entries_and_rights_once_and_scrambled_passwords(self):
        remote = remote_control()
        port = remote[1]["PortNumber"]
        e = self.keep(Engine(reg(remote)))
        self.start(e, port)
        self.stop(e)
        self.assertEqual(os.stat(os.path.join(e.home, "settings.db")).st_mode & 0o777, 0o600)
        first = parse_export(e.export_text())

        users = {k.split("\\")[1]: v for k, v in first.items() if k.count("\\") == 1 and k.startswith("UserDatabase\\")}
        self.assertEqual(sorted(users), ["Administrator", "Administrators", "Guest", "Users"])
        self.assertEqual(users["Administrator"]["Type"], "User")
        self.assertEqual(users["Administrator"]["Description"], "Built in account for administering this server")
        self.assertEqual(users["Administrator"]["UserMustChangePassword"], 1)
        self.assertEqual(users["Guest"]["Description"], "Built in account for guest access to this server")
        self.assertEqual(users["Administrators"]["Type"], "Group")
        self.assertEqual(first["UserDatabase\\Administrators\\Members"], {"Administrator": 0})
        self.assertEqual(first["UserDatabase\\Users\\Members"], {"Administrator": 0, "Guest": 0})

        for section, (number, description) in RIGHTS.items():
            with self.subTest(section=section):
                self.assertEqual(first[section]["RightType"], number)
                self.assertEqual(first[section]["Description"], description)
                recipients = [k for k in first if k.startswith(section + "\\Recipient") and k.count("\\") == 2]
                self.assertEqual(recipients, [section + "\\Recipient0"])
                recipient = first[section + "\\Recipient0"]
                if number == 0:
                    self.assertEqual((recipient["UserName"], recipient["SpecifyUser"]), ("Everyone", 0))
                else:
                    self.assertEqual((recipient["UserName"], recipient["SpecifyUser"]), ("Administrators", 1))

        # A user with a password and two restarts: nothing is added twice and
        # the password only ever appears scrambled.
        secret = b"hunter2-Secret"
        e.import_text(reg(("UserDatabase\\Zed", {"Type": "User", "Name": "Zed"})).replace(
            '"Name"="Zed"', '"Name"="Zed"\r\n"Password"=hex:' + ",".join("%02x" % b for b in scramble(secret) + b"\0")))
        for _ in range(2):
            self.start(e, port)
            self.stop(e)
        text = e.export_text()
        again = parse_export(text)
        rights_keys = lambda keys: sorted(k for k in keys if k.startswith(("DefaultRights", "SystemRights")))
        self.assertEqual(rights_keys(again), rights_keys(first))
        self.assertEqual(sorted(k for k in again if k.startswith("UserDatabase\\") and k.count("\\") == 1),
                         sorted(["UserDatabase\\" + u for u in users] + ["UserDatabase\\Zed"]))
        stored = again["UserDatabase\\Zed"]["Password"]
        stored = stored if isinstance(stored, bytes) else stored.encode("latin-1")
        self.assertEqual(stored.rstrip(b"\0"), scramble(secret))
        plain_hex = ",".join("%02x" % b for b in secret)
        for where in [text] + [e.log_text(n) for n in os.listdir(os.path.join(e.home, "Logs"))] + [e.trace()]:
            self.assertNotIn(secret.decode(), where)
            self.assertNotIn(plain_hex, where)


class HandEditedStore(AccessCase):
    def test_wrong_values_fall_back_and_the_engine_still_serves(self):
        open_ = free_port()
        config = reg(
            remote_control(),
            telnet("Open", open_),
            # A right saved with a description but without recipients stays so.
            ("SystemRights\\Shutdown", {"RightType": 10, "Description": "Nobody may shut down"}),
            # Numbers stored as text read as their defaults.
            ("UserDatabase\\Guest", {"Type": "User", "Name": "Guest", "AccountEnabled": "no",
                                     "ClientSendTraffic": "lots"}),
            ("UserDatabase\\Robot", {"Type": 7, "Name": "Robot"}),
            ("UserDatabase\\Crowd", {"Type": "Group", "Name": "Crowd"}),
            ("UserDatabase\\Crowd\\Members", {"Gone": 1, "Guest": 0}),
            # The Access default right names a group that does not exist, and
            # then one that does through a member that was deleted.
            ("DefaultRights\\Access", {"RightType": 0, "Description": "Users can access services"}),
            ("DefaultRights\\Access\\Recipient0", {"UserName": "Deleted", "SpecifyUser": 1}),
            ("DefaultRights\\Access\\Recipient1", {"UserName": "Crowd", "SpecifyUser": 1,
                                                     "MinimumSecurityLevel": "high"}),
            ("Locations\\Location0", {"Filter": "", "Username": "Administrator"}),
            ("Locations\\LocationX", {"Filter": 5}),
        )
        e = self.keep(Engine(config))
        self.start(e, open_)
        # Guest (no location applies: the empty pattern names nobody) is a
        # member of Crowd; the recipient for the deleted group matches nothing.
        c = self.connect(open_)
        self.assertEqual(c.read_until(b"Portava>"), GREETING + b"Portava>")
        c.close()
        # Every Guest session's traffic is booked, the start-up probe's too;
        # the client's own session has ended once its greeting is counted.
        guest_sent = lambda: sum(int(n) for n in re.findall(r"\tGuest\t\d{10}\tTraffic\t (\d+)\t", e.log_text("Open")))
        self.assertIsNotNone(wait_for(lambda: guest_sent() >= len(GREETING) + len(b"Portava>")), e.log_text("Open"))
        self.stop(e)
        sent = guest_sent()
        stored = parse_export(e.export_text())
        self.assertEqual(sorted(k for k in stored if k.startswith("SystemRights\\Shutdown")), ["SystemRights\\Shutdown"])
        self.assertEqual(stored["SystemRights\\Shutdown"]["Description"], "Nobody may shut down")
        self.assertEqual(stored["UserDatabase\\Guest"]["AccountEnabled"], 1)
        self.assertEqual(stored["UserDatabase\\Guest"]["ClientSendTraffic"], sent)
        self.assertNotIn("UserDatabase\\Robot", stored)
        self.assertEqual(stored["UserDatabase\\Crowd\\Members"], {"Guest": 0})


class TelnetAccess(AccessCase):
    def test_rights_by_address_user_group_and_account(self):
        echo = self.keep(LoopbackServer("echo"))
        locked, users, open_ = free_port(), free_port(), free_port()
        audit_options = 16 | 32 | 64 | 256
        config = reg(
            remote_control(),
            telnet("Locked", locked),
            *access_right("Locked", [({"UserName": "Everyone", "SpecifyLocation": 1}, ["127.0.0.2"])]),
            telnet("Members", users, LogOptions=255),
            *access_right("Members", [({"UserName": "Outer", "SpecifyUser": 1, "MinimumSecurityLevel": 1}, [])]),
            telnet("Open", open_),
            ("UserDatabase\\Carol", {"Type": "User", "Name": "Carol", "AuditUser": 1, "AuditOptions": audit_options}),
            ("UserDatabase\\Dan", {"Type": "User", "Name": "Dan", "AccountEnabled": 0}),
            ("UserDatabase\\Inner", {"Type": "Group", "Name": "Inner"}),
            ("UserDatabase\\Inner\\Members", {"Carol": 0}),
            ("UserDatabase\\Outer", {"Type": "Group", "Name": "Outer"}),
            ("UserDatabase\\Outer\\Members", {"Inner": 1}),
            ("Locations\\Location0", {"Filter": "127.0.0.3", "Username": "Carol"}),
            ("Locations\\Location1", {"Filter": "127.0.0.4", "Username": "Dan"}),
            # A pattern that does not parse names nobody.
            ("Locations\\Location2", {"Filter": "127..0.5", "Username": "Carol"}),
        )
        e = self.keep(Engine(config))
        self.start(e, open_)

        # Only 127.0.0.2 may use "Locked".
        refused = self.connect(locked, "127.0.0.1")
        self.assertEqual(refused.read_to_close(), b"Access Denied\r\n")
        admitted = self.connect(locked, "127.0.0.2")
        self.assertEqual(admitted.read_until(b"Portava>"), GREETING + b"Portava>")
        failed = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.1\tGuest\t\d{10}\tFailed authorisation:\tTelnet:\r$",
                            re.M)
        self.assertIsNotNone(wait_for(lambda: failed.search(e.log_text("Locked"))), e.log_text("Locked"))
        admitted.close()

        # "Members" admits members of Outer (through Inner) identified by location.
        guest = self.connect(users, "127.0.0.1")
        self.assertEqual(guest.read_to_close(), b"Access Denied\r\n")
        unparsed = self.connect(users, "127.0.0.5")
        self.assertEqual(unparsed.read_to_close(), b"Access Denied\r\n")
        carol_arrived = time.monotonic()
        carol = self.connect(users, "127.0.0.3")
        self.assertEqual(carol.read_until(b"Portava>"), GREETING + b"Portava>")
        carol.send(b"127.0.0.1:%d\r\n" % echo.port)
        carol.read_until(b"Connected\r\n")
        payload = b"x" * 5000 + b"\n"
        carol.send(payload)
        carol.read_until(payload)
        carol.close()
        # Carol's own lines: other sessions have already written "Terminated".
        self.assertIsNotNone(wait_for(lambda: re.search(r"\t127\.0\.0\.3\tCarol\t\d{10}\tTerminated",
                                                        e.log_text("Members"))), e.log_text("Members"))

        # A disabled account is refused even where everyone else is admitted.
        dan = self.connect(open_, "127.0.0.4")
        self.assertEqual(dan.read_to_close(), b"Access Denied\r\n")
        anyone = self.connect(open_, "127.0.0.1")
        self.assertEqual(anyone.read_until(b"Portava>"), GREETING + b"Portava>")
        anyone.close()

        log = e.log_text("Members")
        traffic = re.search(r"\t127\.0\.0\.3\tCarol\t(\d{10})\tTraffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t\d+s\r\n", log)
        self.assertIsNotNone(traffic, log)
        counts = [int(traffic.group(i)) for i in range(2, 6)]
        self.assertEqual(counts[1], carol.sent)
        self.assertEqual(counts[0], carol.received)
        self.assertEqual(counts[2:], [len(payload), len(payload)])

        audit = wait_for(lambda: (lambda t: t if "Terminated" in t else None)(e.log_text("Carol", "Audit")))
        self.assertIsNotNone(audit, e.dump())
        number = traffic.group(1)
        head = r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.3\t%s\t" % number
        self.assertRegex(audit, re.compile(head + r"Created\tTelnet:\r$", re.M))
        self.assertRegex(audit, re.compile(head + r"Requested\tTelnet: 127\.0\.0\.1:%d\r$" % echo.port, re.M))
        self.assertRegex(audit, re.compile(head + r"Traffic\t %d\t%d\t%d\t%d\t\d+s\r$" % tuple(counts), re.M))
        self.assertRegex(audit, re.compile(head + r"Terminated exit code 0\r$", re.M))
        self.assertNotIn("Failed authorisation", audit)  # not among the options chosen

        self.stop(e)
        stored = parse_export(e.export_text())["UserDatabase\\Carol"]
        self.assertEqual([stored["ClientSendTraffic"], stored["ClientRecvTraffic"],
                          stored["NonClientSendTraffic"], stored["NonClientRecvTraffic"]], counts)
        # Her machine's presence, booked when its last session ended: whole
        # seconds, no more than she was ever there.
        self.assertLessEqual(stored["TimeOnLine"], time.monotonic() - carol_arrived + 1)
        self.assertEqual(parse_export(e.export_text())["UserDatabase\\Dan"]["ClientRecvTraffic"], 0)


if __name__ == "__main__":
    unittest.main()
