"""Helpers of the container tests: running kelpix with a private registry and
temporary directory, synthetic voiced WAV files, PNG pixels, a local HTTP
server."""
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pngfile import read_png  # noqa: E402,F401 (the container tests' PNG reader)
from wavfile import write_wav  # noqa: E402

KELPIX = os.environ.get("KELPIX", "kelpix")
MODULE = os.environ.get("KELPIX_MODULE", "")
SOURCE_DIR = os.environ.get("KELPIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# Default pens of the control (COLORREF 0x00BBGGRR) as RGB.
RED = (255, 0, 0)      # colorFG: the waveform, the reference's contour
GREEN = (0, 255, 0)    # colorFG2: the attempt's contour


class Sandbox:
    """A directory holding the registry file and the temporary directory of one test."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelpix_host_")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.registry = os.path.join(self.dir, "registry")

    def env(self, **extra):
        env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        env["KELPIX_REGISTRY"] = self.registry
        env["TMPDIR"] = self.tmp
        env.update(extra)
        return env

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, *args, timeout=120, stdin=subprocess.DEVNULL, **extra):
        return subprocess.run([KELPIX, *args], capture_output=True, text=True, timeout=timeout,
                              stdin=stdin, env=self.env(**extra), cwd=self.dir)

    def start(self, *args, **extra):
        return subprocess.Popen([KELPIX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL, env=self.env(**extra), cwd=self.dir)

    def registry_text(self):
        with open(self.registry) as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def voiced_wav(path, f_start, f_end, seconds=1.0, rate=44000, pad=0.25):
    """A vowel-like tone whose pitch glides from f_start to f_end Hz, with
    silence around it; the same bytes on every machine."""
    n_pad = int(pad * rate)
    samples = [0] * n_pad
    n = int(seconds * rate)
    phase = 0.0
    for i in range(n):
        t = i / n
        f = f_start + (f_end - f_start) * t
        phase += 2 * math.pi * f / rate
        env = math.sin(math.pi * t) ** 0.5
        v = sum(math.sin(k * phase) / k for k in range(1, 6))
        samples.append(int(round(9000 * env * v)))
    samples += [0] * n_pad
    return write_wav(path, samples, rate)


def count_colour(rows, rgb):
    return sum(row.count(rgb) for row in rows)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """Python's http.server over a directory, on a free port of 127.0.0.1."""

    def __init__(self, directory):
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
                                      "--directory", directory],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("http.server did not start")

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def score_line(text):
    """The score that practise or view printed."""
    for line in text.splitlines():
        if line.startswith("score: "):
            return line[len("score: "):].split(" ")[0]
    return None


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""
