#!/usr/bin/env python3
"""Takes with each outside time-code source, recorded by a background recorder over its port.

The time-code source is written into the recorder's defaults before it starts (no remote word
sets it). Each source is played by an outside program: the reader-box simulator on a
pseudo-terminal (ASCII and binary protocol), LTC made by libltc and played by ffmpeg into
PulseAudio's null sink, datagrams broadcast on loopback as the network device sends them, and a
time-code server of ours on a private session bus (dbus-run-session). The take's start time code,
read by ffprobe, must be the label the recorder logged for its first frame, and lie in the
stretch of time code the source played.

  timecode_sources_peer.py --bin FOLDER --reader-box PROGRAM --ltc-generator PROGRAM --server PROGRAM [tests…]
"""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "remote"))
import remote_recorder  # noqa: E402
from remote_recorder import Client, Recorder, ffprobe, set_destinations_command, wait_for  # noqa: E402

READER_BOX = LTC_GENERATOR = SERVER = None


def label_seconds(text, rate=25):
    h, m, s, f = (int(x) for x in re.split("[:;]", text))
    return h * 3600 + m * 60 + s + f / rate


class SourceRecorder(Recorder):
    """A recorder whose session bus is the given one (the others run without any)."""

    def __init__(self, *args, bus=None, **kwargs):
        self.bus = bus
        super().__init__(*args, **kwargs)

    def launch(self):
        if self.bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        super().launch()


class SourceTake(unittest.TestCase):
    """Common road: start the recorder with the source, wait until its time code runs in the
    source's stretch, record about two seconds, stop, read the take."""

    def record_with_source(self, source, first, last, defaults=None, environment=None, bus=None):
        settings = {"TimeCode Source": source}
        settings.update((defaults or {}).pop("Recording Settings 1", {}))
        prefs = {"Recording Settings 1": settings}
        prefs.update(defaults or {})
        recorder = SourceRecorder("Lumaphore1", defaults=prefs, environment=environment, bus=bus)
        try:
            recorder.wait_until_listening()
            c = Client(recorder.port)
            # last: a label, or what gives the latest label the source can have sent by now.
            in_stretch = lambda text: first <= label_seconds(text) <= (last() if callable(last) else last)  # noqa: E731
            self.assertTrue(wait_for(lambda: in_stretch(c.plist("STATUSDICT 1")["timeCode"]), 40, 0.2),
                            "the recorder's time code never came from the source: %s\n%s"
                            % (c.plist("STATUSDICT 1")["timeCode"], recorder.log_text()[-3000:]))
            folder = tempfile.mkdtemp(prefix="takes-", dir=recorder.home)
            self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
            self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
            self.assertEqual(c.ask("SETRECNAME 1 Source %d" % source), "OK")
            self.assertEqual(c.ask("RECORD 1"), "OK")
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 20), "the recording never started")
            time.sleep(2)
            self.assertIn(c.ask("STOP 1"), ("OK", "NOT RECORDING"))
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30), "the recording never stopped")
            c.close()
            path = os.path.join(folder, "Source %d.mov" % source)
            self.assertTrue(wait_for(lambda: os.path.exists(path), 10), path)
            info = ffprobe(path)
            timecode = [s for s in info["streams"] if s.get("codec_tag_string") == "tmcd"][0]["tags"]["timecode"]
            # The label logged for the take's first frame (the last one logged: the engine's first
            # preview frame logs one too).
            logged = re.findall(r"TC: (\d\d:\d\d:\d\d:\d\d) - Time:", recorder.log_text())
            self.assertTrue(logged, recorder.log_text()[-3000:])
            self.assertEqual(timecode.replace(";", ":"), logged[-1])
            self.assertTrue(in_stretch(timecode), "%s is not in the source's stretch" % timecode)
            return timecode
        finally:
            recorder.stop()
            recorder.remove()


class ReaderBox(SourceTake):
    protocol = None
    source = None

    def run_box(self):
        links = tempfile.mkdtemp(prefix="lmbox-")
        # The box counts from 10:00:00:00 in real time from its start: a label of the take is one it
        # has sent, no later than the time since then allows (and a frame for the rounding).
        started = time.monotonic()
        box = subprocess.Popen([READER_BOX, "--protocol", self.protocol, "--start", "10:00:00:00", "--fps", "25",
                                "--link", links, "Reader Box"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(box.stdout.readline().strip())  # the pseudo-terminal: the box sends
            self.record_with_source(self.source, 36000, lambda: 36000 + (time.monotonic() - started) + 0.04,
                                    defaults={"Serial Port Name": "Reader Box"},
                                    environment={"LUMAPHORE_SERIAL_LINK_DIR": links})
        finally:
            box.stdin.close()
            box.wait(timeout=30)


class ReaderBoxASCII(ReaderBox):
    protocol, source = "ascii", 3

    def test_take(self):
        self.run_box()


class ReaderBoxBinary(ReaderBox):
    protocol, source = "binary", 4

    def test_take(self):
        self.run_box()


class AudioLTC(SourceTake):
    def test_take(self):
        if not os.environ.get("PULSE_SERVER") or subprocess.run(["pactl", "info"], capture_output=True).returncode:
            self.skipTest("no PulseAudio service (scripts/services.d/pulseaudio.sh starts one)")
        raw = os.path.join(tempfile.mkdtemp(prefix="lmltc-"), "ltc.raw")
        with open(raw, "wb") as out:
            subprocess.run([LTC_GENERATOR, "--fps", "25", "--start", "11:00:00:00", "--seconds", "240",
                            "--channels", "2"], stdout=out, check=True, timeout=120)
        player = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-re", "-f", "s16le",
                                   "-ar", "48000", "-ac", "2", "-i", raw, "-f", "pulse", "-buffer_duration", "100",
                                   "-device", os.environ.get("LUMAPHORE_PULSE_SINK", "lumaphore_null"),
                                   "lumaphore ltc"], stdin=subprocess.DEVNULL)
        try:
            # No device name in the settings: the reader takes its first device, ALSA's way to
            # PulseAudio, whose default source is the null sink's monitor.
            self.record_with_source(5, 39600, 39600 + 240)
        finally:
            player.kill()
            player.wait()


class NetworkDevice(SourceTake):
    def test_take(self):
        port = random.randint(20000, 60000)
        stop = threading.Event()

        def device():
            # The device's status datagrams, ten a second, broadcast on loopback only.
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            begun = time.monotonic()
            while not stop.is_set():
                n = int((time.monotonic() - begun) * 25) + 12 * 3600 * 25
                f, s, m, h = n % 25, n // 25 % 60, n // 1500 % 60, n // 90000 % 24
                bcd = lambda v: (v // 10) << 4 | v % 10  # noqa: E731
                body = bytes([0, bcd(f), bcd(s), bcd(m), bcd(h)] + [0] * 10)
                sock.sendto(body + bytes([sum(body) & 0xFF]), ("127.255.255.255", port))
                time.sleep(0.1)
            sock.close()

        sender = threading.Thread(target=device)
        sender.start()
        try:
            self.record_with_source(6, 43200, 43200 + 300, defaults={"TimeCodeBuddyUDPPortNumber": port})
        finally:
            stop.set()
            sender.join()


class LocalServer(SourceTake):
    def test_take(self):
        session = subprocess.Popen(["dbus-run-session", "--", "sh", "-c",
                                    'echo "$DBUS_SESSION_BUS_ADDRESS"; exec "$0" --start 13:00:00:00 --rate 25 --quit-after 240',
                                    SERVER], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            bus = session.stdout.readline().strip()
            self.assertTrue(bus)
            self.assertEqual(session.stdout.readline().strip(), "ready")
            self.record_with_source(7, 46800, 46800 + 300, bus=bus)
        finally:
            # The server first (dbus-run-session's child), then the session and its bus.
            try:
                with open("/proc/%d/task/%d/children" % (session.pid, session.pid)) as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGTERM)
            except OSError:
                pass
            session.terminate()
            session.wait(timeout=30)


if __name__ == "__main__":
    args = sys.argv[1:]
    options = {"--bin": None, "--reader-box": None, "--ltc-generator": None, "--server": None}
    while len(args) >= 2 and args[0] in options:
        options[args[0]] = os.path.abspath(args[1])
        args = args[2:]
    if not all(options.values()):
        sys.exit("usage: timecode_sources_peer.py --bin FOLDER --reader-box P --ltc-generator P --server P [tests…]")
    remote_recorder.BIN = options["--bin"]
    READER_BOX, LTC_GENERATOR, SERVER = options["--reader-box"], options["--ltc-generator"], options["--server"]
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
