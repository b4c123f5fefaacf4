"""Shared helpers for the end-to-end scenarios: start the real engine on a
temporary home with an imported configuration, wait for what it does, stop it."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

BIN = os.environ.get("PORTAVA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "PortavaEngine")

ROOT = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vexo Software\Portava 2"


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
        with open(path) as f:
            return f.read()

    def start(self, extra_args=(), env=None):
        full_env = dict(os.environ)
        full_env.pop("PORTAVA_HOME", None)
        if env:
            full_env.update(env)
        self.stderr_file = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([BIN, "--home", self.home, "--trace"] + list(extra_args),
                                     stdout=subprocess.PIPE, stderr=self.stderr_file, env=full_env)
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

    def close(self):
        self.stop()
        if self.proc is not None:
            if self.proc.stdout:
                self.proc.stdout.close()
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
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\").replace('"', '\\"')))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"
