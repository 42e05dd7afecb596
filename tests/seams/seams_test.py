"""Each case: a library's include path lets it include what it owns or links
and refuses a header of any other folder.

  seams_test.py COMPILER "TARGET|ALLOWED|FORBIDDEN|DIR:DIR..." ...
"""
import os
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

COMPILER = sys.argv[1]
CASES = [arg.split("|") for arg in sys.argv[2:]]


def compile_include(header, dirs):
    """(ok, diagnostics) of compiling a file that only includes `header`."""
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
        f.write('#include "%s"\n' % header)
        f.flush()
        cmd = [COMPILER, "-std=c++20", "-fsyntax-only"] + ["-I" + d for d in dirs.split(":") if d] + [f.name]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        return r.returncode == 0, r.stderr


class Seams(unittest.TestCase):
    def test_cases_given(self):
        self.assertTrue(CASES)

    def test_each_library_sees_only_its_own_and_linked_headers(self):
        # The compilations run side by side; their verdicts are read in order.
        with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            results = [(pool.submit(compile_include, allowed, dirs), pool.submit(compile_include, forbidden, dirs))
                       for _, allowed, forbidden, dirs in CASES]
        for (target, allowed, forbidden, _), (allowed_result, forbidden_result) in zip(CASES, results):
            with self.subTest(target=target):
                ok, err = allowed_result.result()
                self.assertTrue(ok, "%s cannot include %s:\n%s" % (target, allowed, err))
                ok, err = forbidden_result.result()
                self.assertFalse(ok, "%s can include %s" % (target, forbidden))
                self.assertIn(forbidden, err)
                self.assertIn("No such file", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
