#!/usr/bin/env python3
"""The docs keep up with the tree: every folder of the helper's build (the
folder list in audio-helper/CMakeLists.txt) appears in the folder map of
docs/architecture.md and in the README's Layout, and every script in
scripts/ is named in the README (as `scripts/NAME`).

A map is the indented code block under its heading ("## Folder map",
"## Layout"): one folder a line, written as `name/` and indented below its
parent folder; sibling folders may share a line ("cli/ output/").

Usage: docs.py REPO_DIR
Prints one line per missing entry and exits with 1 when there is one.
"""
import os
import re
import sys

FOLDER_LIST = re.compile(r"set\(folders\s+([^)]*)\)")
MAPS = (("docs/architecture.md", "## Folder map"), ("README.md", "## Layout"))


def build_folders(repo):
    with open(os.path.join(repo, "audio-helper", "CMakeLists.txt"), encoding="utf-8") as f:
        match = FOLDER_LIST.search(f.read())
    return match.group(1).split() if match else []


def map_block(text, heading):
    """The lines of the indented code block(s) under `heading`, dedented."""
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith("#"):
            inside = line.strip() == heading
        elif inside and line.startswith("    "):
            lines.append(line[4:])
    return lines


def mapped_folders(lines):
    """Every folder path a map names, as "a/b/c/"."""
    paths, stack = set(), []  # stack: (indent, path)
    for line in lines:
        indent = len(line) - len(line.lstrip())
        folders = []
        for word in line.split():
            if not word.endswith("/"):
                break
            folders.append(word)
        if not folders:
            continue
        while stack and stack[-1][0] >= indent:
            stack.pop()
        parent = stack[-1][1] if stack else ""
        for word in folders:
            paths.add(parent + word)
        if len(folders) == 1:
            stack.append((indent, parent + folders[0]))
    return paths


def missing(repo):
    found = []
    folders = build_folders(repo)
    if not folders:
        return ["audio-helper/CMakeLists.txt: no folder list (set(folders ...)) found"]
    for doc, heading in MAPS:
        path = os.path.join(repo, doc)
        text = open(path, encoding="utf-8").read() if os.path.isfile(path) else ""
        mapped = mapped_folders(map_block(text, heading))
        for folder in folders:
            if f"audio-helper/{folder}/" not in mapped:
                found.append(f"{doc}: the map under \"{heading}\" lacks audio-helper/{folder}/")
    readme_path = os.path.join(repo, "README.md")
    readme = open(readme_path, encoding="utf-8").read() if os.path.isfile(readme_path) else ""
    scripts = os.path.join(repo, "scripts")
    for name in sorted(os.listdir(scripts)) if os.path.isdir(scripts) else []:
        if os.path.isfile(os.path.join(scripts, name)) and \
                not re.search(rf"scripts/{re.escape(name)}(?![\w-])", readme):
            found.append(f"README.md: does not name scripts/{name}")
    return found


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: docs.py REPO_DIR", file=sys.stderr)
        return 2
    found = missing(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
