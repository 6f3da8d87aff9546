#!/usr/bin/env python3
"""Scheduled recordings made by real background recorders whose clock the test moves.

Each run starts one `LumaphoreN --background` in the Europe/Berlin time zone, on the test pattern,
with a schedule written into its user defaults beforehand (plistlib), no launch delay for the
scheduler (LUMAPHORE_SCHEDULER_START_DELAY=0) and its clock moved (LUMAPHORE_CLOCK_OFFSET) to a few
seconds before the instants that matter: around midnight, the hour that summer time skips in
March and the hour that is shown twice in October. Nothing waits for a real hour: every event
lasts a few seconds. The runs go side by side, one instance each.

The instants each take should start and end at are written here in UTC, worked out by hand from
the zone's rules (CET = UTC+1, CEST = UTC+2; 2026-03-29 02:00 CET becomes 03:00 CEST, 2026-10-25
03:00 CEST becomes 02:00 CET), not by the code under test. The takes' lengths come from ffprobe;
their start instants from the recorder's log ("Started Recording", stamped with the real clock,
plus the offset the test gave). The test pattern's time code follows the real clock, so it is
not used.

  schedule_peer.py --bin FOLDER [unittest arguments…]
"""
import datetime
import json
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from recorder_env import recorder_environment, recorder_log_text, stop_recorder, without_avahi  # noqa: E402
import uuid
from zoneinfo import ZoneInfo

BIN = None
BERLIN = ZoneInfo("Europe/Berlin")
INSTANCES = {"Lumaphore1": "com.quorvanmedia.Lumaphore1", "Lumaphore2": "com.quorvanmedia.Lumaphore2",
             "Lumaphore4": "com.quorvanmedia.Lumaphore4", "Lumaphore5": "com.quorvanmedia.Lumaphore5",
             "Lumaphore6": "com.quorvanmedia.Lumaphore6"}
# How long after its launch a recorder's clock reaches the first instant that matters.
LEAD = 8.0


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def hms(text):
    h, m, s = (int(x) for x in text.split(":"))
    return float(h * 3600 + m * 60 + s)


def event(name, start, end, date=None, weekdays=None, duration=True):
    """A schedule entry as the recorder stores it. date: a Berlin calendar day (the stored instant
    is its local midnight); weekdays: indexes 0 (Sunday) to 6. Without duration the end time is
    set last, so an end below the start means the next day."""
    d = {"UUID": str(uuid.uuid4()).upper(), "Recording Name": name, "Auto Name File": False,
         "Device GUID": 0, "Start Time": hms(start), "End Time": hms(end)}
    if duration:
        d["Duration"] = (hms(end) - hms(start)) % 86400
    if date is not None:
        midnight = datetime.datetime(date.year, date.month, date.day, tzinfo=BERLIN)
        d["Date"] = midnight.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    for day in range(7):
        d["Should Record On Day %d" % day] = bool(weekdays and day in weekdays)
    return d


class Run:
    """One recorder with its schedule, its clock set to clock_at (UTC text) at launch, and the
    takes it should make: name -> (start, end) in UTC text."""

    def __init__(self, label, instance, clock_at, events, takes):
        self.label, self.instance, self.clock_at = label, instance, utc(clock_at)
        self.events, self.takes = events, {k: (utc(a), utc(b)) for k, (a, b) in takes.items()}
        self.home = tempfile.mkdtemp(prefix="lmsched-")
        self.folder = os.path.join(self.home, "takes")
        os.makedirs(self.folder)
        for e in self.events:
            e["Destinations"] = [{"folderPath": self.folder, "highRes": True, "highResReference": False,
                                  "proxy": False, "proxyReference": False}]
        self.env = recorder_environment(self.home)
        self.env.update({"TZ": "Europe/Berlin", "LUMAPHORE_SCHEDULER_START_DELAY": "0"})
        without_avahi(self.env)
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        prefs = {"SoftwareLicenseAccepted": True, "Should Report Dropped Frames": False,
                 "Scheduling Events": self.events}
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], INSTANCES[instance] + ".plist"), "wb") as f:
            plistlib.dump(prefs, f)
        self.process = None
        self.offset = 0.0

    def launch(self):
        # The recorder's clock shows clock_at LEAD seconds before the first instant of the table.
        self.offset = self.clock_at - time.time()
        self.env["LUMAPHORE_CLOCK_OFFSET"] = "%.3f" % self.offset
        with open(os.path.join(self.home, "stderr.txt"), "wb") as stderr:
            self.process = subprocess.Popen([os.path.join(BIN, self.instance), "--background"], env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=stderr)

    def recorder_now(self):
        return time.time() + self.offset

    def stop(self):
        stop_recorder(self.process)

    def log_lines(self):
        return recorder_log_text(self.env).splitlines()

    def starts(self):
        """The recorder-clock instants of its "Started Recording" lines, in order."""
        out = []
        for line in self.log_lines():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[4] == "Started Recording":
                stamp = datetime.datetime.fromisoformat(fields[1] + "T" + fields[2]).replace(tzinfo=BERLIN)
                out.append(stamp.timestamp() + self.offset)
        return out

    def stderr(self):
        with open(os.path.join(self.home, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                         capture_output=True, check=True, timeout=60).stdout
    info = json.loads(out)
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    return float(info["format"]["duration"]), video


NEW_YEARS_EVE = datetime.date(2026, 12, 31)  # a Thursday
SPRING = datetime.date(2026, 3, 29)
AUTUMN = datetime.date(2026, 10, 25)


def autumn_events():
    # A: inside the hour shown twice (its first showing, CEST, is the one that counts).
    # B: just after the hour, CET.
    return [event("Repeated Hour", "02:59:46", "02:59:56", date=AUTUMN),
            event("After Repeat", "03:00:00", "03:00:10", date=AUTUMN)]


def runs():
    return [
        # Back to back, and across midnight: A and C dated, B weekly on Thursdays; C's end time
        # (00:00:08) is below its start. Each lasts 10 s, the shortest event the recorder keeps.
        Run("midnight", "Lumaphore1", "2026-12-31T22:59:28Z",
            [event("A", "23:59:36", "23:59:46", date=NEW_YEARS_EVE),
             event("B", "23:59:47", "23:59:57", weekdays={4}),
             event("C", "23:59:58", "00:00:08", date=NEW_YEARS_EVE, duration=False)],
            {"A": ("2026-12-31T22:59:36Z", "2026-12-31T22:59:46Z"),
             "B": ("2026-12-31T22:59:47Z", "2026-12-31T22:59:57Z"),
             "C": ("2026-12-31T22:59:58Z", "2026-12-31T23:00:08Z")}),
        # Starts inside the skipped hour: at its first valid instant, 03:00 CEST, and lasts its ten
        # seconds in real time, to 03:00:10 (the clock's texts would say 03:00:05).
        Run("spring", "Lumaphore2", "2026-03-29T00:59:52Z",
            [event("Skipped Hour", "02:59:55", "03:00:05", date=SPRING)],
            {"Skipped Hour": ("2026-03-29T01:00:00Z", "2026-03-29T01:00:10Z")}),
        # The first showing of the repeated hour: A runs.
        Run("autumn, first showing", "Lumaphore4", "2026-10-25T00:59:38Z", autumn_events(),
            {"Repeated Hour": ("2026-10-25T00:59:46Z", "2026-10-25T00:59:56Z")}),
        # The second showing: A does not run again; B, just after, does.
        Run("autumn, second showing", "Lumaphore5", "2026-10-25T01:59:44Z", autumn_events(),
            {"After Repeat": ("2026-10-25T02:00:00Z", "2026-10-25T02:00:10Z")}),
    ]


class ScheduledTakes(unittest.TestCase):
    def test_takes_start_in_their_window_and_stop_at_their_end(self):
        table = runs()
        try:
            for run in table:
                run.launch()
            # Until the last end of every run has passed on that run's clock, and a little more for
            # the stop and the files' final headers.
            def pending():
                for run in table:
                    if run.process.poll() is not None:
                        self.fail("%s ended with %s: %s" % (run.label, run.process.returncode, run.stderr()))
                    last = max([e for _, e in run.takes.values()] + [run.clock_at + LEAD + 18])
                    if run.recorder_now() < last + 3.0:
                        return True
                return False
            while pending():
                time.sleep(0.2)
        finally:
            for run in table:
                run.stop()
        try:
            for run in table:
                with self.subTest(run.label):
                    self.check(run)
        finally:
            for run in table:
                run.remove()

    def check(self, run):
        files = sorted(os.listdir(run.folder))
        self.assertEqual(files, sorted(name + ".mov" for name in run.takes), run.log_lines()[-30:])
        starts = run.starts()
        self.assertEqual(len(starts), len(run.takes), starts)
        ordered = sorted(run.takes.items(), key=lambda kv: kv[1][0])
        for started, (name, (start, end)) in zip(starts, ordered):
            with self.subTest(name):
                # Within the first 10 s after the start (the tick looks 0.06 s ahead).
                self.assertGreaterEqual(started, start - 0.2, name)
                self.assertLess(started, start + 10.0, name)
                length, video = ffprobe_duration(os.path.join(run.folder, name + ".mov"))
                self.assertEqual(len(video), 1)
                # It stops at its end: the planned length counts from the whole second after the
                # start, so a start late within its second ends up to a second early; the stop
                # itself comes a tick after the planned instant.
                self.assertGreaterEqual(length, end - started - 1.2, name)
                self.assertLessEqual(length, end - started + 0.6, name)


PORTS = {"Lumaphore6": 1031}


def ask(sock, command):
    """One remote-control command and its text reply (which ends with LF CR)."""
    sock.sendall(command.encode() + b"\r\n")
    reply = b""
    while not reply.endswith(b"\n\r"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    return reply[:-2].decode("utf-8", "replace") if reply.endswith(b"\n\r") else reply.decode("utf-8", "replace")


class OperatorStop(unittest.TestCase):
    def test_a_weekly_event_stopped_in_its_first_seconds_does_not_start_again(self):
        # Wednesday 2026-06-10, 10:00:08 Berlin: a weekly event of a minute, stopped over remote
        # control two seconds after it started. Its start window lasts ten seconds more; the
        # occurrence is over all the same, so no second take.
        run = Run("operator stop", "Lumaphore6", "2026-06-10T08:00:00Z",
                  [event("Weekly", "10:00:08", "10:01:08", weekdays={3})],
                  {"Weekly": ("2026-06-10T08:00:08Z", "2026-06-10T08:01:08Z")})
        try:
            run.launch()
            deadline = time.time() + 120
            while not run.starts() and time.time() < deadline:
                if run.process.poll() is not None:
                    self.fail("the recorder ended with %s: %s" % (run.process.returncode, run.stderr()))
                time.sleep(0.1)
            self.assertEqual(len(run.starts()), 1, run.log_lines()[-30:])
            time.sleep(2.0)
            with socket.create_connection(("127.0.0.1", PORTS[run.instance]), timeout=30) as sock:
                self.assertEqual(ask(sock, "STOP 1"), "OK")
                # Past the end of the start window on the recorder's clock, and a little more.
                window_end = utc("2026-06-10T08:00:18Z")
                while run.recorder_now() < window_end + 3.0:
                    time.sleep(0.2)
                self.assertEqual(ask(sock, "STATUS 1"), "IDLE")
        finally:
            run.stop()
        try:
            self.assertEqual(sorted(os.listdir(run.folder)), ["Weekly.mov"], run.log_lines()[-30:])
            self.assertEqual(len(run.starts()), 1, run.log_lines()[-30:])
            length, video = ffprobe_duration(os.path.join(run.folder, "Weekly.mov"))
            self.assertEqual(len(video), 1)
            self.assertLess(length, 20.0)
        finally:
            run.remove()


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit("usage: schedule_peer.py --bin FOLDER [unittest arguments…]")
    BIN = args[1]
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)
