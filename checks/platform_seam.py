#!/usr/bin/env python3
"""The platform seam: the helper's logic reaches the platform only through the
interfaces in audio-helper/platform/. A source in a logic folder (every folder
of audio-helper except platform/sim, platform/linux and tools) must not include
a header of the simulated macOS (platform/sim/) or of the Linux services
(platform/linux/). Tests may include them (*_test.cpp; a header shared by
tests obeys the same rule as every other header, and what it needs of the
simulation lives in platform/sim/), and main.cpp, which installs the Linux
services into the program, may include platform/linux/.

Usage: platform_seam.py HELPER_DIR
Prints one line per offending include and exits with 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
IMPLEMENTATIONS = ("platform/sim", "platform/linux")
NOT_LOGIC = IMPLEMENTATIONS + ("tools",)
SOURCE_ENDINGS = (".cpp", ".cc", ".h", ".hpp", ".inc")


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def reached_folder(include, source_dir, helper_name):
    """The implementation folder an include names, or None. The include may be
    written from the repository root, from the helper's folder or relative to
    the including file."""
    candidates = [
        os.path.normpath(include),
        os.path.normpath(os.path.join(source_dir, include)),
    ]
    for path in candidates:
        if under(path, helper_name):
            path = path[len(helper_name) + 1:]
        for folder in IMPLEMENTATIONS:
            if under(path, folder):
                return folder
    return None


def allowed(relative_source, folder):
    name = os.path.basename(relative_source)
    return name.endswith("_test.cpp") or (relative_source == "main.cpp"
                                          and folder == "platform/linux")


def violations(helper_dir):
    helper_dir = os.path.abspath(helper_dir)
    helper_name = os.path.basename(helper_dir)
    found = []
    for root, dirs, files in os.walk(helper_dir):
        dirs.sort()
        rel_dir = os.path.relpath(root, helper_dir)
        rel_dir = "" if rel_dir == "." else rel_dir
        if any(under(rel_dir, folder) for folder in NOT_LOGIC):
            dirs.clear()
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            source = os.path.join(rel_dir, name) if rel_dir else name
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    folder = reached_folder(match.group(1), rel_dir, helper_name)
                    if folder and not allowed(source, folder):
                        found.append(f"{helper_name}/{source}:{number}: includes "
                                     f"{match.group(1)} from {folder}/; logic code "
                                     f"goes through the interfaces in platform/")
    return found


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: platform_seam.py HELPER_DIR", file=sys.stderr)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
