#!/usr/bin/env python3
"""The layers of the helper: which folder of audio-helper/ may include which.

BUILDS_ON below is the one table. A source may include the headers of its own
folder and of every folder its folder builds on, directly or through another
(the table's transitive closure); an include of any other folder of the
helper is an arrow the wrong way. The table itself must have no cycle.

The platform seam falls out of it: no logic folder builds on the simulated
macOS (platform/sim/) or on the Linux services (platform/linux/...), so logic
code reaches them only through the interfaces in platform/. Tests and
benchmarks (*_test.cpp, *_bench.cpp), which the product never carries, may in
addition include those implementations; a header shared by tests obeys the
table like every other header, and what it needs of the simulation lives in
platform/sim/.

The build follows the same table: a folder's library (its ostrel_folder call
in its CMakeLists.txt) may link only the libraries of the folders it builds
on, so the libraries have no cycle either. Test-only links (TEST_DEPS) are
free.

A source belongs to the deepest folder of the table that holds it (a
folder's own subfolders without a build of their own, such as
platform/linux/pulse/tools, belong to it); a source in a folder the table
does not know is reported, so a new folder gets its place in the table.

Usage: layers.py HELPER_DIR
Prints one line per offending include and exits with 1 when there is one.
"""
import os
import re
import sys

# Each folder of the helper and the folders it builds on, from the program
# at the top down to the dispatch runtime.
BUILDS_ON = {
    # The program and the tools around it.
    "": ["app", "platform/linux/pulse"],
    "tools": ["audio/pipeline", "platform/linux"],
    "tools/sim": ["app", "platform/sim", "platform/linux"],
    "tools/fault-sim": ["tools/inspect"],
    "tools/inspect": ["audio/pipeline"],
    # The command table, then the commands. `sessions` reads browser tabs as
    # evidence, so it builds on `browser-tabs`.
    "app": ["commands/capture", "commands/probe-system-audio", "commands/sessions",
            "commands/browser-tabs"],
    "commands/capture": ["sources/microphone", "sources/system-audio", "sources/mute", "cli"],
    "commands/probe-system-audio": ["sources/system-audio", "cli"],
    "commands/sessions": ["commands/browser-tabs", "audio/devices", "cli"],
    "commands/browser-tabs": ["output"],
    "cli": ["output"],
    # The sources of a capture.
    "sources/microphone": ["audio/device-watch", "audio/pipeline"],
    "sources/system-audio": ["audio/device-watch", "audio/pipeline"],
    "sources/mute": ["output"],
    # The audio pieces the sources and commands share.
    "audio/device-watch": ["audio/devices", "output"],
    "audio/pipeline": ["output"],
    "audio/devices": ["platform"],
    # Every byte the helper writes.
    "output": ["platform"],
    # The platform: the interfaces, the runtime below them, and the
    # implementations above them.
    "platform/sim": ["platform"],
    "platform/linux/pulse": ["platform/linux"],
    # The backend's test server and the fakes that replay recorded stream timing.
    "platform/linux/pulse/testing": ["platform/linux/pulse"],
    "platform/linux": ["platform"],
    "platform": ["platform/dispatch"],
    "platform/dispatch": [],
}

# What tests and benchmarks may include besides their folder's closure.
TEST_EXTRAS = ("platform/sim", "platform/linux")

FOLDER_CALL = re.compile(r"ostrel_folder\(\s*(\w+)([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCE_ENDINGS = (".cpp", ".cc", ".h", ".hpp", ".inc")


def under(path, folder):
    return folder == "" or path == folder or path.startswith(folder + "/")


def owner(folder, table):
    """The deepest folder of the table that holds `folder`; the root holds
    only its own files. None when the table does not know the folder."""
    while folder:
        if folder in table:
            return folder
        folder = os.path.dirname(folder)
    return "" if "" in table else None


def closures(table):
    """Every folder's transitive closure, or the folders of a cycle."""
    done = {}

    def visit(folder, path):
        if folder in done:
            return done[folder]
        if folder in path:
            raise ValueError(path[path.index(folder):] + [folder])
        reach = set()
        for below in table.get(folder, []):
            reach.add(below)
            reach |= visit(below, path + [folder])
        done[folder] = reach
        return reach

    for folder in table:
        visit(folder, [])
    return done


def reached_folder(include, source_dir, helper_name, table):
    """The table folder an include names, or None for a header outside the
    helper. The include may be written from the repository root, from the
    helper's folder or relative to the including file."""
    for path in (os.path.normpath(include), os.path.normpath(os.path.join(source_dir, include))):
        if path.startswith(helper_name + "/"):
            path = path[len(helper_name) + 1:]
        folder = os.path.dirname(path)
        if folder and owner(folder, table) not in (None, ""):
            return owner(folder, table)
    return None


def check_table(table):
    problems = []
    for folder, below in table.items():
        for name in below:
            if name not in table:
                problems.append(f"layer table: {folder or '(root)'} builds on {name}, "
                                f"which the table does not list")
    try:
        closures(table)
    except ValueError as cycle:
        problems.append("layer table: cycle " + " -> ".join(cycle.args[0]))
    return problems


def library_links(helper_dir, table):
    """Each table folder's library, and the libraries of the helper it links
    (DEPS, not TEST_DEPS)."""
    libraries, links = {}, {}
    for folder in table:
        path = os.path.join(helper_dir, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            for match in FOLDER_CALL.finditer(f.read()):
                words = match.group(2).split()
                deps, reading = [], False
                for word in words:
                    if word.isupper():
                        reading = word == "DEPS"
                    elif reading:
                        deps.append(word)
                libraries[match.group(1)] = folder
                links[match.group(1)] = deps
    return libraries, links


def link_violations(helper_dir, helper_name, table, reach):
    libraries, links = library_links(helper_dir, table)
    found = []
    for library, deps in sorted(links.items()):
        home = libraries[library]
        for dep in deps:
            folder = libraries.get(dep)
            if folder is None or folder == home or folder in reach[home]:
                continue
            found.append(f"{helper_name}/{home}/CMakeLists.txt: {library} links {dep}, but "
                         f"{home or '(root)'} does not build on {folder} (checks/layers.py)")
    return found


def violations(helper_dir, table=None):
    table = BUILDS_ON if table is None else table
    problems = check_table(table)
    if problems:
        return problems
    reach = closures(table)
    helper_dir = os.path.abspath(helper_dir)
    helper_name = os.path.basename(helper_dir)
    found = []
    for root, dirs, files in os.walk(helper_dir):
        dirs.sort()
        rel_dir = os.path.relpath(root, helper_dir)
        rel_dir = "" if rel_dir == "." else rel_dir
        sources = sorted(name for name in files if name.endswith(SOURCE_ENDINGS))
        if not sources:
            continue
        home = owner(rel_dir, table)
        if home is None or (home == "" and rel_dir != ""):
            found.append(f"{helper_name}/{rel_dir}/: a folder with sources that the layer "
                         f"table (checks/layers.py) does not list")
            continue
        for name in sources:
            source = os.path.join(rel_dir, name) if rel_dir else name
            is_test = name.endswith(("_test.cpp", "_bench.cpp"))
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    folder = reached_folder(match.group(1), rel_dir, helper_name, table)
                    if folder is None or folder == home or folder in reach[home]:
                        continue
                    if is_test and any(under(folder, extra) for extra in TEST_EXTRAS):
                        continue
                    found.append(f"{helper_name}/{source}:{number}: includes "
                                 f"{match.group(1)}, but {home or '(root)'} does not build on "
                                 f"{folder} (checks/layers.py)")
    return found + link_violations(helper_dir, helper_name, table, reach)


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: layers.py HELPER_DIR", file=sys.stderr)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
