#!/usr/bin/env python3
"""The code map holds: a folder under src/ includes headers of its own folder and of folders
listed before it in SORVANTA_SUBSYSTEMS (the top CMakeLists.txt, lowest layer first), never of
one listed after it. Prints every include that breaks the order; exit status 1 when there is one.
Usage: check_includes.py <source dir>"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
cmake = (root / "CMakeLists.txt").read_text()
listed = re.search(r"set\(SORVANTA_SUBSYSTEMS\s+([^)]*)\)", cmake)
if not listed:
    sys.exit("check_includes: SORVANTA_SUBSYSTEMS not found in CMakeLists.txt")
order = listed.group(1).split()
rank = {name: i for i, name in enumerate(order)}

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
faults = []
for folder in order:
    for path in sorted((root / "src" / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for target in include.findall(path.read_text(errors="replace")):
            if target in rank and rank[target] > rank[folder]:
                faults.append(f"{path.relative_to(root)} includes {target}/, a higher folder")
unknown = sorted(p.name for p in (root / "src").iterdir() if p.is_dir() and p.name not in rank)
for name in unknown:
    faults.append(f"src/{name} is not in SORVANTA_SUBSYSTEMS")
print("\n".join(faults) if faults else f"{len(order)} folders, every include points down")
sys.exit(1 if faults else 0)
