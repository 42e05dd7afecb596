#!/usr/bin/env python3
"""kelpix as a container of the control, without sound: registration through
a private registry, and the control's drawing compared with stored pictures.

  container_test.py --regenerate   rewrites the stored pictures in data/
"""
import os
import re
import glob
import itertools
import signal
import shutil
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import (DATA_DIR, GREEN, MODULE, RED, Sandbox, count_colour, read_png,  # noqa: E402
                     voiced_wav)
from wavfile import read_data, wav_bytes  # noqa: E402 (hostlib puts tests/common on the path)

# The stored pictures: name -> arguments of kelpix view (files of the sandbox).
PICTURES = {
    "view_wave.png": ["view", "rise.wav", "--size", "160x60"],
    "view_compare.png": ["view", "fall.wav", "--compare", "rise.wav", "--size", "160x60"],
}


def make_inputs(box):
    voiced_wav(box.path("rise.wav"), 220, 330)
    voiced_wav(box.path("fall.wav"), 300, 230)


class Registration(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        make_inputs(self.box)

    def tearDown(self):
        self.box.close()

    def view(self, *extra):
        return self.box.run("view", "rise.wav", "--png", "out.png", *extra)

    def test_first_run_registers_and_second_finds_it(self):
        self.assertFalse(os.path.exists(self.box.registry))
        first = self.view("--module", MODULE)
        self.assertEqual(first.returncode, 0, first.stderr)
        # Information, not a warning.
        self.assertIn("kelpix: registered the control module", first.stderr)
        self.assertNotIn("warning", first.stderr)
        registry = self.box.registry_text()
        self.assertIn("KELPIX.KelpixCtrl.1", registry)
        self.assertIn(os.path.realpath(MODULE), registry)
        # Found through the registry: no module named, none next to the program needed.
        second = self.view()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("registered", second.stderr)
        self.assertEqual(self.box.registry_text(), registry)

    def test_register_and_unregister_commands(self):
        r = self.box.run("register", "--module", MODULE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("KELPIX.KelpixCtrl.1", self.box.registry_text())
        r = self.box.run("unregister")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("KELPIX.KelpixCtrl.1", self.box.registry_text())
        # A second one has nothing to remove, and says so.
        r = self.box.run("unregister")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("KELPIX.KelpixCtrl.1 is not registered", r.stderr)
        self.assertNotIn("0x", r.stderr)

    def test_registration_failures_are_reported(self):
        cases = [
            (["register", "--module", "missing.so"], "not found"),
            (["view", "rise.wav", "--png", "o.png", "--module", "rise.wav"], "cannot load"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertIn(text, r.stderr)
        # A registry file that cannot be written is named, with the reason
        # (a file where its directory should be stops root as well).
        blocker = self.box.path("not-a-dir")
        open(blocker, "w").close()
        for registry, reason in ((os.path.join(blocker, "registry"), "Not a directory"),
                                 (self.box.dir, "it is a directory")):
            for args in (["register", "--module", MODULE], ["view", "rise.wav", "--png", "o.png", "--module", MODULE]):
                with self.subTest(registry=registry, args=args):
                    r = self.box.run(*args, KELPIX_REGISTRY=registry)
                    self.assertEqual(r.returncode, 5, r.stderr)
                    self.assertIn(f"cannot write the registry file {registry}: {reason}", r.stderr)
                    self.assertNotIn("0x", r.stderr)

    def test_stale_registration_is_replaced(self):
        # A registry naming a module that is gone: the next run registers anew.
        copy = self.box.path("kelpix.so")
        shutil.copy(MODULE, copy)
        self.assertEqual(self.box.run("register", "--module", copy).returncode, 0)
        os.remove(copy)
        r = self.view("--module", MODULE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("registered the control module", r.stderr)


class Pictures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        make_inputs(cls.box)
        r = cls.box.run("register", "--module", MODULE)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def draw(self, name):
        out = self.box.path(name)
        r = self.box.run(*PICTURES[name], "--png", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out, r

    def test_pictures_match_the_stored_ones(self):
        for name in PICTURES:
            with self.subTest(picture=name):
                out, _ = self.draw(name)
                got = read_png(out)
                want = read_png(os.path.join(DATA_DIR, name))
                self.assertEqual(got[:2], want[:2])
                diff = sum(a != b for ra, rb in zip(got[2], want[2]) for a, b in zip(ra, rb))
                self.assertEqual(diff, 0, "%d pixels differ" % diff)

    def test_pictures_show_what_they_draw(self):
        # Guards the stored pictures themselves: the waveform in red, the
        # comparison with both contours.
        _, _, wave_rows = read_png(os.path.join(DATA_DIR, "view_wave.png"))
        self.assertGreater(count_colour(wave_rows, RED), 200)
        self.assertEqual(count_colour(wave_rows, GREEN), 0)
        w, h, rows = read_png(os.path.join(DATA_DIR, "view_compare.png"))
        self.assertEqual((w, h), (160, 60))
        self.assertGreater(count_colour(rows, RED), 50)
        self.assertGreater(count_colour(rows, GREEN), 50)

    def test_compare_prints_the_score_of_kelpix_score(self):
        # view FILE --compare REFERENCE scores FILE as the attempt, as
        # kelpix score REFERENCE FILE does (a shorter FILE scores otherwise
        # in the other role); standard output is the score alone.
        voiced_wav(self.box.path("short.wav"), 200, 320, seconds=0.7)
        r = self.box.run("view", "short.wav", "--compare", "rise.wav", "--png", "short.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^score: \d+\.\d{3} \([^\n]*\)\n$")
        self.assertIn("done", r.stderr)
        same = self.box.run("score", "rise.wav", "short.wav").stdout.strip()
        swapped = self.box.run("score", "short.wav", "rise.wav").stdout.strip()
        self.assertNotEqual(same, swapped)
        self.assertEqual(r.stdout.split()[1], same)
        # FILE from standard input gives the same score and picture.
        with open(self.box.path("short.wav"), "rb") as f:
            piped = self.box.run("view", "-", "--compare", "rise.wav", "--png", "piped.png", stdin=f)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, r.stdout)
        self.assertEqual(read_png(self.box.path("piped.png")), read_png(self.box.path("short.png")))

    def test_bad_input_and_usage(self):
        cases = [
            (["view", "nothing.wav", "--png", "o.png"], 1, "nothing.wav: No such file or directory"),
            (["view", "rise.wav"], 2, "--png"),
            (["view", "rise.wav", "--png", "o.png", "--size", "0x10"], 2, "--size"),
            (["view", "rise.wav", "--compare", "http://x/y.wav", "--png", "o.png", "--page-url", "file:///"], 2,
             "--page-url"),
            (["record", "--seconds", "99", "o.wav"], 2, "--seconds needs a whole number of seconds from 1 to 43"),
            (["record", "--seconds", "0", "o.wav"], 2, "from 1 to 43"),
            (["practise", "--seconds=0", "rise.wav"], 2, "from 1 to 43"),
            (["record", "--second", "3", "o.wav"], 2, "unknown option '--second'; did you mean '--seconds'?"),
            (["view", "rise.wav", "--pgn", "o.png"], 2, "unknown option '--pgn'; did you mean '--png'?"),
            (["practise", "--no-ply", "rise.wav"], 2, "unknown option '--no-ply'; did you mean '--no-play'?"),
            (["unregister", "extra"], 2, "unexpected argument 'extra'"),
            (["practise"], 2, "needs a reference"),
            # Outputs that cannot be written stop the command before it records.
            (["record", "--seconds", "1", "missing/o.wav"], 1, "cannot write missing/o.wav: missing: No such file"),
            (["record", "--seconds", "1", "."], 1, "cannot write .: it is a directory"),
            (["practise", "--no-play", "--save", "missing/o.wav", "rise.wav"], 1, "cannot write missing/o.wav"),
            (["practise", "--no-play", "--png", "missing/o.png", "rise.wav"], 1, "cannot write missing/o.png"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("recording", r.stderr)
                if status == 2:
                    self.assertEqual(len(r.stderr.splitlines()), 2, r.stderr)
                    self.assertIn(f"Try 'kelpix {args[0]} --help' for more information.", r.stderr)
                self.assertIn(str(status), self.box.run(args[0], "--help").stdout.split("Exit status:")[1])


class Files(unittest.TestCase):
    """The files the commands write and read: outputs replaced only when
    complete, a private temporary directory per process, and one verdict on
    what is not a WAV file."""

    def setUp(self):
        self.box = Sandbox()
        make_inputs(self.box)
        self.assertEqual(self.box.run("register", "--module", MODULE).returncode, 0)

    def tearDown(self):
        self.box.close()

    def assert_take(self, path, seconds):
        with wave.open(path, "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 44000))
            self.assertAlmostEqual(w.getnframes() / 44000, seconds, delta=0.05)

    def test_record_replaces_its_output_only_when_complete(self):
        out = self.box.path("take.wav")
        shutil.copy(self.box.path("rise.wav"), out)
        r = self.box.run("record", "--seconds", "1", "take.wav")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_take(out, 1.0)
        self.assertEqual([f for f in os.listdir(self.box.dir) if f.startswith(".take.wav")], [])

        # On a full file system the earlier take survives whole.
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        full = self.box.path("full")
        os.mkdir(full)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            old = os.path.join(full, "take.wav")
            voiced_wav(old, 200, 250, seconds=0.2, pad=0)   # 17.6 KB; the 1 s take needs 88 KB
            before = open(old, "rb").read()
            r = self.box.run("record", "--seconds", "1", os.path.join("full", "take.wav"))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("the disk is full", r.stderr)
            self.assertIn("it is unchanged", r.stderr)
            self.assertNotIn("wrote", r.stderr)
            self.assertEqual(open(old, "rb").read(), before)
            self.assertEqual(os.listdir(full), ["take.wav"])
            # The take itself is kept, where the message says.
            kept = re.search(r"the take is kept in (\S+\.wav)", r.stderr)
            self.assertTrue(kept, r.stderr)
            self.assert_take(kept.group(1), 1.0)
        finally:
            subprocess.run(["umount", "-l", full], check=False)

    def test_practise_warns_of_a_reference_that_is_not_16_bit_mono(self):
        stereo = self.box.path("stereo.wav")
        subprocess.run(["sox", self.box.path("rise.wav"), "-c", "2", stereo], check=True)
        for name, source in (("stereo.wav", None), ("-", stereo)):
            with self.subTest(reference=name):
                stdin = open(source, "rb") if source else subprocess.DEVNULL
                try:
                    r = self.box.run("practise", "--no-play", "--seconds", "1", name, stdin=stdin)
                finally:
                    if source:
                        stdin.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("is 16-bit stereo; kelpix reads every file as 16-bit mono", r.stderr)
                self.assertIn("the score is meaningless", r.stderr)
                self.assertIn("sox %s -b 16 -c 1 OUT.wav" % ("stereo.wav" if source is None else "IN"), r.stderr)
                self.assertRegex(r.stdout, r"^score: \d+\.\d{3} \([^\n]*\)\n")

    def test_sigterm_finishes_the_take_and_exits_143(self):
        p = self.box.start("record", "--seconds", "20", "take.wav")
        try:
            # Signalled once the take holds sound.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None:
                takes = glob.glob(os.path.join(self.box.tmp, "kelpix-*", "recout.wav"))
                if takes and os.path.getsize(takes[0]) > 44 + 8800:
                    break
                time.sleep(0.02)
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=60)
        finally:
            p.kill()
            p.wait(timeout=30)
        self.assertEqual(p.returncode, 143, err)
        self.assertIn("recording stopped", err)
        self.assertIn("wrote take.wav", err)
        with wave.open(self.box.path("take.wav"), "rb") as w:
            self.assertLess(w.getnframes() / 44000, 20)

    def test_each_process_has_a_private_temporary_directory(self):
        # A link planted where a shared directory would hold the recording.
        target = self.box.path("precious.txt")
        with open(target, "w") as f:
            f.write("keep")
        os.symlink(target, os.path.join(self.box.tmp, "recout.wav"))
        runs = [self.box.start("record", "--seconds", "1", "take%d.wav" % i) for i in range(2)]
        for i, p in enumerate(runs):
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            self.assert_take(self.box.path("take%d.wav" % i), 1.0)
        with open(target) as f:
            self.assertEqual(f.read(), "keep")
        # Each run's directory is gone with it.
        self.assertEqual(os.listdir(self.box.tmp), ["recout.wav"])

    def test_what_is_not_a_wav_file_gets_one_verdict(self):
        fifo = self.box.path("pipe.wav")
        os.mkfifo(fifo)
        rise = read_data(self.box.path("rise.wav"))
        # A "fmt " chunk of 14 bytes: the reader takes what is there.
        with open(self.box.path("short-fmt.wav"), "wb") as f:
            f.write(wav_bytes(rise, fmt_size=14))
        cases = [
            ("pipe.wav", 1, "is a pipe (FIFO), not a WAV file"),
            (".", 1, "is a directory"),
            ("short-fmt.wav", 0, "is mono, of no stated sample size; kelpix reads every file as 16-bit mono"),
        ]
        for name, status, text in cases:
            for args in (["f0", name], ["view", name, "--png", "o.png"]):
                with self.subTest(args=args):
                    r = self.box.run(*args, timeout=30)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(text, r.stderr)
        r = self.box.run("play", "pipe.wav", timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("not a regular file", r.stderr)
        # What is no WAV file is called that, once, in every command: text,
        # and a header whose RIFF chunk ends before the sound (which the
        # control could not play either).
        with open(self.box.path("notes.wav"), "w") as f:
            f.write("not a recording\n")
        with open(self.box.path("cut-riff.wav"), "wb") as f:
            f.write(wav_bytes(rise, riff_size=4 + 8 + 16))  # "WAVE" and the format chunk
        for name, args in itertools.product(("notes.wav", "cut-riff.wav"), (
                ["f0", "{}"], ["view", "{}", "--png", "o.png"], ["play", "{}"],
                ["view", "rise.wav", "--compare", "{}", "--png", "o.png"], ["practise", "--no-play", "{}"])):
            args = [a.format(name) for a in args]
            with self.subTest(args=args):
                r = self.box.run(*args, timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("not a WAV file"), 1, r.stderr)
                self.assertNotIn("RIFF", r.stderr)
                self.assertNotIn("kelpix: kelpix", r.stderr.lower())


def regenerate():
    box = Sandbox()
    try:
        make_inputs(box)
        assert box.run("register", "--module", MODULE).returncode == 0
        for name, args in PICTURES.items():
            r = box.run(*args, "--png", os.path.join(DATA_DIR, name))
            assert r.returncode == 0, r.stderr
            print("wrote", os.path.join(DATA_DIR, name))
    finally:
        box.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--regenerate"]:
        regenerate()
    else:
        unittest.main()
