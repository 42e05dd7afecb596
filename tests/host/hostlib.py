"""Helpers of the container tests: running kelpix with a private registry and
temporary directory, synthetic voiced WAV files, PNG pixels, a local HTTP
server."""
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave
import zlib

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
    frames = bytearray()
    n_pad = int(pad * rate)
    frames += b"\0\0" * n_pad
    n = int(seconds * rate)
    phase = 0.0
    for i in range(n):
        t = i / n
        f = f_start + (f_end - f_start) * t
        phase += 2 * math.pi * f / rate
        env = math.sin(math.pi * t) ** 0.5
        v = sum(math.sin(k * phase) / k for k in range(1, 6))
        frames += struct.pack("<h", int(round(9000 * env * v)))
    frames += b"\0\0" * n_pad
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return path


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, ctype = ihdr[:4]
    assert depth == 8 and ctype == 2, "expected 8-bit RGB"
    raw = zlib.decompress(idat)
    stride = 3 * w
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ft = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 3] if x >= 3 else 0
            b = prev[x]
            c = prev[x - 3] if x >= 3 else 0
            if ft == 1:
                line[x] = (line[x] + a) & 255
            elif ft == 2:
                line[x] = (line[x] + b) & 255
            elif ft == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, 3)])
        prev = line
    return w, h, rows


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
