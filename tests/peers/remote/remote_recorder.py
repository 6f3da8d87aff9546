#!/usr/bin/env python3
"""A background recorder and a protocol client for the end-to-end tests, written against the wire
protocol only (socket and plistlib, no code of the recorder): `Recorder` starts an instance
(`Lumaphore1 --background`, or `Lumaphore2`) with a private home folder, in a network namespace of
the test's own when asked, and stops it with SIGTERM; `Client` speaks the protocol on one
connection. Set BIN (the folder of the instance links) before starting a recorder.
"""
import ctypes
import json
import os
import re
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from recorder_env import recorder_environment, recorder_log_text, stop_recorder, without_avahi  # noqa: E402

BIN = None
PORTS = {"Lumaphore1": 1026, "Lumaphore2": 1027}
BUNDLES = {"Lumaphore1": "com.quorvanmedia.Lumaphore1", "Lumaphore2": "com.quorvanmedia.Lumaphore2"}


def wait_for(predicate, timeout, step=0.05):
    """Polls predicate until it holds or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(name, fn):
    """Runs fn in a thread that has entered the network namespace name; sockets it makes stay there."""
    result = {}

    def run():
        fd = os.open("/run/netns/" + name, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + name)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e
        finally:
            os.close(fd)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def run_setup_commands(commands):
    """Runs the commands in order; the first failure's message, or None when all succeeded."""
    for command in commands:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            return done.stderr.strip()
    return None


def add_network_namespace(name):
    """A network namespace of the test's own with its loopback up; the failure's message, or None."""
    failure = run_setup_commands([["ip", "netns", "add", name], ["ip", "-n", name, "link", "set", "lo", "up"]])
    if failure:
        delete_network_namespace(name)
    return failure


def delete_network_namespace(name):
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def run_in_own_namespaces(marker, unshare_options, without_root):
    """Runs the calling script again under unshare with unshare_options (its fixed ports then
    private), once: the environment variable marker says it already runs there, where the
    loopback is brought up. Without root it prints "skipped: " and without_root, and exits 77."""
    if os.environ.get(marker) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        print("skipped: " + without_root, file=sys.stderr)
        sys.exit(77)
    os.environ[marker] = "1"
    script = os.path.abspath(sys.argv[0])
    os.execvp("unshare", ["unshare"] + unshare_options + [sys.executable, script] + sys.argv[1:])


def bin_folder_from_arguments(args, usage):
    """Takes "--bin FOLDER" from the front of args into BIN; the arguments left for unittest."""
    global BIN
    if len(args) >= 2 and args[0] == "--bin":
        BIN = os.path.abspath(args[1])
        args = args[2:]
    if not BIN:
        sys.exit("usage: " + usage)
    return args


def bin_and_deck_from_arguments(args, usage):
    """Takes "--bin FOLDER" into BIN and "--deck PROGRAM" (the deck simulator, or None when not
    given) from the front of args; returns the deck and the arguments left for unittest."""
    global BIN
    deck = None
    while len(args) >= 2 and args[0] in ("--bin", "--deck"):
        if args[0] == "--bin":
            BIN = os.path.abspath(args[1])
        else:
            deck = os.path.abspath(args[1])
        args = args[2:]
    if not BIN:
        sys.exit("usage: " + usage)
    return deck, args


class ConnectionWatch:
    """Calls once() (which a subclass gives) on a connection of its own to the recorder, every
    20 ms on a thread of its own, until stop(), which raises the first failure once() raised."""

    def __init__(self, recorder):
        self.recorder = recorder
        self.client = recorder.client()
        self.failure = None
        self.running = True
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        try:
            while self.running:
                self.once()
                time.sleep(0.02)
        except BaseException as e:  # reported by stop()
            self.failure = e

    def stop(self):
        self.running = False
        self.thread.join()
        self.client.close()
        if self.failure:
            raise self.failure


def port_in_use(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Recorder:
    """One background recorder instance with a home folder of its own."""

    def __init__(self, instance, home=None, defaults=None, netns=None, environment=None, netns_name=None):
        """netns: a command prefix that runs the recorder elsewhere (with Avahi); netns_name: a
        network namespace of the test's own (without Avahi) in which it runs and is reached."""
        self.instance = instance
        self.port = PORTS[instance]
        self.home = home or tempfile.mkdtemp(prefix="lmremote-")
        self.env = recorder_environment(self.home)
        self.netns_name = netns_name
        if netns_name:
            netns = ["ip", "netns", "exec", netns_name]
        if netns is None or netns_name:
            without_avahi(self.env)
        self.env.update(environment or {})
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        prefs = {"SoftwareLicenseAccepted": True, "Should Report Dropped Frames": False}
        prefs.update(defaults or {})
        with open(self.defaults_path(), "wb") as f:
            plistlib.dump(prefs, f)
        self.command = [os.path.join(BIN, instance), "--background"]
        if netns:
            self.command = netns + self.command
        else:
            # Recorders of another test run on this machine may hold the instance's fixed port.
            wait_for(lambda: not port_in_use(self.port), 120, 0.5)
        self.launch()

    def launch(self):
        self.log_offset = len(self.log_text())
        with open(os.path.join(self.home, "stderr.txt"), "wb") as stderr:
            self.process = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)

    def defaults_path(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], BUNDLES[self.instance] + ".plist")

    def read_defaults(self):
        with open(self.defaults_path(), "rb") as f:
            return plistlib.load(f)

    def log_text(self):
        return recorder_log_text(self.env)

    def wait_until_listening(self, timeout=60, port_timeout=120):
        port_deadline = time.monotonic() + port_timeout

        def listening():
            if self.process.poll() is not None:
                raise AssertionError("%s ended with %s: %s" % (self.instance, self.process.returncode,
                                                               self.stderr()))
            # The port must be this recorder's, not another program's that holds it already; while
            # another test run holds it, this recorder starts again until it gets it.
            log = self.log_text()[self.log_offset:]
            if "Error starting server" in log:
                if time.monotonic() > port_deadline:
                    raise AssertionError("%s could not listen on %d: %s" % (self.instance, self.port, log[-500:]))
                self.stop()
                wait_for(lambda: not port_in_use(self.port), port_deadline - time.monotonic(), 0.5)
                self.launch()
                return False
            if "Starting server on port %d" % self.port not in log:
                return False
            try:
                self.connect_socket(timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_for(listening, timeout + port_timeout, 0.1):
            raise AssertionError("%s never listened on %d: %s" % (self.instance, self.port, self.stderr()))

    def connect_socket(self, timeout=10):
        """A socket connected to the recorder from its own network namespace."""
        def connect():
            return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return in_netns(self.netns_name, connect) if self.netns_name else connect()

    def client(self):
        return Client(self.port, sock=self.connect_socket())

    def stderr(self):
        try:
            with open(os.path.join(self.home, "stderr.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-2000:]
        except OSError:
            return ""

    def stop(self):
        stop_recorder(self.process)

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Client:
    """One connection speaking the protocol: a command per write, replies framed by their kind."""

    def __init__(self, port, host="127.0.0.1", sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=10)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.sock.sendall(data)

    def _fill(self, complete, timeout=10):
        deadline = time.monotonic() + timeout
        while not complete(self.buffer):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no complete reply; received %r" % self.buffer[:200])
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed; received %r" % self.buffer[:200])
            self.buffer += chunk

    def text(self, timeout=10):
        """The next text reply (without its LF CR)."""
        self._fill(lambda b: b"\n\r" in b, timeout)
        line, _, self.buffer = self.buffer.partition(b"\n\r")
        return line.decode("utf-8")

    def ask(self, line, timeout=10):
        self.send(line + "\r\n")
        return self.text(timeout)

    def plist(self, line, timeout=10):
        """Sends line; the reply is a property list, complete when its last 12 bytes hold </plist>."""
        self.send(line + "\r\n")
        self._fill(lambda b: b"</plist>" in b[-12:] or b.endswith(b"ERROR\n\r"), timeout)
        data, self.buffer = self.buffer, b""
        if data.endswith(b"ERROR\n\r"):
            raise AssertionError("%s answered %r" % (line, data))
        return plistlib.loads(data)

    def frame(self, timeout=10):
        """FRAME: JPEG bytes ending FF D9, or None for "ERROR NO VIDEO TRACK"."""
        self.send("FRAME 1\r\n")
        self._fill(lambda b: b.endswith(b"\xff\xd9") or b.rstrip(b"\r\n") == b"ERROR NO VIDEO TRACK", timeout)
        data, self.buffer = self.buffer, b""
        return None if data.startswith(b"ERROR") else data


def ffprobe(path, *extra):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", *extra, path],
                         capture_output=True, check=True, timeout=60).stdout
    return json.loads(out)


def set_destinations_command(destinations):
    return "SETDESTINATIONS 1 " + plistlib.dumps(destinations, fmt=plistlib.FMT_XML).decode("utf-8")


def count_logged(text, ending):
    """How many lines of the log `text` end with `ending`: a line repeated in a row is written a few
    times and its further repeats counted ("The line before was repeated N more times.")."""
    count, after = 0, False
    for line in text.splitlines():
        if line.endswith(ending):
            count, after = count + 1, True
            continue
        repeated = re.search(r"The line before was repeated (\d+) more times?\.$", line)
        if repeated and after:
            count += int(repeated.group(1))
        after = False
    return count
