#!/usr/bin/env python3
"""kelpix melody end to end, on recordings made with espeak-ng and sox."""
import json
import os
import subprocess
import tempfile
import unittest

KELPIX = os.environ["KELPIX"]


def run(*args):
    return subprocess.run([KELPIX, "melody", *args], capture_output=True, text=True, timeout=60)


class Melody(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name

        def make(name, *espeak, rate="44100", channels="1"):
            raw = os.path.join(d, "raw.wav")
            subprocess.run(["espeak-ng", *espeak, "-w", raw], check=True)
            subprocess.run(["sox", "-D", raw, "-r", rate, "-c", channels, os.path.join(d, name)], check=True)

        make("reference.wav", "-v", "en+f3", "you are coming home.")
        make("attempt.wav", "-v", "en+m3", "-s", "140", "you are coming home.", rate="48000", channels="2")
        make("question.wav", "-v", "en+m3", "-s", "140", "you are coming home?", rate="48000", channels="2")
        subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", os.path.join(d, "silence.wav"), "trim", "0", "1"],
                       check=True)
        with open(os.path.join(d, "text.wav"), "w") as f:
            f.write("not a sound file")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def json_of(self, ref, att):
        r = run("--json", self.path(ref), self.path(att))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_json_shape_and_ranking(self):
        same, other = self.json_of("reference.wav", "attempt.wav"), self.json_of("reference.wav", "question.wav")
        for j in (same, other):
            for key, kind in [("match", (int, float)), ("distance_semitones", (int, float)), ("meaning", str),
                              ("right", bool), ("feedback", list), ("reference", list), ("attempt", list),
                              ("short", bool)]:
                self.assertIsInstance(j[key], kind, key)
            self.assertTrue(0 <= j["match"] <= 100)
            self.assertEqual(len(j["reference"]), len(j["attempt"]))
            self.assertTrue(all(len(p) == 2 for p in j["reference"] + j["attempt"]))
            times = [p[0] for p in j["reference"]]
            self.assertEqual(times, sorted(times))
            for s in j["feedback"]:
                self.assertLessEqual(s["start"], s["end"])
                self.assertIn(" s ", s["text"])
        self.assertGreater(same["match"], other["match"])
        self.assertTrue(other["feedback"])

    def test_a_file_against_itself_matches_100(self):
        j = self.json_of("attempt.wav", "attempt.wav")
        self.assertEqual(j["match"], 100)
        self.assertEqual(j["distance_semitones"], 0)
        self.assertEqual(j["feedback"], [])

    def test_text_and_picture(self):
        png = self.path("contours.png")
        r = run("--png", png, self.path("reference.wav"), self.path("question.wav"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^match: \d+\.\d \(.+\)$")
        self.assertRegex(lines[1], r"^distance: \d+\.\d\d semitones$")
        self.assertTrue(any(l.startswith("feedback: at ") for l in lines))
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_exit_statuses(self):
        cases = [
            ([], 2), (["--bogus", "a", "b"], 2), ([self.path("reference.wav")], 2),
            ([self.path("reference.wav"), self.path("missing.wav")], 1),
            ([self.path("text.wav"), self.path("reference.wav")], 1),
            ([self.path("reference.wav"), self.path("silence.wav")], 3),
            (["--png", "/nonexistent-dir/x.png", self.path("reference.wav"), self.path("attempt.wav")], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout if status else "", "")
                self.assertTrue(r.stderr.startswith("kelpix: "), r.stderr)


if __name__ == "__main__":
    unittest.main()
