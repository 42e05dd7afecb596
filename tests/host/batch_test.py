#!/usr/bin/env python3
"""kelpix score --batch and kelpix melody --batch against the one-at-a-time
commands, and the light start-up of score, f0 and help (none of the
libraries of the control, the sound devices or the web server loaded)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

KELPIX = os.environ.get("KELPIX", "kelpix")


def run(*args, stdin=subprocess.DEVNULL, cwd=None, env=None):
    return subprocess.run([KELPIX, *args], capture_output=True, text=True, timeout=120,
                          stdin=stdin, cwd=cwd, env=env)


class Batch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelpix_batch_")

        def sox(name, effects):
            subprocess.run(["sox", "-n", "-r", "44000", "-b", "16", "-c", "1",
                            os.path.join(cls.dir, name), *effects.split()], check=True)
            return name

        # Rising, falling and rise-fall tones: voiced throughout, different melodies.
        cls.files = [sox("rise.wav", "synth 1.5 sine 140-260 tremolo 4 30"),
                     sox("fall.wav", "synth 1.2 sine 280-150 tremolo 3 30"),
                     sox("rise2.wav", "synth 1.8 sine 160-300 tremolo 5 30"),
                     sox("arch.wav", "synth 1.5 sine 150-250 synth 1.5 sine amod 0.6 70")]
        cls.silent = sox("silent.wav", "trim 0 1")
        with open(os.path.join(cls.dir, "notes.txt"), "w") as f:
            f.write("not a sound\n")
        f = cls.files
        cls.good = [(f[0], f[1]), (f[2], f[0]), (f[3], f[3]), (f[1], f[2]), (f[0], f[3])]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write_list(self, text):
        path = os.path.join(self.dir, "list.tsv")
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def single(self, command, ref, att):
        r = run(command, ref, att, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        if command == "score":
            return r.stdout.strip()
        return re.match(r"match: ([0-9.]+)", r.stdout).group(1)

    def test_batch_equals_single_in_order_with_bad_lines(self):
        g = self.good
        # Bad lines in the middle: a missing file, no tab, a silent file, a
        # text file; a blank line and a CRLF line ending are no errors.
        lines = ["%s\t%s" % g[0], "%s\t%s\r" % g[1], "missing.wav\t%s" % g[0][0],
                 "%s %s" % g[2], "", "%s\t%s" % g[2], "%s\t%s" % (self.silent, g[3][0]),
                 "notes.txt\t%s" % g[3][1], "%s\t%s" % g[3], "%s\t%s" % g[4]]
        listed = self.write_list("\n".join(lines) + "\n")
        bad_lines = [3, 4, 7, 8]
        for command in ("score", "melody"):
            expected = ["%s\t%s\t%s" % (r, a, self.single(command, r, a)) for r, a in g]
            for jobs in ("1", "3"):
                with self.subTest(command=command, jobs=jobs):
                    r = run(command, "--batch", listed, "-j", jobs, cwd=self.dir)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stdout.splitlines(), expected)
                    failed = [int(n) for n in re.findall(r"^kelpix: %s: line (\d+): " % command,
                                                         r.stderr, re.M)]
                    self.assertEqual(sorted(set(failed)), bad_lines, r.stderr)
                    self.assertIn("4 of 9 lines", r.stderr)

    def test_all_good_from_standard_input(self):
        text = "".join("%s\t%s\n" % p for p in self.good)
        with open(self.write_list(text)) as listed:
            r = run("score", "--batch", "-", "--jobs=2", stdin=listed, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l.split("\t")[:2] for l in r.stdout.splitlines()], [list(p) for p in self.good])
        self.assertEqual(r.stderr, "")   # no progress line off a terminal, no tracker lines
        empty = run("score", "--batch", self.write_list("\n\n"), cwd=self.dir)
        self.assertEqual((empty.returncode, empty.stdout), (0, ""))

    def test_usage_and_list_errors(self):
        listed = self.write_list("%s\t%s\n" % self.good[0])
        cases = [
            (["score", "--batch", listed, self.files[0]], 2, "takes its pairs from the list"),
            (["score", "--batch", listed, "--contours", "c.csv"], 2, "--contours"),
            (["score", "--batch", listed, "-j", "0"], 2, "-j needs a number"),
            (["score", "--batch", listed, "-jx"], 2, "-j needs a number"),
            (["score", "-j", "2", self.files[0], self.files[1]], 2, "-j goes with --batch"),
            (["melody", "--batch", listed, "--json"], 2, "--json"),
            (["score", "--batch", "no-such-list.tsv"], 1, "no-such-list.tsv"),
            (["melody", "--batch", self.dir], 1, "cannot read"),
            (["score", "--batch", self.write_list("-\t%s\n" % self.files[0])], 1, "line 1: '-'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(*args, cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_help_names_batch_and_its_status(self):
        for command in ("score", "melody"):
            text = run(command, "--help").stdout
            self.assertIn("--batch LIST", text)
            self.assertIn("-j, --jobs N", text)
            self.assertIn("with --batch: any", text.replace("\n", " "))


class LightStartUp(unittest.TestCase):
    HEAVY = ("libasound", "libmicrohttpd", "libcurl", "libgnutls", "libssl", "libcrypto",
             "libkelpix_platform_wave", "libkelpix_platform_com", "kelpix-cmd-")

    def loaded(self, *args, cwd=None):
        env = dict(os.environ, LD_DEBUG="files")
        r = run(*args, cwd=cwd, env=env)
        return r, re.findall(r"file=(\S+)", r.stderr)

    def test_light_commands_load_none_of_the_heavy_libraries(self):
        d = tempfile.mkdtemp(prefix="kelpix_light_")
        try:
            wav = os.path.join(d, "a.wav")
            subprocess.run(["sox", "-n", "-r", "44000", "-b", "16", "-c", "1", wav,
                            "synth", "0.5", "sine", "200"], check=True)
            for args in (["--help"], ["--version"], ["f0", wav], ["score", wav, wav],
                         ["score", "--help"]):
                with self.subTest(args=args):
                    r, files = self.loaded(*args)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    heavy = [f for f in files if any(h in f for h in self.HEAVY)]
                    self.assertEqual(heavy, [])
            # The melody match loads its part and its audio libraries, no sound or network ones.
            r, files = self.loaded("melody", wav, wav)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertTrue(any("kelpix-cmd-melody.so" in f for f in files), files)
            self.assertEqual([f for f in files if any(h in f for h in self.HEAVY[:-1])], [])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_parts_run_their_commands(self):
        for command in ("serve", "practise", "register", "melody"):
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage: kelpix " + command, r.stdout.replace("register|unregister", "register"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
