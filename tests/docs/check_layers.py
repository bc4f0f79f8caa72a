#!/usr/bin/env python3
"""Checks the layering of src/ and that the code map in docs/development.md matches it.

The subsystem folders under src/ are listed in CMakeLists.txt as SORVANTA_SUBSYSTEMS, lowest
layer first. A file in one folder may include ("#include "folder/file.h"") headers of its own
folder and of folders listed before it, never of a folder listed after it. Every folder under
src/ must be in that list, and the code map (the table whose first column is "Folder") must name
exactly those folders, in the same order.

Usage: check_layers.py ROOT [--code-map FILE] [--print]
  --code-map FILE   the Markdown file with the code map (relative to ROOT)
  --print           also print, per folder, the folders it includes
Prints one line per problem and exits with status 1 when there is any.
"""
import os
import re
import sys

SUBSYSTEMS = re.compile(r"set\(\s*SORVANTA_SUBSYSTEMS\s+([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc", ".ipp")
CODE_MAP_ROW = re.compile(r"^\|\s*\[?`([^`]+)`\]?(?:\([^)]*\))?\s*\|")


def subsystems(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = SUBSYSTEMS.search(text)
    if not m:
        raise SystemExit("check_layers: no set(SORVANTA_SUBSYSTEMS ...) in CMakeLists.txt")
    return m.group(1).split()


def includes(root, folder):
    """Yields (file relative to ROOT, line number, included folder) for one subsystem folder."""
    top = os.path.join(root, "src", folder)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield os.path.relpath(path, root), number, m.group(1)


def code_map_folders(path):
    """The folder names in the first column of the table headed "| Folder |"."""
    folders, in_table = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if re.match(r"^\|\s*Folder\s*\|", line):
                in_table = True
                continue
            if in_table:
                if not line.startswith("|"):
                    break
                m = CODE_MAP_ROW.match(line)
                if m:
                    folders.append(m.group(1).strip("/"))
    return folders


def check(root, code_map=None, show=False):
    problems = []
    order = subsystems(root)
    rank = {name: i for i, name in enumerate(order)}

    src = os.path.join(root, "src")
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and name not in rank:
            problems.append(f"src/{name}: not in SORVANTA_SUBSYSTEMS, so not built and not layered")

    for folder in order:
        used = set()
        for path, number, target in includes(root, folder):
            if target not in rank or target == folder:
                continue
            used.add(target)
            if rank[target] > rank[folder]:
                problems.append(f"{path}:{number}: {folder} includes {target}, which comes after it "
                                "in SORVANTA_SUBSYSTEMS")
        if show:
            print(f"{folder}: {' '.join(sorted(used, key=rank.get)) or '-'}")

    if code_map:
        listed = code_map_folders(os.path.join(root, code_map))
        if not listed:
            problems.append(f"{code_map}: no code map table (a table whose first column is \"Folder\")")
        else:
            for name in order:
                if name not in listed:
                    problems.append(f"{code_map}: the code map has no row for src/{name}")
            for name in listed:
                if name not in rank:
                    problems.append(f"{code_map}: the code map names {name}, which is not a subsystem")
            common = [n for n in listed if n in rank]
            if common != sorted(common, key=rank.get):
                problems.append(f"{code_map}: the code map's rows are not in SORVANTA_SUBSYSTEMS order "
                                f"({' '.join(n for n in order if n in common)})")
    return problems


def main(argv):
    args = argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, code_map, show = args[0], None, False
    rest = args[1:]
    while rest:
        flag = rest.pop(0)
        if flag == "--code-map" and rest:
            code_map = rest.pop(0)
        elif flag == "--print":
            show = True
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    problems = check(root, code_map, show)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("no folder includes one listed after it in SORVANTA_SUBSYSTEMS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
