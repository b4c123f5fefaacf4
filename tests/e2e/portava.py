"""Shared helpers for the end-to-end scenarios: start the real engine on a
temporary home with an imported configuration, wait for what it does, stop it."""
import ctypes
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("PORTAVA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "PortavaEngine")

CONSOLE = os.environ.get("PORTAVA_CONSOLE") or os.path.join(os.path.dirname(BIN), "portava-console")

ROOT = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vexo Software\Portava 2"

# A host name that can never resolve, found out without asking any DNS server:
# a label longer than 63 characters cannot be encoded, so the resolver fails
# before a query leaves the machine (a name under .invalid is still looked up).
UNRESOLVABLE = "h" * 70 + ".invalid"

# What a sanitizer writes when it finds a fault in the engine.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer")


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is truthy; returns its value or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def run(args, home, check=False, timeout=30, env=None):
    full_env = dict(os.environ)
    full_env.pop("PORTAVA_HOME", None)
    if env:
        full_env.update(env)
    return subprocess.run([BIN, "--home", home] + list(args), capture_output=True, text=True,
                          timeout=timeout, check=check, env=full_env)


class Engine:
    """One engine process on its own temporary home."""

    def __init__(self, reg_text=None, home=None):
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="portava-e2e-")
        self.proc = None
        self.stderr_path = os.path.join(self.home, "engine.stderr")
        # The listing icons are installed beside the executable, whose
        # directory is the working directory unless --home names another.
        resources = os.path.join(os.path.dirname(os.path.abspath(BIN)), "Resources")
        if os.path.isdir(resources) and not os.path.exists(os.path.join(self.home, "Resources")):
            os.symlink(resources, os.path.join(self.home, "Resources"))
        if reg_text is not None:
            self.import_text(reg_text)

    def import_text(self, reg_text):
        path = os.path.join(self.home, "import.reg")
        with open(path, "w") as f:
            f.write(reg_text)
        result = run(["--import", path], self.home)
        if result.returncode != 0:
            raise AssertionError("import failed: " + result.stderr)

    def export_text(self):
        path = os.path.join(self.home, "export.reg")
        result = run(["--export", path], self.home)
        if result.returncode != 0:
            raise AssertionError("export failed: " + result.stderr)
        # Texts are written byte for byte (a scrambled password holds any byte).
        with open(path, encoding="latin-1") as f:
            return f.read()

    def start(self, extra_args=(), env=None, wrapper=(), nofile=None):
        """Starts the engine; `wrapper` is a command that executes it (such as
        NetNamespace.argv's prefix), which must exec rather than fork;
        `nofile` sets its descriptor limit (soft and hard)."""
        full_env = dict(os.environ)
        full_env.pop("PORTAVA_HOME", None)
        if env:
            full_env.update(env)
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()
        self.stderr_file = open(self.stderr_path, "ab")
        preexec = None
        if nofile is not None:
            import resource
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        # Both streams go to the file: a pipe nobody reads would stop the
        # engine once it filled.
        self.proc = subprocess.Popen(list(wrapper) + [BIN, "--home", self.home, "--trace"] + list(extra_args),
                                     stdin=subprocess.DEVNULL, stdout=self.stderr_file, stderr=self.stderr_file,
                                     env=full_env, preexec_fn=preexec)
        return self

    def trace(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_trace(self, text, timeout=10.0):
        return wait_for(lambda: text in self.trace(), timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=15.0):
        """SIGTERM and wait; returns the exit code (None if it had to be killed)."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def log_text(self, name, directory="Logs"):
        path = os.path.join(self.home, directory, name + ".log")
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def sanitizer_report(self):
        """The first sanitizer report in the engine's output, or None."""
        text = self.trace()
        for marker in SANITIZER_REPORTS:
            at = text.find(marker)
            if at >= 0:
                return text[max(0, text.rfind("\n", 0, at)):at + 4000]
        return None

    def close(self):
        self.stop()
        if self.proc is not None:
            self.stderr_file.close()
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def dump(self):
        """What a failing scenario prints: the trace and every log."""
        out = ["--- engine trace ---", self.trace()]
        for directory in ("Logs", "Audit"):
            d = os.path.join(self.home, directory)
            if os.path.isdir(d):
                for name in sorted(os.listdir(d)):
                    with open(os.path.join(d, name), errors="replace") as f:
                        out += ["--- %s/%s ---" % (directory, name), f.read()]
        return "\n".join(out)


def reg(*sections):
    """Builds a REGEDIT4 text from (key path below the settings root, {name: value}) pairs;
    int values become dwords, str values strings."""
    lines = ["REGEDIT4", ""]
    for path, values in sections:
        lines.append("[%s%s]" % (ROOT, "\\" + path if path else ""))
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value & 0xFFFFFFFF))
            elif isinstance(value, bytes):
                lines.append('"%s"=hex:%s' % (name, ",".join("%02x" % b for b in value)))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\").replace('"', '\\"')))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


# The store's password scrambling, so that a test can place a password.
SCRAMBLE_KEY = [0x5a, 0xc3, 0x96, 0x3c, 0xa7, 0x69, 0xe1, 0x1e, 0x8b, 0x74, 0xd2, 0x2d, 0xb4, 0x4b, 0xf0, 0x0f]


def scramble(data):
    out = bytearray(data)
    for i, c in enumerate(out):
        k = SCRAMBLE_KEY[i % len(SCRAMBLE_KEY)]
        if c != 0 and c != k:
            out[i] = c ^ k
    return bytes(out)


def user(name, password=None, **values):
    """The settings section of one user of the user database."""
    v = {"Type": "User", "Name": name}
    if password is not None:
        v["Password"] = scramble(password.encode()) + b"\0"
    v.update(values)
    return ("UserDatabase\\" + name, v)


def nginx_config(directory, port, root, address="127.0.0.1"):
    """An nginx configuration serving `root` on address:port, with every path below `directory`."""
    return """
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
    listen %(address)s:%(port)d;
    root %(root)s;
    location / { }
  }
}
""" % {"d": directory, "port": port, "root": root, "address": address}


# Ports are handed out below the kernel's ephemeral range, so that no
# outgoing connection and no bind to port 0 (of this or any other process)
# takes one between free_port() and the engine's bind. Processes that run at
# the same time (ctest -j2) keep apart through a lock file per port, held for
# the life of the process that took it.
_PORT_DIR = os.path.join(tempfile.gettempdir(), "portava-test-ports")
_PORT_RANGE = (20000, 32000)
_held_ports = []


def free_port():
    """A loopback port reserved for this process and free at the moment."""
    os.makedirs(_PORT_DIR, exist_ok=True)
    low, high = _PORT_RANGE
    start = random.randrange(low, high)
    for i in range(high - low):
        port = low + (start - low + i) % (high - low)
        fd = os.open(os.path.join(_PORT_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _held_ports.append(fd)
        return port
    raise AssertionError("no free loopback port in %d-%d" % _PORT_RANGE)


def listening(port, host="127.0.0.1"):
    """Whether something accepts connections on the loopback port."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def raw_exchange(port, data, timeout=15.0, source="127.0.0.1", host="127.0.0.1"):
    """Sends data to a service and returns everything until it closes."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        out = b""
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionError:
                # A close with the request still unread ends in a reset;
                # what came before it is the answer.
                return out
            if not chunk:
                return out
            out += chunk
        raise AssertionError("service did not close; got %r" % out[:300])


def private_network(*addresses):
    """Moves this process, and every thread and program it starts from now on,
    into a network namespace of its own with loopback up and the given
    addresses added to it: clients that are not on loopback, without any
    traffic leaving the machine. Call before the first thread starts. False
    when this machine does not allow it (not root, no such system call)."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        return False
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in addresses:
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
    return True


def peer_binary(name):
    """The path of a test peer's program (daemons live in /usr/sbin), or None."""
    found = shutil.which(name)
    if not found and os.path.exists("/usr/sbin/" + name):
        found = "/usr/sbin/" + name
    return found


def peer_python(module):
    """A python interpreter that can import the module (a peer server's library
    installed from Debian's packages may not be on the test's own python), or None."""
    import sys
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import " + module], capture_output=True).returncode == 0:
            return python
    return None


def nginx_config(directory, port, root, access_log=None):
    """An nginx serving root on the loopback port, its files below directory;
    access_log names a file that records each request, else none is kept."""
    return """
user root;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  access_log %(log)s;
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
""" % {"d": directory, "port": port, "root": root, "log": access_log or "off"}


def tinyproxy_config(port):
    return "Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\n" % port


def danted_config(port):
    """A SOCKS server on the loopback port that relays connects between loopback addresses."""
    return ("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
            "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
            "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n}\n" % port)


PARKED_THREAD_NAME = "parked"


def working_threads(pid):
    """The process's threads but those parked in the engine's thread pool:
    parked threads are bounded, end on their own once not needed, and hold
    nothing of the sessions they ran, so they are not something left behind."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == PARKED_THREAD_NAME:
                    continue
        except FileNotFoundError:
            continue  # ended meanwhile
        count += 1
    return count


def count_fds_and_threads(pid):
    return len(os.listdir("/proc/%d/fd" % pid)), working_threads(pid)


def settled_counts(pid, timeout=10.0, interval=0.5):
    """The process's descriptor and thread counts once two samples in a row
    agree (threads that are still ending have ended), or the last sample at
    the deadline: the baseline to come back to after a load."""
    last = [None]

    def settled():
        now = count_fds_and_threads(pid)
        same = now == last[0]
        last[0] = now
        return same
    wait_for(settled, timeout=timeout, interval=interval)
    return count_fds_and_threads(pid)


def service(service_type, name, port, **values):
    """The settings section of one service."""
    v = {"ServiceType": service_type, "Name": name, "PortNumber": port}
    v.update(values)
    return ("Services\\" + name, v)


def remote_control(**values):
    """The remote control service on a port of its own, so that engines of
    parallel runs never compete for the default one."""
    return service("CRemoteControlService", "Remote Control Service", free_port(), **values)


class PppdStandIn:
    """A directory laid out for the PPP daemon's stand-in (tests/dialup/pppd-stand-in):
    its program, peers, run and record directories. settings() is the engine's
    "Dialer" section pointing at it; every link it leaves up ends at close()."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dialup", "pppd-stand-in")

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="portava-ppp-")
        for d in ("bin", "peers", "run", "record"):
            os.mkdir(os.path.join(self.base, d))
        self.command = os.path.join(self.base, "bin", "pppd")
        shutil.copy(self.SCRIPT, self.command)
        os.chmod(self.command, 0o755)

    def settings(self, **values):
        v = {"PppdCommand": self.command, "PeersDirectory": os.path.join(self.base, "peers"),
             "RunDirectory": os.path.join(self.base, "run")}
        v.update(values)
        return ("Dialer", v)

    def add_entry(self, name, delay=0.2, exit=0, interface="lo"):
        """A phonebook entry: the stand-in comes up after `delay` seconds on
        `interface`, or fails then with status `exit`."""
        with open(os.path.join(self.base, "peers", name), "w") as f:
            f.write("# delay %s\n# exit %d\n# interface %s\n" % (delay, exit, interface))

    def calls(self, entry):
        """What the stand-in was given for the entry, one dict per call."""
        try:
            with open(os.path.join(self.base, "record", entry + ".jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def link_pid(self, entry):
        """The process of the entry's link while it is up, or None."""
        try:
            with open(os.path.join(self.base, "run", "ppp-%s.pid" % entry)) as f:
                pid = int(f.readline())
            os.kill(pid, 0)
            return pid
        except (FileNotFoundError, ValueError, ProcessLookupError):
            return None

    def close(self):
        run = os.path.join(self.base, "run")
        for name in os.listdir(run):
            pid = self.link_pid(name[4:-4]) if name.startswith("ppp-") and name.endswith(".pid") else None
            if pid:
                os.kill(pid, signal.SIGTERM)
        shutil.rmtree(self.base, ignore_errors=True)


def dialer_profile(name, entry, password=None, **values):
    """The settings section of one dialer profile dialling `entry`."""
    v = {"Name": name, "ProfileName": entry}
    if password is not None:
        v["Password"] = scramble(password.encode()) + b"\0"
    v.update(values)
    return ("Dialer\\Profiles\\" + name, v)


def console(port, *args, password="", new_password=None, user=None, host="127.0.0.1", timeout=60):
    """Runs portava-console against the remote control service on the port;
    the passwords go through the environment, as an administrator's would."""
    env = dict(os.environ)
    env["PORTAVA_PASSWORD"] = password
    env.pop("PORTAVA_NEW_PASSWORD", None)
    if new_password is not None:
        env["PORTAVA_NEW_PASSWORD"] = new_password
    argv = [CONSOLE, "--host", host, "--port", str(port)] + (["--user", user] if user else []) + list(args)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)


class ConsoleEvents:
    """A portava-console watching events on a thread: the lines it prints,
    each split into code and three texts."""

    def __init__(self, port, password="", timeout=120):
        env = dict(os.environ)
        env["PORTAVA_PASSWORD"] = password
        self.proc = subprocess.Popen([CONSOLE, "--port", str(port), "events", "--timeout", str(timeout)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     stdin=subprocess.DEVNULL)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n").split("\t"))

    def wait(self, predicate, timeout=15.0):
        """The first event for which predicate(fields) holds, or None."""
        return wait_for(lambda: next((f for f in list(self.lines) if predicate(f)), None), timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class LoopbackServer:
    """A loopback server on a thread. mode "echo" sends back what it gets
    (recording it in `received`), "silent" accepts and never answers, and a
    function is run with each connection."""

    def __init__(self, mode="echo", host="127.0.0.1"):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.received = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            if callable(self.mode):
                self.mode(c)
                return
            while True:
                data = c.recv(4096)
                if not data:
                    return
                self.received.append(data)
                if self.mode == "echo":
                    c.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Client:
    """A line client (Telnet and the like) from a chosen loopback source
    address that counts every byte."""

    def __init__(self, port, source="127.0.0.1", host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
        self.buf = b""
        self.sent = 0
        self.received = 0

    def send(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def read_until(self, text, timeout=10.0):
        """Everything up to and including text; fails at the deadline."""
        deadline = time.monotonic() + timeout
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %ss; got %r" % (text, timeout, self.buf[-300:]))
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise AssertionError("closed before %r; got %r" % (text, self.buf[-300:]))
            self.received += len(data)
            self.buf += data
        at = self.buf.index(text) + len(text)
        got, self.buf = self.buf[:at], self.buf[at:]
        return got

    def read_to_close(self, timeout=10.0):
        """Everything until the engine closes; None at the deadline."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return self.buf
            if not data:
                return self.buf
            self.received += len(data)
            self.buf += data
        return None

    def wait_closed(self, timeout=10.0):
        return self.read_to_close(timeout) is not None

    def close(self):
        self.sock.close()


class EngineTestCase(unittest.TestCase):
    """Cleans up what a test keeps, last first, and prints the engines' traces
    and logs when the test failed."""

    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        result = self._outcome.result
        failed = bool(result.failures or result.errors)
        reports = []
        for item in reversed(self.cleanups):
            if failed and isinstance(item, Engine):
                print(item.dump())
            if isinstance(item, Engine):
                item.stop()
                report = item.sanitizer_report()
                if report:
                    reports.append(report)
            item.close()
        # A sanitizer build of the engine reports a fault and runs on; the
        # scenario that provoked it fails.
        if reports:
            self.fail("sanitizer report from the engine:\n" + reports[0])

    def keep(self, item):
        self.cleanups.append(item)
        return item

    def start_peer(self, argv, port, host="127.0.0.1", output=None):
        """Starts a peer server that listens on the port, and stops it at clean-up;
        its output goes to the file `output` when one is named."""
        sink = open(output, "ab") if output else subprocess.DEVNULL
        try:
            proc = subprocess.Popen(argv, stdout=sink, stderr=sink)
        except FileNotFoundError:
            self.skipTest("%s is not installed" % argv[0])
        finally:
            if output:
                sink.close()
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10)))
        self.assertTrue(wait_for(lambda: listening(port, host), timeout=10), "%s did not listen" % argv[0])
        return proc


def mapping_rules(service_name, rules, allow_default=0, default=None, names=None):
    """The "Mappings" sections of a mapping service: `rules` are dicts of a
    mapping's values ("Host", "Port", "SpecifyUser", ...) with optional
    "included" and "excluded" lists of location patterns; `names` gives the
    rules' key names (default Mapping0, Mapping1, ...)."""
    base = "Services\\%s\\Mappings" % service_name
    values = {"AllowDefault": allow_default}
    if default:
        values.update({"Host": default[0], "Port": default[1]})
    sections = [(base, values)]
    for i, rule in enumerate(rules):
        rule = dict(rule)
        key = "%s\\%s" % (base, names[i] if names else "Mapping%d" % i)
        included, excluded = rule.pop("included", None), rule.pop("excluded", None)
        sections.append((key, rule))
        if included is not None:
            sections.append((key + "\\IncludedLocations", {p: 0 for p in included}))
        if excluded is not None:
            sections.append((key + "\\ExcludedLocations", {p: 0 for p in excluded}))
    return sections


class UdpEchoServer:
    """A loopback UDP server on a thread that answers every datagram with
    `prefix` + the datagram, and records (sender, datagram)."""

    def __init__(self, prefix=b"", host="127.0.0.1"):
        self.prefix = prefix
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.received = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                return
            self.received.append((sender, data))
            try:
                self.sock.sendto(self.prefix + data, sender)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class NetNamespace:
    """A network namespace of the test's own, with its own /etc/hosts and
    /etc/resolv.conf (which `ip netns exec` puts in place of the machine's), so
    that name look-ups answer only what the test controls and no traffic
    leaves the namespace's loopback."""

    _count = 0

    @staticmethod
    def unavailable():
        """Why namespaces cannot be made here, or None."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        if not shutil.which("ip"):
            return "ip (iproute2) is not installed"
        return None

    def __init__(self, hosts, resolv="nameserver 127.0.0.2\n"):
        NetNamespace._count += 1
        self.name = "portava-%d-%d" % (os.getpid(), NetNamespace._count)
        self.etc = "/etc/netns/" + self.name
        os.makedirs(self.etc, exist_ok=True)
        with open(self.etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n" + hosts)
        with open(self.etc + "/resolv.conf", "w") as f:
            f.write(resolv)
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)

    def argv(self, argv=()):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def argv_with_resolv(self, resolv_path, argv):
        """A command in the namespace whose C library reads another resolv.conf."""
        return self.argv(["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                          resolv_path] + list(argv))

    def run(self, argv, check=False, timeout=60, input=None):
        return subprocess.run(self.argv(argv), capture_output=True, text=True, check=check, timeout=timeout,
                              input=input)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
