#!/usr/bin/env python3
"""Takes of a running background recorder, checked the way an operator would find faults.

Drives `Lumaphore1 --background` over its remote-control port with the protocol client of
tests/peers/remote (socket and plistlib, no code of the recorder) and reads every take back with
ffprobe and ffmpeg.

  takes_peer.py --bin FOLDER [unittest arguments…]

As root the script runs itself again in new network and mount namespaces: the instance's fixed
port is private to this run, and the file systems a test mounts (a small tmpfs that fills up)
vanish with it. Without root it skips (exit 77).
"""
import array
import math
from fractions import Fraction
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
import remote_recorder  # noqa: E402
from remote_recorder import Client, Recorder, ffprobe, set_destinations_command, wait_for  # noqa: E402

NAMESPACED = "LUMAPHORE_TAKES_PEER_NAMESPACED"


def enter_namespaces():
    remote_recorder.run_in_own_namespaces(NAMESPACED, ["--net", "--mount", "--propagation", "private"],
                                          "network and mount namespaces need root")


def decoded_frames(path):
    """Every video frame ffmpeg decodes, with the errors it met ("" when none)."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"],
                         capture_output=True, timeout=120)
    frames = [l for l in run.stdout.decode().splitlines() if l and not l.startswith("#")]
    return len(frames), run.stderr.decode()


def decoded_audio(path, track=0):
    """The samples of one audio track as 32-bit floats, interleaved."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:%d" % track, "-f", "f32le", "-"],
                         capture_output=True, timeout=120, check=True)
    samples = array.array("f")
    samples.frombytes(run.stdout)
    return samples


def video_stream(info):
    return [s for s in info["streams"] if s["codec_type"] == "video"][0]


def audio_stream(info):
    return [s for s in info["streams"] if s["codec_type"] == "audio"][0]


class TakeTest(unittest.TestCase):
    """One background recorder with a private home; a client on its port."""

    defaults = {}
    environment = {}

    def setUp(self):
        self.recorder = Recorder("Lumaphore1", defaults=self.defaults, environment=self.environment)
        self.recorder.wait_until_listening()
        self.client = Client(self.recorder.port)
        self.folder = tempfile.mkdtemp(prefix="takes-", dir=self.recorder.home)

    def tearDown(self):
        self.client.close()
        self.recorder.stop()
        self.recorder.remove()

    def alive(self):
        return self.recorder.process.poll() is None

    def record(self, destinations, name, seconds):
        """Records one take named `name` of at least `seconds` into `destinations`; the status of its
        start (recording paths)."""
        c = self.client
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 " + name), "OK")
        offset = len(self.recorder.log_text())
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 30), "the take never started")
        started = c.plist("STATUSDICT 1")
        wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= seconds, 60, 0.02)
        self.stop(offset, len(started["recordingPaths"]))
        return started

    def stop(self, offset, files):
        """Stops the take and waits until STATUS says IDLE, when its `files` movie files are closed."""
        c = self.client
        self.assertIn(c.ask("STOP 1"), ("OK", "NOT RECORDING"))
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 60), "the take never stopped")
        closed = lambda: remote_recorder.count_logged(self.recorder.log_text()[offset:], "Closing movie file") >= files
        self.assertTrue(wait_for(closed, 60, 0.1), "the take's files were never closed")


class Durations(TakeTest):
    """A duration no header could hold is refused at once; the recorder goes on."""

    def test_a_duration_past_the_bound_is_refused_and_recording_goes_on(self):
        c = self.client
        for text in ("1e9", "1e8", "3e7", "11196", "1e309"):
            self.assertEqual(c.ask("SETDURATION 1 " + text), "INCORRECT DURATION", text)
        self.assertEqual(c.ask("DURATION 1"), "3600.000000")
        self.record([{"folderPath": self.folder, "highRes": True}], "After", 1.0)
        self.assertTrue(self.alive())
        self.assertEqual(c.ask("STATUS 1"), "IDLE")
        info = ffprobe(os.path.join(self.folder, "After.mov"))
        self.assertGreaterEqual(float(info["format"]["duration"]), 0.9)

    def test_a_stored_duration_past_the_bound_loads_as_an_hour(self):
        # As "1e9" was once saved by SETDURATION: every start would have ended the recorder.
        self.tearDown()
        self.recorder = Recorder("Lumaphore1", defaults={"Recording Settings 1": {"Movie Duration": 1e9}})
        self.recorder.wait_until_listening()
        self.client = Client(self.recorder.port)
        self.folder = tempfile.mkdtemp(prefix="takes-", dir=self.recorder.home)
        c = self.client
        self.assertEqual(c.ask("DURATION 1"), "3600.000000")
        # The longest duration is taken, and a take planned for it records.
        self.assertEqual(c.ask("SETDURATION 1 11195"), "OK")
        self.record([{"folderPath": self.folder, "highRes": True}], "Longest", 1.0)
        info = ffprobe(os.path.join(self.folder, "Longest.mov"))
        self.assertGreaterEqual(float(info["format"]["duration"]), 0.9)
        self.assertTrue(self.alive())
        self.assertEqual(self.recorder.read_defaults()["Recording Settings 1"]["Movie Duration"], 11195.0)


class EraseMode(TakeTest):
    """"Erase Existing Files" with a full-quality and a proxy destination in one folder."""

    defaults = {"Erase Existing Files": True}

    def test_files_of_the_same_take_are_numbered_and_older_ones_erased(self):
        old = {name: os.path.join(self.folder, name) for name in ("Take.mov", "Take 1.mov", "Take 2.mov")}
        for name, path in old.items():
            with open(path, "wb") as f:
                f.write(b"older take " + name.encode())
        destinations = [{"folderPath": self.folder, "highRes": True}, {"folderPath": self.folder, "proxy": True}]
        status = self.record(destinations, "Take", 3.0)
        paths = [p["path"] for p in status["recordingPaths"]]
        self.assertEqual(paths, [old["Take.mov"], old["Take 1.mov"]])
        # The older files of those names are gone; a name this take did not use is left alone.
        with open(old["Take 2.mov"], "rb") as f:
            self.assertEqual(f.read(), b"older take Take 2.mov")
        full, proxy = (ffprobe(p) for p in paths)
        self.assertGreater(video_stream(full)["width"], video_stream(proxy)["width"])
        for path, info in zip(paths, (full, proxy)):
            frames, errors = decoded_frames(path)
            self.assertEqual(errors, "", path)
            self.assertEqual(frames, int(video_stream(info)["nb_frames"]), path)
            self.assertGreaterEqual(frames, 3 * 25 - 1, path)


class PlannedEnd(TakeTest):
    """A plan of 3.5 s with the header update off: the header keeps the plan, and its last cycle,
    cut inside, holds the planned frames and their audio: the tone, never video bytes."""

    def test_audio_of_the_cut_cycle_is_the_tone(self):
        c = self.client
        self.assertEqual(c.ask("SETUPDATEMOVIEDURATION 1 0"), "OK")
        self.assertEqual(c.ask("SETDURATION 1 3.5"), "OK")
        destination = [{"folderPath": self.folder, "highRes": True}]
        # The stop comes after the planned end, as a scheduled or timed stop does.
        self.record(destination, "Planned", 3.9)
        path = os.path.join(self.folder, "Planned.mov")
        info = ffprobe(path)
        video, audio = video_stream(info), audio_stream(info)
        rate = Fraction(video["r_frame_rate"])  # "25/1" or "30000/1001"
        planned = math.floor(3.5 * rate + Fraction(1, 2))
        self.assertEqual(int(video["nb_frames"]), planned)
        frames, errors = decoded_frames(path)
        self.assertEqual((frames, errors), (planned, ""))
        channels = int(audio["channels"])
        samples = decoded_audio(path)
        sample_rate = int(audio["sample_rate"])
        self.assertEqual(len(samples), round(sample_rate * planned / rate) * channels)
        # The test pattern's tone is 1 kHz at -20 dBFS (peak 0.1) with a click of four samples at
        # ±0.8 on every flash; bytes of video read as audio are neither.
        loud = [i for i, v in enumerate(samples) if not abs(v) <= 0.101]
        self.assertLessEqual(len(loud), 4 * channels * 4, "noise at samples %s" % loud[:8])
        self.assertTrue(all(abs(samples[i]) <= 0.801 for i in loud))
        tail = samples[-(sample_rate // 2) * channels:]
        rms = (sum(v * v for v in tail) / len(tail)) ** 0.5
        self.assertAlmostEqual(rms, 0.1 / 2 ** 0.5, delta=0.01)


def mount_tmpfs(folder, size):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder], check=True)


def fill(folder):
    """Writes into `folder` until its file system is full."""
    with open(os.path.join(folder, "filler"), "wb") as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
                f.flush()
        except OSError:
            pass


class LostDestinations(TakeTest):
    """A destination lost at RECORD or during the take is logged at once with its path and reason,
    leaves the STATUSDICT paths and shows its alert; the other destinations go on."""

    defaults = {"Should Report Dropped Frames": True}  # alerts on: the background logs them

    def tearDown(self):
        super().tearDown()
        for folder in reversed(getattr(self, "mounted", [])):
            subprocess.run(["umount", "-l", folder])

    def log_since(self, offset):
        return self.recorder.log_text()[offset:]

    def start(self, destinations, before_record=None):
        c = self.client
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        if before_record:
            before_record()
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Lost"), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 30), "the take never started")

    def stop_and_check_kept(self, kept, offset, files):
        self.stop(offset, files)
        path = os.path.join(kept, "Lost.mov")
        frames, errors = decoded_frames(path)
        self.assertEqual(errors, "", path)
        self.assertEqual(frames, int(video_stream(ffprobe(path))["nb_frames"]))

    def paths(self):
        return [p["path"] for p in self.client.plist("STATUSDICT 1")["recordingPaths"]]

    def test_a_folder_missing_at_record_is_told(self):
        # The recorder takes only existing folders from the network: this one goes between the list and RECORD.
        missing = os.path.join(self.folder, "missing")
        os.makedirs(missing)
        kept = tempfile.mkdtemp(prefix="kept-", dir=self.recorder.home)
        offset = len(self.recorder.log_text())
        self.start([{"folderPath": kept, "highRes": True}, {"folderPath": missing, "highRes": True}],
                   before_record=lambda: os.rmdir(missing))
        # The folder check made when the take starts says why the folder is left out.
        reason = 'folder "%s" refused: it does not exist' % missing
        told = "Alert: Destination Lost! - The recording goes on without %s (%s)" % (missing, reason)
        self.assertTrue(wait_for(lambda: told in self.log_since(offset), 10), self.log_since(offset)[-1500:])
        self.assertIn("The destination folder %s is left out of the recording: %s" % (missing, reason),
                      self.log_since(offset))
        self.assertEqual(self.paths(), [os.path.join(kept, "Lost.mov")])
        wait_for(lambda: self.client.plist("STATUSDICT 1")["durationInSeconds"] >= 2.0, 30, 0.05)
        self.stop_and_check_kept(kept, offset, 1)

    def test_a_destination_lost_during_the_take_is_told_at_once(self):
        self.mounted = []
        ways = {
            # The destination folder removed.
            "removed": (lambda folder: None, lambda folder: shutil.rmtree(folder),
                        "the file or its folder was removed", "Destination Lost!"),
            # A small tmpfs that fills up: a real ENOSPC.
            "full": (lambda folder: mount_tmpfs(folder, "64m"), fill, "No space left on device", "Disk Full"),
            # An ext4 on a loop device whose backing file lies on a tmpfs too small for it: writes
            # land in the page cache, and the disk refuses them at writeback (the kernel passes
            # on the backing file's ENOSPC or an I/O error).
            "failed": (self.failing_file_system, lambda folder: fill(folder + "-backing"), None,
                       ("Disk Full", "Destination Lost!")),
        }
        for way, (prepare, lose, reason, alert) in ways.items():
            with self.subTest(way):
                folder = os.path.join(self.recorder.home, "lost-" + way)
                os.makedirs(folder, exist_ok=True)
                prepare(folder)
                kept = tempfile.mkdtemp(prefix="kept-", dir=self.recorder.home)
                offset = len(self.recorder.log_text())
                self.start([{"folderPath": kept, "highRes": True}, {"folderPath": folder, "highRes": True}])
                lost = os.path.join(folder, "Lost.mov")
                self.assertEqual(self.paths(), [os.path.join(kept, "Lost.mov"), lost])
                time.sleep(1.5)
                lose(folder)
                told = "Error writing movie file %s: " % lost
                self.assertTrue(wait_for(lambda: told in self.log_since(offset), 20), self.log_since(offset)[-1500:])
                log = self.log_since(offset)
                line = [l for l in log.splitlines() if told in l][0]
                if reason:
                    self.assertIn(reason, line)
                alerts = alert if isinstance(alert, tuple) else (alert,)
                self.assertTrue(wait_for(lambda: any("Alert: " + a in self.log_since(offset) for a in alerts), 10),
                                log[-1500:])
                self.assertEqual(self.paths(), [os.path.join(kept, "Lost.mov")])
                self.assertEqual(self.client.ask("STATUS 1"), "REC")
                self.stop_and_check_kept(kept, offset, 2)
                self.assertTrue(self.alive())

    def test_a_reference_whose_source_fills_up_points_at_the_other_full_quality_movie(self):
        self.mounted = []
        full = os.path.join(self.recorder.home, "full")
        mount_tmpfs(full, "64m")
        self.mounted.append(full)
        other = tempfile.mkdtemp(prefix="other-", dir=self.recorder.home)
        offset = len(self.recorder.log_text())
        self.start([{"folderPath": full, "highRes": True}, {"folderPath": other, "highRes": True},
                    {"folderPath": other, "highResReference": True}])
        source, kept, reference = (os.path.join(full, "Lost.mov"), os.path.join(other, "Lost.mov"),
                                   os.path.join(other, "Lost.ref"))
        # The reference's header comes 3 s after the start; the source fills up after it.
        self.assertTrue(wait_for(lambda: os.path.getsize(reference) > 0, 20), "no reference header")
        fill(full)
        told = "The reference movie %s now points at %s: its source %s is lost" % (reference, kept, source)
        self.assertTrue(wait_for(lambda: told in self.log_since(offset), 20), self.log_since(offset)[-1500:])
        self.assertEqual(self.paths(), [kept, reference])
        wait_for(lambda: self.client.plist("STATUSDICT 1")["durationInSeconds"] >= 8.0, 30, 0.05)
        self.stop_and_check_kept(other, offset, 3)
        frames, _ = decoded_frames(kept)
        cut, _ = decoded_frames(source)
        self.assertLess(cut, frames)
        self.assertEqual(decoded_frames_of_reference(reference), (frames, ""))

    def test_a_reference_lost_with_its_source_describes_the_frames_its_source_keeps(self):
        # With no other movie of its kind in the take, the reference ends where its source ends:
        # its header describes exactly the frames its source holds, all of which decode.
        self.mounted = []
        cases = {
            "full quality": ({"highRes": True}, {"proxy": True}, {"highResReference": True}, "Lost.mov"),
            "proxy": ({"proxy": True}, {"highRes": True}, {"proxyReference": True}, "Lost.mov"),
        }
        for name, (lost_kind, other_kind, reference_kind, source_name) in cases.items():
            with self.subTest(name):
                full = os.path.join(self.recorder.home, "full-" + name.replace(" ", "-"))
                mount_tmpfs(full, "32m")
                self.mounted.append(full)
                other = tempfile.mkdtemp(prefix="other-", dir=self.recorder.home)
                offset = len(self.recorder.log_text())
                self.start([dict(folderPath=full, **lost_kind), dict(folderPath=other, **other_kind),
                            dict(folderPath=other, **reference_kind)])
                source, reference = os.path.join(full, source_name), os.path.join(other, "Lost.ref")
                self.assertTrue(wait_for(lambda: os.path.exists(reference) and os.path.getsize(reference) > 0, 20),
                                "no reference header")
                time.sleep(1.0)
                fill(full)
                told = "The reference movie %s is lost with its source %s" % (reference, source)
                self.assertTrue(wait_for(lambda: told in self.log_since(offset), 20), self.log_since(offset)[-1500:])
                self.assertNotIn(reference, self.paths())
                # The take goes on well past the source's end before it stops.
                wait_for(lambda: self.client.plist("STATUSDICT 1")["durationInSeconds"] >= 8.0, 30, 0.05)
                self.stop(offset, 3)
                kept, errors = decoded_frames(source)
                self.assertEqual(errors, "", source)
                self.assertGreater(kept, 0)
                self.assertEqual(decoded_frames_of_reference(reference), (kept, ""))
                described = int(video_stream(ffprobe(reference, "-enable_drefs", "1"))["nb_frames"])
                self.assertEqual(described, kept)
                self.assertLess(kept, decoded_frames(os.path.join(other, "Lost.mov"))[0])

    def failing_file_system(self, folder):
        backing = folder + "-backing"
        mount_tmpfs(backing, "48m")
        self.mounted.append(backing)
        image = os.path.join(backing, "volume.img")
        subprocess.run(["truncate", "-s", "400M", image], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        if subprocess.run(["mount", "-o", "loop", image, folder]).returncode != 0:
            self.skipTest("no loop device here")
        self.mounted.append(folder)

    def test_a_take_that_lost_every_destination_stops(self):
        folder = os.path.join(self.folder, "only")
        os.makedirs(folder)
        offset = len(self.recorder.log_text())
        self.start([{"folderPath": folder, "highRes": True}])
        time.sleep(1.5)
        shutil.rmtree(folder)
        self.assertTrue(wait_for(lambda: self.client.ask("STATUS 1") == "IDLE", 30), "still recording")
        log = self.log_since(offset)
        self.assertIn("Every movie file of the recording is lost: the recording stops", log)
        self.assertIn("Alert: Destination Lost!", log)
        self.assertTrue(self.alive())


def decoded_frames_of_reference(path):
    """Every video frame ffmpeg decodes from a reference movie, through its data reference."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-enable_drefs", "1", "-i", path, "-map", "0:v:0",
                          "-f", "framemd5", "-"], capture_output=True, timeout=120)
    frames = [l for l in run.stdout.decode().splitlines() if l and not l.startswith("#")]
    return len(frames), run.stderr.decode()


def decoded_sample_count(path, track=0):
    """The sample frames of one audio track that ffmpeg decodes."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:%d" % track, "-f", "s16le",
                          "-ac", "1", "-"], capture_output=True, timeout=120, check=True)
    return len(run.stdout) // 2


def movie_atom_offset(path):
    """The file offset of the top-level movie atom ('moov')."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        at = 0
        while at + 8 <= size:
            f.seek(at)
            head = f.read(16)
            length, kind = int.from_bytes(head[:4], "big"), head[4:8]
            if length == 1:
                length = int.from_bytes(head[8:16], "big")
            if kind == b"moov":
                return at
            if length < 8:
                return None
            at += length
    return None


class KilledTake(TakeTest):
    """SIGKILL during a take: the file keeps everything but at most the cycle being written."""

    def kill_after(self, seconds):
        """Starts a take named Killed into one full-quality destination and kills the recorder once
        `seconds` are recorded; the seconds recorded and the file."""
        c = self.client
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": self.folder, "highRes": True}])), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Killed"), "OK")
        self.assertEqual(c.ask("RECORD 1"), "OK")
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 30), "the take never started")
        wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= seconds, 60, 0.02)
        recorded = c.plist("STATUSDICT 1")["durationInSeconds"]
        self.recorder.process.send_signal(signal.SIGKILL)
        self.recorder.process.wait(timeout=30)
        return recorded, os.path.join(self.folder, "Killed.mov")

    def test_a_take_killed_past_its_plan_keeps_what_it_recorded(self):
        # A plan of 3 s with the header update at the stop (the default): the take goes on past
        # its plan, and the header in the file must follow it.
        self.assertEqual(self.client.ask("SETDURATION 1 3"), "OK")
        self.assertEqual(self.client.ask("SETUPDATEMOVIEDURATION 1 1"), "OK")
        recorded, path = self.kill_after(8.3)
        info = ffprobe(path)
        rate = Fraction(video_stream(info)["r_frame_rate"])
        frames, _ = decoded_frames(path)
        # Everything but the cycle being written (and the few frames the writer may be behind).
        self.assertGreaterEqual(frames, math.floor(recorded * rate) - round(rate) - 5)
        # The audio of every whole cycle decoded is there too.
        cycles = frames // round(rate)
        sample_rate = int(audio_stream(info)["sample_rate"])
        self.assertGreaterEqual(decoded_sample_count(path), math.floor(sample_rate * cycles * round(rate) / rate))

    def test_a_killed_recorder_leaves_its_whole_cycles(self):
        recorded, path = self.kill_after(4.5)
        rate = Fraction(video_stream(ffprobe(path))["r_frame_rate"])
        frames, _ = decoded_frames(path)
        per_cycle = round(rate)
        # Everything captured before the kill is there but the cycle being written (the writer may
        # also be a few frames behind the capture).
        self.assertGreaterEqual(frames, math.floor(recorded * rate) - per_cycle - 5)


class LongTake(TakeTest):
    """A take longer than the header area can describe (the area's limit lowered for the test):
    after the stop every frame and sample decodes, the movie atom following the media, and its
    reference decodes the same frames."""

    def take_with_plan(self, name, seconds, plan, update, reference=False):
        c = self.client
        self.assertEqual(c.ask("SETDURATION 1 %g" % plan), "OK")
        self.assertEqual(c.ask("SETUPDATEMOVIEDURATION 1 %d" % update), "OK")
        destinations = [{"folderPath": self.folder, "highRes": True}]
        if reference:
            destinations.append({"folderPath": self.folder, "highResReference": True})
        self.record(destinations, name, seconds)
        return os.path.join(self.folder, name + ".mov")

    def test_a_take_past_the_longest_header_is_read_whole(self):
        # The movie atoms of a 2 s plan (the movie's and its reference's), as the header area holds them.
        planned = self.take_with_plan("Planned", 1.0, 2, 0, reference=True)
        planned_atom = 0
        for path in (planned, planned[:-len(".mov")] + ".ref"):
            with open(path, "rb") as f:
                head = f.read(8)
            self.assertEqual(head[4:8], b"moov")
            planned_atom = max(planned_atom, int.from_bytes(head[:4], "big"))
        # A recorder whose header area takes a little more than that: a 2 s plan fits, 20 s do not.
        self.tearDown()
        self.environment = {"LUMAPHORE_MOVIE_ATOM_LIMIT": str(planned_atom + 40)}
        self.setUp()
        offset = len(self.recorder.log_text())
        path = self.take_with_plan("Long", 20.0, 2, 1, reference=True)
        log = self.recorder.log_text()[offset:]
        self.assertIn("is too long for its header area: it is written after the media", log)
        self.assertGreater(movie_atom_offset(path), 0x400000)
        info = ffprobe(path)
        video, audio = video_stream(info), audio_stream(info)
        rate = Fraction(video["r_frame_rate"])
        frames, errors = decoded_frames(path)
        self.assertEqual(errors, "")
        self.assertEqual(frames, int(video["nb_frames"]))
        self.assertGreaterEqual(frames, 20 * rate - 1)
        sample_rate = int(audio["sample_rate"])
        self.assertEqual(decoded_sample_count(path), round(sample_rate * frames / rate))
        # The reference's sample references go round the header its source wrote in its media.
        reference_frames, reference_errors = decoded_frames_of_reference(os.path.join(self.folder, "Long.ref"))
        self.assertEqual(reference_errors, "")
        self.assertEqual(reference_frames, frames)


class TakeEnd(TakeTest):
    """A client that sees IDLE after a stop finds every file of the take finished: copied at that
    moment, each file decodes to every frame it holds once the recorder has long finished it."""

    def test_files_copied_as_soon_as_status_says_idle_hold_every_frame(self):
        c = self.client
        destinations = [{"folderPath": self.folder, "highRes": True}, {"folderPath": self.folder, "proxy": True}]
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        copies = tempfile.mkdtemp(prefix="at-idle-", dir=self.recorder.home)
        for take in range(3):
            name = "End %d" % take
            self.assertEqual(c.ask("SETRECNAME 1 " + name), "OK")
            self.assertEqual(c.ask("RECORD 1"), "OK")
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "REC", 30), "the take never started")
            paths = [p["path"] for p in c.plist("STATUSDICT 1")["recordingPaths"]]
            self.assertEqual(len(paths), 2)
            wait_for(lambda: c.plist("STATUSDICT 1")["durationInSeconds"] >= 2.0, 60, 0.02)
            self.assertEqual(c.ask("STOP 1"), "OK")
            self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 60, 0), "the take never stopped")
            at_idle = []
            for path in paths:
                copy = os.path.join(copies, "%d-%s" % (take, os.path.basename(path)))
                shutil.copyfile(path, copy)
                at_idle.append(copy)
            # Long after: what the recorder finished.
            time.sleep(2.0)
            for path, copy in zip(paths, at_idle):
                frames, errors = decoded_frames(path)
                self.assertGreater(frames, 0, errors)
                self.assertEqual(decoded_frames(copy), (frames, ""), "%s at IDLE" % os.path.basename(path))
            self.assertEqual(c.plist("STATUSDICT 1")["recordingState"], "IDLE")
        self.assertTrue(self.alive())


class RecordAndStopInOneWrite(TakeTest):
    """RECORD and STOP in one write, to a full-quality, a proxy and a reference destination in one
    folder: a take that stored no frame leaves no movie; any file it leaves opens."""

    def test_no_file_left_that_no_reader_opens(self):
        c = self.client
        destinations = [{"folderPath": self.folder, "highRes": True}, {"folderPath": self.folder, "proxy": True},
                        {"folderPath": self.folder, "highResReference": True}]
        self.assertEqual(c.ask(set_destinations_command(destinations)), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0"), "OK")
        self.assertEqual(c.ask("SETRECNAME 1 Both"), "OK")
        offset = len(self.recorder.log_text())
        c.send("RECORD 1\r\nSTOP 1\r\n")
        self.assertEqual(c.text(), "OK")
        self.assertIn(c.text(), ("OK", "NOT RECORDING"))
        self.assertTrue(wait_for(lambda: c.ask("STATUS 1") == "IDLE", 60), "the take never stopped")
        closed = lambda: self.recorder.log_text()[offset:].count("Closing movie file") >= 3
        self.assertTrue(wait_for(closed, 60, 0.1), self.recorder.log_text()[offset:][-1500:])
        time.sleep(0.5)
        log = self.recorder.log_text()[offset:]
        left = sorted(os.listdir(self.folder))
        for name in left:
            path = os.path.join(self.folder, name)
            reference = name.endswith(".ref")
            frames, errors = (decoded_frames_of_reference if reference else decoded_frames)(path)
            self.assertGreater(frames, 0, "%s is left and holds no frame: %s" % (name, errors))
        for name in ("Both.mov", "Both 1.mov", "Both.ref"):
            if name not in left:
                self.assertRegex(log, r"(holds no frame|was never written): it is removed", name)
        paths = [p["path"] for p in self.client.plist("STATUSDICT 1")["recordingPaths"]]
        self.assertEqual(paths, [p for p in paths if os.path.basename(p) in left])
        self.assertTrue(self.alive())

if __name__ == "__main__":
    args = remote_recorder.bin_folder_from_arguments(sys.argv[1:], "takes_peer.py --bin FOLDER [tests…]")
    enter_namespaces()
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
