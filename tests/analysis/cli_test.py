#!/usr/bin/env python3
"""The kelpix tool end to end, on recordings made with espeak-ng and sox."""
import os
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from wavfile import read_data, wav_bytes  # noqa: E402

KELPIX = os.environ.get("KELPIX", "kelpix")
SOURCE_DIR = os.environ.get("KELPIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([KELPIX, *args], capture_output=True, text=True, timeout=120, stdin=stdin)


def help_statuses(command):
    """The exit statuses `kelpix COMMAND --help` lists."""
    text = run(command, "--help").stdout
    paragraph = text.split("Exit status:", 1)[1]
    return {int(n) for n in re.findall(r"(?:^|[,:]\s|\n)\s*(\d+) [a-z]", paragraph)}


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
            (("score", "--contours"), 2, "option '--contours' needs a file name"),
            (("transmogrify",), 2, "unknown command 'transmogrify'"),
            ((), 2, "missing command"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                if args and args[0] in ("score", "f0"):
                    self.assertIn(status, help_statuses(args[0]))

    def test_usage_errors_are_one_line_and_a_pointer_to_help(self):
        cases = [
            # (arguments, the one line, its help)
            (("scroe", "a", "b"), "unknown command 'scroe'; did you mean 'score'?", "kelpix --help"),
            (("practice",), "unknown command 'practice'; did you mean 'practise'?", "kelpix --help"),
            (("transmogrify",), "unknown command 'transmogrify'", "kelpix --help"),
            (("--verison",), "unknown option '--verison'; did you mean '--version'?", "kelpix --help"),
            (("score", "--contour", "c.csv", "a", "b"),
             "score: unknown option '--contour'; did you mean '--contours'?", "kelpix score --help"),
            (("score", "--cont=c.csv", "a", "b"),
             "score: unknown option '--cont=c.csv'; did you mean '--contours'?", "kelpix score --help"),
            (("score", "--bogus", "a", "b"), "score: unknown option '--bogus'", "kelpix score --help"),
            (("score", "-contours", "c.csv", "a", "b"),
             "score: unknown option '-contours'; did you mean '--contours'?", "kelpix score --help"),
            (("score", "-x", "a", "b"), "score: unknown option '-x'", "kelpix score --help"),
            (("f0", "--no-trm", "a"), "f0: unknown option '--no-trm'; did you mean '--no-trim'?", "kelpix f0 --help"),
            (("f0", "--no-trim=yes", "a"), "f0: option '--no-trim' takes no value", "kelpix f0 --help"),
            (("f0", "a", "b"), "f0: too many arguments: 'b'", "kelpix f0 --help"),
            (("score", "-", "-"), "score: only one of the files can be '-' (standard input)", "kelpix score --help"),
            (("melody", "--jsn", "a", "b"), "melody: unknown option '--jsn'; did you mean '--json'?",
             "kelpix melody --help"),
        ]
        for args, line, help_command in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, f"kelpix: {line}\nTry '{help_command}' for more information.\n")
                self.assertEqual(r.stdout, "")

    def test_standard_output_carries_data_only(self):
        r = run("score", self.ref, self.attempt)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^\d+\.\d{3}\n$")
        self.assertIn("done", r.stderr)
        r = run("f0", self.ref)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "# frame seconds f0 hz")
        for line in lines[1:]:
            self.assertRegex(line, r"^\d+ \d+\.\d{4} \d+\.\d\d \d+\.\d\d$")
        self.assertIn("done", r.stderr)

    def test_dash_reads_standard_input_and_double_dash_ends_options(self):
        with open(self.ref, "rb") as f:
            piped = run("score", "-", self.attempt, stdin=f)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, run("score", self.ref, self.attempt).stdout)
        with open(self.attempt, "rb") as f:
            piped = run("f0", "--", "-", stdin=f)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, run("f0", self.attempt).stdout)
        # A file whose name looks like an option, after "--".
        odd = os.path.join(self.dir, "--contours")
        shutil.copy(self.ref, odd)
        r = subprocess.run([KELPIX, "score", "--", "--contours", "reference.wav"], capture_output=True,
                           text=True, timeout=60, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "98.775\n")
        # Messages name standard input as such; nothing is left behind.
        tmp = tempfile.mkdtemp(dir=self.dir)
        with open(self.tiny, "rb") as f:
            r = subprocess.run([KELPIX, "score", "-", self.ref], capture_output=True, text=True, timeout=60,
                               stdin=f, env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("standard input: too short to analyse", r.stderr)
        self.assertEqual(os.listdir(tmp), [])

    def test_signals_end_with_their_status_and_leave_nothing(self):
        # The signal comes as soon as the private directory appears, the moment
        # it is made, again and again: a copy not yet recorded would stay.
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            for attempt in range(25):
                with self.subTest(signal=sig, attempt=attempt):
                    tmp = tempfile.mkdtemp(dir=self.dir)
                    # Waits on a standard input that never ends.
                    p = subprocess.Popen([KELPIX, "score", "-", self.ref], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=dict(os.environ, TMPDIR=tmp))
                    try:
                        deadline = time.monotonic() + 30
                        while not os.listdir(tmp) and time.monotonic() < deadline:
                            pass
                        self.assertTrue(os.listdir(tmp), "standard input is not being read")
                        p.send_signal(sig)
                        p.communicate(timeout=30)
                    finally:
                        p.kill()
                        p.wait(timeout=30)
                    self.assertEqual(p.returncode, status)
                    self.assertEqual(os.listdir(tmp), [])
            self.assertIn(status, help_statuses("score"))

    def test_files_that_are_not_16_bit_mono_get_a_plain_warning(self):
        def sox(name, *fmt):
            path = os.path.join(self.dir, name)
            subprocess.run(["sox", "-D", self.ref, *fmt, path], check=True)
            return path
        cases = [
            (sox("stereo.wav", "-c", "2"), "is 16-bit stereo"),
            (sox("deep.wav", "-b", "24"), "is 24-bit mono"),
            (sox("float.wav", "-e", "floating-point", "-b", "32"), "is 32-bit float mono"),
            (sox("byte.wav", "-b", "8"), "is 8-bit mono"),
        ]
        for path, kind in cases:
            with self.subTest(path=path):
                # Read as 16-bit mono, the data may not even look voiced.
                r = run("score", path, self.attempt)
                self.assertIn(r.returncode, (0, 3), r.stderr)
                self.assertIn(f"{os.path.basename(path)} {kind}; kelpix reads every file as 16-bit mono", r.stderr)
                self.assertIn("the score is meaningless", r.stderr)
                self.assertIn(f"sox {path} -b 16 -c 1 OUT.wav", r.stderr)
                # The advice works: the converted file draws no warning.
                fixed = os.path.join(self.dir, "fixed.wav")
                subprocess.run(["sox", path, "-b", "16", "-c", "1", fixed], check=True)
                r = run("score", fixed, self.attempt)
                self.assertNotIn("warning", r.stderr)
        with open(cases[0][0], "rb") as f:
            r = run("f0", "-", stdin=f)
        self.assertIn("standard input is 16-bit stereo", r.stderr)
        self.assertIn("the contour is meaningless", r.stderr)
        self.assertIn("sox IN -b 16 -c 1 OUT.wav", r.stderr)

    def odd_wave(self, name, rate=44000, declared=None, fmt_size=16, keep=None):
        """The attempt's samples under a hand-made header."""
        data = read_data(self.attempt)
        data = data[:keep] if keep is not None else data
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(wav_bytes(data, rate=rate, fmt_size=fmt_size, declared=declared))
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
            (self.odd_wave("short-fmt.wav", fmt_size=14), 0, "is mono, of no stated sample size", None),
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
