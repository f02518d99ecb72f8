#!/usr/bin/env python3
"""The built web UI folder: the index page and the file set that the agent embeds."""
import collections
import html.parser
import os
import sys
import unittest

DIST = sys.argv.pop(1) if len(sys.argv) > 1 else "dist"


class IndexParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []  # (tag, attributes)
        self.title = ""
        self.inline_scripts = 0
        self.in_title = False
        self.script_has_src = False
        self.script_text = ""

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.tags.append((tag, attributes))
        if tag == "title":
            self.in_title = True
        if tag == "script":
            self.script_has_src = "src" in attributes
            self.script_text = ""

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        if tag == "script" and (not self.script_has_src or self.script_text.strip()):
            self.inline_scripts += 1

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.tags and self.tags[-1][0] == "script":
            self.script_text += data


def asset_files():
    found = []
    for folder, _, files in os.walk(DIST):
        for name in files:
            found.append(os.path.relpath(os.path.join(folder, name), DIST))
    return sorted(found)


class DistTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(DIST, "index.html"), encoding="utf-8") as f:
            self.parser = IndexParser()
            self.parser.feed(f.read())

    def test_index_page(self):
        p = self.parser
        self.assertEqual(p.title.strip(), "Corvanet")
        self.assertEqual([a.get("id") for _, a in p.tags].count("root"), 1)
        self.assertEqual(p.inline_scripts, 0)
        self.assertNotIn("style", [t for t, _ in p.tags])
        self.assertFalse([a for _, a in p.tags if "style" in a])
        self.assertFalse([a for _, a in p.tags if any(k.startswith("on") for k in a)])
        references = [a[k] for _, a in p.tags for k in ("src", "href") if k in a]
        self.assertTrue(references)
        for ref in references:
            self.assertTrue(ref.startswith("./assets/"), ref)
            self.assertTrue(os.path.isfile(os.path.join(DIST, ref)), ref)
        modules = [a["src"] for t, a in p.tags if t == "script"]
        self.assertEqual(len(modules), 1)
        self.assertEqual([a.get("rel") for t, a in p.tags if t == "link"].count("stylesheet"), 1)
        self.assertEqual([a.get("rel") for t, a in p.tags if t == "link"].count("icon"), 1)

    def test_file_set(self):
        files = asset_files()
        self.assertIn("index.html", files)
        assets = [f for f in files if f != "index.html"]
        for f in assets:
            self.assertEqual(os.path.dirname(f), "assets", f)
        kinds = collections.Counter(os.path.splitext(f)[1] for f in assets)
        # The main script and the three parts loaded on demand, the style sheet, the icon, and
        # the two variable fonts upright and italic.
        self.assertEqual(kinds, {".js": 4, ".css": 1, ".svg": 1, ".woff2": 4}, assets)
        fonts = sorted(f for f in assets if f.endswith(".woff2"))
        for family in ("montserrat", "roboto"):
            names = [f for f in fonts if family in f.lower()]
            self.assertEqual(len(names), 2, fonts)
            self.assertEqual(len([f for f in names if "italic" in f.lower()]), 1, fonts)


if __name__ == "__main__":
    unittest.main()
