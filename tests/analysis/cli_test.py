#!/usr/bin/env python3
"""The kelpix tool end to end, on recordings made with espeak-ng and sox."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

KELPIX = os.environ.get("KELPIX", "kelpix")
SOURCE_DIR = os.environ.get("KELPIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def run(*args):
    return subprocess.run([KELPIX, *args], capture_output=True, text=True, timeout=120)


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


class KelpixTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelpix_cli_")
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "example.sh"), cls.dir], check=True)
        cls.ref = os.path.join(cls.dir, "reference.wav")
        cls.attempt = os.path.join(cls.dir, "attempt.wav")
        cls.question = os.path.join(cls.dir, "question.wav")

        def sox(name, inputs, effects):
            path = os.path.join(cls.dir, name)
            subprocess.run(["sox", "-D", *inputs.split(), "-r", "44000", "-b", "16", "-c", "1",
                            path, *effects.split()], check=True)
            return path

        cls.silence = sox("silence.wav", "-r 44000 -n", "trim 0 2")
        cls.tiny = sox("tiny.wav", "-r 44000 -n", "synth 300s sine 440")
        cls.padded = sox("padded.wav", cls.attempt, "pad 1 1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def score(self, ref, attempt, *extra):
        r = run("score", *extra, ref, attempt)
        self.assertEqual(r.returncode, 0, r.stderr)
        return float(last_line(r.stdout))

    def test_file_against_itself_scores_top(self):
        r = run("score", self.ref, self.ref)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(last_line(r.stdout), "98.775")

    def test_same_melody_in_another_voice_beats_another_melody(self):
        same = self.score(self.ref, self.attempt)
        question = self.score(self.ref, self.question)
        self.assertGreater(same, 97.0)
        self.assertGreater(same, question + 1.5)

    def test_contours_file(self):
        csv = os.path.join(self.dir, "contours.csv")
        self.score(self.ref, self.attempt, "--contours", csv)
        with open(csv) as f:
            rows = [line.rstrip("\n").split(",") for line in f]
        self.assertEqual(rows[0], ["frame", "seconds", "attempt", "reference"])
        body = rows[1:]
        self.assertGreater(len(body), 50)
        for k, row in enumerate(body):
            self.assertEqual(int(row[0]), k)
            self.assertAlmostEqual(float(row[1]), 160 * k / 44000, places=4)
        voiced = [float(row[2]) for row in body if float(row[2]) != 1.0]
        self.assertGreater(len(voiced), 20)
        self.assertTrue(all(50 < v < 200 for v in voiced), voiced)   # normalised around e^4.6

    def test_f0_lines_and_trimming(self):
        lines = {}
        for name, args in (("trimmed", []), ("raw", ["--no-trim"])):
            r = run("f0", *args, self.padded)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines[name] = [l.split() for l in r.stdout.splitlines() if l[:1].isdigit()]
        # One second of silence on each side at 44,000 Hz is 275 frames; the
        # margins keep 16 of them on each side.
        self.assertAlmostEqual(len(lines["raw"]) - len(lines["trimmed"]), 2 * (275 - 16), delta=20)
        for k, (frame, seconds, f0, hz) in enumerate(lines["trimmed"]):
            self.assertEqual(int(frame), k)
            self.assertAlmostEqual(float(seconds), 160 * k / 44000, places=4)
            self.assertAlmostEqual(float(hz), float(f0) * 44000 / 16000, delta=0.02)
        voiced = [float(hz) for _, _, f0, hz in lines["trimmed"] if float(f0) > 0]
        self.assertGreater(len(voiced), 20)
        median = sorted(voiced)[len(voiced) // 2]
        self.assertTrue(150 < median < 400, median)   # a raised female voice

    def test_failures_are_reported(self):
        missing = os.path.join(self.dir, "missing.wav")
        text = os.path.join(self.dir, "notes.wav")
        with open(text, "w") as f:
            f.write("not a recording\n")
        cases = [
            (("score", self.ref, self.silence), 3, "too little voiced material"),
            (("score", self.tiny, self.ref), 1, "tiny.wav: too short to analyse: 300 samples"),
            (("score", self.ref, missing), 1, "missing.wav: No such file or directory"),
            (("score", missing, self.ref), 1, "missing.wav: No such file or directory"),
            (("score", text, self.ref), 1, "notes.wav: not a WAV file"),
            (("f0", missing), 1, "No such file or directory"),
            (("f0", self.tiny), 1, "too short to analyse"),
            (("score", self.ref), 2, "needs a reference and an attempt"),
            (("score", "--bogus", self.ref, self.ref), 2, "unknown option '--bogus'"),
            (("score", "--contours"), 2, "--contours needs a file name"),
            (("transmogrify",), 2, "unknown command 'transmogrify'"),
            ((), 2, "Usage: kelpix"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                if args[:1] == ("score",):
                    self.assertNotRegex(last_line(r.stdout), r"^\d+\.\d+$")

    def odd_wave(self, name, rate=44000, declared=None, fmt_size=16, keep=None):
        """The attempt's samples under a hand-made header."""
        import struct
        import wave
        with wave.open(self.attempt, "rb") as w:
            data = w.readframes(w.getnframes())
        data = data[:keep] if keep is not None else data
        fmt = struct.pack("<HHIIHH", 1, 1, rate, (rate * 2) & 0xFFFFFFFF, 2, 16)[:fmt_size]
        body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt
        body += b"data" + struct.pack("<I", len(data) if declared is None else declared) + data
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", min(len(body), 0xFFFFFFFF)) + body)
        return path

    def test_one_verdict_on_odd_files(self):
        fifo = os.path.join(self.dir, "pipe.wav")
        os.mkfifo(fifo)
        cases = [
            # (file, status, in the message, not in the message)
            (fifo, 1, "is a pipe (FIFO), not a WAV file", None),
            (self.dir, 1, "is a directory", None),
            ("/dev/null", 1, "is a device, not a WAV file", None),
            (self.odd_wave("unknown-size.wav", declared=0xFFFFFFFF, keep=120000), 0,
             "the header gives no length for the sound", "longer than"),
            (self.odd_wave("cut.wav", declared=200000, keep=120000), 0,
             "the file is cut short: its header declares 200000 bytes of sound, the file holds 120000", None),
            (self.odd_wave("rate.wav", rate=0xFFFFFFFF), 0, "sample rate of 4294967295 Hz", None),
            (self.odd_wave("rate0.wav", rate=0), 0, "sample rate of 0 Hz", None),
            (self.odd_wave("short-fmt.wav", fmt_size=14), 0, "1 channel(s), 0 bits", None),
        ]
        for path, status, message, absent in cases:
            for args in (("f0", path), ("score", path, self.ref)):
                with self.subTest(args=args):
                    r = subprocess.run([KELPIX, *args], capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(message, r.stderr)
                    if absent:
                        self.assertNotIn(absent, r.stderr)
        # A rate no recording has times the contour at 44000 Hz.
        r = run("f0", self.odd_wave("rate.wav", rate=0xFFFFFFFF))
        frame, seconds, f0, hz = [l for l in r.stdout.splitlines() if l.startswith("1 ")][0].split()
        self.assertAlmostEqual(float(seconds), 160 / 44000, places=4)
        self.assertAlmostEqual(float(hz), float(f0) * 44000 / 16000, delta=0.02)

    def test_help_and_version(self):
        for args, text in ((["--help"], "score REFERENCE.wav ATTEMPT.wav"),
                           (["score", "--help"], "--contours"),
                           (["f0", "--help"], "--no-trim"),
                           (["--version"], "kelpix ")):
            r = run(*args)
            self.assertEqual(r.returncode, 0)
            self.assertIn(text, r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
