#!/usr/bin/env python3
"""The manual page and the bash completion against the program's own --help.

Usage: docs_test.py KELPIX SOURCE_DIR
Checks that the manual page renders without warnings, names the program's
version, has a section for every command with every option of its --help,
describes every exit status a --help lists, and that the completion offers every command and option and the right files.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

KELPIX = SOURCE = None


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


def commands():
    out = run(KELPIX, "--help").stdout
    block = out.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines() if line.strip()]


def options(command):
    """Long options of `kelpix COMMAND --help`: option lines and the usage line."""
    out = run(KELPIX, command, "--help").stdout
    found = set(re.findall(r"^\s+(?:-[a-z], )?(--[a-z][a-z0-9-]*)", out, re.M))
    usage = next((l for l in out.splitlines() if l.startswith("Usage:")), "")
    found |= set(re.findall(r"\[(--[a-z][a-z0-9-]*)", usage))
    return found


def exit_statuses(command):
    """The statuses the "Exit status:" paragraph of `kelpix COMMAND --help` lists."""
    out = run(KELPIX, command, "--help").stdout
    paragraph = out.split("Exit status:", 1)[1].split("\n\n", 1)[0] if "Exit status:" in out else ""
    return re.findall(r"(?:^|[,:]\s|\n)\s*(\d+) [a-z]", paragraph)


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = os.path.join(SOURCE, "doc", "kelpix.1")
        r = run("groff", "-man", "-Tascii", "-P-cbou", "-ww", cls.page)
        cls.warnings = r.stderr
        cls.text = r.stdout
        # Sections of the COMMANDS part, by their title line.
        body = cls.text.split("\nCOMMANDS\n", 1)[1].split("\nOPTIONS\n", 1)[0]
        cls.sections = {}
        for part in re.split(r"\n(?=   kelpix )", "\n" + body):
            title = part.strip().splitlines()[0] if part.strip() else ""
            for name in re.findall(r"kelpix ([a-z0-9-]+)", title):
                cls.sections[name] = part

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        self.assertIn("NAME", self.text)

    def test_names_the_version(self):
        version = run(KELPIX, "--version").stdout.split()[-1]
        with open(self.page) as f:
            header = next(l for l in f if l.startswith(".TH "))
        self.assertIn(f'"kelpix {version}"', header)

    def test_every_command_and_option_is_described(self):
        for command in commands():
            with self.subTest(command=command):
                self.assertIn(command, self.sections, "no section for the command")
                section = self.sections[command]
                for option in sorted(options(command) - {"--help"}):
                    # Commands may describe the container options "as for practise".
                    where = section
                    if option not in section and "as for practise" in " ".join(section.split()):
                        where = self.sections["practise"]
                    self.assertIn(option, where, f"{option} of {command} not described")


    def test_every_exit_status_is_described(self):
        section = self.text.split("\nEXIT STATUS\n", 1)[1].split("\nENVIRONMENT\n", 1)[0]
        for command in commands():
            with self.subTest(command=command):
                for status in exit_statuses(command):
                    self.assertRegex(section, rf"(?m)^\s+{status}\s", f"exit status {status} of {command}")


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        for name in ("a.wav", "B.WAV", "notes.txt", "view.png", "c.csv", "kelpix.so"):
            open(os.path.join(cls.dir.name, name), "w").close()
        os.mkdir(os.path.join(cls.dir.name, "sub"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def complete(self, line):
        """The completions bash offers for the last word of `line` ('' after a space)."""
        words = shlex.split(line) + ([""] if line.endswith(" ") else [])
        words[0] = KELPIX
        script = (f"source {shlex.quote(os.path.join(SOURCE, 'completion', 'kelpix.bash'))} || exit 3\n"
                  f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\n"
                  "_kelpix\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
        r = run("bash", "--norc", "-c", script, cwd=self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(w for w in r.stdout.splitlines() if w)

    def test_commands_and_their_options(self):
        names = commands()
        self.assertEqual(self.complete("kelpix "), sorted(names))
        self.assertEqual(self.complete("kelpix --"), ["--help", "--version"])
        for command in names:
            with self.subTest(command=command):
                self.assertIn(command, self.complete(f"kelpix {command[:2]}"))
                self.assertEqual(set(self.complete(f"kelpix {command} --")), options(command) | {"--help"})

    def test_arguments_complete_to_the_right_files(self):
        cases = [
            ("kelpix score ", ["B.WAV", "a.wav", "sub"]),
            ("kelpix score a.wav ", ["B.WAV", "a.wav", "sub"]),
            ("kelpix score --contours ", ["c.csv", "sub"]),
            ("kelpix view a.wav --png ", ["sub", "view.png"]),
            ("kelpix view --compare ", ["B.WAV", "a.wav", "sub"]),
            ("kelpix practise --save ", ["B.WAV", "a.wav", "sub"]),
            ("kelpix practise --module ", ["kelpix.so", "sub"]),
            ("kelpix practise --seconds ", []),
            ("kelpix serve --port ", []),
            ("kelpix serve --folder ", ["sub"]),
            ("kelpix register ", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)


if __name__ == "__main__":
    KELPIX, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
