#!/usr/bin/env python3
"""kelpix practise prints the melody match of the take after the control's
score, on the sound server of the sound_server fixture (a null sink whose
monitor is recorded)."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["KELPIX_SOURCE_DIR"], "tests", "host"))
from sound_test import sound_sandbox  # noqa: E402


class PractiseMelody(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = sound_sandbox()
        cls.example = cls.box.path("example")

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def test_melody_match_follows_the_score(self):
        reference = os.path.join(self.example, "reference.wav")
        saved = self.box.path("take.wav")
        proc = self.box.start("practise", "--no-play", "--seconds", "4", "--save", saved, reference)
        seen = ""
        for line in proc.stderr:
            seen += line
            if "recording" in line:
                break
        self.assertIn("recording", seen)
        player = subprocess.run(["paplay", os.path.join(self.example, "attempt.wav")], capture_output=True,
                                timeout=60)
        self.assertEqual(player.returncode, 0, player.stderr)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, seen + err)
        lines = out.splitlines()
        score = next(i for i, l in enumerate(lines) if l.startswith("score: "))
        melody = next((i for i, l in enumerate(lines) if l.startswith("melody: ")), None)
        self.assertIsNotNone(melody, out + err)
        self.assertGreater(melody, score, out)
        m = re.match(r"melody: (\d+) \((.+)\)$", lines[melody])
        self.assertIsNotNone(m, out)
        # The same figure as kelpix melody on the kept take.
        r = self.box.run("melody", reference, saved)
        self.assertEqual(r.returncode, 0, r.stderr)
        alone = float(re.match(r"match: (\d+\.\d)", r.stdout).group(1))
        self.assertEqual(int(m.group(1)), round(alone))
        self.assertGreater(alone, 55, r.stdout)


if __name__ == "__main__":
    unittest.main()
