"""The DNS service end to end, in a network namespace of the test's own whose
/etc/hosts and /etc/resolv.conf the test writes: dig with and without EDNS,
names from the hosts file and from an upstream dnsmasq, the error replies and
their log lines, the C library's resolver as a client, malformed datagrams,
refused clients, and a thousand queries in flight."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from portava import (Engine, EngineTestCase, NetNamespace, peer_binary, reg, remote_control, service, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = "192.0.2.10 alpha.portava.test alpha\n" + "".join(
    "198.18.%d.%d h%d.portava.test\n" % (i // 250, i % 250 + 1, i) for i in range(1000))
LINE = r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t127\.0\.0\.1\tGuest\t\d{10}\t"


def dns_service(name, port, **values):
    return service("CDNSService", name, port, **values)


def header(ident, flags, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


def question(name, qtype=1, qclass=1):
    labels = b"".join(bytes([len(p)]) + p for p in name.encode().split(b"."))
    return labels + b"\0" + struct.pack("!HH", qtype, qclass)


class DNSService(EngineTestCase):
    @classmethod
    def setUpClass(cls):
        why = NetNamespace.unavailable()
        if why:
            raise unittest.SkipTest(why)
        cls.dnsmasq = peer_binary("dnsmasq")
        if not cls.dnsmasq or not shutil.which("dig"):
            raise unittest.SkipTest("dnsmasq or dig is not installed")

    def setUp(self):
        super().setUp()
        # A server that does not answer fails the engine's look-up quickly.
        self.ns = NetNamespace(HOSTS, "nameserver 127.0.0.2\noptions timeout:2 attempts:1\n")
        self.addCleanup(self.ns.close)
        # The upstream resolver of the namespace: names the hosts file lacks,
        # a name with only an IPv6 address, a zone whose server is not there.
        upstream = subprocess.Popen(self.ns.argv([
            self.dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=127.0.0.2",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/portava.test/",
            "--host-record=beta.portava.test,192.0.2.20", "--host-record=v6only.portava.test,2001:db8::1",
            "--server=/dead.test/127.0.0.3"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (upstream.terminate(), upstream.wait(10)))
        self.assertTrue(wait_for(lambda: "192.0.2.20" in self.dig(53, "beta.portava.test", server="127.0.0.2")[1],
                                 timeout=15), "the upstream dnsmasq did not answer")
        self.e = self.keep(Engine(reg(remote_control(),
                                      dns_service("DNS", 53, LogOptions=255, InterfaceAddress="127.0.0.1",
                                                  SpecifiedInterfaceAddress=1),
                                      dns_service("Closed", 5353),
                                      ("Services\\Closed\\AccessRights", {"RightType": 0,
                                                                          "IncludeDefaultRights": 0}))))
        self.e.start(wrapper=self.ns.argv())
        self.assertTrue(wait_for(lambda: self.dig(53, "alpha.portava.test")[0] == "NOERROR", timeout=15),
                        "the engine's DNS service did not answer")

    def dig(self, port, *args, server="127.0.0.1"):
        """(status, answer lines, whole output) of one dig query."""
        out = self.ns.run(["dig", "@" + server, "-p", str(port), "+tries=1", "+time=10"] + list(args)).stdout
        status = re.search(r"status: (\w+)", out)
        answers = [" ".join(l.split()) for l in out.splitlines() if l and not l.startswith(";") and "\tIN\t" in l]
        return (status.group(1) if status else None), "\n".join(answers), out

    def log(self, pattern):
        found = wait_for(lambda: re.search(pattern, self.e.log_text("DNS"), re.M))
        self.assertIsNotNone(found, self.e.log_text("DNS"))

    def raw(self, port, datagrams):
        result = self.ns.run(["python3", os.path.join(HERE, "dns_client.py"), str(port), "queries"],
                             input=json.dumps([d.hex() for d in datagrams]))
        self.assertEqual(result.returncode, 0, result.stderr)
        return [bytes.fromhex(r) if r else None for r in json.loads(result.stdout)]

    def test_dig_answers_and_errors(self):
        cases = [
            # (dig arguments, status, answer, the service log's line)
            (["alpha.portava.test", "A"], "NOERROR", "alpha.portava.test. 0 IN A 192.0.2.10",
             r"Requested:\tDNS: Address lookup for alpha\.portava\.test\r$"),
            (["alpha.portava.test", "A", "+noedns"], "NOERROR", "alpha.portava.test. 0 IN A 192.0.2.10", None),
            # The answer's owner is the name as asked, never the hosts file's spelling.
            (["ALPHA.Portava.TEST"], "NOERROR", "ALPHA.Portava.TEST. 0 IN A 192.0.2.10", None),
            (["alpha"], "NOERROR", "alpha. 0 IN A 192.0.2.10", None),
            (["beta.portava.test"], "NOERROR", "beta.portava.test. 0 IN A 192.0.2.20", None),
            (["nosuch.portava.test"], "NXDOMAIN", "",
             r"Requested:\tDNS: Address lookup for nosuch\.portava\.test\r$"),
            (["v6only.portava.test"], "NXDOMAIN", "", None),
            (["x.dead.test"], "SERVFAIL", "", None),
            (["192.0.2.10"], "NXDOMAIN", "", None),
            (["10.1", "+noedns"], "NXDOMAIN", "", None),
            (["alpha.portava.test", "AAAA", "+noedns"], "FORMERR", "", None),
            (["alpha.portava.test", "MX"], "FORMERR", "",
             r"Error:\tReceived unsupported DNS Query - TYPE_MX for alpha\.portava\.test\r$"),
            (["-x", "192.0.2.10", "+noedns"], "FORMERR", "",
             r"Error:\tReceived unsupported DNS Query - TYPE_PTR for 10\.2\.0\.192\.in-addr\.arpa\r$"),
        ]
        for args, status, answer, line in cases:
            with self.subTest(args=args):
                got_status, got_answer, out = self.dig(53, *args)
                self.assertEqual((got_status, got_answer), (status, answer), out)
                # The counts describe the reply: no record of the query's EDNS part is left behind.
                self.assertNotIn("WARNING: Message has", out)
                if line:
                    self.log(LINE + line)
        # Only MX and PTR name themselves; an IPv6 question writes nothing.
        self.assertEqual(self.e.log_text("DNS").count("Received unsupported DNS Query"), 2)

    def test_c_library_resolver_as_a_client(self):
        resolv = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        resolv.write("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n")
        resolv.close()
        self.addCleanup(os.unlink, resolv.name)
        # The client's /etc/hosts does not know beta: its look-up for both
        # kinds of address goes to the service, and takes the IPv4 answer.
        for argv in (["getent", "ahosts", "beta.portava.test"],
                     ["python3", "-c", "import socket; print(socket.getaddrinfo('beta.portava.test', 80))"]):
            with self.subTest(client=argv[0]):
                result = subprocess.run(self.ns.argv_with_resolv(resolv.name, argv), capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("192.0.2.20", result.stdout)
        self.log(LINE + r"Requested:\tDNS: Address lookup for beta\.portava\.test\r$")

    def test_raw_datagrams_opcodes_and_a_refused_client(self):
        query = question("alpha.portava.test")
        edns = b"\0\0\x29\x04\xd0\0\0\0\0\0\0"  # an OPT record, as resolvers add
        short, reply_bit, iquery, status, pointer, beyond, chaos, dotted, with_edns = self.raw(53, [
            header(1, 0x0100)[:10],
            header(2, 0x8100) + query,
            header(3, 0x0900) + query,
            header(4, 0x1100) + query,
            header(5, 0x0100) + b"\xc0\x0c" + struct.pack("!HH", 1, 1),
            header(6, 0x0100) + b"\x05alpha\x10port",
            header(7, 0x0100) + question("alpha.portava.test", 1, 3),
            header(8, 0x0100) + b"\x0balpha.test\x00" + struct.pack("!HH", 1, 1),
            header(9, 0x0100, ar=1) + query + edns,
        ])
        self.assertIsNone(short)
        self.assertIsNone(reply_bit)
        rcode = lambda r: (struct.unpack("!H", r[:2])[0], r[2] & 0x80, r[3] & 0x0F)
        self.assertEqual(rcode(iquery), (3, 0x80, 4))
        self.assertEqual(iquery, header(3, 0x8d84) + query)
        self.assertEqual(rcode(status), (4, 0x80, 4))
        for reply, ident in ((pointer, 5), (beyond, 6)):
            self.assertEqual(reply, header(ident, 0x8581, qd=0))
        self.assertEqual(chaos, header(7, 0x8581) + question("alpha.portava.test", 1, 3))
        self.assertEqual(rcode(dotted), (8, 0x80, 1))
        self.assertEqual(with_edns, header(9, 0x8580, an=1) + query +
                         b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04" + bytes([192, 0, 2, 10]))
        self.log(LINE + r"Error:\tReceived unsupported DNS OPCODE - OPCODE_IQUERY\r$")
        self.log(LINE + r"Error:\tReceived unsupported DNS OPCODE - OPCODE_STATUS\r$")

        # Refused by the service's right: no reply at all.
        self.assertEqual(self.raw(5353, [header(10, 0x0100) + query]), [None])
        self.assertIsNotNone(wait_for(lambda: re.search(LINE + r"Failed authorisation:\tDNS:\r$",
                                                        self.e.log_text("Closed"), re.M)), self.e.log_text("Closed"))

    def test_a_changed_resolv_conf_is_read_again(self):
        second = subprocess.Popen(self.ns.argv([
            self.dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=127.0.0.4",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/portava.test/",
            "--host-record=beta.portava.test,192.0.2.44"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (second.terminate(), second.wait(10)))
        self.assertTrue(wait_for(lambda: "192.0.2.44" in self.dig(53, "beta.portava.test", server="127.0.0.4")[1],
                                 timeout=15))
        self.assertIn("192.0.2.20", self.dig(53, "beta.portava.test")[1])
        # Rewritten in place, as resolvconf and a dial-up link's scripts do.
        with open(self.ns.etc + "/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.4\noptions timeout:2 attempts:1\n")
        self.assertTrue(wait_for(lambda: "192.0.2.44" in self.dig(53, "beta.portava.test")[1], timeout=15),
                        self.dig(53, "beta.portava.test")[2])

    def test_a_thousand_queries_in_flight(self):
        result = self.ns.run(["python3", os.path.join(HERE, "dns_client.py"), "53", "burst", "1000", "90"],
                             timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        outcome = json.loads(result.stdout)
        self.assertEqual((outcome["answered"], outcome["wrong"]), (1000, []), outcome)


if __name__ == "__main__":
    unittest.main()
