#!/usr/bin/env python3
"""Every door of a background recorder applies the same checks to what a take is made of:
destination folders, the destination bound, recording names and scheduled events.

One `Lumaphore1 --background` runs on the test pattern in a network namespace of the test's own
(its port 1026 is reached there) and a mount namespace of its own in which /etc and /var/tmp are
overlays: whatever the recorder wrote there lands in upper folders the test reads, never in the
machine's own /etc. Its movie folder is a tmpfs of that namespace, read through /proc/PID/root.
Its clock is moved (LUMAPHORE_CLOCK_OFFSET, UTC) so that scheduled events start a few seconds
after launch; a session bus of the test's own carries the D-Bus scripting objects, driven with
gdbus; start and stop actions are shell scripts that leave marker files.

  doors_peer.py --bin FOLDER [unittest arguments…]
"""
import datetime
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
from remote_recorder import (Recorder, add_network_namespace, bin_folder_from_arguments,  # noqa: E402
                             delete_network_namespace, set_destinations_command, wait_for)

BUS_NAME = "com.quorvanmedia.Lumaphore1"
# The recorder's clock at launch: a Monday (weekday 1), 10:00:00 UTC. Events start at START.
CLOCK_AT = datetime.datetime(2026, 12, 14, 10, 0, 0, tzinfo=datetime.timezone.utc)
START = 10 * 3600 + 45


# One destination of three kinds: one file would be written, under another kind's name.
SEVERAL_KINDS = {"highRes": True, "proxy": True, "highResReference": True}


def event(name, folders, start=START, seconds=20, auto=False, kinds=None):
    """A weekly Monday event as the recorder stores and receives it."""
    d = {"UUID": str(uuid.uuid4()).upper(), "Recording Name": name, "Auto Name File": auto, "Device GUID": 0,
         "Start Time": float(start), "End Time": float(start + seconds), "Duration": float(seconds),
         "Destinations": [dict(kinds or {"highRes": True}, folderPath=f) for f in folders]}
    for day in range(7):
        d["Should Record On Day %d" % day] = day == 1
    return d


def event_command(e):
    return "SETSCHEDULEDRECORDING 1 " + plistlib.dumps(e, fmt=plistlib.FMT_XML).decode("utf-8")


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class NamespacedRecorder(unittest.TestCase):
    """A background recorder in network and mount namespaces of its own, /etc and /var/tmp
    overlaid, with a session bus and start and stop actions; a class says what was stored before
    (stored_defaults) and what else is mounted in its namespace (extra_mounts, shell commands run
    there before the recorder starts)."""
    prefix = "lmdoors"

    @classmethod
    def stored_defaults(cls):
        return {}

    @classmethod
    def extra_mounts(cls):
        return ""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("dbus-daemon") \
                or not shutil.which("gdbus") or not shutil.which("unshare"):
            raise unittest.SkipTest("needs root, ip, unshare, dbus-daemon and gdbus")
        cls.ns = cls.prefix + str(os.getpid())
        cls.recorder = cls.bus = None
        failure = add_network_namespace(cls.ns)
        if failure:
            raise unittest.SkipTest("cannot make a network namespace: " + failure)
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        home = cls.home = tempfile.mkdtemp(prefix=cls.prefix + "-")
        # Overlays for /etc and /var/tmp, and the movie folder: their upper folders show what was written.
        cls.overlay = os.path.join(home, "overlay")
        for tree in ("etc", "vartmp"):
            for part in ("up", "work"):
                os.makedirs(os.path.join(cls.overlay, tree, part))
        cls.movies = os.path.join(home, "Videos")
        os.mkdir(cls.movies)
        cls.markers = os.path.join(home, "markers")
        os.mkdir(cls.markers)
        actions = os.path.join(home, ".local", "share", "Lumaphore1", "Actions")
        os.makedirs(actions)
        for name, marker in (("Start Recording.sh", "started"), ("Stop Recording.sh", "stopped")):
            path = os.path.join(actions, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho ran >> '%s/%s'\n" % (cls.markers, marker))
            os.chmod(path, 0o755)
        cls.schedules = os.path.join(home, ".local", "share", "Lumaphore1", "Schedules")
        os.makedirs(cls.schedules)
        cls.takes = os.path.join(home, "takes")
        os.mkdir(cls.takes)

        bus_socket = os.path.join(home, "bus")
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                    "--address=unix:path=" + bus_socket], stdout=subprocess.PIPE)
        cls.bus_address = cls.bus.stdout.readline().decode().strip()

        o = cls.overlay
        mounts = ("mount -t overlay overlay -o lowerdir=/etc,upperdir={o}/etc/up,workdir={o}/etc/work /etc && "
                  "mount -t overlay overlay -o lowerdir=/var/tmp,upperdir={o}/vartmp/up,workdir={o}/vartmp/work "
                  "/var/tmp && mount -t tmpfs -o size=3g tmpfs {m} && {extra}exec \"$@\"").format(
                      o=o, m=cls.movies, extra=cls.extra_mounts())
        prefix = ["ip", "netns", "exec", cls.ns, "unshare", "-m", "--propagation", "private", "sh", "-c", mounts, "sh"]
        offset = CLOCK_AT.timestamp() - time.time()
        defaults = {"Launch Start Recording Script": True, "Start Recording Script Delay": 0,
                    "Launch Stop Recording Script": True, "Stop Recording Script Delay": 0}
        defaults.update(cls.stored_defaults())
        cls.recorder = Recorder(
            "Lumaphore1", home=home, netns=prefix,
            environment={"DBUS_SESSION_BUS_ADDRESS": cls.bus_address, "TZ": "UTC",
                         "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/lumaphore-test-bus",
                         "LUMAPHORE_CLOCK_OFFSET": "%.3f" % offset, "LUMAPHORE_SCHEDULER_START_DELAY": "0"},
            defaults=defaults)
        cls.recorder.netns_name = cls.ns
        cls.launched = time.time()
        cls.recorder.wait_until_listening()
        cls.c = cls.recorder.client()

    @classmethod
    def tearDownClass(cls):
        if cls.recorder:
            cls.recorder.stop()
            cls.recorder.remove()
        if cls.bus:
            cls.bus.kill()
            cls.bus.wait()
        delete_network_namespace(cls.ns)

    # ---- helpers

    def gdbus(self, path, method, *args):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        return subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", path,
                               "--method", method, *args], capture_output=True, text=True, timeout=60, env=env)

    def inside(self, path):
        """A path of the recorder's mount namespace as the test sees it."""
        return "/proc/%d/root%s" % (self.recorder.process.pid, path)

    def written_to_system_folders(self):
        found = []
        for tree in ("etc", "vartmp"):
            for root, _, files in os.walk(os.path.join(self.overlay, tree, "up")):
                found += [os.path.join(root, f) for f in files if f.endswith((".mov", ".ref"))]
        return found

    def log(self):
        return self.recorder.log_text()

    def markers_ran(self):
        return sorted(os.listdir(self.markers))

    def wait_idle(self, timeout=60):
        self.assertTrue(wait_for(lambda: self.c.ask("STATUS 1") == "IDLE", timeout, 0.2), "the take never ended")


class Doors(NamespacedRecorder):
    @classmethod
    def stored_defaults(cls):
        # What earlier runs stored: an event and a destination in system folders, an event with a
        # name the record road refuses, and one the schedule takes.
        stored_events = [event("StoredEtc", ["/etc"], start=START + 100), event("News 12/14", [cls.takes], start=START + 200),
                         event("Kept", [cls.takes], start=START + 300)]
        settings = {"Destinations": [{"folderPath": "/etc", "highRes": True}, {"folderPath": cls.takes, "highRes": True},
                                     dict(SEVERAL_KINDS, folderPath=cls.takes)],
                    "Auto Name Recordings": False, "Recording Name": "Take"}
        return {"Scheduling Events": stored_events, "Recording Settings 1": settings}

    # ---- the tests (in name order: the scheduled ones look at the clock last)

    def test_1_stored_values_no_door_would_take_are_left_out(self):
        log = self.log()
        self.assertIn("A stored scheduled recording is left out: folder \"/etc\" refused", log)
        self.assertIn("A stored scheduled recording is left out: the recording name \"News 12/14\" is invalid", log)
        self.assertIn("Recording settings: invalid \"Destinations\"", log)
        self.assertIn("destination \"%s\" refused: it has 3 kinds" % self.takes, log)
        self.assertEqual([d["folderPath"] for d in self.c.plist("DESTINATIONS 1")], [self.takes])
        names = [e["Recording Name"] for e in self.c.plist("SCHEDULEDRECORDINGS 1")]
        self.assertEqual(names, ["Kept"])

    def test_2_a_system_folder_is_refused_by_every_door(self):
        c = self.c
        link = os.path.join(self.home, "looks-harmless")
        os.symlink("/etc", link)
        os.makedirs(self.inside("/var/tmp/lmdoors"), exist_ok=True)
        # /etc first: before the mend its event was stored and recorded at START, into the overlay.
        for folder in ("/etc", "/var/tmp/lmdoors", link, "/"):
            self.assertEqual(c.ask("VALIDATECAPTUREPATH 1 " + folder), "NOT WRITABLE", folder)
            self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}])), "INVALID XML",
                             folder)
            self.assertEqual(c.ask("SETCAPTUREPATH 1 1 " + folder), "INCORRECT PATH", folder)
            self.assertEqual(c.ask(event_command(event("SchedEtc", [folder]))), "INVALID XML", folder)
            inserted = self.gdbus("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.Insert",
                                  "{'recordingName': <'SchedEtc'>, 'startTime': <%d.0>, 'duration': <20.0>, "
                                  "'shouldRecordOnDay2': <true>, 'destinations': <[{'folderPath': <'%s'>, "
                                  "'highRes': <true>}]>}" % (START, folder))
            self.assertIn("com.quorvanmedia.Lumaphore.Error.InvalidEvent", inserted.stderr, folder)
            added = self.gdbus("/Device", "com.quorvanmedia.Lumaphore.Device.InsertDestination", "0",
                               "{'folderPath': <'%s'>, 'highRes': <true>}" % folder)
            self.assertIn("com.quorvanmedia.Lumaphore.Error.IncorrectPath", added.stderr, folder)
            # A schedule file from the client, read from the recorder's own schedules folder.
            name = "etc-%d.xml" % abs(hash(folder))
            with open(os.path.join(self.schedules, name), "w") as f:
                f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings><event>"
                        "<recordingname>SchedEtc</recordingname><starttime>10:00:45</starttime>"
                        "<duration>00:00:20</duration><weeklyflags>0100000</weeklyflags><destinations><destination>"
                        "<folderPath>%s</folderPath><highRes>1</highRes></destination></destinations>"
                        "</event></scheduledrecordings>\n" % folder)
            self.assertEqual(c.ask("IMPORTXMLSCHEDULE 1 " + name), "FAILED", folder)
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "1", "only the stored event the schedule takes")
        self.assertEqual([d["folderPath"] for d in c.plist("DESTINATIONS 1")], [self.takes])

    def test_2_a_destination_of_several_kinds_is_refused_by_every_door(self):
        c = self.c
        several = dict(SEVERAL_KINDS, folderPath=self.takes)
        refused = "refused: it has 3 kinds"
        offset = len(self.log())
        self.assertEqual(c.ask(set_destinations_command([several])), "INVALID XML")
        self.assertEqual(c.ask(event_command(event("Kinds", [self.takes], kinds=SEVERAL_KINDS))), "INVALID XML")
        self.assertTrue(wait_for(lambda: self.log()[offset:].count(refused) == 2, 10), self.log()[offset:])
        kinds = "'highRes': <true>, 'proxy': <true>, 'highResReference': <true>"
        inserted = self.gdbus("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.Insert",
                              "{'recordingName': <'Kinds'>, 'startTime': <%d.0>, 'duration': <20.0>, "
                              "'shouldRecordOnDay2': <true>, 'destinations': <[{'folderPath': <'%s'>, %s}]>}"
                              % (START, self.takes, kinds))
        self.assertIn(refused, inserted.stderr)
        for method, index in (("InsertDestination", "0"), ("ReplaceDestination", "0")):
            done = self.gdbus("/Device", "com.quorvanmedia.Lumaphore.Device." + method, index,
                              "{'folderPath': <'%s'>, %s}" % (self.takes, kinds))
            self.assertIn(refused, done.stderr, method)
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "1")
        self.assertEqual([(d["folderPath"], d["highRes"], d["proxy"]) for d in c.plist("DESTINATIONS 1")],
                         [(self.takes, True, False)])

    def test_3_an_event_named_as_the_record_road_refuses(self):
        c = self.c
        self.assertEqual(c.ask(event_command(event("News 12/14", [self.takes]))), "INVALID XML")
        self.assertEqual(c.ask("SETRECNAME 1 News 12/14"), "ERROR INVALID NAME")
        inserted = self.gdbus("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.Insert",
                              "{'recordingName': <'News 12/14'>, 'startTime': <%d.0>, 'duration': <20.0>, "
                              "'shouldRecordOnDay2': <true>}" % START)
        self.assertIn("com.quorvanmedia.Lumaphore.Error.InvalidEvent", inserted.stderr)
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "1")

    def test_4_the_start_action_runs_only_for_a_take_that_started(self):
        c = self.c
        gone = os.path.join(self.home, "gone")
        os.mkdir(gone)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": gone, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Refused"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 60"), "OK")
        os.rmdir(gone)
        self.assertEqual(c.ask("RECORD 1"), "ERROR")
        time.sleep(2)  # an action run late would show by now
        self.assertEqual(self.markers_ran(), [], "no action for a take that never started")
        # A take that starts runs the start action, and its stop the stop action.
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": self.takes, "highRes": True}])), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: self.markers_ran() == ["started"], 20), self.markers_ran())
        time.sleep(1)
        self.assertEqual(c.ask("STOP 1"), "OK")
        self.wait_idle()
        self.assertTrue(wait_for(lambda: self.markers_ran() == ["started", "stopped"], 20), self.markers_ran())

    def test_5_a_folder_swapped_for_a_link_is_checked_again_at_the_start(self):
        c = self.c
        swapped = os.path.join(self.home, "swapped")
        os.mkdir(swapped)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": swapped, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 SwapTake"), "OK")
        os.rmdir(swapped)
        os.symlink("/etc", swapped)
        self.assertEqual(c.ask("RECORD 1"), "ERROR")
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        self.assertFalse(os.path.exists(self.inside("/etc/SwapTake.mov")))
        self.assertEqual(self.written_to_system_folders(), [])

    def test_6_sixty_added_destinations_stop_at_32(self):
        c = self.c
        self.assertEqual(c.ask(set_destinations_command([])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        replies = [c.ask("ADDDESTINATION 1") for _ in range(60)]
        self.assertEqual(replies.count("OK"), 32)
        self.assertEqual(replies.count("ERROR"), 28)
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "32")
        self.assertEqual(c.ask("SETRECNAME 1 Many"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 10"), "OK")
        pid = self.recorder.process.pid
        time.sleep(2)
        before = resident_kb(pid)
        self.assertEqual(c.ask("RECORD 1"), "OK")
        time.sleep(3)
        self.assertEqual(c.ask("STOP 1"), "OK")
        self.wait_idle()
        files = [f for f in os.listdir(self.inside(self.movies)) if f.startswith("Many")]
        self.assertEqual(len(files), 32, files)
        # The writers' memory is returned once the take is over.
        settled = wait_for(lambda: resident_kb(pid) - before < 20 * 1024, 20, 0.5)
        after = resident_kb(pid)
        print("resident memory: %d MB before the take, %d MB after its stop" % (before // 1024, after // 1024))
        self.assertTrue(settled, "resident memory %d MB before, %d MB after" % (before // 1024, after // 1024))
        for f in files:
            os.unlink(os.path.join(self.inside(self.movies), f))

    def test_7_nothing_is_written_to_a_system_folder_at_the_events_time(self):
        # The refused events would have started at START; the kept one records into its own folder later.
        start_at = self.launched + START - 10 * 3600
        time.sleep(max(0.0, start_at + 12 - time.time()))
        self.assertEqual(self.written_to_system_folders(), [])
        for name in os.listdir(self.inside("/etc")):
            self.assertFalse(name.startswith("SchedEtc"), name)
        self.assertNotIn("The recording name is invalid", self.log())


# Flips a link between its targets as fast as it can: a new link renamed over the old one.
FLIPPER = """
import os, sys
link, targets = sys.argv[1], sys.argv[2:]
spare = link + ".flip"
turn = 0
while True:
    try:
        os.unlink(spare)
    except FileNotFoundError:
        pass
    os.symlink(targets[turn % len(targets)], spare)
    os.rename(spare, link)
    turn += 1
"""
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class FolderRace(NamespacedRecorder):
    """A destination folder that keeps flipping between a good folder and a link to /etc while
    takes start and stop: no file of a take lands outside the good folder, and a refused take
    leaves no file anywhere."""
    prefix = "lmrace"
    rounds = 1000

    @classmethod
    def stored_defaults(cls):
        return {"Recording Settings 1": {"Auto Name Recordings": False, "Recording Name": "Race",
                                         "Movie Duration": 60.0}}

    def test_takes_against_a_folder_flipping_to_etc(self):
        c = self.c
        good = os.path.join(self.home, "good")
        os.mkdir(good)
        flipping = os.path.join(self.home, "flipping")
        os.symlink(good, flipping)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": flipping, "highRes": True}])), "OK")
        flipper = subprocess.Popen([PYTHON, "-c", FLIPPER, flipping, good, "/etc"])
        replies = {}
        try:
            for i in range(self.rounds):
                name = "Race%d" % i
                self.assertEqual(c.ask("SETRECNAME 1 " + name), "OK")
                replies[name] = c.ask("RECORD 1")
                if replies[name] != "OK":
                    continue
                if i % 20 == 0:
                    time.sleep(0.5)  # a take with frames now and then
                # The next RECORD waits for this stop to finish.
                self.assertIn(c.ask("STOP 1"), ("OK", "NOT RECORDING"))
        finally:
            flipper.kill()
            flipper.wait()
        self.wait_idle()
        started = sorted(n for n, reply in replies.items() if reply == "OK")
        refused = sorted(n for n, reply in replies.items() if reply != "OK")
        print("%d takes started, %d refused" % (len(started), len(refused)))
        # The folder did flip under the takes: some were refused, some ran.
        self.assertGreater(len(started), 0)
        self.assertGreater(len(refused), 0)
        outside = []
        for root, _, files in os.walk(os.path.join(self.overlay, "etc", "up")):
            outside += [os.path.join(root, f) for f in files if "Race" in f]
        self.assertEqual(outside, [], "files of takes outside the good folder")
        self.assertEqual(self.written_to_system_folders(), [])
        left = os.listdir(good)
        of_refused = [f for f in left if f.split(".")[0].split(" ")[0] in refused]
        self.assertEqual(of_refused, [], "files of refused takes")
        with_frames = [f for f in left if os.path.getsize(os.path.join(good, f)) > 0]
        self.assertGreater(len(with_frames), 0, left)


# A recorder name of 74 bytes: longer than the 63 a DNS-SD name may have.
LONG_NAME = "Studio A - Camera Two - Evening News Remote Unit - Lumaphore Recorder One!"
assert len(LONG_NAME.encode()) == 74


class StoredDoors(NamespacedRecorder):
    """What was stored before passes the rules of every door: a still folder in /etc, an event of
    impossible times, a recorder name too long to publish. Also the D-Bus answers, SETAUTO's low
    byte and a still that cannot be written."""
    prefix = "lmstored"

    @classmethod
    def extra_mounts(cls):
        # A still folder too small for any still, and the default one.
        cls.full = os.path.join(cls.home, "full")
        os.mkdir(cls.full)
        cls.pictures = os.path.join(cls.home, "Pictures")
        os.mkdir(cls.pictures)
        return "mount -t tmpfs -o size=8k tmpfs %s && " % cls.full

    @classmethod
    def stored_defaults(cls):
        impossible = event("Impossible", [cls.takes], start=-5, seconds=1e308)
        for day in range(7):
            impossible["Should Record On Day %d" % day] = True
        return {"Scheduling Events": [impossible], "BonjourCustomName": LONG_NAME,
                "Recording Settings 1": {"ImageCaptureDestinationPath": "/etc", "Auto Name Recordings": False,
                                         "Recording Name": "Take"}}

    def dbus_send(self, *args):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=" + BUS_NAME, *args],
                              capture_output=True, text=True, timeout=60, env=env)

    def test_1_a_stored_still_folder_in_etc_is_not_used(self):
        c = self.c
        self.assertIn("Recording settings: invalid \"ImageCaptureDestinationPath\"", self.log())
        self.assertEqual(c.ask("JPEGCAPTUREPATH 1"), self.pictures)
        self.assertEqual(c.ask("JPEGCAPTURE 1 Still1"), "OK")
        with open(os.path.join(self.pictures, "Still1.jpg"), "rb") as f:
            self.assertEqual(f.read(2), b"\xff\xd8", "a JPEG, written when the reply came")
        self.assertEqual([f for f in os.listdir(os.path.join(self.overlay, "etc", "up")) if f.endswith(".jpg")], [])

    def test_2_a_still_that_is_not_written_answers_an_error(self):
        c = self.c
        fd = os.open(self.inside(self.full) + "/filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 1024)
        except OSError:
            pass
        finally:
            os.close(fd)
        self.assertEqual(c.ask("SETJPEGCAPTUREPATH 1 " + self.full), "OK")
        self.assertEqual(c.ask("JPEGCAPTURE 1 Full"), "ERROR")
        self.assertEqual(sorted(os.listdir(self.inside(self.full))), ["filler"])
        self.assertTrue(wait_for(lambda: "Could not write the still" in self.log(), 10), "the failure is logged")
        self.assertEqual(c.ask("SETJPEGCAPTUREPATH 1 " + self.pictures), "OK")
        self.assertEqual(c.ask("JPEGCAPTURE 1 Still2"), "OK")
        self.assertTrue(os.path.exists(os.path.join(self.pictures, "Still2.jpg")))

    def test_3_a_stored_event_of_impossible_times_is_left_out(self):
        c = self.c
        self.assertIn("A stored scheduled recording is left out: a start time before 00:00:00 (\"Impossible\"",
                      self.log())
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "0")
        wednesday = event("Wednesday", [self.takes], start=12 * 3600, seconds=600)
        for day in range(7):
            wednesday["Should Record On Day %d" % day] = day == 3
        self.assertEqual(c.ask(event_command(wednesday)), "OK")
        self.assertEqual(c.ask("COUNTSCHEDULEDRECORDINGS 1"), "1")

    def test_4_dbus_methods_that_do_nothing_answer_errors(self):
        c = self.c
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": self.takes, "highRes": True}])), "OK")
        error = "com.quorvanmedia.Lumaphore.Error."
        cases = [
            ("ReplaceDestination", ["99", "{'folderPath': <'%s'>, 'highRes': <true>}" % self.takes], "IndexOutOfRange"),
            ("RemoveDestination", ["99"], "IndexOutOfRange"),
            ("RemoveDestination", ["--", "-1"], "IndexOutOfRange"),
            ("SetQuickTimeTitle", ["'Evening\\u0007News'"], "InvalidTitle"),
            ("SetQuickTimeTitle", ["'Evening\\nNews'"], "InvalidTitle"),
            ("SetQuickTimeTitle", ["'%s'" % ("x" * 100000)], "InvalidTitle"),
            ("StopRecording", [], "NotRecording"),
            ("PauseRecording", [], "NotRecording"),
            ("SetRecordingName", ["'News 12/14'"], "InvalidRecordingName"),
            ("SetMovieDuration", ["0.5"], "IncorrectDuration"),
            ("InsertDestination", ["0", "{'folderPath': <'/etc'>, 'highRes': <true>}"], "IncorrectPath"),
        ]
        for method, args, reason in cases:
            answer = self.gdbus("/Device", "com.quorvanmedia.Lumaphore.Device." + method, *args)
            self.assertIn(error + reason, answer.stderr, (method, args[:1], answer.stdout))
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "1")
        # What the rules take is taken.
        self.assertEqual(self.gdbus("/Device", "com.quorvanmedia.Lumaphore.Device.SetQuickTimeTitle",
                                    "'Evening News'").returncode, 0)
        # A property write cannot carry an error back through Qt's D-Bus adaptor: the refused
        # title is logged and changes nothing.
        for title in ("Evening\x01News", "t" * 100000):
            self.dbus_send("/Device", "org.freedesktop.DBus.Properties.Set", "string:com.quorvanmedia.Lumaphore.Device",
                           "string:quickTimeTitle", "variant:string:" + title)
        title = self.dbus_send("/Device", "org.freedesktop.DBus.Properties.Get",
                               "string:com.quorvanmedia.Lumaphore.Device", "string:quickTimeTitle")
        self.assertIn('"Evening News"', title.stdout)
        self.assertIn("Scripting refused a change: a movie title may not hold control characters", self.log())
        self.assertEqual(self.gdbus("/Device", "com.quorvanmedia.Lumaphore.Device.RemoveDestination", "0").returncode, 0)
        self.assertEqual(c.ask("DESTINATIONCOUNT 1"), "0")

    def test_5_setauto_takes_the_low_byte(self):
        c = self.c
        for value, flag in (("1", "1"), ("256", "0"), ("257", "1"), ("512", "0"), ("-1", "1"), ("0", "0")):
            self.assertEqual(c.ask("SETAUTO 1 " + value), "OK", value)
            self.assertEqual(c.ask("AUTO 1"), flag, value)

    def test_6_a_recorder_name_too_long_to_publish_is_shortened(self):
        # Published here without Avahi: the name every reply and take name gives is the shortened one.
        self.assertEqual(self.c.plist("RECORDINGSETTINGS 1")["angleID"], LONG_NAME[:63])


class DropFlag(unittest.TestCase):
    """A source that says drop frame at 25 fps, where there is no drop-frame counting: the flag is
    logged once and ignored, as DROPFRAME and TIMECODE show."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("needs root and ip")
        self.ns = "lmdrop" + str(os.getpid())
        self.recorder = None
        failure = add_network_namespace(self.ns)
        if failure:
            self.skipTest("cannot make a network namespace: " + failure)

    def tearDown(self):
        if self.recorder:
            self.recorder.stop()
            self.recorder.remove()
        delete_network_namespace(self.ns)

    def test_a_drop_flag_at_25_fps_is_ignored(self):
        self.recorder = Recorder("Lumaphore1", netns_name=self.ns,
                                 environment={"LUMAPHORE_TEST_PATTERN_TIMECODE": "10:00:00;00"})
        self.recorder.wait_until_listening()
        c = self.recorder.client()
        self.assertTrue(wait_for(lambda: c.ask("FRAMESPERSECOND 1") == "25.000000", 20, 0.2),
                        c.ask("FRAMESPERSECOND 1"))
        self.assertTrue(wait_for(lambda: "reports drop frame at 25.000" in self.recorder.log_text(), 20, 0.2))
        for _ in range(5):
            self.assertEqual(c.ask("DROPFRAME 1"), "0")
            self.assertRegex(c.ask("TIMECODE 1"), r"^\d\d:\d\d:\d\d:\d\d$")
            time.sleep(0.2)
        self.assertEqual(self.recorder.log_text().count("reports drop frame at"), 1, "logged once")
        c.close()


if __name__ == "__main__":
    args = bin_folder_from_arguments(sys.argv[1:], "doors_peer.py --bin FOLDER [tests…]")
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
