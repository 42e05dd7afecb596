#!/usr/bin/env python3
"""kelpix practise, record and play through the control on a real sound
server: PulseAudio with a null sink (the sound_server fixture), whose
monitor is the default source, so what is played into the sink is
recorded."""
import math
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import (GREEN, KELPIX, MODULE, RED, SOURCE_DIR, HttpServer, Sandbox, count_colour,  # noqa: E402
                     last_line, read_png, score_line)
from wavfile import write_wav  # noqa: E402 (hostlib puts tests/common on the path)


def use_sound_server():
    """Takes the fixture's client settings (its env file) into this process's environment."""
    d = os.environ.get("KELPIX_SOUND_SERVER_DIR")
    if not d or not os.path.exists(os.path.join(d, "env")):
        return
    with open(os.path.join(d, "env")) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                os.environ[key] = value


def server_up():
    try:
        return subprocess.run(["pactl", "info"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def sound_sandbox():
    """A sandbox for tests on the fixture's sound server: the example's
    recordings in its example/ folder, the control registered. Skips the test
    when there is no sound server."""
    use_sound_server()
    if not server_up():
        raise unittest.SkipTest("no sound server (run through ctest with the sound_server fixture)")
    box = Sandbox()
    try:
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "example.sh"), box.path("example")], check=True,
                       capture_output=True, timeout=120)
        r = box.run("register", "--module", MODULE)
        assert r.returncode == 0, r.stderr
    except BaseException:
        box.close()
        raise
    return box


# Numbered tone bursts: burst k starts at k * BURST_STEP s and sounds at burst_hz(k) for 0.2 s.
BURST_STEP = 0.25


def burst_hz(k):
    return 500 + 100 * k


def write_bursts(path, seconds, rate=44100):
    samples = []
    for i in range(int(seconds * rate)):
        t = i / rate
        k = int(t / BURST_STEP)
        v = 0.5 * math.sin(2 * math.pi * burst_hz(k) * t) if t - k * BURST_STEP < 0.2 else 0.0
        samples.append(int(v * 32767))
    write_wav(path, samples, rate)


def bursts_in(path):
    """The bursts a 16-bit mono file holds, in order: (k, seconds), told apart by their
    frequency (zero crossings over 40 ms windows); and the file's length in seconds."""
    with wave.open(path, "rb") as w:
        rate, n = w.getframerate(), w.getnframes()
        x = struct.unpack("<%dh" % n, w.readframes(n))
    win, edge, found = int(0.04 * rate), int(0.005 * rate), []

    def loud(part):
        return max(abs(v) for v in part) > 4000

    for at in range(0, n - win, win // 2):
        seg = x[at:at + win]
        if not (loud(seg[:edge]) and loud(seg[-edge:])):  # only windows inside a burst
            continue
        crossings = sum(1 for a, b in zip(seg, seg[1:]) if (a < 0) != (b < 0))
        k = round((crossings / 2 / (win / rate) - 500) / 100)
        if not found or found[-1][0] != k:
            found.append((k, at / rate))
    return found, n / rate


class Sound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = sound_sandbox()
        cls.example = cls.box.path("example")
        cls.reference = os.path.join(cls.example, "reference.wav")
        cls.attempt = os.path.join(cls.example, "attempt.wav")
        cls.http = HttpServer(cls.example)

    @classmethod
    def tearDownClass(cls):
        cls.http.stop()
        cls.box.close()

    def play_into_sink_while(self, proc, path):
        """Plays `path` into the null sink once `proc` says it records; returns proc's result."""
        seen = ""
        for line in proc.stderr:
            seen += line
            if "recording" in line:
                break
        self.assertIn("recording", seen)
        time.sleep(0.3)
        player = subprocess.run(["paplay", path], capture_output=True, timeout=60)
        self.assertEqual(player.returncode, 0, player.stderr)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, seen + err

    def score(self, ref, attempt):
        r = self.box.run("score", ref, attempt)
        self.assertEqual(r.returncode, 0, r.stderr)
        return last_line(r.stdout)

    def test_practise_on_a_served_reference(self):
        saved, png = self.box.path("practised.wav"), self.box.path("practise.png")
        proc = self.box.start("practise", "--seconds", "4", "--png", png, "--save", saved,
                              self.http.url("reference.wav"))
        status, out, err = self.play_into_sink_while(proc, self.attempt)
        self.assertEqual(status, 0, err)
        self.assertIn("playing the reference ended", err)
        printed = score_line(out)
        self.assertIsNotNone(printed, out)
        self.assertEqual(printed, self.score(self.reference, saved))
        self.assertGreater(float(printed), 90.0)
        _, _, rows = read_png(png)
        self.assertGreater(count_colour(rows, GREEN), 50)  # the attempt
        self.assertGreater(count_colour(rows, RED), 50)    # the reference

    def test_practise_on_a_missing_reference(self):
        for ref in (self.http.url("missing.wav"), self.box.path("missing.wav")):
            with self.subTest(reference=ref):
                r = self.box.run("practise", "--no-play", "--seconds", "2", ref, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(score_line(r.stdout), "-1.000")
                self.assertIn("could not be found", r.stdout)
                self.assertNotIn("recording", r.stderr)

    def test_record_then_play(self):
        first, second = self.box.path("first.wav"), self.box.path("second.wav")
        status, _, err = self.play_into_sink_while(self.box.start("record", "--seconds", "3", first), self.attempt)
        self.assertEqual(status, 0, err)
        self.assertIn("wrote", err)
        self.assertGreater(float(self.score(self.attempt, first)), 90.0)
        # Played back through the control, the first recording is heard again.
        recorder = self.box.start("record", "--seconds", "4", second)
        self.assertIn("recording", recorder.stderr.readline())
        time.sleep(0.3)
        played = self.box.run("play", first, timeout=60)
        self.assertEqual(played.returncode, 0, played.stderr)
        self.assertIn("playing ended", played.stderr)
        _, err = recorder.communicate(timeout=120)
        self.assertEqual(recorder.returncode, 0, err)
        self.assertGreater(float(self.score(first, second)), 90.0)

    def test_repeat_offers_another_attempt(self):
        proc = subprocess.Popen([KELPIX, "practise", "--no-play", "--repeat", "--seconds", "3", self.reference],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.box.env(), cwd=self.box.dir)

        def read_until(text):
            seen = ""
            while text not in seen:
                c = proc.stderr.read(1)
                if not c:
                    self.fail("no %r in %r" % (text, seen))
                seen += c

        for attempt, answer in ((1, "\n"), (2, "q\n")):  # Enter: another attempt; q: stop
            read_until("recording your attempt for")
            time.sleep(0.3)
            subprocess.run(["paplay", self.attempt], capture_output=True, timeout=60, check=True)
            read_until("attempt %d done" % attempt)
            proc.stdin.write(answer)
            proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len([l for l in out.splitlines() if l.startswith("score: ")]), 2, out)

    def test_interrupt_finishes_the_recording(self):
        out = self.box.path("interrupted.wav")
        proc = self.box.start("record", "--seconds", "20", out)
        self.assertIn("recording", proc.stderr.readline())
        time.sleep(2.5)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("recording stopped", err)
        self.assertIn("wrote", err)
        with wave.open(out, "rb") as w:  # a complete file with its final sizes
            self.assertEqual((w.getframerate(), w.getnchannels()), (44000, 1))
            self.assertLess(w.getnframes(), 44000 * 10)

    def test_a_take_holds_everything_up_to_the_stop(self):
        bursts, take, seconds = self.box.path("bursts.wav"), self.box.path("bursts-take.wav"), 4
        write_bursts(bursts, seconds + 8)
        proc = self.box.start("record", "--seconds", str(seconds), take)
        self.assertIn("recording", proc.stderr.readline())
        player = subprocess.Popen(["paplay", bursts], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _, err = proc.communicate(timeout=120)
        finally:
            player.kill()
            player.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        found, length = bursts_in(take)
        self.assertGreaterEqual(length, seconds - 0.1, err)
        ks = [k for k, _ in found]
        self.assertGreaterEqual(len(ks), 4, found)
        self.assertEqual(ks, list(range(ks[0], ks[0] + len(ks))), found)  # none lost on the way
        self.assertGreater(found[-1][1], length - 2 * BURST_STEP, found)  # nor before the stop

    def test_a_take_that_cannot_be_written_is_reported_as_cut(self):
        # The files the process writes may not pass 48 kB (half a second of sound), as on a disk that is full.
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (48000, 48000))

        out = self.box.path("cut.wav")
        r = subprocess.run([KELPIX, "record", "--seconds", "4", out], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=self.box.env(), cwd=self.box.dir, preexec_fn=limit_files)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("the recording was cut short", r.stderr)
        self.assertNotIn("wrote", r.stderr)
        self.assertFalse(os.path.exists(out))
        kept = re.search(r"the take is kept in (\S+)", r.stderr)
        self.assertIsNotNone(kept, r.stderr)
        with wave.open(kept.group(1), "rb") as w:  # what was written before the cut, with its sizes
            self.assertGreater(w.getnframes(), 0)
        os.remove(kept.group(1))

    def test_a_device_that_cannot_be_opened(self):
        cases = [(["record", "--seconds", "1", "x.wav"], "input"), (["play", self.reference], "output")]
        for args, direction in cases:
            with self.subTest(args=args):
                r = self.box.run(*args, KELPIX_ALSA_DEVICE="kelpix_no_such_device", timeout=60)
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertIn("cannot open the sound " + direction, r.stderr)
                self.assertIn('"kelpix_no_such_device"', r.stderr)
                self.assertIn("KELPIX_ALSA_DEVICE", r.stderr)


if __name__ == "__main__":
    unittest.main()
