#!/usr/bin/env python3
"""Tests of the documentation checks (check_links.py, check_layers.py) on small made-up trees."""
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402
import check_links  # noqa: E402


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


class SlugTest(unittest.TestCase):
    def test_heading_anchors(self):
        cases = [
            ("Quick start", "quick-start"),
            ("HTTP limits", "http-limits"),
            ("`/metrics` and `/api/summary`", "metrics-and-apisummary"),
            ("Where files live on Windows", "where-files-live-on-windows"),
            ("Settings: the switches", "settings-the-switches"),
            ("Start, stop & threads", "start-stop--threads"),
            ("`bench_dns_server` (allocations)", "bench_dns_server-allocations"),
            ("DNS over HTTPS (RFC 8484)", "dns-over-https-rfc-8484"),
            ("[Linked](other.md) heading", "linked-heading"),
            ("**Installer**", "installer"),
            ("Über-Straße", "über-straße"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(check_links.slug(check_links.heading_text(heading)), anchor)


class LinksTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            write(root, files)
            return check_links.check(root, check_links.default_files(root))

    def test_good_links_pass(self):
        problems = self.run_check({
            "README.md": """\
                # Title
                See [the guide](docs/guide.md), [its part](docs/guide.md#a-part),
                [the second one](docs/guide.md#a-part-1), [the tool](tools/run.sh),
                [a folder](src/), [here](#title), [web](https://example.invalid/x#y) and [ref][r].

                [r]: docs/guide.md#custom
                """,
            "docs/guide.md": """\
                # Guide
                ## A part
                ## A part
                <a name="custom"></a>
                Back to the [README](../README.md#title), [top](/README.md).
                ```
                [not a link](nowhere.md) inside a fence
                ```
                Not a link either: `[x](nowhere.md)`.
                """,
            "tools/run.sh": "",
            "src/x.cpp": "",
        })
        self.assertEqual(problems, [])

    def test_broken_links_are_reported(self):
        problems = self.run_check({
            "README.md": """\
                # Title
                [missing](docs/missing.md) and [bad anchor](docs/guide.md#no-such-part)
                [outside](../elsewhere.md) [self](#nothing)
                [guide](docs/guide.md)
                """,
            "docs/guide.md": "# Guide\n",
            "docs/orphan.md": "# Orphan\n",
        })
        self.assertEqual(problems, [
            "README.md:2: docs/missing.md: no such file or folder",
            "README.md:2: docs/guide.md#no-such-part: no heading with the anchor #no-such-part",
            "README.md:3: ../elsewhere.md leads out of the checkout",
            "README.md:3: #nothing: no heading with the anchor #nothing",
            "README.md:0: docs/orphan.md is not linked from the README",
        ])


class LayersTest(unittest.TestCase):
    TREE = {
        "CMakeLists.txt": """\
            # lowest first
            set(SORVANTA_SUBSYSTEMS
              core lists dns)
            """,
        "src/core/text.h": '#include <string>\n#include "core/other.h"\n',
        "src/lists/lists.cpp": '#include "core/text.h"\n#include "lists/lists.h"\n',
        "src/dns/handler.cpp": '#include "lists/lists.h"\n',
        "docs/development.md": """\
            | Folder | What |
            |---|---|
            | [`core`](../src/core/) | basics |
            | `lists` | lists |
            | `dns` | the name server |
            """,
    }

    def run_check(self, changes):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**self.TREE, **changes})
            return check_layers.check(root, "docs/development.md")

    def test_layered_tree_passes(self):
        self.assertEqual(self.run_check({}), [])

    def test_faults_are_reported(self):
        cases = [
            ({"src/core/windows/text_windows.cpp": '\n  #  include "dns/handler.h"\n'},
             ["src/core/windows/text_windows.cpp:2: core includes dns, which comes after it in SORVANTA_SUBSYSTEMS"]),
            ({"src/extra/x.cpp": ""},
             ["src/extra: not in SORVANTA_SUBSYSTEMS, so not built and not layered"]),
            ({"docs/development.md": "| Folder | What |\n|---|---|\n| `core` | a |\n| `dns` | b |\n| `old` | c |\n"},
             ["docs/development.md: the code map has no row for src/lists",
              "docs/development.md: the code map names old, which is not a subsystem"]),
            ({"docs/development.md": "| Folder | What |\n|---|---|\n| `core` | a |\n| `dns` | b |\n| `lists` | c |\n"},
             ["docs/development.md: the code map's rows are not in SORVANTA_SUBSYSTEMS order (core lists dns)"]),
        ]
        for changes, expected in cases:
            with self.subTest(changes=list(changes)):
                self.assertEqual(self.run_check(changes), expected)


if __name__ == "__main__":
    unittest.main()
