#!/usr/bin/env python3
"""The doc check, run over small made-up repositories: it passes when every
build folder is in both maps and every script is in the README, and names
each entry that is missing."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "docs.py")

CMAKE = """set(folders
  platform
  platform/linux
  platform/linux/pulse
  commands/capture
  cli
)
"""

ARCHITECTURE = """# How it is put together

## Folder map

    audio-helper/
      main.cpp          the entry point
      commands/         the commands
        capture/        `capture`
      cli/              parsing
      platform/         interfaces
        linux/          real services
          pulse/        the sound server
    scripts/            everything

## Next

    audio-helper/
      elsewhere/
"""

README = """# the project

Run `scripts/test`; `scripts/bench-sox` compares.

## Layout

    audio-helper/
      commands/
        capture/
      cli/ tools/       siblings may share a line
      platform/
        linux/
          pulse/
"""


def run_check(architecture=ARCHITECTURE, readme=README, scripts=("test", "bench-sox")):
    with tempfile.TemporaryDirectory() as root:
        files = {"audio-helper/CMakeLists.txt": CMAKE, "docs/architecture.md": architecture,
                 "README.md": readme}
        files.update({f"scripts/{name}": "#!/bin/sh\n" for name in scripts})
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class DocCheck(unittest.TestCase):
    def test_complete_docs_pass(self):
        result = run_check()
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_names_each_missing_entry(self):
        cases = [
            ("a folder missing from the folder map",
             dict(architecture=ARCHITECTURE.replace("        capture/        `capture`\n", "")),
             ['docs/architecture.md: the map under "## Folder map" lacks '
              "audio-helper/commands/capture/"]),
            ("a nested folder under the wrong parent",
             dict(readme=README.replace("        linux/\n          pulse/\n",
                                        "        linux/\n        pulse/\n")),
             ['README.md: the map under "## Layout" lacks audio-helper/platform/linux/pulse/']),
            ("a folder named only outside the map",
             dict(readme=README.replace("      cli/ tools/", "      tools/")
                  + "\nThe cli/ folder parses.\n"),
             ['README.md: the map under "## Layout" lacks audio-helper/cli/']),
            ("a script the README does not name",
             dict(scripts=("test", "bench-sox", "bench")),
             ["README.md: does not name scripts/bench"]),
            ("a script named only as the prefix of another",
             dict(scripts=("test", "bench-sox", "bench-so")),
             ["README.md: does not name scripts/bench-so"]),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                result = run_check(**change)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
