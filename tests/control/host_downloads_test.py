#!/usr/bin/env python3
"""What a user of kelpix play and practise sees of downloads and references:
a good download plays (also over an earlier one), a failed one is an error
with its reason within seconds (exit 1, never blamed on the sound device),
and a reference that is not a WAV file gets kelpix score's answer (exit 1,
its message, and practise's score -1) before any take is recorded. Sound on the simulated device."""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
from hostlib import MODULE, Sandbox, voiced_wav  # noqa: E402


class FaultServer:
    def __init__(self, directory):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_server.py"), directory],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()  # ends when the server prints or dies
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("fault_server.py did not start")
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        served = cls.box.path("served")
        os.mkdir(served)
        voiced_wav(os.path.join(served, "good.wav"), 200, 260, seconds=0.4, pad=0.05)
        cls.server = FaultServer(served)
        r = cls.box.run("register", "--module", MODULE)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.close()

    def run_kelpix(self, *args):
        start = time.monotonic()
        r = self.box.run(*args, timeout=60, KELPIX_WAVE_DRIVER="sim")
        return r, time.monotonic() - start

    def test_good_download_plays_again_and_again(self):
        # Each run finds the download of the one before in place.
        for _ in range(3):
            r, _ = self.run_kelpix("play", self.server.url("/files/good.wav"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("could not", r.stderr)

    def test_failed_download_is_an_error_with_its_reason(self):
        cases = [
            ("/404", "the server answered with status 404"),
            ("/401", "the server answered with status 401 (it asks for a login)"),
            ("/loop", "a redirect cannot be followed"),
            ("/cut", "the connection broke before the whole file arrived"),
            ("/chunkedcut", "the connection broke before the whole file arrived"),
            ("/html", "the server sent a file that is not a WAV file"),
            ("/empty", "the server sent an empty answer, not a WAV file"),
        ]
        for path, reason in cases:
            url = self.server.url(path)
            for command in (["play", url], ["practise", "--seconds", "1", url],
                            ["practise", "--no-play", "--seconds", "1", url]):
                with self.subTest(command=command[:-1], path=path):
                    r, took = self.run_kelpix(*command)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("kelpix: %s could not be downloaded: %s" % (url, reason), r.stderr)
                    self.assertNotIn("device", r.stderr)
                    # practise scores a reference it cannot use -1, as the control does.
                    self.assertEqual(r.stdout.startswith("score: -1.000 ("), command[0] == "practise", r.stdout)
                    self.assertLess(took, 20)

    def test_reference_that_is_not_a_wav_gets_the_answer_of_score(self):
        attempt = voiced_wav(self.box.path("attempt.wav"), 200, 260, seconds=0.6)
        with open(self.box.path("notes.txt"), "w") as f:
            f.write("not a recording\n")
        open(self.box.path("empty.wav"), "w").close()
        os.makedirs(self.box.path("folder.wav"), exist_ok=True)
        unreadable = self.box.path("locked.wav")
        voiced_wav(unreadable, 200, 260, seconds=0.3)
        os.chmod(unreadable, 0)
        os.mkfifo(self.box.path("pipe.wav"))  # read without blocking, or never
        names = ["notes.txt", "empty.wav", "folder.wav", "missing.wav", "pipe.wav"]
        if os.geteuid() != 0:  # root reads any file
            names.append("locked.wav")
        for name in names:
            reference = self.box.path(name)
            with self.subTest(reference=name):
                score = self.box.run("score", reference, attempt)
                self.assertEqual(score.returncode, 1, score.stderr)
                for extra in ([], ["--no-play"]):
                    r, _ = self.run_kelpix("practise", "--seconds", "1", *extra, reference)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(score.stderr.strip().splitlines()[0], r.stderr)
                    self.assertTrue(r.stdout.startswith("score: -1.000 ("), r.stdout)
                    self.assertNotIn("recording", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
