#!/usr/bin/env python3
"""Deck captures of a running background recorder on a loaded machine, against the deck simulator.

Starts `Lumaphore1 --background` whose time code comes from the deck simulator on a pseudo-terminal,
pinned with busy loops to two processors (four loops, or eight), and captures ten 3 s ranges of the
tape with VTRCAPTURE over the remote-control port, in real time. Each take is exact (its 75 frames,
its time-code track labelled from its in point, as ffprobe reads them) or the recorder says it is
not: VTRCAPTURE answers ERROR with the refusal's reason in the log, or the log holds a problem line
for the take. Meanwhile another connection asks STATUS and STATUSDICT in turn: every request is
answered, and the deck, which keeps answering (it runs on the other processors, as a deck runs on
its own hardware), is never shown "<NOT CONNECTED>". How long the replies took is printed, not
asserted: the benchmark bench/deck measures it beside an outside program.

  deck_load_peer.py --bin FOLDER --deck PROGRAM [unittest arguments…]

As root the script runs itself again in a network namespace of its own (the instance's fixed port is
then private to this run); without root it skips (exit 77).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
import remote_recorder  # noqa: E402
from remote_recorder import ConnectionWatch, Recorder, ffprobe, set_destinations_command, wait_for  # noqa: E402

NAMESPACED = "LUMAPHORE_DECK_LOAD_PEER_NAMESPACED"
DECK = None
TAKES = 10
TAKE_SECONDS = 3
RATE = 25  # the simulator's default deck: PAL


def label(seconds):
    return "%02d:%02d:%02d:00" % (seconds // 3600 % 24, seconds // 60 % 60, seconds % 60)


def loaded_processors():
    """The two processors the recorder and the busy loops share: the last two this process may use."""
    return set(sorted(os.sched_getaffinity(0))[-2:])


class StatusWatch(ConnectionWatch):
    """Asks STATUS and STATUSDICT in turn on a connection of its own every 20 ms: every reply must
    come (within a generous deadline that only catches a recorder that stopped answering), STATUS
    must be a state and the deck must never read "<NOT CONNECTED>". Keeps how long each STATUS took."""

    DEADLINE = 120

    def __init__(self, recorder):
        self.status_seconds = []
        self.vtr_states = set()
        super().__init__(recorder)

    def once(self):
        began = time.monotonic()
        reply = self.client.ask("STATUS 1", timeout=self.DEADLINE)
        self.status_seconds.append(time.monotonic() - began)
        if reply not in ("IDLE", "REC", "PAUSE"):
            raise AssertionError("STATUS answered %r" % reply)
        vtr = self.client.plist("STATUSDICT 1", timeout=self.DEADLINE)["vtrStatus"]
        self.vtr_states.add(vtr)
        if vtr == "<NOT CONNECTED>":
            raise AssertionError("STATUSDICT showed the answering deck as <NOT CONNECTED>")

    def summary(self):
        s = sorted(self.status_seconds)
        if not s:
            return "no STATUS asked"
        return "%d STATUS replies: median %.1f ms, p99 %.1f ms, longest %.1f ms" % (
            len(s), 1000 * s[len(s) // 2], 1000 * s[min(len(s) - 1, int(len(s) * 0.99))], 1000 * s[-1])


class LoadedMachine:
    """Ten 3 s deck captures beside LOOPS busy loops on the recorder's two processors (a test case
    with the class that says how many)."""

    LOOPS = 0

    def setUp(self):
        if not DECK:
            self.skipTest("no deck simulator given (--deck)")
        if not shutil.which("ffprobe"):
            self.skipTest("ffprobe missing")
        self.links = tempfile.mkdtemp(prefix="lmdeckload-")
        self.deck = subprocess.Popen([DECK, "--link", self.links, "Studio Deck"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertTrue(self.deck.stdout.readline().strip(), "the deck simulator did not start")
        self.loops = []
        self.recorder = None
        processors = loaded_processors()
        # The recorder inherits the processors from the thread that starts it.
        own = os.sched_getaffinity(0)
        os.sched_setaffinity(0, processors)
        try:
            # No in or out point offsets: a range is captured exactly between its points.
            self.recorder = Recorder("Lumaphore1",
                                     defaults={"Recording Settings 1": {"TimeCode Source": 1},
                                               "Serial Port Name": "Studio Deck",
                                               "VTR In Point Offset": 0, "VTR Out Point Offset": 0},
                                     environment={"LUMAPHORE_SERIAL_LINK_DIR": self.links})
        finally:
            os.sched_setaffinity(0, own)
        self.recorder.wait_until_listening()
        self.client = self.recorder.client()
        self.assertTrue(wait_for(lambda: self.client.ask("VTRSTATUS 1") == "IDLE", 60, 0.2), "the deck never answered")
        for _ in range(self.LOOPS):
            self.loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                               preexec_fn=lambda: os.sched_setaffinity(0, processors)))

    def tearDown(self):
        for loop in self.loops:
            loop.kill()
            loop.wait()
        if self.recorder:
            self.client.close()
            self.recorder.stop()
            self.recorder.remove()
        self.deck.stdin.close()
        self.deck.stdout.close()
        self.deck.wait(timeout=30)
        shutil.rmtree(self.links, ignore_errors=True)

    def new_log(self, offset):
        return self.recorder.log_text()[offset:]

    def capture(self, c, name, folder):
        """One VTRCAPTURE of a 3 s range 10 s ahead of the tape: "exact", "refused" or "reported"."""
        h, m, s, _ = (int(x) for x in c.ask("TIMECODE 1", timeout=60).replace(";", ":").split(":"))
        start = h * 3600 + m * 60 + s + 10
        self.assertEqual(c.ask("SETRECNAME 1 " + name, timeout=60), "OK")
        self.assertEqual(c.ask("VTRSETINPOINT 1 " + label(start), timeout=60), "OK")
        self.assertEqual(c.ask("VTRSETOUTPOINT 1 " + label(start + TAKE_SECONDS), timeout=60), "OK")
        offset = len(self.recorder.log_text())
        reply = c.ask("VTRCAPTURE 1", timeout=60)
        if reply == "ERROR":
            self.assertTrue(wait_for(lambda: "The deck capture was refused: " in self.new_log(offset), 30),
                            "VTRCAPTURE answered ERROR with no reason in the log:\n" + self.new_log(offset)[-2000:])
            return "refused"
        self.assertEqual(reply, "OK")
        self.assertTrue(wait_for(lambda: not c.plist("STATUSDICT 1", timeout=60)["vtrIsCapturing"]
                                 and c.ask("STATUS 1", timeout=60) == "IDLE", 120, 0.2),
                        "the deck capture never ended")
        # Its outcome reaches the log: the recording stopped, or a problem was written.
        self.assertTrue(wait_for(lambda: "Stopped Recording" in self.new_log(offset)
                                 or "\n!\t" in "\n" + self.new_log(offset), 30), self.new_log(offset)[-2000:])
        path = os.path.join(folder, name + ".mov")
        if os.path.exists(path):
            streams = ffprobe(path)["streams"]
            video = [st for st in streams if st["codec_type"] == "video"]
            tmcd = [st for st in streams if st.get("codec_tag_string") == "tmcd"]
            if (len(video) == 1 and int(video[0]["nb_frames"]) == TAKE_SECONDS * RATE and len(tmcd) == 1
                    and tmcd[0]["tags"].get("timecode") == label(start)):
                return "exact"
        problems = [line for line in self.new_log(offset).splitlines() if line.startswith("!")]
        self.assertTrue(problems, "%s is not exact and the recorder did not say so:\n%s"
                        % (name, self.new_log(offset)[-2000:]))
        return "reported"

    def test_each_take_is_exact_or_said_not_to_be(self):
        c = self.client
        folder = tempfile.mkdtemp(prefix="lmdeckload-takes-", dir=self.recorder.home)
        self.assertEqual(c.ask(set_destinations_command([{"folderPath": folder, "highRes": True}]), timeout=60), "OK")
        self.assertEqual(c.ask("SETAUTO 1 0", timeout=60), "OK")
        watch = StatusWatch(self.recorder)
        outcomes = []
        try:
            for i in range(TAKES):
                with self.subTest(take=i):
                    outcomes.append(self.capture(c, "Loaded %d" % i, folder))
        finally:
            watch.stop()
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print("%d busy loops on processors %s: %d exact, %d refused with their reason, %d reported not exact; %s; "
              "deck states seen %s; load average %s" % (
                  self.LOOPS, sorted(loaded_processors()), outcomes.count("exact"), outcomes.count("refused"),
                  outcomes.count("reported"), watch.summary(), sorted(watch.vtr_states), " ".join(load)))
        self.assertEqual(len(outcomes), TAKES)


class FourBusyLoops(LoadedMachine, unittest.TestCase):
    LOOPS = 4


class EightBusyLoops(LoadedMachine, unittest.TestCase):
    LOOPS = 8


if __name__ == "__main__":
    DECK, args = remote_recorder.bin_and_deck_from_arguments(
        sys.argv[1:], "deck_load_peer.py --bin FOLDER --deck PROGRAM [tests…]")
    remote_recorder.run_in_own_namespaces(NAMESPACED, ["--net"], "a network namespace needs root")
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
