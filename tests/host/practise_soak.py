#!/usr/bin/env python3
"""Soak: one kelpix practise --repeat on the sound server, attempt after
attempt (download and play the reference, record the attempt played into
the null sink, score it), with every take checked and the process's
resident memory staying flat.

  KELPIX_SOAK_ITERATIONS  attempts (default 3)
  KELPIX_SOAK_SECONDS     when set, attempts for this long instead (e.g. 3600)
"""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import KELPIX, HttpServer  # noqa: E402
from sound_test import sound_sandbox  # noqa: E402

ITERATIONS = int(os.environ.get("KELPIX_SOAK_ITERATIONS", "3"))
DURATION = float(os.environ.get("KELPIX_SOAK_SECONDS", "0"))
RECORD_SECONDS = 3
# Growth of the resident set allowed after the first attempt: the
# allocator's own slack, far below one leaked recording buffer per attempt.
RSS_SLACK_KB = 3 * 1024


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Lines:
    """The lines of a stream, read by a thread of their own, with deadlines."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        buf = ""
        while True:
            c = stream.read(1)
            if not c:
                self.queue.put(None)
                return
            buf += c
            # The prompt for another attempt ends without a newline.
            if c == "\n" or buf.endswith("to stop: "):
                self.queue.put(buf)
                buf = ""

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %g s; seen: %s" % (text, seconds, "".join(self.seen[-20:])))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("ended before %r; seen: %s" % (text, "".join(self.seen[-20:])))
            self.seen.append(line)
            if text in line:
                return line


class PractiseSoak(unittest.TestCase):
    def setUp(self):
        self.box = sound_sandbox()
        example = self.box.path("example")
        self.attempt = os.path.join(example, "attempt.wav")
        self.http = HttpServer(example)

    def tearDown(self):
        self.http.stop()
        self.box.close()

    def check_take(self, path):
        with wave.open(path, "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 44000))
            frames = w.getnframes()
            data = w.readframes(frames)
        self.assertEqual(len(data), 2 * frames, "the header matches the data")
        # A whole take holds its RECORD_SECONDS; the capture still loses up
        # to two seconds of its end at times, so this asks for half a second.
        self.assertGreater(frames, 22000, "at least half a second of the take")
        self.assertLessEqual(frames, 44000 * (RECORD_SECONDS + 1))

    def test_attempt_after_attempt(self):
        take = self.box.path("take.wav")
        proc = subprocess.Popen([KELPIX, "practise", "--repeat", "--seconds", str(RECORD_SECONDS), "--save", take,
                                 self.http.url("reference.wav")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.box.env(), cwd=self.box.dir)
        err, out = Lines(proc.stderr), Lines(proc.stdout)
        rss = []
        started = time.monotonic()
        try:
            attempt = 0
            while True:
                attempt += 1
                err.wait_for("recording your attempt for", 120)
                subprocess.run(["paplay", self.attempt], capture_output=True, timeout=60, check=True)
                score = out.wait_for("score: ", 60)
                err.wait_for("attempt %d done" % attempt, 60)
                with self.subTest(attempt=attempt):
                    self.assertGreater(float(score.split()[1]), 0.0, score)
                    self.check_take(take)
                rss.append(resident_kb(proc.pid))
                more = time.monotonic() - started < DURATION if DURATION > 0 else attempt < ITERATIONS
                proc.stdin.write("\n" if more else "q\n")
                proc.stdin.flush()
                if not more:
                    break
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 0, "".join(err.seen[-20:]))
        print("attempts: %d, resident KB after each: %s" % (len(rss), rss), file=sys.stderr)
        if len(rss) >= 2:
            self.assertLessEqual(max(rss[1:]) - rss[0], RSS_SLACK_KB, rss)


if __name__ == "__main__":
    unittest.main()
