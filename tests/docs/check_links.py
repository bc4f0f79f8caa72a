#!/usr/bin/env python3
"""Checks the links of the Markdown documentation: README.md and every docs/*.md file.

Every relative link must name a file or folder that exists inside the checkout, and every
#anchor must match a heading of the file it points into, slugged the way GitHub makes heading
anchors. Every docs/*.md file must also be linked from README.md, so a newcomer can find it.
Web addresses (http:, https:, mailto:, ...) are not fetched.

Usage: check_links.py ROOT [FILE...]    (FILE relative to ROOT; default README.md, docs/*.md)
Prints one line per problem, "FILE:LINE: what", and exits with status 1 when there is any.
"""
import os
import re
import sys
import unicodedata
from urllib.parse import unquote

FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*(?:\s#+)?\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) and ![alt](target), with an optional title: "title" or 'title'.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s[^>]*\b(?:name|id)\s*=\s*\"([^\"]+)\"", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
HTML_TAG = re.compile(r"<[^>]+>")


def heading_text(markdown):
    """The text GitHub shows for a heading's Markdown: code, links and emphasis unwrapped."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), markdown)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = HTML_TAG.sub("", text)
    return text.replace("*", "")


def slug(text):
    """GitHub's anchor for a heading text: lower case; letters, digits, '-', '_' and spaces
    kept, every other character dropped; each space becomes '-'."""
    kept = []
    for ch in text.lower():
        if ch in "-_ " or unicodedata.category(ch)[0] in "LNM":
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def scan(path):
    """Reads one Markdown file: its anchors, and its links as (line number, target) pairs."""
    anchors, links, seen = set(), [], {}
    fence = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        heading = ATX_HEADING.match(line)
        if heading:
            base = slug(heading_text(heading.group(2)))
            count = seen.get(base, 0)
            seen[base] = count + 1
            anchors.add(base if count == 0 else f"{base}-{count}")
        anchors.update(HTML_ANCHOR.findall(line))
        # Code spans hold no links; keep their place so a link around one still matches.
        text = CODE_SPAN.sub("code", line)
        targets = [m.group(1) for m in INLINE_LINK.finditer(text)]
        definition = REFERENCE_DEFINITION.match(text)
        if definition:
            targets.append(definition.group(1))
        for target in targets:
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            links.append((number, target))
    return anchors, links


def check(root, files):
    """Returns the problems found, as "FILE:LINE: what" lines."""
    root = os.path.realpath(root)
    problems, anchor_cache = [], {}

    def anchors_of(path):
        if path not in anchor_cache:
            anchor_cache[path] = scan(path)[0]
        return anchor_cache[path]

    for name in files:
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            problems.append(f"{name}:0: no such file")
            continue
        for number, target in scan(path)[1]:
            where = f"{name}:{number}"
            if not target:
                problems.append(f"{where}: empty link")
                continue
            if SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            file_part = unquote(file_part)
            if not file_part:
                dest = path
            elif file_part.startswith("/"):
                dest = os.path.join(root, file_part.lstrip("/"))
            else:
                dest = os.path.join(os.path.dirname(path), file_part)
            dest = os.path.realpath(dest)
            if dest != root and not dest.startswith(root + os.sep):
                problems.append(f"{where}: {target} leads out of the checkout")
                continue
            if not os.path.exists(dest):
                problems.append(f"{where}: {target}: no such file or folder")
                continue
            if anchor and dest.endswith(".md") and os.path.isfile(dest):
                if unquote(anchor) not in anchors_of(dest):
                    problems.append(f"{where}: {target}: no heading with the anchor #{anchor}")

    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        linked = set()
        for _, target in scan(readme)[1]:
            file_part = unquote(target.partition("#")[0])
            if file_part and not SCHEME.match(file_part):
                linked.add(os.path.realpath(os.path.join(root, file_part.lstrip("/"))))
        for name in files:
            if name.startswith("docs/") and os.path.realpath(os.path.join(root, name)) not in linked:
                problems.append(f"README.md:0: {name} is not linked from the README")
    return problems


def default_files(root):
    files = ["README.md"]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(f"docs/{n}" for n in os.listdir(docs) if n.endswith(".md"))
    return files


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:] or default_files(root)
    problems = check(root, files)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(files)} files, every link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
