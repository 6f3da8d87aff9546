#!/usr/bin/env python3
"""Schedules and batch lists of real size, through the remote words of a running background
recorder, as an outside client finds them.

Drives `Lumaphore1 --background` over its remote-control port with the protocol client of
tests/peers/remote (socket and plistlib, no code of the recorder), writes the list files the way
another program would, and reads what the recorder stores with plistlib.

  lists_peer.py --bin FOLDER [unittest arguments…]

As root the script runs itself again in a network namespace of its own, so the instance's fixed
port is private to this run. Without root it skips (exit 77).
"""
import os
import plistlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
import remote_recorder  # noqa: E402
from remote_recorder import Client, ConnectionWatch, Recorder, set_destinations_command, wait_for  # noqa: E402

NAMESPACED = "LUMAPHORE_LISTS_PEER_NAMESPACED"
H = 3600.0
# The bound the recorder states for its schedule.
MAX_SCHEDULED_EVENTS = 10000


def enter_namespace():
    remote_recorder.run_in_own_namespaces(NAMESPACED, ["--net"], "a network namespace needs root")


def weekly_event(uuid, name, days, start, duration):
    """The dictionary form of a weekly scheduled recording, as the console sends it."""
    event = {"UUID": uuid, "Start Time": start, "End Time": start + duration, "Duration": duration,
             "Recording Name": name, "Auto Name File": False, "Device GUID": 0, "Destinations": []}
    for day in range(7):
        event["Should Record On Day %d" % day] = day in days
    return event


def schedule_xml(count, start_day=0):
    """A schedule file of `count` dated events, one a day from 2030-01-01 on, 10:00 for an hour."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<scheduledrecordings>\n']
    base = time.mktime((2030, 1, 1, 12, 0, 0, 0, 0, -1))
    for i in range(count):
        day = time.strftime("%Y-%m-%d", time.localtime(base + (start_day + i) * 86400))
        parts.append("<event><uuid>E%07d</uuid><updatebehavior>replaceoradd</updatebehavior>"
                     "<recordingname>News %d</recordingname><starttime>10:00:00</starttime>"
                     "<endtime>11:00:00</endtime><duration>01:00:00</duration><date>%s</date>"
                     "<weeklyflags>0000000</weeklyflags></event>\n" % (i, i, day))
    parts.append("</scheduledrecordings>\n")
    return "".join(parts)


def label(frames, rate=25):
    seconds, frame = divmod(frames, rate)
    return "%02d:%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60, frame)


def batch_xml(records):
    """A batch list file of (uuid, name, reel, in label, out label) records."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<batchcapturelist>\n']
    for uuid, name, reel, tc_in, tc_out in records:
        parts.append("\t<event>\n\t\t<uuid>%s</uuid>\n\t\t<updatebehavior>replaceoradd</updatebehavior>\n"
                     "\t\t<recordingname>%s</recordingname>\n\t\t<reelname>%s</reelname>\n"
                     "\t\t<tcin>%s</tcin>\n\t\t<tcout>%s</tcout>\n\t\t<device>0</device>\n\t</event>\n"
                     % (escape(uuid), escape(name), escape(reel), escape(tc_in), escape(tc_out)))
    parts.append("</batchcapturelist>\n")
    return "".join(parts)


def tape_records(count):
    """`count` clips of 10 s on 100 reels, each starting at frame 10 of its second, within a day."""
    return [("B%06d" % i, "Clip %d" % i, "Reel %d" % (i % 100), label(90000 + i * 300 % 1900000 + 10),
             label(90000 + i * 300 % 1900000 + 260)) for i in range(count)]


def process_cpu_seconds(pid):
    """The processor time all the recorder's threads have had (user and system, in clock ticks)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main_thread_cpu_seconds(pid):
    """The processor time the recorder's main thread has had, from the kernel's count."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0]) / 1e9


class StatusWatch(ConnectionWatch):
    """Asks STATUS on a connection of its own every 20 ms. For each request it keeps the processor
    time the recorder's main thread had between the request and its reply: what the main thread
    was busy with while a client waited. Processor time, not the clock: on a loaded machine the
    thread also waits for a processor, which says nothing of the work it was given; work held on
    the main thread shows as the whole of that work inside one wait."""

    def __init__(self, recorder):
        self.pid = recorder.process.pid
        self.longest_busy = 0.0
        self.longest_wait = 0.0
        self.asked = 0
        super().__init__(recorder)

    def once(self):
        began, busy = time.monotonic(), main_thread_cpu_seconds(self.pid)
        reply = self.client.ask("STATUS 1", timeout=120)
        busy = main_thread_cpu_seconds(self.pid) - busy
        if reply not in ("IDLE", "REC"):
            raise AssertionError("STATUS answered %r" % reply)
        self.longest_busy = max(self.longest_busy, busy)
        self.longest_wait = max(self.longest_wait, time.monotonic() - began)
        self.asked += 1

    def stop(self):
        super().stop()
        return self.longest_busy


class ListTest(unittest.TestCase):
    """One background recorder with a private home; a client on its port."""

    defaults = {}

    def setUp(self):
        self.start_recorder(self.defaults)

    def start_recorder(self, defaults):
        self.recorder = Recorder("Lumaphore1", defaults=defaults)
        self.recorder.wait_until_listening()
        self.client = Client(self.recorder.port)
        data = os.path.join(self.recorder.env["XDG_DATA_HOME"], "Lumaphore1")
        self.schedules = os.path.join(data, "Schedules")
        self.batch_lists = os.path.join(data, "Batch Lists")

    def tearDown(self):
        self.client.close()
        self.recorder.stop()
        self.recorder.remove()

    def write(self, folder, name, text):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)

    def import_watched(self, word, name, timeout=300):
        """Sends an import word and waits for its reply while another connection asks STATUS; the
        reply and the most processor time the main thread had while one STATUS waited (see
        StatusWatch). The import itself runs on a thread of its own: its work shows in the process's
        processor time, not in the main thread's."""
        pid = self.recorder.process.pid
        watch = StatusWatch(self.recorder)
        time.sleep(0.1)
        main_before = main_thread_cpu_seconds(pid)
        process_before = process_cpu_seconds(pid)
        try:
            reply = self.client.ask("%s 1 %s" % (word, name), timeout=timeout)
        finally:
            busy = watch.stop()
        main = main_thread_cpu_seconds(pid) - main_before
        process = process_cpu_seconds(pid) - process_before
        print("%s %s: %s; main thread %.3f s of the process's %.3f s of processor time, at most %.3f s while a "
              "STATUS waited (%d asked, the longest wait %.3f s)" % (word, name, reply, main, process, busy,
                                                                     watch.asked, watch.longest_wait))
        self.assertGreater(watch.asked, 0)
        return reply, busy

    def side_file(self, name):
        return self.recorder.defaults_path()[:-len(".plist")] + "." + name + ".plist"

    def launch_main_thread_seconds(self):
        """Stops the recorder and starts it again; the processor time its main thread had until its
        port took a connection."""
        self.client.close()
        self.recorder.stop()
        began = time.monotonic()
        self.recorder.launch()
        while True:
            try:
                self.recorder.connect_socket(timeout=1).close()
                break
            except OSError:
                if self.recorder.process.poll() is not None or time.monotonic() - began > 120:
                    raise AssertionError("the recorder did not come back: " + self.recorder.stderr())
                time.sleep(0.01)
        seconds = main_thread_cpu_seconds(self.recorder.process.pid)
        print("launch: port open after %.2f s, the main thread's processor time %.2f s"
              % (time.monotonic() - began, seconds))
        self.client = Client(self.recorder.port, sock=self.recorder.connect_socket())
        return seconds


class ScheduleOverlap(ListTest):
    """A stored schedule whose events A (Sunday 23:00 for 2 h) and B (Sunday and Monday 00:30 to
    00:45) overlap through A's spill past midnight, as written by hand into the defaults: reported
    once at launch with both names, it refuses no unrelated change, and what the recorder exports
    it imports again."""

    defaults = {"Scheduling Events": [weekly_event("A-uuid", "Late A", [0], 23 * H, 2 * H),
                                      weekly_event("B-uuid", "Early B", [0, 1], 0.5 * H, 0.25 * H)]}

    def test_one_overlap_rule_for_every_door(self):
        c = self.client
        self.assertTrue(wait_for(lambda: "overlapping events" in self.recorder.log_text(), 10))
        log = self.recorder.log_text()
        self.assertEqual(log.count("overlapping events"), 1)
        self.assertIn('"Late A" (A-uuid) and "Early B" (B-uuid)', log)
        # Moved out of the defaults into the list's own file (the move follows the reading, on a
        # thread of its own).
        self.assertTrue(wait_for(lambda: "Scheduling Events" not in self.recorder.read_defaults(), 10))

        wednesday = weekly_event("W-uuid", "Wednesday", [3], 10 * H, H)
        command = "SETSCHEDULEDRECORDING 1 " + plistlib.dumps(wednesday, fmt=plistlib.FMT_XML).decode()
        self.assertEqual(c.ask(command), "OK")
        # A change that meets B's Monday through a spill is refused by the same rule.
        sunday = weekly_event("S-uuid", "Sunday night", [0], 23.5 * H, H)
        command = "SETSCHEDULEDRECORDING 1 " + plistlib.dumps(sunday, fmt=plistlib.FMT_XML).decode()
        self.assertEqual(c.ask(command), "OVERLAP")

        self.assertEqual(c.ask("EXPORTXMLSCHEDULE 1 week.xml"), "OK")
        self.assertEqual(c.ask("IMPORTXMLSCHEDULE 1 week.xml"), "OK")
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "3")
        # A file that adds the Sunday night is refused as the word was.
        self.write(self.schedules, "sunday.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><scheduledrecordings><event>'
                   '<recordingname>Sunday night</recordingname><starttime>23:30:00</starttime>'
                   '<duration>01:00:00</duration><weeklyflags>1000000</weeklyflags></event></scheduledrecordings>')
        self.assertEqual(c.ask("IMPORTXMLSCHEDULE 1 sunday.xml"), "FAILED")
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "3")

        with open(self.side_file("schedule"), "rb") as f:
            stored = plistlib.load(f)
        self.assertEqual([e["UUID"] for e in stored], ["A-uuid", "B-uuid", "W-uuid"])


class ScheduleBound(ListTest):
    """Five imports of 60,000 events (15.5 MB, inside the 16 MiB a file may have) are refused
    beyond the schedule's bound while STATUS on another connection is answered, the main thread
    never working 100 ms of processor time while a STATUS waits (the import runs on a thread of its
    own); a schedule at the bound imports, stays out of the defaults, and a restart's main thread
    does about the work of an empty recorder's before its port opens."""

    def test_imports_beyond_the_bound_are_refused_and_the_recorder_keeps_answering(self):
        baseline = self.launch_main_thread_seconds()
        big = schedule_xml(60000)
        self.assertGreater(len(big), 15 * 1000 * 1000)
        self.assertLess(len(big), 16 * 1024 * 1024)
        self.write(self.schedules, "big.xml", big)
        for attempt in range(5):
            offset = len(self.recorder.log_text())
            reply, longest = self.import_watched("IMPORTXMLSCHEDULE", "big.xml")
            self.assertEqual(reply, "FAILED", attempt)
            self.assertLess(longest, 0.1, "the main thread worked %.3f s while STATUS waited during import %d"
                            % (longest, attempt))
            refusal = "Too many events (at most %d). Import cancelled." % MAX_SCHEDULED_EVENTS
            self.assertTrue(wait_for(lambda: refusal in self.recorder.log_text()[offset:], 10), attempt)
        self.assertEqual(self.client.ask("COUNTSCHEDULEDRECORDINGS 1"), "0")

        self.write(self.schedules, "full.xml", schedule_xml(MAX_SCHEDULED_EVENTS))
        reply, longest = self.import_watched("IMPORTXMLSCHEDULE", "full.xml")
        self.assertEqual(reply, "OK")
        self.assertLess(longest, 0.1)
        self.assertEqual(self.client.ask("COUNTSCHEDULEDRECORDINGS 1"), str(MAX_SCHEDULED_EVENTS))
        one_more = weekly_event("X-uuid", "One more", [3], 20 * H, H)
        command = "SETSCHEDULEDRECORDING 1 " + plistlib.dumps(one_more, fmt=plistlib.FMT_XML).decode()
        self.assertEqual(self.client.ask(command), "INVALID XML")
        # The defaults stay small: a settings change does not rewrite the schedule.
        self.assertLess(os.path.getsize(self.recorder.defaults_path()), 64 * 1024)
        self.assertEqual(self.client.ask("SETRECNAME 1 After the import"), "OK")

        seconds = self.launch_main_thread_seconds()
        # The schedule is read off the main thread: within 2 s of processor time, or twice an empty
        # recorder's and a second.
        self.assertLess(seconds, max(2.0, 2 * baseline + 1.0),
                        "the main thread worked %.2f s before the port opened (%.2f s with an empty schedule)"
                        % (seconds, baseline))
        self.assertEqual(self.client.ask("COUNTSCHEDULEDRECORDINGS 1"), str(MAX_SCHEDULED_EVENTS))


class BatchLists(ListTest):
    """Batch lists through the remote words: an empty list exported imports again, a clip with a
    bad label (one VTRSETINPOINT refuses) or a reversed range is imported with the good clips and
    named in the log, and a 10,000-record list imported during a take drops no frame while STATUS on
    another connection is answered within 100 ms."""

    def test_empty_lists_round_trip_and_bad_clips_are_kept_and_named(self):
        c = self.client
        self.assertEqual(c.ask("CLEARBATCHLIST 1"), "OK")
        self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 empty.xml"), "OK")
        self.assertEqual(c.ask("IMPORTXMLBATCHLIST 1 empty.xml"), "OK")

        rate = float(c.plist("RECORDINGSETTINGS 1")["framesPerSecond"])
        too_many_frames = "01:00:00:%02d" % round(rate + 5)
        cases = [("01:00:10:00", "01:00:00:00", "its out point 01:00:00:00 is not after its in point 01:00:10:00"),
                 ("25:00:00:00", "25:00:10:00", 'its in point "25:00:00:00" is not a time code'),
                 ("01:00:00:00", too_many_frames, 'its out point "%s" is not a time code' % too_many_frames),
                 ("0x10", "01:00:00:00", 'its in point "0x10" is not a time code'),
                 ("-01:00:00:00", "01:00:00:00", 'its in point "-01:00:00:00" is not a time code')]
        for tc_in, tc_out, reason in cases:
            self.write(self.batch_lists, "bad.xml", batch_xml([("G", "Good clip", "Reel 1", "01:00:00:00", "01:00:05:00"),
                                                               ("B", "Bad clip", "Reel 1", tc_in, tc_out)]))
            offset = len(self.recorder.log_text())
            self.assertEqual(c.ask("CLEARBATCHLIST 1"), "OK")
            self.assertEqual(c.ask("IMPORTXMLBATCHLIST 1 bad.xml"), "OK", tc_in + " " + tc_out)
            self.assertTrue(wait_for(lambda: 'Batch record "Bad clip" imported, but it cannot be captured as it is: '
                                     + reason in self.recorder.log_text()[offset:], 10), reason)
            self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 after.xml"), "OK")
            with open(os.path.join(self.batch_lists, "after.xml"), encoding="utf-8") as f:
                exported = f.read()
            self.assertEqual(exported.count("<event>"), 2, "both clips are in the list")
            # The VTR words refuse the same labels.
            for label_text in (tc_in, tc_out):
                if '"%s" is not a time code' % label_text in reason:
                    self.assertEqual(c.ask("VTRSETINPOINT 1 " + label_text), "ERROR", label_text)

    def test_a_list_of_real_size_imported_during_a_take_drops_no_frame(self):
        c = self.client
        records = tape_records(10000)
        self.write(self.batch_lists, "tape.xml", batch_xml(records))
        folder = tempfile.mkdtemp(prefix="lists-take-", dir=self.recorder.home)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Import during take"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 120"), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= 2.0, 30, 0.05))
        reply, longest = self.import_watched("IMPORTXMLBATCHLIST", "tape.xml")
        self.assertEqual(reply, "OK")
        self.assertLess(longest, 0.1, "the main thread worked %.3f s while STATUS waited during the import" % longest)
        # A second import of the same file replaces every record in place, through the index.
        reply, longest = self.import_watched("IMPORTXMLBATCHLIST", "tape.xml")
        self.assertEqual(reply, "OK")
        self.assertLess(longest, 0.1)
        time.sleep(1.0)
        self.assertEqual(c.ask("DROPPEDFRAMES 1"), "Dropped Frames: 0")
        self.assertIn(c.ask("STOP 1"), ("OK", "NOT RECORDING"))
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 60))

        # Stored beside the defaults, not in them; what was imported exports and imports again.
        with open(self.side_file("batchlist"), "rb") as f:
            stored = plistlib.load(f)
        self.assertEqual(len(stored), 10000)
        self.assertEqual(stored[9999]["Recording Name"], "Clip 9999")
        self.assertNotIn("batchCaptureArray", self.recorder.read_defaults())
        self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 again.xml"), "OK")
        self.assertEqual(c.ask("CLEARBATCHLIST 1"), "OK")
        self.assertEqual(c.ask("IMPORTXMLBATCHLIST 1 again.xml", timeout=120), "OK")
        self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 third.xml"), "OK")
        with open(os.path.join(self.batch_lists, "again.xml"), "rb") as a, \
                open(os.path.join(self.batch_lists, "third.xml"), "rb") as b:
            self.assertEqual(a.read(), b.read())


class OldKeyUpgrade(ListTest):
    """The first launch after an upgrade, with 100,000 batch records still under the old defaults
    key: the port opens and STATUS is answered while the list is moved to a file of its own (the
    move is held until the test has its answer, so a move on the main thread can never win the race
    unseen), and the file then holds every record."""

    RECORDS = 100000
    MOVED = '"batchCaptureArray" moved from the settings to '

    def setUp(self):
        records = [{"UUID": "U%07d" % i, "IN Point": 3600.0 + i, "OUT Point": 3610.0 + i, "Duration": 10.0,
                    "Device GUID": 0, "Recording Name": "Clip %d" % i, "Reel Name": "Reel %d" % (i % 100)}
                   for i in range(self.RECORDS)]
        home = tempfile.mkdtemp(prefix="lmremote-")
        self.hold = os.path.join(home, "move may begin")
        self.recorder = Recorder("Lumaphore1", home=home, defaults={"batchCaptureArray": records},
                                 environment={"LUMAPHORE_HOLD_LIST_MOVE": self.hold})
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        self.recorder.stop()
        self.recorder.remove()

    def test_status_is_answered_while_the_old_key_is_moved(self):
        recorder = self.recorder
        # The first STATUS answered while the move is held.
        deadline = time.monotonic() + 300
        while True:
            self.assertIsNone(recorder.process.poll(), recorder.stderr())
            try:
                client = Client(recorder.port, sock=recorder.connect_socket(timeout=1))
                reply = client.ask("STATUS 1", timeout=120)
                break
            except (OSError, AssertionError):
                self.assertLess(time.monotonic(), deadline, "the port never answered")
                time.sleep(0.01)
        self.client = client
        self.assertEqual(reply, "IDLE")
        self.assertNotIn(self.MOVED, recorder.log_text())
        self.assertIn("batchCaptureArray", recorder.read_defaults())
        with open(self.hold, "w"):
            pass
        self.assertTrue(wait_for(lambda: self.MOVED in recorder.log_text(), 300, 0.1), recorder.log_text()[-2000:])
        self.assertEqual(client.ask("STATUS 1"), "IDLE")
        self.assertNotIn("batchCaptureArray", recorder.read_defaults())
        with open(recorder.defaults_path()[:-len(".plist")] + ".batchlist.plist", "rb") as f:
            stored = plistlib.load(f)
        self.assertEqual(len(stored), self.RECORDS)
        self.assertEqual(stored[-1]["Recording Name"], "Clip %d" % (self.RECORDS - 1))
        # The list the recorder holds is the moved one.
        self.assertEqual(client.ask("EXPORTXMLBATCHLIST 1 moved.xml", timeout=300), "OK")
        data = os.path.join(recorder.env["XDG_DATA_HOME"], "Lumaphore1", "Batch Lists", "moved.xml")
        with open(data, encoding="utf-8") as f:
            self.assertEqual(f.read().count("<event>"), self.RECORDS)


class LoginFirst(unittest.TestCase):
    """A launch with login required and large lists still in the settings file (20,000 clips and
    10,000 events, about 13 MB): the settings are read first and the port opens with the login in
    force while the lists are still being read (their reading held until the test lets it go), and
    a client that connects as soon as the port opens is asked to log in; logged in, its list words
    wait for the lists and then see all of them, never an empty or partial list."""

    CLIPS = 20000
    EVENTS = MAX_SCHEDULED_EVENTS

    def setUp(self):
        clips = [{"UUID": "C%06d" % i, "IN Point": 3600.0 + i * 20, "OUT Point": 3610.0 + i * 20, "Duration": 10.0,
                  "Device GUID": 0, "Recording Name": "Clip %d" % i, "Reel Name": "Reel %d" % (i % 100)}
                 for i in range(self.CLIPS)]
        # Weekly events a minute apart, 30 s each, on the seven days: none overlaps another.
        events = [weekly_event("E%06d" % i, "Event %d" % i, [i % 7], (i // 7) * 60.0, 30.0)
                  for i in range(self.EVENTS)]
        home = tempfile.mkdtemp(prefix="lmremote-")
        self.hold = os.path.join(home, "lists may be read")
        self.recorder = Recorder("Lumaphore1", home=home, environment={"LUMAPHORE_HOLD_SETTINGS_READ": self.hold},
                                 defaults={"RequireTelnetAuthentication": True, "TelnetUser": "operator",
                                           "TelnetPassword": "pa ss", "batchCaptureArray": clips,
                                           "Scheduling Events": events})
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if not os.path.exists(self.hold):
            open(self.hold, "w").close()
        self.recorder.stop()
        self.recorder.remove()

    def test_the_port_opens_with_the_login_in_force_and_the_lists_are_whole_once_read(self):
        recorder = self.recorder
        self.assertGreater(os.path.getsize(recorder.defaults_path()), 4 * 1024 * 1024)
        deadline = time.monotonic() + 60
        while True:
            self.assertIsNone(recorder.process.poll(), recorder.stderr())
            try:
                self.client = Client(recorder.port, sock=recorder.connect_socket(timeout=1))
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the port never opened")
                time.sleep(0.01)
        c = self.client
        # The first word, the moment the port opens: the login is in force.
        self.assertEqual(c.ask("STATUS 1"), "PLEASE AUTHENTIFY FIRST")
        self.assertEqual(c.ask("USER operator"), "USER OK")
        self.assertEqual(c.ask("PASS pa ss"), "PASS OK")
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        # All of this while the lists were still being read.
        self.assertFalse(os.path.exists(self.hold))
        self.assertNotIn("moved from the settings", recorder.log_text())

        # The list words wait for the lists: let their reading go on a moment after asking.
        threading.Timer(1.0, lambda: open(self.hold, "w").close()).start()
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1", timeout=120), str(self.EVENTS))
        self.assertEqual(c.ask("EXPORTXMLBATCHLIST 1 all.xml", timeout=120), "OK")
        exported = os.path.join(recorder.env["XDG_DATA_HOME"], "Lumaphore1", "Batch Lists", "all.xml")
        with open(exported, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("<event>"), self.CLIPS)
        self.assertIn("<recordingname>Clip %d</recordingname>" % (self.CLIPS - 1), text)
        scheduled = c.plist("SCHEDULEDRECORDING 1 %d" % self.EVENTS, timeout=60)
        self.assertEqual(scheduled["Recording Name"], "Event %d" % (self.EVENTS - 1))

        # Both lists moved to files of their own; the settings keep the login, its password hashed
        # by the launch (a change made while the lists were read, written with them).
        self.assertTrue(wait_for(lambda: recorder.log_text().count(" moved from the settings to ") == 2, 60),
                        recorder.log_text()[-2000:])
        defaults = recorder.read_defaults()
        self.assertNotIn("batchCaptureArray", defaults)
        self.assertNotIn("Scheduling Events", defaults)
        self.assertNotIn("TelnetPassword", defaults)
        self.assertTrue(defaults["TelnetPasswordHash"].startswith("pbkdf2-sha256$"))
        self.assertTrue(defaults["RequireTelnetAuthentication"])


if __name__ == "__main__":
    args = remote_recorder.bin_folder_from_arguments(sys.argv[1:], "lists_peer.py --bin FOLDER [tests…]")
    enter_namespace()
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
