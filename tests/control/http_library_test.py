#!/usr/bin/env python3
"""The HTTP library (libcurl, and through it the TLS libraries) is loaded only
by a command that downloads: practise and play of local files map none of
them, a download loads and uses them, and where libcurl cannot be loaded a
download fails with that reason while local files still play. The loaded
libraries are those the dynamic loader reports (LD_DEBUG=libs). Sound on the
simulated device."""
import ctypes
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
from hostlib import KELPIX, MODULE, HttpServer, Sandbox, voiced_wav  # noqa: E402

NETWORK_LIBRARIES = re.compile(r"/lib(curl|ssl|crypto|gnutls|nettle|hogweed)\.so[.0-9]*$")


def find_libcurl():
    """The file the loader takes for libcurl.so.4 (loaded into this process to see which)."""
    try:
        ctypes.CDLL("libcurl.so.4")
    except OSError:
        return None
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "/libcurl.so" in path:
                return os.path.realpath(path)
    return None


class HttpLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        served = cls.box.path("served")
        os.mkdir(served)
        cls.reference = voiced_wav(cls.box.path("reference.wav"), 200, 260, seconds=0.4, pad=0.05)
        voiced_wav(os.path.join(served, "good.wav"), 200, 260, seconds=0.4, pad=0.05)
        cls.server = HttpServer(served)
        r = cls.box.run("register", "--module", MODULE)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.close()

    def loaded(self, *args, prefix=()):
        """Runs kelpix (after `prefix`); its result and the libraries it loaded."""
        with tempfile.TemporaryDirectory(dir=self.box.tmp) as logs:
            env = self.box.env(KELPIX_WAVE_DRIVER="sim", LD_DEBUG="libs", LD_DEBUG_OUTPUT=os.path.join(logs, "ld"))
            r = subprocess.run([*prefix, KELPIX, *args], capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL, env=env, cwd=self.box.dir)
            libraries = set()
            for log in glob.glob(os.path.join(logs, "ld.*")):
                with open(log, errors="replace") as f:
                    for line in f:
                        m = re.search(r"calling init: (\S+)", line)
                        if m:
                            libraries.add(m.group(1))
        return r, libraries

    def network(self, libraries):
        return sorted(l for l in libraries if NETWORK_LIBRARIES.search(l))

    def test_local_files_load_no_http_or_tls_library(self):
        for command in (["play", self.reference], ["practise", "--seconds", "1", self.reference]):
            with self.subTest(command=command[0]):
                r, libraries = self.loaded(*command)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The control was loaded, and with it the HTTP client's platform library.
                self.assertTrue(any(l.endswith("/kelpix.so") for l in libraries), sorted(libraries))
                self.assertTrue(any("libkelpix_platform_inet" in l for l in libraries), sorted(libraries))
                self.assertEqual(self.network(libraries), [])

    def test_a_download_loads_libcurl(self):
        r, libraries = self.loaded("play", self.server.url("good.wav"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any("/libcurl.so" in l for l in libraries), sorted(libraries))

    def test_without_libcurl_a_download_fails_with_the_reason(self):
        libcurl = find_libcurl()
        if libcurl is None:
            self.skipTest("the loader's cache names no libcurl.so.4")
        # A private mount namespace where the library is an empty file.
        hide = ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', libcurl]
        probe = subprocess.run([*hide, "true"], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot hide libcurl in a mount namespace: " + probe.stderr.strip())
        url = self.server.url("good.wav")
        for command in (["play", url], ["practise", "--no-play", "--seconds", "1", url]):
            with self.subTest(command=command[0]):
                r, libraries = self.loaded(*command, prefix=hide)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("kelpix: %s could not be downloaded: the HTTP library (libcurl) cannot be loaded" % url,
                              r.stderr)
                self.assertNotIn("device", r.stderr)
                self.assertEqual(self.network(libraries), [])
        r, _ = self.loaded("play", self.reference, prefix=hide)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
