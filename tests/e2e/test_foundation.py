"""The engine's life cycle from outside: options, start, stop, single instance,
the service counter, and the settings file's import and export."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import portava
from portava import Engine, EngineTestCase, ROOT, run, wait_for

SERVICE_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\PortavaEngine"


class EngineCase(EngineTestCase):
    def engine(self, reg_text=None, home=None):
        return self.keep(Engine(reg_text, home))


class OptionsTest(EngineCase):
    def test_version_install_remove(self):
        home = tempfile.mkdtemp(prefix="portava-e2e-")
        units = tempfile.mkdtemp(prefix="portava-units-")
        env = {"PORTAVA_UNIT_DIR": units}
        unit = os.path.join(units, "PortavaEngine.service")
        steps = [
            (["-v"], "Vexo Portava Engine Version 1.0\nThe service is not installed\n"),
            (["-I"], "Vexo Portava Engine installed\n"),
            (["-i"], "Vexo Portava Engine is already installed\n"),
            (["-V"], "Vexo Portava Engine Version 1.0\nThe service is currently installed\n"),
        ]
        for args, expected in steps:
            with self.subTest(args=args):
                r = run(args, home, env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, expected)
        with open(unit) as f:
            text = f.read()
        self.assertIn("Description=Vexo Portava Engine\n", text)
        self.assertRegex(text, r"ExecStart=/\S+/PortavaEngine --home %s\n" % re.escape(home))
        # Far above the usual 1024, which a thousand idle clients reach.
        self.assertIn("LimitNOFILE=65536\n", text)
        r = run(["-U"], home, env=env)
        self.assertRegex(r.stdout, r"^Vexo Portava Engine removed\. \(You must delete the file \(/\S+PortavaEngine\) yourself\.\)\n$")
        self.assertFalse(os.path.exists(unit))
        r = run(["-u"], home, env=env)
        self.assertEqual(r.stdout, "Vexo Portava Engine is not installed\n")
        # No option started the engine, which would have made its log directories.
        for directory in ("Logs", "Audit"):
            self.assertFalse(os.path.exists(os.path.join(home, directory)), directory)

    def test_version_creates_nothing(self):
        # Mended: -v without --home created the settings store and the lock
        # file beside the executable.
        directory = tempfile.mkdtemp(prefix="portava-exe-")
        self.addCleanup(shutil.rmtree, directory, True)
        binary = os.path.join(directory, "PortavaEngine")
        shutil.copy(portava.BIN, binary)
        env = dict(os.environ, PORTAVA_UNIT_DIR=directory)
        env.pop("PORTAVA_HOME", None)
        r = subprocess.run([binary, "-v"], capture_output=True, text=True, timeout=30, env=env, cwd=directory)
        self.assertEqual((r.returncode, r.stdout), (0, "Vexo Portava Engine Version 1.0\nThe service is not installed\n"))
        self.assertEqual(os.listdir(directory), ["PortavaEngine"])

    def test_missing_home(self):
        # Mended: a missing program directory ended the start with code 0 and
        # its message on standard output.
        missing = os.path.join(tempfile.mkdtemp(), "nowhere")
        r = run([], missing)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn(missing, r.stderr)
        self.assertTrue(r.stderr.endswith("Could not change to Portava directory - terminating\n"), r.stderr)
        for args in (["--export", "/tmp/x.reg"], ["--import", "/tmp/x.reg"]):
            r = run(args, missing)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertIn(missing, r.stderr)


class LifeCycleTest(EngineCase):
    def test_start_creates_store_and_stops_in_order(self):
        e = self.engine().start()
        self.assertTrue(e.wait_trace("CreateThread succeeded"), e.trace())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(e.home, "settings.db"))))
        self.assertEqual(os.stat(os.path.join(e.home, "settings.db")).st_mode & 0o777, 0o600)
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(e.stop(), 0)
        self.assertLess(time.monotonic() - started, 8)
        trace = e.trace()
        order = ["CNTService::SetStatus(1, 3)", "event 8: Shutdown Engine on stop", "CPortavaEngine::ShutDown()",
                 "event 6", "event 8: stopped running", "CNTService::SetStatus(1, 1)"]
        positions = [trace.find(t) for t in order]
        self.assertTrue(all(p >= 0 for p in positions), trace)
        self.assertEqual(positions, sorted(positions), trace)
        exported = e.export_text()
        for section in ("Settings", "UserDatabase", "Services", "Locations", "Dialer", "Cache"):
            self.assertIn("[%s\\%s]" % (ROOT, section), exported)

    def test_unknown_option_starts_the_service(self):
        for option in ("-x", "/i"):
            with self.subTest(option=option):
                e = self.engine().start([option])
                self.assertTrue(e.wait_trace("CreateThread succeeded"), e.trace())
                self.assertEqual(e.stop(), 0)

    def test_stop_while_starting_never_hangs(self):
        # From the moment the dispatcher takes control codes, through the
        # engine's start-up, to a running engine.
        for delay in (0.0, 0.02, 0.2):
            with self.subTest(delay=delay):
                e = self.engine().start()
                self.assertTrue(e.wait_trace("Calling StartServiceCtrlDispatcher()"), e.trace())
                time.sleep(delay)
                self.assertEqual(e.stop(timeout=15), 0, e.trace())

    def test_single_instance_per_home(self):
        first = self.engine().start()
        self.assertTrue(first.wait_trace("CreateThread succeeded"))
        # Mended: the second copy left silently; it still leaves with code 0.
        second = subprocess.run([portava.BIN, "--home", first.home], capture_output=True, text=True, timeout=10)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr, "PortavaEngine: another copy is running in %s - terminating\n" % first.home)
        self.assertIsNone(first.proc.poll())
        other = self.engine().start()
        self.assertTrue(other.wait_trace("CreateThread succeeded"))
        self.assertIsNone(other.proc.poll())
        self.assertEqual(other.stop(), 0)
        self.assertEqual(first.stop(), 0)

    def test_user_control_saves_current(self):
        e = self.engine("REGEDIT4\r\n\r\n[%s\\Parameters]\r\n\"Start\"=dword:00000064\r\n\"Inc\"=dword:00000005\r\n" % SERVICE_KEY)
        e.start()
        self.assertTrue(e.wait_trace("CreateThread succeeded"))

        # The counter grows by Inc once a second; ask until a save shows it
        # grown twice, and every request has been answered.
        sent = [0]

        def saved_after_two_increments():
            values = [int(v) for v in re.findall(r"Saving 'Current' as (\d+)", e.trace())]
            if len(values) < sent[0]:
                return None
            if values and values[-1] >= 110:
                return values[-1]
            e.signal(signal.SIGUSR1)
            sent[0] += 1
            return None
        value = wait_for(saved_after_two_increments, timeout=20, interval=0.5)
        self.assertTrue(value, e.trace())
        e.signal(signal.SIGUSR2)
        self.assertTrue(e.wait_trace("event 7"), e.trace())
        self.assertEqual((value - 100) % 5, 0)
        exported = e.export_text()
        self.assertIn("[%s\\Status]\n\"Current\"=dword:%08x" % (SERVICE_KEY, value), exported)
        self.assertEqual(e.stop(), 0)


class SettingsFileTest(EngineCase):
    def test_malformed_import_changes_nothing(self):
        e = self.engine(portava.reg(("Settings", {"LogFileDirectory": "Logs"})))
        before = e.export_text()
        bad = os.path.join(e.home, "bad.reg")
        with open(bad, "w") as f:
            f.write("REGEDIT4\n\n[%s\\Services\\Telnet]\n\"Port\"=dword:00000017\nthis is not a value line\n" % ROOT)
        r = run(["--import", bad], e.home)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("line 5", r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        self.assertEqual(e.export_text(), before)

    def test_settings_option_chooses_the_file(self):
        e = self.engine()
        alt = os.path.join(e.home, "other", "alt.db")
        os.makedirs(os.path.dirname(alt))
        reg_path = os.path.join(e.home, "in.reg")
        with open(reg_path, "w") as f:
            f.write(portava.reg(("Settings", {"LogFileDirectory": "Elsewhere"})))
        self.assertEqual(run(["--settings", alt, "--import", reg_path], e.home).returncode, 0)
        out = os.path.join(e.home, "out.reg")
        self.assertEqual(run(["--settings", alt, "--export", out], e.home).returncode, 0)
        with open(out) as f:
            self.assertIn('"LogFileDirectory"="Elsewhere"', f.read())
        self.assertTrue(os.path.exists(alt))
        self.assertFalse(os.path.exists(os.path.join(e.home, "settings.db")))

    def test_corrupt_settings_file(self):
        e = self.engine()
        with open(os.path.join(e.home, "settings.db"), "wb") as f:
            f.write(b"this is no database at all" * 100)
        for args in (["--export", os.path.join(e.home, "out.reg")], ["--import", os.path.join(e.home, "none.reg")]):
            r = run(args, e.home)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        # Mended: a start ran with the defaults and no service, and exited
        # with code 0. It now stops at once and leaves the file as it was.
        path = os.path.join(e.home, "settings.db")

        def state():
            with open(path, "rb") as f:
                return os.stat(path).st_mtime_ns, f.read()
        before = state()
        r = run([], e.home, timeout=15)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^PortavaEngine: cannot use settings file %s: .+ - terminating\n$" % re.escape(path))
        self.assertEqual(state(), before)
        self.assertEqual(sorted(f for f in os.listdir(e.home) if f.startswith("settings")), ["settings.db"])
        self.assertFalse(os.path.exists(os.path.join(e.home, "Logs")))

    def test_settings_file_that_cannot_be_written(self):
        e = self.engine()
        directory = os.path.join(e.home, "a-directory")
        os.makedirs(directory)
        for path in (directory, os.path.join(e.home, "missing", "settings.db")):
            with self.subTest(path=path):
                r = run(["--settings", path], e.home, timeout=15)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"^PortavaEngine: cannot use settings file %s: .+ - terminating\n$"
                                 % re.escape(path))


class StartUpWarnings(EngineCase):
    def test_services_open_to_every_address_are_named(self):
        # Mended: nothing told the administrator that a service on the
        # network admitted every address (the default right's doing).
        base = lambda name: "Services\\%s\\AccessRights" % name  # noqa: E731
        local = ("Recipient0", {"SpecifyLocation": 1}), ("Recipient0\\IncludedLocations", {"192.168.1.*": 0})
        services = {
            # name: (service values, own right or None, warned)
            "Open": ({}, None, True),
            "Loopback": ({"SpecifiedInterfaceAddress": 1, "InterfaceAddress": "127.0.0.1"}, None, False),
            "Restricted": ({}, 0, False),
            "StillDefault": ({}, 1, True),
        }
        sections = [("Settings", {"LogFileDirectory": "Logs"}), portava.remote_control()]
        for name, (values, include_default, _) in services.items():
            sections.append(portava.service("CTelnetService", name, portava.free_port(), **values))
            if include_default is not None:
                sections.append((base(name), {"RightType": 0, "Description": "d",
                                              "IncludeDefaultRights": include_default}))
                sections += [(base(name) + "\\" + key, v) for key, v in local]
        e = self.engine(portava.reg(*sections)).start()
        warning = "\tWarning: the service listens on 0.0.0.0 and its access right admits clients from every address\r\n"
        for name, (_, _, warned) in services.items():
            if warned:
                self.assertTrue(wait_for(lambda: warning in e.log_text(name)), e.log_text(name))
        self.assertEqual(e.stop(), 0)
        for name, (_, _, warned) in services.items():
            with self.subTest(service=name):
                self.assertIn("\tService started\r\n", e.log_text(name))
                self.assertEqual("\tWarning:" in e.log_text(name), warned)


if __name__ == "__main__":
    unittest.main(verbosity=2)
