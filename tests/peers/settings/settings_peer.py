#!/usr/bin/env python3
"""The settings file and the login of a background recorder, seen from outside: plistlib writes
and damages the settings file, a protocol client (socket only) tries the remote words.

- DamagedSettings: a file cut short, emptied, edited with a raw '&' or followed by NUL bytes never
  opens remote control that required a login.
- RefusedLogins: a user name or password the login could never send is refused at launch.
- SystemFolders: /proc/self/cwd (and a link to it) is no destination or still folder.
- SecondCopy: a second start of the same instance with the same home is refused.

  settings_peer.py --bin FOLDER [unittest arguments…]
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
from remote_recorder import (Recorder, add_network_namespace, bin_folder_from_arguments,  # noqa: E402
                             delete_network_namespace, set_destinations_command, wait_for)
import remote_recorder  # noqa: E402

LOGIN = {"RequireTelnetAuthentication": True, "TelnetUser": "operator", "TelnetPassword": "pa ss"}
# The recorders run in a network namespace of the tests' own: the instances' fixed ports are theirs.
NETNS = "lmsettings-%d" % os.getpid()


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("a network namespace of its own needs root")
    failure = add_network_namespace(NETNS)
    if failure:
        raise unittest.SkipTest("no network namespace: " + failure)


def tearDownModule():
    delete_network_namespace(NETNS)


def make(instance="Lumaphore1", **options):
    return Recorder(instance, netns_name=NETNS, **options)


def login_replies(client, user="operator", password="pa ss"):
    """The replies to USER and, when it was taken, PASS."""
    replies = [client.ask("USER " + user, timeout=30)]
    if replies[0] == "USER OK":
        replies.append(client.ask("PASS " + password, timeout=30))
    return replies


LOGGED_IN = ["USER OK", "PASS OK"]


def one_line_destinations(folder):
    """SETDESTINATIONS on one line: before a login every line is a word of its own, answered apart."""
    return set_destinations_command([{"folderPath": folder, "highRes": True}]).replace("\n", "")


class DamagedSettings(unittest.TestCase):
    """Login required, quit, the settings file damaged: the next start never answers a word but
    the login without one. A file cut short or emptied (what a fault leaves of the last good copy)
    gives back the login in force; an edit that cannot be read (a raw '&') closes remote control
    until a user name and password are set again; NUL bytes after a whole file end its text (as
    for xmllint) and change nothing."""

    def setUp(self):
        self.recorder = make(defaults=LOGIN)
        self.addCleanup(self.recorder.remove)
        self.addCleanup(self.recorder.stop)
        self.recorder.wait_until_listening()
        c = self.recorder.client()
        self.assertEqual(login_replies(c), LOGGED_IN)
        c.close()
        self.recorder.stop()
        self.path = self.recorder.defaults_path()
        with open(self.path, "rb") as f:
            self.good = f.read()
        with open(self.path + ".last-good", "rb") as f:
            self.assertEqual(f.read(), self.good, "the last good copy follows the file")

    def restart_with(self, damaged, keep_copy=True):
        with open(self.path, "wb") as f:
            f.write(damaged)
        if not keep_copy:
            os.remove(self.path + ".last-good")
        self.recorder.launch()
        self.recorder.wait_until_listening()
        return self.recorder.client()

    def assert_only_the_login_answers(self, c):
        self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
        self.assertEqual(c.ask(one_line_destinations(self.recorder.home)), "PLEASE AUTHENTIFY FIRST")

    def assert_closed_until_a_login_is_set(self, c):
        self.assert_only_the_login_answers(c)
        self.assertEqual(c.ask("USER operator", timeout=30), "INCORRECT USER")
        log = self.recorder.log_text()
        self.assertIn("could not be read", log)
        self.assertIn("Remote control is closed to every word but the login", log)
        self.assertIn("&amp;", log)
        stored = self.recorder.read_defaults()
        self.assertIs(stored["RequireTelnetAuthentication"], True)
        for key in ("TelnetUser", "TelnetPassword", "TelnetPasswordHash"):
            self.assertNotIn(key, stored)

    def test_cut_in_half_or_emptied_gives_back_the_login_in_force(self):
        for name, damaged in (("half", self.good[:len(self.good) // 2]), ("empty", b"")):
            with self.subTest(name):
                try:
                    c = self.restart_with(damaged)
                    self.assert_only_the_login_answers(c)
                    self.assertEqual(login_replies(c), LOGGED_IN)
                    self.assertEqual(c.ask("VERSION"), "203")
                    c.close()
                    log = self.recorder.log_text()
                    kept = self.path + (".unreadable" if name == "half" else ".unreadable-1")
                    self.assertIn("It is kept as %s." % kept, log)
                    self.assertIn("The settings of its last good copy", log)
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), damaged, "the damaged file is kept as it was")
                finally:
                    self.recorder.stop()

    def test_a_raw_ampersand_closes_remote_control(self):
        damaged = self.good.replace(b"<string>operator</string>", b"<string>R&D</string>")
        self.assertNotEqual(damaged, self.good)
        c = self.restart_with(damaged)
        self.assert_closed_until_a_login_is_set(c)
        c.close()
        # Quit, set the login again as the README says, start: it is open to that login.
        self.recorder.stop()
        stored = self.recorder.read_defaults()
        stored.update(TelnetUser="R&D", TelnetPassword="a new secret")
        with open(self.path, "wb") as f:
            plistlib.dump(stored, f)
        self.recorder.launch()
        self.recorder.wait_until_listening()
        c = self.recorder.client()
        self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
        self.assertEqual(login_replies(c, "R&D", "a new secret"), LOGGED_IN)
        c.close()

    def test_damaged_without_a_good_copy_closes_remote_control(self):
        c = self.restart_with(self.good[:len(self.good) // 2], keep_copy=False)
        self.assert_closed_until_a_login_is_set(c)
        self.assertIn("No good copy of it was found", self.recorder.log_text())
        c.close()

    def test_nul_bytes_after_the_file_change_nothing(self):
        c = self.restart_with(self.good + b"\0" * 4096)
        self.assert_only_the_login_answers(c)
        self.assertEqual(login_replies(c), LOGGED_IN)
        c.close()
        self.assertNotIn("could not be read", self.recorder.log_text())


class RefusedLogins(unittest.TestCase):
    """A user name or password whose first word begins with a whole number from 1 to 7 (without a
    '.') is taken by the login line as the device index and could never be sent: refused at launch,
    told in the log, and nobody logs in until both are set again."""

    def test_refused_at_launch(self):
        for name, login in (("password 1secret", {"TelnetPassword": "1secret"}),
                            ("user name 3 apples", {"TelnetUser": "3 apples"}),
                            ("password 07x", {"TelnetPassword": "07x"})):
            with self.subTest(name):
                recorder = make(defaults=dict(LOGIN, **login))
                try:
                    recorder.wait_until_listening()
                    c = recorder.client()
                    self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
                    self.assertEqual(c.ask("USER " + login.get("TelnetUser", "operator"), timeout=30),
                                     "INCORRECT USER")
                    c.close()
                    log = recorder.log_text()
                    self.assertIn("was refused", log)
                    self.assertIn("device index", log)
                    self.assertNotIn(login.get("TelnetPassword", "no password here"), log)
                    stored = recorder.read_defaults()
                    for key in ("TelnetUser", "TelnetPassword", "TelnetPasswordHash"):
                        self.assertNotIn(key, stored)
                finally:
                    recorder.stop()
                    recorder.remove()

    def test_a_password_beginning_with_another_number_logs_in(self):
        recorder = make(defaults=dict(LOGIN, TelnetPassword="9lives"))
        try:
            recorder.wait_until_listening()
            c = recorder.client()
            self.assertEqual(login_replies(c, password="9lives"), LOGGED_IN)
            c.close()
            self.assertNotIn("was refused", recorder.log_text())
        finally:
            recorder.stop()
            recorder.remove()


class SystemFolders(unittest.TestCase):
    """/proc/self/cwd resolves to the recorder's working folder; it lies in /proc all the same, and
    so does a link to it."""

    def test_proc_self_cwd_is_refused_at_every_remote_door(self):
        recorder = make()
        try:
            recorder.wait_until_listening()
            c = recorder.client()
            good = tempfile.mkdtemp(prefix="lmtakes-", dir=recorder.home)
            self.assertEqual(c.ask(set_destinations_command([{"folderPath": good, "highRes": True}])), "OK")
            link = os.path.join(tempfile.mkdtemp(prefix="lmproc-", dir=recorder.home), "working-folder")
            os.symlink("/proc/self/cwd", link)
            for path in ("/proc/self/cwd", "/proc/self/cwd/", link):
                self.assertEqual(c.ask("VALIDATECAPTUREPATH " + path), "NOT WRITABLE", path)
                self.assertEqual(c.ask(set_destinations_command([{"folderPath": path, "highRes": True}])),
                                 "INVALID XML", path)
                self.assertEqual(c.ask("SETJPEGCAPTUREPATH 1 " + path), "INCORRECT PATH", path)
                self.assertEqual(c.ask("SETCAPTUREPATH 1 1 " + path), "INCORRECT PATH", path)
            self.assertEqual(c.ask("VALIDATECAPTUREPATH " + good), "OK")
            self.assertEqual([d["folderPath"] for d in c.plist("DESTINATIONS 1")], [good], "the list is kept")
            c.close()
        finally:
            recorder.stop()
            recorder.remove()


class SecondCopy(unittest.TestCase):
    """A second start of an instance with the same home would share its settings file and log: it
    is refused with a message on standard error and a non-zero status; the first runs on."""

    def test_second_start_is_refused(self):
        recorder = make()
        try:
            recorder.wait_until_listening()
            second = subprocess.run(recorder.command, env=recorder.env, capture_output=True, text=True, timeout=120)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("already running", second.stderr)
            self.assertIn(str(recorder.process.pid), second.stderr)
            self.assertIsNone(recorder.process.poll())
            c = recorder.client()
            self.assertEqual(c.ask("VERSION"), "203")
            c.close()
            self.assertNotIn("Error starting server", recorder.log_text())
            # Another instance in the same home has settings of its own: it starts.
            other = subprocess.Popen(["ip", "netns", "exec", NETNS, os.path.join(remote_recorder.BIN, "Lumaphore2"),
                                      "--background"],
                                     env=recorder.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                self.assertTrue(wait_for(lambda: "Starting server on port 1027" in recorder.log_text(), 60),
                                recorder.log_text()[-2000:])
                self.assertIsNone(other.poll())
            finally:
                other.terminate()
                other.wait(timeout=60)
            # Its log lies beside the first's, which the helper reads as one text: it goes.
            for folder, _, files in os.walk(recorder.env["XDG_STATE_HOME"]):
                for name in files:
                    if name.startswith("Lumaphore2 "):
                        os.remove(os.path.join(folder, name))
            # Once the first has quit, the instance starts again.
            recorder.stop()
            recorder.launch()
            recorder.wait_until_listening()
        finally:
            recorder.stop()
            recorder.remove()


if __name__ == "__main__":
    args = bin_folder_from_arguments(sys.argv[1:], "settings_peer.py --bin FOLDER [unittest arguments…]")
    unittest.main(argv=[sys.argv[0]] + args)
