#!/usr/bin/env python3
"""Drives running recorders over their remote-control port, as an outside client would.

Written against the wire protocol only (socket and plistlib, no code of the recorder): starts
`Lumaphore1 --background` (and `Lumaphore2` where two are needed) with a private home folder,
talks to it on TCP, reads its takes with ffprobe and its preview frames with ffprobe, and stops
it with SIGTERM.

  remote_peer.py --bin FOLDER [--deck PROGRAM] [unittest arguments…]

FOLDER holds the instance links (Lumaphore1, Lumaphore2); PROGRAM is the deck simulator, which
plays the serial deck on a pseudo-terminal. Each test class is one ctest.
"""
import collections
import contextlib
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_recorder  # noqa: E402
from remote_recorder import (Client, Recorder, ffprobe, in_netns, run_setup_commands,  # noqa: E402
                             set_destinations_command, wait_for)

DECK = None
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


class OneRecorder(unittest.TestCase):
    """The protocol against one background recorder."""

    @classmethod
    def setUpClass(cls):
        cls.recorder = Recorder("Lumaphore1")
        cls.recorder.wait_until_listening()

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.recorder.remove()

    def setUp(self):
        self.client = Client(self.recorder.port)

    def tearDown(self):
        self.client.close()

    def test_queries(self):
        c = self.client
        self.assertEqual(c.ask("VERSION"), "203")
        self.assertEqual(c.ask("VERSIONSTRING"), "2.0.3")
        self.send_help()
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        self.assertEqual(c.ask("DEVICECOUNT"), "1")
        self.assertEqual(c.ask("DEVICENAME 1"), "Input")
        self.assertEqual(c.ask("ELAPSED 1"), "00:00:00:00")
        self.assertRegex(c.ask("REMAIN 1"), r"^(\d+:\d\d:\d\d|--:--:--|  > 24h\.  )?$")
        self.assertEqual(c.ask("user 1 someone"), "UNKNOWN COMMAND")

    def send_help(self):
        self.client.send("HELP\r\n")
        self.client._fill(lambda b: b.endswith(b"Remark: <device index> must always be 1 with Lumaphore PCI\n\r"))
        help_text = self.client.buffer.decode("utf-8")
        self.client.buffer = b""
        self.assertTrue(help_text.startswith("version\nversionString\ndevicecount\n"), help_text[:80])
        self.assertIn("\nvalidatepath <path>\n", help_text)

    def test_status_dictionary_and_recording_settings(self):
        status = self.client.plist("STATUSDICT 1")
        for key, kind in [("recordingName", str), ("autorecording", bool), ("elapsed", str), ("timeCode", str),
                          ("recordingState", str), ("audio1", float), ("audio4", float), ("recordingPaths", list),
                          ("startTimeCode", str), ("startTimeCodeInSeconds", float), ("durationInSeconds", float),
                          ("clipUniqueID", str), ("vtrStatus", str), ("vtrIsCapturing", bool)]:
            self.assertIsInstance(status[key], kind, key)
        self.assertEqual(status["recordingState"], "IDLE")
        self.assertEqual(status["recordingPaths"], [])
        settings = self.client.plist("RECORDINGSETTINGS 1")
        for key in ["framesPerSecond", "dropFrame", "hSize", "vSize", "presetDurationInSeconds", "audioTracks",
                    "startTimeCodeInSeconds", "angleID"]:
            self.assertIn(key, settings)
        # The test pattern's stereo input names its two channels, here and in AUDIOTRACKINFO.
        stereo = [{"index": 0, "destination": "L"}, {"index": 1, "destination": "R"}]
        self.assertEqual([track["channels"] for track in settings["audioTracks"]], [stereo])
        self.assertEqual(self.client.plist("AUDIOTRACKINFO 1 1")["channels"], stereo)

    def test_settings_words(self):
        c = self.client
        self.assertEqual(c.ask("SETRECNAME 1 Morning  Show"), "OK")
        self.assertEqual(c.ask("RECNAME 1"), "Morning  Show")
        self.assertEqual(c.plist("STATUSDICT 1")["recordingName"], "Morning  Show")
        self.assertEqual(c.ask("SETDURATION 1 90.5"), "OK")
        self.assertEqual(c.ask("DURATION 1"), "90.500000")
        self.assertEqual(c.ask("SETDURATION 1 0.5"), "INCORRECT DURATION")
        self.assertEqual(c.ask("SETDURATION 1 nan"), "INCORRECT DURATION")
        self.assertEqual(c.ask("DURATION 1"), "90.500000")
        folder = tempfile.mkdtemp(prefix="lmdest-", dir=self.recorder.home)
        os.mkdir(folder + "/proxies")
        self.assertEqual(c.ask("VALIDATECAPTUREPATH " + folder), "OK")
        self.assertEqual(c.ask("VALIDATECAPTUREPATH " + folder + "/none"), "NONEXISTENT")
        destinations = [
            {"folderPath": folder, "highRes": True, "path": "/etc/passwd"},
            {"folderPath": folder + "/proxies", "proxy": True},
        ]
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        back = c.plist("DESTINATIONS 1")
        self.assertEqual([d["folderPath"] for d in back], [folder, folder + "/proxies"])
        self.assertNotIn("path", back[0])
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "2")
        self.assertEqual(c.ask("PROXY 1 2"), "1")
        bad = [{"folderPath": "../escape", "highRes": True}]
        self.assertEqual(c.ask(set_destinations_command(bad)), "INVALID XML")
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "2")

    def test_several_lines_in_one_write_get_one_reply_each(self):
        c = self.client
        c.send("STATUS 1\r\nTIMECODE 1\r\nVERSION\r\nDEVICENAME 1")
        status, timecode, version, name = c.text(), c.text(), c.text(), c.text()
        self.assertEqual((status, version, name), ("IDLE", "203", "Input"))
        self.assertRegex(timecode, r"^\d\d:\d\d:\d\d[:;]\d\d$")
        # The console's form, with its LF CR line ends, and a closing tag sent when a reply is late.
        c.send("STATUS 1\n\r</plist>\n\r")
        self.assertEqual((c.text(), c.text()), ("IDLE", "UNKNOWN COMMAND"))

    def test_system_folders_and_oversized_lists_are_refused(self):
        c = self.client
        folder = tempfile.mkdtemp(prefix="lmsafe-", dir=self.recorder.home)
        link = os.path.join(folder, "looks-harmless")
        os.symlink("/etc", link)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
        for path in ("/etc", "/proc", "/sys", "/var/tmp", link):
            self.assertEqual(c.ask("VALIDATECAPTUREPATH " + path), "NOT WRITABLE", path)
            self.assertEqual(c.ask(set_destinations_command([{"folderPath": path, "highRes": True}])),
                             "INVALID XML", path)
            self.assertTrue(wait_for(lambda: 'folder "%s" refused' % path in self.recorder.log_text(), 10), path)
            self.assertEqual(c.ask("SETJPEGCAPTUREPATH 1 " + path), "INCORRECT PATH", path)
            self.assertEqual(c.ask("SETCAPTUREPATH 1 1 " + path), "INCORRECT PATH", path)
        self.assertEqual([d["folderPath"] for d in c.plist("DESTINATIONS 1")], [folder], "the list is kept")
        # At most 32 destinations; each accepted list is logged in a bounded line.
        long_folder = os.path.join(folder, "f" * 200)
        os.mkdir(long_folder)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": long_folder, "proxy": True}] * 33)),
                         "INVALID XML")
        before = len(self.recorder.log_text())
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": long_folder, "proxy": True}] * 32)), "OK")
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "32")
        grown = wait_for(lambda: len(self.recorder.log_text()) - before if "Received Destination" in
                         self.recorder.log_text()[before:] else 0, 10)
        self.assertGreater(grown, 0)
        self.assertLess(grown, 2048, "the list of 32 long folders (7 KB) is cut in the log")
        # Names with control characters make no file.
        self.assertEqual(c.ask("JPEGCAPTURE 1 still\x1b[2Jname"), "ERROR")

    def prepare_take(self, prefix, name, seconds):
        """One full-quality destination in a new folder, the name and the duration; the folder."""
        c = self.client
        folder = tempfile.mkdtemp(prefix=prefix, dir=self.recorder.home)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 " + name), "OK")
        self.assertEqual(c.ask("SETDURATION 1 %d" % seconds), "OK")
        return folder

    def test_record_answers_ok_only_when_the_take_started(self):
        c = self.client
        folder = self.prepare_take("lmrefuse-", "Refused", 3)
        # Names the record road refuses are refused where they are set; the name in use stays.
        for name in ("bell\x07name", "escape\x1b[31mname", "News 12/14"):
            self.assertEqual(c.ask("SETRECNAME 1 " + name), "ERROR INVALID NAME", repr(name))
            self.assertEqual(c.ask("RECNAME 1"), "Refused")
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        self.assertEqual(c.ask(set_destinations_command([])), "OK")
        self.assertEqual(c.ask("RECORD 1"), "ERROR", "no destination")
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        self.assertEqual(os.listdir(folder), [])

    def test_record_sent_right_after_stop_waits_for_the_stop(self):
        c = self.client
        folder = self.prepare_take("lmrestart-", "Back To Back", 60)
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertEqual(c.ask("STATUS 1"), "REC")
        # A second of media, so that the stop has files to finish.
        self.assertTrue(wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= 1.0, 20, 0.1))
        c.send("STOP 1\r\nRECORD 1\r\nSTATUS 1\r\n")
        self.assertEqual([c.text(timeout=15) for _ in range(3)], ["OK", "OK", "REC"])
        # The second take gets media of its own before it is stopped: a take stopped before its
        # first frame leaves no file.
        self.assertTrue(wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= 0.5, 20, 0.1))
        self.assertEqual(c.ask("STOP 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30))
        names = sorted(os.listdir(folder))
        self.assertEqual(len(names), 2, names)
        for name in names:
            self.assertTrue(name.startswith("Back To Back") and name.endswith(".mov"), names)
            video = [s for s in ffprobe(os.path.join(folder, name))["streams"] if s["codec_type"] == "video"]
            self.assertEqual(len(video), 1, name)

    def test_preview_frame_is_a_jpeg(self):
        frame = wait_for(lambda: self.client.frame(), 20, 0.2)
        if frame is None:
            # Preview frames come from the video channel's JPEG preview; a recorder built without
            # it answers "ERROR NO VIDEO TRACK", which is the protocol's own reply for that case.
            self.fail("the recorder answered ERROR NO VIDEO TRACK for 20 s: no preview frames")
        self.assertTrue(frame.startswith(b"\xff\xd8"))
        path = os.path.join(self.recorder.home, "frame.jpg")
        with open(path, "wb") as f:
            f.write(frame)
        stream = ffprobe(path)["streams"][0]
        self.assertEqual(stream["codec_name"], "mjpeg")
        # Previews are 135 high, as wide as the shape the picture is shown in gives: the default
        # source is PAL DV, stored 720 x 576 with pixels 16:15 wide, shown 4:3.
        settings = self.client.plist("RECORDINGSETTINGS 1")
        self.assertEqual((settings["hSize"], settings["vSize"]), (720, 576))
        self.assertEqual((stream["width"], stream["height"]), (180, 135))
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                                 capture_output=True, timeout=60)
        self.assertEqual((decoded.returncode, decoded.stderr), (0, b""))

    def test_time_code_follows_the_computer_clock(self):
        # The default source is the computer clock: the current time code is the time of day.
        def seconds_of(text):
            self.assertRegex(text, r"^\d\d:\d\d:\d\d[:;]\d\d$")
            h, m, s = (int(x) for x in text[:8].split(":"))
            return h * 3600 + m * 60 + s

        def near_now(text):
            now = time.localtime()
            delta = abs(seconds_of(text) - (now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec))
            return min(delta, 86400 - delta) <= 5

        self.assertTrue(wait_for(lambda: near_now(self.client.plist("STATUSDICT 1")["timeCode"]), 20, 0.2),
                        self.client.plist("STATUSDICT 1")["timeCode"])
        self.assertTrue(near_now(self.client.ask("TIMECODE 1")))
        self.assertEqual(self.client.plist("STATUSDICT 1")["vtrStatus"], "<NOT CONNECTED>")

    def test_closing_tag_recovers_an_unfinished_argument(self):
        c = self.client
        c.send('SETDESTINATIONS 1 <?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<array>\r\n')
        time.sleep(0.2)
        c.send("STATUS 1\r\n")  # swallowed into the argument
        time.sleep(0.2)
        self.assertEqual(c.ask("</plist>"), "INVALID XML")
        self.assertEqual(c.ask("</plist>"), "UNKNOWN COMMAND")
        self.assertEqual(c.ask("STATUS 1"), "IDLE")

    def test_long_command_is_read_in_2048_byte_pieces(self):
        c = self.client
        line = "SETJPEGCAPTUREPATH 1 " + "n" * (5000 - 23) + "\r\n"
        self.assertEqual(len(line), 5000)
        c.send(line)
        replies = [c.text(), c.text(), c.text()]
        self.assertEqual(replies, ["INCORRECT PATH", "UNKNOWN COMMAND", "UNKNOWN COMMAND"])
        self.assertEqual(c.ask("VERSION"), "203")

    def test_take_recorded_between_record_and_stop(self):
        c = self.client
        folders = [tempfile.mkdtemp(prefix=kind + "-", dir=self.recorder.home) for kind in ("full", "reference")]
        destinations = [{"folderPath": folders[0], "highRes": True},
                        {"folderPath": folders[1], "highResReference": True}]
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Remote Take"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 3"), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 20), "the recording never started")
        self.assertEqual(c.ask("RECORD 1"), "ALREADY RECORDING")
        status = c.plist("STATUSDICT 1")
        self.assertEqual(status["recordingState"], "REC")
        self.assertEqual([p["type"] for p in status["recordingPaths"]], ["highRes", "highResReference"])
        self.assertEqual([os.path.dirname(p["path"]) for p in status["recordingPaths"]], folders)
        self.assertRegex(status["clipUniqueID"], r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        # The first frame's time code, in the text and in seconds alike.
        h, m, sec, f = (int(x) for x in status["startTimeCode"].replace(";", ":").split(":"))
        self.assertNotEqual(status["startTimeCode"], "00:00:00:00")
        self.assertAlmostEqual(h * 3600 + m * 60 + sec, status["startTimeCodeInSeconds"], delta=1.0)
        # Until the planned duration has been captured.
        def captured():
            status = c.plist("STATUSDICT 1")
            return status["recordingState"] == "IDLE" or status["durationInSeconds"] >= 3.0
        wait_for(captured, 30, 0.02)
        stop = c.ask("STOP 1")
        self.assertIn(stop, ("OK", "NOT RECORDING"))
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30), "the recording never stopped")
        settings = c.plist("RECORDINGSETTINGS 1")
        self.assertTrue(settings["recordPath"].endswith("/Remote Take.mov"), settings.get("recordPath"))
        for folder, extension in zip(folders, ("mov", "ref")):
            path = os.path.join(folder, "Remote Take." + extension)
            self.assertTrue(wait_for(lambda: os.path.exists(path), 10), path)
            info = ffprobe(path, "-enable_drefs", "1")
            # The stop comes a poll and a stop road after the requested length was reached.
            duration = float(info["format"]["duration"])
            self.assertGreaterEqual(duration, 3.0 - 0.04, path)
            self.assertLessEqual(duration, 3.4, path)
            video = [s for s in info["streams"] if s["codec_type"] == "video"]
            self.assertEqual(len(video), 1, path)


@contextlib.contextmanager
def recorder_on_deck():
    """A background recorder whose time code comes from the deck simulator on its serial port."""
    links = tempfile.mkdtemp(prefix="lmdeck-")
    deck = subprocess.Popen([DECK, "--link", links, "Studio Deck"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    recorder = None
    try:
        if not deck.stdout.readline().strip():  # the pseudo-terminal: the deck is up
            raise AssertionError("the deck simulator did not start")
        # No in or out point offsets: a range is captured exactly between its points.
        recorder = Recorder("Lumaphore1", defaults={"Recording Settings 1": {"TimeCode Source": 1},
                                                    "Serial Port Name": "Studio Deck",
                                                    "VTR In Point Offset": 0, "VTR Out Point Offset": 0},
                            environment={"LUMAPHORE_SERIAL_LINK_DIR": links})
        recorder.wait_until_listening()
        yield recorder
    finally:
        if recorder:
            recorder.stop()
            recorder.remove()
        deck.stdin.close()
        deck.stdout.close()
        deck.wait(timeout=30)
        shutil.rmtree(links, ignore_errors=True)


def event_plist(**fields):
    """SETSCHEDULEDRECORDING's argument: one scheduled recording's dictionary."""
    event = {"UUID": fields.pop("uuid"), "Recording Name": fields.pop("name", "Remote Event")}
    event.update(fields)
    return plistlib.dumps(event, fmt=plistlib.FMT_XML).decode("utf-8")


class Words(unittest.TestCase):
    """Every word for schedules, batch lists, metadata, remaining time and the deck, against a
    background recorder whose time code comes from the deck simulator, as one table of cases."""

    def test_every_word(self):
        if not DECK:
            self.skipTest("no deck simulator given (--deck)")
        with recorder_on_deck() as recorder:
            self.run_table(recorder)

    def document_words(self, c, recorder, outside):
        """The batch-list and metadata words: their files in their own folders, or, on a recorder that
        has no such document yet, UNKNOWN COMMAND for each of its words."""
        data = os.path.join(recorder.env["XDG_DATA_HOME"], "Lumaphore1")
        for kind, folder, words in (("BATCHLIST", "Batch Lists", ("CLEARBATCHLIST", "IMPORTXMLBATCHLIST",
                                                                  "EXPORTXMLBATCHLIST")),
                                    ("METADATA", "Metadata", ("IMPORTXMLMETADATA", "EXPORTXMLMETADATA"))):
            if c.ask("EXPORTXML%s 1 probe.xml" % kind) == "UNKNOWN COMMAND":
                self.assertEqual(kind, "METADATA", "the recorder has a batch-capture list")
                for word in words:
                    self.assertEqual(c.ask(word + " 1 x.xml"), "UNKNOWN COMMAND", word)
                continue
            if kind == "BATCHLIST":
                # One clip, so that the list exported and read back is not empty.
                with open(os.path.join(data, folder, "tape.xml"), "w") as f:
                    f.write('<?xml version="1.0" encoding="UTF-8"?><batchcapturelist><event>'
                            '<recordingname>Clip One</recordingname><reelname>Reel 1</reelname>'
                            '<tcin>01:00:00:00</tcin><tcout>01:00:10:00</tcout></event></batchcapturelist>')
                self.assertEqual(c.ask("IMPORTXMLBATCHLIST 1 tape.xml"), "OK")
                self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 probe.xml"), "OK")
            exported = os.path.join(data, folder, "probe.xml")
            self.assertTrue(os.path.isfile(exported), exported)
            if kind == "BATCHLIST":
                with open(exported) as f:
                    self.assertIn("Clip One", f.read())
            if shutil.which("xmllint"):
                subprocess.run(["xmllint", "--noout", exported], check=True, timeout=60)
            table = [
                ("EXPORTXML%s 1 %s" % (kind, outside), "INCORRECT PATH"),
                ("EXPORTXML%s 1 ../probe.xml" % kind, "INCORRECT PATH"),
                ("IMPORTXML%s 1 /etc/passwd" % kind, "INCORRECT PATH"),
                ("IMPORTXML%s 1 missing.xml" % kind, "INCORRECT PATH"),
                ("IMPORTXML%s 1 %s" % (kind, os.path.join(data, folder, "probe.xml")), "OK"),
            ]
            if kind == "BATCHLIST":
                table.append(("CLEARBATCHLIST 1", "OK"))
            table.append(("IMPORTXML%s 1 probe.xml" % kind, "OK"))
            for command, expected in table:
                self.assertEqual(c.ask(command), expected, command)
            os.remove(exported)

    def run_table(self, recorder):
        c = recorder.client()
        schedules = os.path.join(recorder.env["XDG_DATA_HOME"], "Lumaphore1", "Schedules")
        outside = os.path.join(recorder.home, "outside.xml")
        with open(outside, "w") as f:
            f.write("keep")
        self.assertTrue(wait_for(lambda: c.plist("STATUSDICT 1")["vtrStatus"] == "IDLE", 20, 0.2))

        monday = dict(uuid="A", **{"Should Record On Day 1": True, "Start Time": 36000.0, "Duration": 3600.0})
        night = dict(uuid="B", **{"Should Record On Day 2": True, "Start Time": 82800.0, "End Time": 3600.0})
        too_short = dict(uuid="C", **{"Should Record On Day 3": True, "Start Time": 3600.0, "Duration": 3.0})
        climbing = dict(uuid="D", **{"Should Record On Day 1": True, "Start Time": 39600.0, "Duration": 60.0})
        escaping = dict(uuid="E", **{"Should Record On Day 4": True, "Start Time": 3600.0, "Duration": 60.0,
                                     "Destinations": [{"folderPath": "/srv/../etc", "highRes": True}]})
        # (command, expected reply: a text, or a function that checks it)
        table = [
            ("COUNTSCHEDULEDRECORDINGS 1", "0"),
            ("SCHEDULEDRECORDING 1 1", "INDEX OUT OF RANGE"),
            ("SCHEDULEDRECORDING 1 0", "INDEX OUT OF RANGE"),
            ("SETSCHEDULEDRECORDING 1 " + event_plist(**monday), "OK"),
            ("SETSCHEDULEDRECORDING 1 " + event_plist(**climbing), "OVERLAP"),  # touches A's end
            ("SETSCHEDULEDRECORDING 1 " + event_plist(**too_short), "INVALID XML"),
            ("SETSCHEDULEDRECORDING 1 " + event_plist(**escaping), "INVALID XML"),
            ("SETSCHEDULEDRECORDING 1 " + plistlib.dumps(["not", "a", "dictionary"]).decode(), "INVALID XML"),
            ("SETSCHEDULEDRECORDING 1 " + event_plist(**night), "OK"),  # ends at 01:00 the next day
            ("COUNTSCHEDULEDRECORDINGS 1", "2"),
            ("SCHEDULEDRECORDING 1 2", lambda r: self.assertEqual((r["UUID"], r["Duration"]), ("B", 7200.0))),
            ("SCHEDULEDRECORDING 1 3", "INDEX OUT OF RANGE"),
            ("SCHEDULEDRECORDINGS 1", lambda r: self.assertEqual([e["UUID"] for e in r], ["A", "B"])),
            ("EXPORTXMLSCHEDULE 1 week.xml", "OK"),
            ("EXPORTXMLSCHEDULE 1 " + os.path.join(schedules, "copy of week.xml"), "OK"),
            ("EXPORTXMLSCHEDULE 1 " + outside, "INCORRECT PATH"),
            ("EXPORTXMLSCHEDULE 1 /tmp/week.xml", "INCORRECT PATH"),
            ("EXPORTXMLSCHEDULE 1 ../outside.xml", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 /etc/passwd", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 /dev/zero", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 fifo.xml", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 link.xml", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 missing.xml", "INCORRECT PATH"),
            ("IMPORTXMLSCHEDULE 1 broken.xml", "FAILED"),
            ("REMOVESCHEDULEDRECORDING 1 no such event", "OK"),
            ("REMOVESCHEDULEDRECORDING 1 A", "OK"),
            ("COUNTSCHEDULEDRECORDINGS 1", "1"),
            ("CLEARSCHEDULE 1", "OK"),
            ("COUNTSCHEDULEDRECORDINGS 1", "0"),
            ("IMPORTXMLSCHEDULE 1 week.xml", "OK"),
            ("COUNTSCHEDULEDRECORDINGS 1", "2"),
            ("REMAIN 1", lambda r: self.assertRegex(r, r"^(\d+:\d\d:\d\d|--:--:--|  > 24h\.  )?$")),
            # Deck words: tried after every other word, with the deck simulator on the serial port.
            ("VTRSTATUS 1", "IDLE"),
            ("VTRINPOINT 1", "NOT_SET"),
            ("VTROUTPOINT 1", "NOT_SET"),
            ("VTRSETINPOINT 1 soon", "ERROR"),
            ("VTRINPOINT 1", "NOT_SET"),
            ("VTRSETINPOINT 1 01:00:00:00", "OK"),
            ("VTRINPOINT 1", "01:00:00:00"),
            ("VTROUTPOINT 1", "00:00:00:00"),
            ("VTRSETOUTPOINT 1 01:00:30:25", "ERROR"),  # frame 25 at 25 frames per second
            ("VTRSETOUTPOINT 1 01:00:30:00", "OK"),
            ("VTROUTPOINT 1", "01:00:30:00"),
            ("VTRPLAY 1", "OK"),
            ("VTRSTATUS 1", lambda r: self.assertIn(r, ("IDLE", "PLAYING"))),
            ("VTRSTOP 1", "OK"),
            ("VTRSHUTTLE 1 nan", "OK"),
            ("VTRSHUTTLE 1 -inf", "OK"),
            ("VTRSHUTTLE 1 100", "OK"),
            ("VTRSHUTTLE 1 -2.5", "OK"),
            ("VTRFASTFORWARD 1", "OK"),
            ("VTRREWIND 1", "OK"),
            ("VTRSTANDBYOFF 1", "OK"),
            ("VTRMARKIN 1", "OK"),
            ("VTRMARKOUT 1", "OK"),
            ("VTRSTOPCAPTURE 1", "OK"),
            ("VTRSOMETHING 1", "UNKNOWN COMMAND"),
        ]
        os.makedirs(schedules, exist_ok=True)
        os.mkfifo(os.path.join(schedules, "fifo.xml"))
        os.symlink(outside, os.path.join(schedules, "link.xml"))
        with open(os.path.join(schedules, "broken.xml"), "w") as f:
            f.write("<scheduledrecordings><event>")
        for command, expected in table:
            word = command.split(" ")[0]
            if word in ("SCHEDULEDRECORDING", "SCHEDULEDRECORDINGS") and callable(expected):
                expected(c.plist(command))
                continue
            reply = c.ask(command)
            if callable(expected):
                expected(reply)
            else:
                self.assertEqual(reply, expected, command[:80])
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        exported = os.path.join(schedules, "week.xml")
        if shutil.which("xmllint"):
            subprocess.run(["xmllint", "--noout", exported], check=True, timeout=60)
        self.document_words(c, recorder, outside)
        # The deck is driven: it plays after VTRPLAY, and the capture of a range of no length is refused.
        self.assertEqual(c.ask("VTRPLAY 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("VTRSTATUS 1") == "PLAYING", 20, 0.2), c.ask("VTRSTATUS 1"))
        self.assertEqual(c.ask("VTRSTOP 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("VTRSTATUS 1") == "IDLE", 20, 0.2), c.ask("VTRSTATUS 1"))
        self.assertEqual(c.ask("VTRMARKIN 1"), "OK")
        self.assertEqual(c.ask("VTRMARKOUT 1"), "OK")
        self.assertEqual(c.ask("VTRCAPTURE 1"), "ERROR")
        self.assertEqual(c.ask("VTRSTATUS 1"), "IDLE")
        # A range of the tape, captured: the deck cues, plays, and the take holds the range.
        folder = tempfile.mkdtemp(prefix="lmtape-", dir=recorder.home)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 From Tape"), "OK")
        h, m, s, _ = (int(x) for x in c.ask("TIMECODE 1").replace(";", ":").split(":"))
        start = h * 3600 + m * 60 + s + 10

        def label(t):
            return "%02d:%02d:%02d:00" % (t // 3600, t // 60 % 60, t % 60)
        self.assertEqual(c.ask("VTRSETINPOINT 1 " + label(start)), "OK")
        self.assertEqual(c.ask("VTRSETOUTPOINT 1 " + label(start + 3)), "OK")
        self.assertEqual(c.ask("VTRCAPTURE 1", timeout=30), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 60, 0.2), "the deck capture never recorded")
        self.assertTrue(wait_for(lambda: not c.plist("STATUSDICT 1")["vtrIsCapturing"] and c.ask("STATUS 1") == "IDLE",
                                 60, 0.2), "the deck capture never ended")
        path = os.path.join(folder, "From Tape.mov")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 20), os.listdir(folder))
        # Exact: the 75 frames from the in point up to the out point, labelled from the in point.
        streams = ffprobe(path)["streams"]
        video = [st for st in streams if st["codec_type"] == "video"]
        tmcd = [st for st in streams if st.get("codec_tag_string") == "tmcd"]
        self.assertEqual(int(video[0]["nb_frames"]), 75)
        self.assertEqual(len(tmcd), 1)
        self.assertEqual(tmcd[0]["tags"]["timecode"], label(start))
        self.assertEqual(c.ask("VTRSTOP 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("VTRSTATUS 1") == "IDLE", 20, 0.2), c.ask("VTRSTATUS 1"))
        # A shuttle that is not a number sends nothing: the stopped deck stays stopped.
        self.assertEqual(c.ask("VTRSHUTTLE 1 nan"), "OK")
        time.sleep(1)
        self.assertEqual(c.ask("VTRSTATUS 1"), "IDLE")
        self.assertEqual(c.ask("VTRSHUTTLE 1 8"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("VTRSTATUS 1") == "SHUTTLE", 20, 0.2), c.ask("VTRSTATUS 1"))
        self.assertEqual(c.ask("VTREJECT 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("VTRSTATUS 1") == "<NO TAPE>", 20, 0.2), c.ask("VTRSTATUS 1"))
        c.close()


class Automation(unittest.TestCase):
    """Script actions, the playout switch and D-Bus scripting of a background recorder that runs in a
    network namespace of the test's own (so its port 1025 is the test's listener) with a session
    bus of the test's own."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("dbus-daemon"):
            self.skipTest("needs root, ip and dbus-daemon")
        self.ns = "lmauto" + str(os.getpid())
        self.recorder = None
        self.bus = None
        failure = run_setup_commands([["ip", "netns", "add", self.ns], ["ip", "-n", self.ns, "link", "set", "lo", "up"]])
        if failure:
            self.tearDown()
            self.skipTest("cannot make a network namespace: " + failure)

    def tearDown(self):
        if self.recorder:
            self.recorder.stop()
            self.recorder.remove()
        if self.bus:
            self.bus.kill()
            self.bus.wait()
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True, timeout=30)

    def test_actions_switch_and_scripting(self):
        home = tempfile.mkdtemp(prefix="lmauto-")
        actions = os.path.join(home, ".local", "share", "Lumaphore1", "Actions")
        os.makedirs(actions)
        markers = os.path.join(home, "markers")
        os.mkdir(markers)
        for name, marker in (("Start Recording.sh", "started"), ("Stop Recording.sh", "stopped")):
            path = os.path.join(actions, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$PWD\" > '%s/%s'\necho 'ran \033[31m%s'\n" % (markers, marker, marker))
            os.chmod(path, 0o755)
        path = os.path.join(actions, "Shared.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o777)

        # A session bus on a socket file, which the recorder reaches from inside its namespace.
        bus_socket = os.path.join(home, "bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + bus_socket], stdout=subprocess.PIPE)
        address = self.bus.stdout.readline().decode().strip()
        self.assertTrue(address)

        # The playout server: accepts, reads the two bytes, answers.
        received = []

        def listen():
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", 1025))
            server.listen(4)
            return server
        server = in_netns(self.ns, listen)

        def serve():
            server.settimeout(60)
            try:
                conn, _ = server.accept()
                received.append(conn.recv(2))
                conn.sendall(b"OK")
                conn.close()
            except OSError:
                pass
        threading.Thread(target=serve, daemon=True).start()

        folder = os.path.join(home, "takes")
        os.mkdir(folder)
        self.recorder = Recorder("Lumaphore1", home=home, netns_name=self.ns,
                                 environment={"DBUS_SESSION_BUS_ADDRESS": address},
                                 defaults={"Launch Start Recording Script": True, "Start Recording Script Delay": 0,
                                           "Launch Stop Recording Script": True, "Stop Recording Script Delay": 0,
                                           "Should Switch Castdeck": True,
                                           "Castdeck Addresses": ["127.0.0.1", "127.0.0.2"]})
        self.recorder.wait_until_listening()
        c = self.recorder.client()
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Automated"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 60"), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        # The start action runs once the take has started, in the Actions folder.
        started = os.path.join(markers, "started")
        self.assertTrue(wait_for(lambda: os.path.exists(started) and os.path.getsize(started) > 0, 20))
        with open(started) as f:
            self.assertEqual(f.read().strip(), actions)
        self.assertTrue(wait_for(lambda: received, 20), "the playout server got nothing")
        self.assertEqual(received, [b"SL"])
        log = lambda: self.recorder.log_text()
        self.assertTrue(wait_for(lambda: "Could not switch Castdeck with address 127.0.0.2 because of an error -1"
                                 in log(), 20), log()[-2000:])
        self.assertIn('Script action "%s" skipped: writable by others' % path, log())
        # The action's output is logged once the script has ended, which may be after it wrote its marker.
        self.assertTrue(wait_for(lambda: 'Action "Start Recording" output: ran \\x1B[31mstarted' in log(), 20),
                        log()[-2000:])

        # D-Bus scripting, as a script would use it with gdbus.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)

        def gdbus(*args):
            done = subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout
        dest = ["--session", "--dest", "com.quorvanmedia.Lumaphore1"]
        self.assertIn("StopRecording()", gdbus("introspect", *dest, "--object-path", "/Device"))
        self.assertEqual(gdbus("call", *dest, "--object-path", "/Device", "--method",
                               "org.freedesktop.DBus.Properties.Get", "com.quorvanmedia.Lumaphore.Device",
                               "isRecording").strip(), "(<true>,)")
        gdbus("call", *dest, "--object-path", "/ScheduleEvents", "--method",
              "com.quorvanmedia.Lumaphore.ScheduleEvents.Insert",
              "{'recordingName': <'Scripted'>, 'startTime': <3600.0>, 'duration': <600.0>, 'shouldRecordOnDay1': <true>}")
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "1")
        gdbus("call", *dest, "--object-path", "/Device", "--method", "com.quorvanmedia.Lumaphore.Device.StopRecording")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(markers, "stopped")), 30), log()[-2000:])
        c.close()
        server.close()


class Login(unittest.TestCase):
    """USER and PASS when the recorder asks for them; the password never stays in clear."""

    @classmethod
    def setUpClass(cls):
        cls.recorder = Recorder("Lumaphore1", defaults={
            "RequireTelnetAuthentication": True, "TelnetUser": "operator", "TelnetPassword": "pa ss"})
        cls.recorder.wait_until_listening()

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.recorder.remove()

    def test_login_states(self):
        c = Client(self.recorder.port)
        self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
        self.assertEqual(c.ask("PASS pa ss"), "INCORRECT STATE")
        self.assertEqual(c.ask("USER nobody"), "INCORRECT USER")
        self.assertEqual(c.ask("USER operator"), "USER OK")
        self.assertEqual(c.ask("PASS wrong"), "INCORRECT PASSWORD")
        self.assertEqual(c.ask("pass pa ss"), "PLEASE AUTHENTIFY FIRST")
        self.assertEqual(c.ask("PASS pa ss"), "PASS OK")
        self.assertEqual(c.ask("VERSION"), "203")
        self.assertEqual(c.ask("USER operator"), "UNKNOWN COMMAND")
        c.close()
        defaults = self.recorder.read_defaults()
        self.assertNotIn("TelnetPassword", defaults)
        self.assertTrue(defaults["TelnetPasswordHash"].startswith("pbkdf2-sha256$"))
        self.assertNotIn("pa ss", self.recorder.log_text())

    def test_five_failures_close_the_connection(self):
        c = Client(self.recorder.port)
        self.assertEqual(c.ask("USER operator"), "USER OK")
        for _ in range(4):
            self.assertEqual(c.ask("PASS guess"), "INCORRECT PASSWORD")
        c.send("PASS guess\r\n")
        self.assertEqual(c.text(), "INCORRECT PASSWORD")
        with self.assertRaises(AssertionError):
            c.text(timeout=5)
        c.close()


    def test_a_connection_that_does_not_log_in_is_closed_after_30_s(self):
        silent = Client(self.recorder.port)
        operator = Client(self.recorder.port)
        # Earlier tests' failures from this address may make these attempts wait their turn.
        self.assertEqual(operator.ask("USER operator", timeout=30), "USER OK")
        self.assertEqual(operator.ask("PASS pa ss", timeout=30), "PASS OK")
        start = time.monotonic()
        silent.sock.settimeout(60)
        self.assertEqual(silent.sock.recv(100), b"", "the connection is closed without a reply")
        self.assertGreaterEqual(time.monotonic() - start, 20)
        # A logged-in connection is never closed by the recorder, however long it idles.
        self.assertEqual(operator.ask("VERSION"), "203")
        self.assertTrue(wait_for(lambda: "no login within 30 s" in self.recorder.log_text(), 10))
        silent.close()
        operator.close()


class ChatteringCrowd:
    """Peers that never log in, each sending a line every 50 ms until the recorder closes it: first
    `chatty` connections from 127.0.0.1, then `rate` new ones a second, each from an address never
    seen before. Runs on two threads until stop()."""

    def __init__(self, port, chatty=64, rate=20):
        self.port, self.rate = port, rate
        self.running = True
        self.newcomers = 0
        self.lock = threading.Lock()
        self.peers = [sock for sock in (self._connect(port) for _ in range(chatty)) if sock]
        self.threads = [threading.Thread(target=self._chatter), threading.Thread(target=self._arrive)]
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()
        for sock in self.peers:
            sock.close()

    @staticmethod
    def _connect(port, source=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if source:
                sock.bind((source, 0))
            sock.settimeout(2)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            return sock
        except OSError:
            sock.close()
            return None

    @staticmethod
    def _alive(sock, line):
        """Sends line and reads what has come; False once the recorder has closed the connection."""
        try:
            sock.send(line)
            while True:
                data = sock.recv(65536)
                if not data:
                    return False
        except BlockingIOError:
            return True
        except OSError:
            return False

    def _chatter(self):
        while self.running:
            with self.lock:
                peers = list(self.peers)
            gone = [sock for sock in peers if not self._alive(sock, b"STATUS 1\r\n")]
            with self.lock:
                for sock in gone:
                    sock.close()
                    self.peers.remove(sock)
            time.sleep(0.05)

    def _arrive(self):
        start = time.monotonic()
        while self.running:
            n = self.newcomers
            sock = self._connect(self.port, "127.%d.%d.%d" % (100 + n // 62500, n // 250 % 250 + 1, n % 250 + 1))
            self.newcomers += 1
            if sock:
                with self.lock:
                    self.peers.append(sock)
            time.sleep(max(0.0, start + self.newcomers / self.rate - time.monotonic()))


class Crowd(unittest.TestCase):
    """Operators log in, each from an address never seen before, while 64 peers that never log in
    chatter and 20 new peers a second connect: each login succeeds, and an operator once logged in
    keeps its place. LUMAPHORE_CROWD_OPERATORS sets how many operators log in (6 unless set)."""

    def test_every_operator_logs_in_beside_a_crowd_that_never_does(self):
        recorder = Recorder("Lumaphore1", defaults={
            "RequireTelnetAuthentication": True, "TelnetUser": "operator", "TelnetPassword": "pa ss"})
        crowd = None
        operators = []
        try:
            recorder.wait_until_listening()
            crowd = ChatteringCrowd(recorder.port)
            time.sleep(2)  # every place is taken
            count = int(os.environ.get("LUMAPHORE_CROWD_OPERATORS", "6"))
            failures, waits = [], []
            for i in range(count):
                sock = ChatteringCrowd._connect(recorder.port, "127.20.%d.%d" % (i // 250, i % 250 + 1))
                if not sock:
                    failures.append("operator %d: not connected" % i)
                    continue
                sock.setblocking(True)
                c = Client(recorder.port, sock=sock)
                try:
                    self.assertEqual(c.ask("USER operator"), "USER OK")
                    start = time.monotonic()
                    self.assertEqual(c.ask("PASS pa ss"), "PASS OK")
                    waits.append(time.monotonic() - start)
                    self.assertEqual(c.ask("STATUS 1"), "IDLE")
                    operators.append(c)
                except (AssertionError, OSError) as e:
                    failures.append("operator %d: %s" % (i, e))
                    c.close()
            # Logged in, every operator keeps its place under the crowd.
            time.sleep(2)
            for i, c in enumerate(operators):
                try:
                    self.assertEqual(c.ask("STATUS 1"), "IDLE")
                except (AssertionError, OSError) as e:
                    failures.append("operator %d after its login: %s" % (i, e))
            crowd.stop()
            newcomers = crowd.newcomers
            crowd = None
            print("operators logged in: %d of %d beside %d newcomers; PASS answered within %.3f s at most"
                  % (len(operators), count, newcomers, max(waits) if waits else 0.0), file=sys.stderr)
            self.assertEqual(failures, [])
        finally:
            if crowd:
                crowd.stop()
            for c in operators:
                c.close()
            recorder.stop()
            recorder.remove()


def open_descriptors(pid):
    """What each open descriptor of process pid names (a path, "socket:[…]", "anon_inode:…")."""
    names = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            names.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass  # closed meanwhile
    return names


def descriptor_kind(name):
    """A descriptor's name without what differs between runs (socket and pipe numbers)."""
    return name.split(":[", 1)[0] if ":[" in name else name


class Descriptors(unittest.TestCase):
    """The descriptors of a recorder come back to their figure at start once every peer has left,
    whatever the peers did: logged in and sent documents, chattered without logging in, left in the
    middle of a login or of a property list, or left without reading their replies."""

    def test_descriptors_return_to_their_start_figure_after_every_peer_left(self):
        recorder = Recorder("Lumaphore1", defaults={
            "RequireTelnetAuthentication": True, "TelnetUser": "operator", "TelnetPassword": "pa ss"})
        try:
            recorder.wait_until_listening()
            pid = recorder.process.pid
            folder = tempfile.mkdtemp(prefix="takes-", dir=recorder.home)
            offset = len(recorder.log_text())
            # The connection wait_until_listening made has been closed and logged.
            self.assertTrue(wait_for(lambda: "Connection closed." in recorder.log_text(), 10))
            start = open_descriptors(pid)
            connections = 0

            def logged_in():
                c = recorder.client()
                self.assertEqual(c.ask("USER operator"), "USER OK")
                self.assertEqual(c.ask("PASS pa ss"), "PASS OK")
                return c
            for round_ in range(3):
                peers = []
                for i in range(4):  # documents, stills and replies
                    c = logged_in()
                    self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
                    event = event_plist(uuid="R%d-%d" % (round_, i), **{"Should Record On Day 1": True,
                                                                       "Start Time": 3600.0 * (i + 1),
                                                                       "Duration": 60.0})
                    self.assertIn(c.ask("SETSCHEDULEDRECORDING 1 " + event), ("OK", "OVERLAP"))
                    self.assertEqual(c.ask("EXPORTXMLSCHEDULE 1 week %d.xml" % i), "OK")
                    self.assertEqual(c.ask("IMPORTXMLSCHEDULE 1 week %d.xml" % i), "OK")
                    c.plist("STATUSDICT 1")
                    c.plist("DESTINATIONS 1")
                    c.frame()
                    self.assertEqual(c.ask("SETJPEGCAPTUREPATH 1 " + folder), "OK")
                    self.assertEqual(c.ask("JPEGCAPTURE 1 still %d %d" % (round_, i)), "OK")
                    if i == 0:  # a take, into the folder
                        self.assertEqual(c.ask("RECORD 1"), "OK")
                        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 20), "no take")
                        self.assertEqual(c.ask("STOP 1"), "OK")
                        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30), "the take never stopped")
                    peers.append(c)
                for i in range(8):  # chatter without logging in
                    c = recorder.client()
                    self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
                    peers.append(c)
                for i in range(4):  # gone after USER, or while the password is checked
                    c = recorder.client()
                    self.assertEqual(c.ask("USER operator"), "USER OK")
                    if i % 2:
                        c.send("PASS pa ss\r\n")
                    peers.append(c)
                for i in range(4):  # gone in the middle of a property list, or with replies unread
                    c = logged_in()
                    c.send("SETDESTINATIONS 1 <?xml version=\"1.0\"?><plist><array>" if i % 2 else
                           "FRAME 1\r\n" * 20)
                    peers.append(c)
                for c in peers:
                    c.close()
                connections += len(peers)
                closed = lambda: remote_recorder.count_logged(recorder.log_text()[offset:], "Connection closed.")
                self.assertTrue(wait_for(lambda: closed() >= connections, 60), "closed: %d" % closed())
            time.sleep(1)  # the last turns after the closes
            end = open_descriptors(pid)
            left = sorted((collections.Counter(map(descriptor_kind, end)) -
                           collections.Counter(map(descriptor_kind, start))).elements())
            print("descriptors: %d at start, %d after %d connections came and went; more: %s"
                  % (len(start), len(end), connections, left), file=sys.stderr)
            self.assertEqual(left, [], "descriptors left after every peer left")
            self.assertFalse([n for n in end if n.startswith(folder)], "the takes folder is held")
        finally:
            recorder.stop()
            recorder.remove()


class Unmount(unittest.TestCase):
    """A recording drive (a tmpfs in a mount namespace of the recorder's own) can be unmounted once
    the take on it is over: the recorder holds a destination folder only while a take writes in it."""

    def test_drive_unmounts_after_the_take(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            self.skipTest("needs root, unshare and nsenter")
        home = tempfile.mkdtemp(prefix="lmremote-")
        drive = os.path.join(home, "drive")
        os.makedirs(drive)
        mount = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs -o size=256m tmpfs "$0" && exec "$@"', drive]
        # Started through a command prefix, the recorder is kept from Avahi here.
        recorder = Recorder("Lumaphore1", home=home, netns=mount,
                            environment={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/lumaphore-test-bus"})
        try:
            recorder.wait_until_listening()
            inside = ["nsenter", "-t", str(recorder.process.pid), "-m"]
            c = recorder.client()
            self.assertEqual(c.ask(set_destinations_command([{"folderPath": drive, "highRes": True}])), "OK")
            self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
            self.assertEqual(c.ask("SETRECNAME 1 Drive Take"), "OK")
            self.assertEqual(c.ask("RECORD 1"), "OK")
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 20), "the recording never started")
            time.sleep(1)
            self.assertEqual(c.ask("STOP 1"), "OK")
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 30), "the recording never stopped")
            take = os.path.join(drive, "Drive Take.mov")

            def written():
                probe = subprocess.run(inside + ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of",
                                                 "json", take], capture_output=True, timeout=60)
                return probe.returncode == 0 and '"nb_read_frames"' in probe.stdout.decode()
            self.assertTrue(wait_for(written, 30, 0.5), "the take on the drive never became readable")
            # The destination stays set on the drive: nothing is writing there.
            unmounted = lambda: subprocess.run(inside + ["umount", drive], capture_output=True).returncode == 0
            self.assertTrue(wait_for(unmounted, 10, 0.5), subprocess.run(
                inside + ["umount", drive], capture_output=True, text=True).stderr)
            self.assertEqual(c.ask("STATUS 1"), "IDLE")
            c.close()
        finally:
            recorder.stop()
            recorder.remove()


class Connections(unittest.TestCase):
    """Peers that vanish without a word (no FIN: a sleeping laptop, a dropped link), made by deleting
    the link of a network namespace of the test's own, are found by TCP keepalive. Until then, as
    working clients, they keep their places: a newcomer is refused when they hold every place."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("network namespaces need root and ip")
        tag = str(os.getpid())
        self.rec_ns, self.peer_ns = "lmrec" + tag, "lmpeer" + tag
        self.link = "lmv" + tag
        self.recorder = None
        commands = [
            ["ip", "netns", "add", self.rec_ns], ["ip", "netns", "add", self.peer_ns],
            ["ip", "link", "add", self.link + "a", "netns", self.rec_ns, "type", "veth", "peer", "name",
             self.link + "b", "netns", self.peer_ns],
            ["ip", "-n", self.rec_ns, "addr", "add", "10.231.0.1/24", "dev", self.link + "a"],
            ["ip", "-n", self.peer_ns, "addr", "add", "10.231.0.2/24", "dev", self.link + "b"],
        ] + [["ip", "-n", ns, "link", "set", dev, "up"] for ns, dev in
             ((self.rec_ns, "lo"), (self.rec_ns, self.link + "a"), (self.peer_ns, "lo"),
              (self.peer_ns, self.link + "b"))]
        failure = run_setup_commands(commands)
        if failure:
            self.tearDown()
            self.skipTest("cannot make network namespaces: " + failure)

    def tearDown(self):
        if self.recorder:
            self.recorder.stop()
            self.recorder.remove()
            self.recorder = None
        for ns in (self.peer_ns, self.rec_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)

    def test_vanished_peers_never_lock_out_a_console_and_are_found(self):
        self.recorder = Recorder("Lumaphore1", netns_name=self.rec_ns)
        self.recorder.wait_until_listening()
        places = 64

        def connect_all():
            peers = []
            for _ in range(places):
                peer = Client(self.recorder.port, sock=socket.create_connection(("10.231.0.1", self.recorder.port),
                                                                                timeout=10))
                self.assertEqual(peer.ask("STATUS 1"), "IDLE")
                peers.append(peer)
            return peers
        peers = in_netns(self.peer_ns, connect_all)
        offset = len(self.recorder.log_text())
        # The peers' link goes, then the peers: their FIN and RST can reach nobody.
        subprocess.run(["ip", "-n", self.peer_ns, "link", "del", self.link + "b"], check=True, timeout=30)
        for peer in peers:
            peer.close()
        subprocess.run(["ip", "netns", "del", self.peer_ns], check=True, timeout=30)

        # Each peer sent a command within the last minute: they count as working clients, so a
        # newcomer is refused rather than pushing one of them out.
        refused = self.recorder.client()
        with self.assertRaises((OSError, AssertionError)):  # reset, or closed
            refused.ask("VERSION", timeout=5)
        refused.close()
        said = "All 64 places are held by working clients: the connection from 127.0.0.1 is refused."
        self.assertTrue(wait_for(lambda: said in self.recorder.log_text()[offset:], 10))
        # Keepalive finds the vanished peers within about a minute; then a console gets in and,
        # answering the probes, keeps its place.
        def closed():
            return remote_recorder.count_logged(self.recorder.log_text()[offset:], "Connection closed.")
        self.assertTrue(wait_for(lambda: closed() >= places, 150, 1), "closed: %d" % closed())
        console = self.recorder.client()
        self.assertEqual(console.ask("VERSION"), "203")
        time.sleep(55)
        self.assertEqual(console.ask("STATUS 1"), "IDLE")
        console.close()


class TwoInstances(unittest.TestCase):
    """Lumaphore1 on 1026 and Lumaphore2 on 1027 side by side."""

    def test_both_answer_on_their_own_ports(self):
        recorders = [Recorder("Lumaphore1"), Recorder("Lumaphore2")]
        try:
            for r in recorders:
                r.wait_until_listening()
            clients = [Client(r.port) for r in recorders]
            self.assertEqual(clients[0].ask("SETRECNAME 1 first"), "OK")
            self.assertEqual(clients[1].ask("SETRECNAME 1 second"), "OK")
            self.assertEqual([c.ask("RECNAME 1") for c in clients], ["first", "second"])
            self.assertEqual([c.ask("VERSION") for c in clients], ["203", "203"])
            for c in clients:
                c.close()
        finally:
            for r in recorders:
                r.stop()
                r.remove()


class DeckSource(unittest.TestCase):
    """With the serial deck as time-code source, the status replies show the deck a simulator plays."""

    def test_deck_status_and_time_code(self):
        if not DECK:
            self.skipTest("no deck simulator given (--deck)")
        with recorder_on_deck() as recorder:
            c = Client(recorder.port)
            # A stopped deck with a tape in: usable and idle.
            status = wait_for(lambda: (lambda s: s if s["vtrStatus"] == "IDLE" else None)(c.plist("STATUSDICT 1")),
                              20, 0.2)
            self.assertTrue(status, c.plist("STATUSDICT 1")["vtrStatus"])
            self.assertRegex(status["timeCode"], r"^\d\d:\d\d:\d\d:\d\d$")  # 25 fps, no drop frame
            self.assertFalse(status["vtrIsCapturing"])
            c.close()


class Bonjour(unittest.TestCase):
    """In a network namespace with its own avahi-daemon, avahi-browse on the far side sees the recorder."""

    def test_published_name_and_port(self):
        script = os.path.join(SOURCE, "tests", "peers", "avahi-netns.sh")
        up = subprocess.run([script, "up"], capture_output=True, text=True, timeout=120)
        if up.returncode == 77:
            self.skipTest(up.stderr.strip())
        self.assertEqual(up.returncode, 0, up.stderr)
        state = up.stdout.strip().splitlines()[-1]
        recorder = None
        try:
            recorder = Recorder("Lumaphore1", defaults={"BonjourCustomName": "Studio Remote"},
                                netns=[script, "exec", state, "a"])

            def seen():
                out = subprocess.run([script, "exec", state, "b", "avahi-browse", "-rpt", "_lumaphore._tcp"],
                                     capture_output=True, text=True, timeout=60).stdout
                # The parseable form escapes a blank in a name as \032.
                return [l for l in out.splitlines() if l.startswith("=") and "Studio\\032Remote" in l]
            lines = wait_for(seen, 60, 1)
            self.assertTrue(lines, "avahi-browse never saw the recorder: " + recorder.stderr())
            fields = lines[0].split(";")
            self.assertEqual(fields[3].replace("\\032", " "), "Studio Remote")
            self.assertEqual(fields[8], "1026")
        finally:
            if recorder:
                recorder.stop()
                recorder.remove()
            subprocess.run([script, "down", state], timeout=60)


if __name__ == "__main__":
    DECK, args = remote_recorder.bin_and_deck_from_arguments(sys.argv[1:], "remote_peer.py --bin FOLDER [tests…]")
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
