#!/usr/bin/env python3
"""Builds demo/demo.krb, the sample website of the first-run demo install.

Seeds a fresh instance (a temporary data directory migrated by the program
itself) with a small complete website: pages using snippets, a layout and
assets, a collection with entries, a few images, a redirect and a REST data
source that reads the instance's own public entry list under the placeholder
base the demo install rewrites. Then the program serves the instance on
loopback and the bundle is downloaded with its own exporter, at this build's
schema.

Usage: scripts/make-demo-bundle.py [path/to/korvanecms] [out.krb]
"""
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

PLACEHOLDER = "http://demo.korvanecms.invalid"
NOW = 1767225600  # 2026-01-01, so that the bundle's rows do not depend on the day it is built


def png(width, height, rgb):
    """A plain PNG of one colour."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "korvanecms")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "demo", "demo.krb")
    with tempfile.TemporaryDirectory() as data:
        token = subprocess.run([program, "-data", data, "-create-token", "demo"], check=True,
                               capture_output=True, text=True).stdout.strip().split()[-1]
        db = sqlite3.connect(os.path.join(data, "korvane.db"))
        images = {"2026/01/harbour.png": (64, 40, (40, 90, 160)), "2026/01/meadow.png": (64, 40, (70, 150, 60)),
                  "2026/01/sunset.png": (64, 40, (220, 120, 40))}
        for key, (w, h, rgb) in images.items():
            path = os.path.join(data, "media", key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(png(w, h, rgb))
        q = db.executescript
        q(f"""
INSERT INTO snippets (id, name, description, content, created_at, updated_at) VALUES
 (1, 'layout', 'The page frame', '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>{{{{ page.title }}}} – Harbour Café</title></head><body>{{% include "header" %}}<main>{{% block content %}}{{% endblock %}}</main>{{% include "footer" %}}</body></html>', {NOW}, {NOW}),
 (2, 'header', 'Navigation', '<header><a href="/">Harbour Café</a> · <a href="/menu">Menu</a> · <a href="/news">News</a> · <a href="/about">About</a></header>', {NOW}, {NOW}),
 (3, 'footer', 'Footer', '<footer>Harbour Café, Quay 1 · open daily 8–18</footer>', {NOW}, {NOW});
INSERT INTO assets (id, name, kind, content, created_at, updated_at) VALUES
 (1, 'site.css', 'css', 'body{{font-family:system-ui,sans-serif;max-width:48rem;margin:auto;padding:1rem}}header a{{margin-right:.5rem}}img{{max-width:100%}}', {NOW}, {NOW}),
 (2, 'site.js', 'js', 'document.documentElement.classList.add("js");', {NOW}, {NOW});
INSERT INTO snippet_assets (snippet_id, asset_id, sort) VALUES (1, 1, 0), (1, 2, 1);
INSERT INTO pages (id, parent_id, slug, title, html, published, sort, created_at, updated_at, default_site) VALUES
 (1, NULL, '', 'Harbour Café', '{{% extends "layout" %}}{{% block content %}}<h1>Welcome to the Harbour Café</h1><p>Coffee, cake and a view of the boats.</p><img src="/media/2026/01/harbour.png" alt="The harbour">{{% endblock %}}', 1, 0, {NOW}, {NOW}, 1),
 (2, 1, 'menu', 'Menu', '{{% extends "layout" %}}{{% block content %}}<h1>Menu</h1><ul><li>Espresso 2.20</li><li>Cappuccino 3.40</li><li>Apple cake 3.90</li></ul><img src="/media/2026/01/meadow.png" alt="Garden">{{% endblock %}}', 1, 1, {NOW}, {NOW}, 0),
 (3, 1, 'news', 'News', '{{% extends "layout" %}}{{% block content %}}<h1>News</h1>{{% for n in data("news") %}}<article><h2>{{{{ n.title }}}}</h2><p>{{{{ n.text }}}}</p></article>{{% endfor %}}<h2>Read through the data source</h2>{{% for n in data("news-feed") %}}<p>{{{{ n.data.title }}}}</p>{{% endfor %}}{{% endblock %}}', 1, 2, {NOW}, {NOW}, 0),
 (4, 1, 'about', 'About', '{{% extends "layout" %}}{{% block content %}}<h1>About us</h1><p>A small café by the water since 1998.</p><img src="/media/2026/01/sunset.png" alt="Sunset">{{% endblock %}}', 1, 3, {NOW}, {NOW}, 0);
INSERT INTO page_assets (page_id, asset_id, sort, inherit) VALUES (1, 1, 0, 1);
INSERT INTO folders (id, parent_id, name) VALUES (1, NULL, 'Photos');
INSERT INTO files (id, folder_id, name, path, mime, size, width, height, alt, created_at) VALUES
 (1, 1, 'harbour.png', '2026/01/harbour.png', 'image/png', {len(png(*images["2026/01/harbour.png"]))}, 64, 40, 'The harbour', {NOW}),
 (2, 1, 'meadow.png', '2026/01/meadow.png', 'image/png', {len(png(*images["2026/01/meadow.png"]))}, 64, 40, 'Garden', {NOW}),
 (3, 1, 'sunset.png', '2026/01/sunset.png', 'image/png', {len(png(*images["2026/01/sunset.png"]))}, 64, 40, 'Sunset', {NOW});
INSERT INTO collections (id, slug, name, fields, public_api, created_at, updated_at) VALUES
 (1, 'news', 'News', '[{{"name":"title","type":"text"}},{{"name":"text","type":"text"}}]', 1, {NOW}, {NOW});
INSERT INTO collection_items (id, collection_id, data, sort, published, created_at, updated_at) VALUES
 (1, 1, '{{"title":"New autumn cakes","text":"Plum and walnut, from today."}}', 0, 1, {NOW}, {NOW}),
 (2, 1, '{{"title":"Longer hours","text":"Open until 20:00 on Fridays."}}', 1, 1, {NOW}, {NOW}),
 (3, 1, '{{"title":"Live music","text":"Jazz on the terrace every first Sunday."}}', 2, 1, {NOW}, {NOW});
INSERT INTO remote_sources (id, slug, name, method, url, headers, list_path, cache_ttl, timeout, created_at, updated_at) VALUES
 (1, 'news-feed', 'News of this instance', 'GET', '{PLACEHOLDER}/api/v1/collections/news/items', '{{}}', '', 60, 5, {NOW}, {NOW});
INSERT INTO redirects (id, root_id, source, target, status, created_at) VALUES (1, 1, '/speisekarte', '/menu', 301, {NOW});
""")
        db.commit()
        db.close()

        port = free_port()
        srv = subprocess.Popen([program, "-data", data, "-addr", f"127.0.0.1:{port}", "-cache-mb", "0"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1)
                    break
                except Exception:
                    time.sleep(0.1)
            req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/bundle",
                                         headers={"Authorization": "Bearer " + token, "Host": "demo"})
            body = urllib.request.urlopen(req, timeout=60).read()
        finally:
            srv.terminate()
            srv.wait()
    with open(out, "wb") as f:
        f.write(body)
    print(f"{out}: {len(body)} bytes")


if __name__ == "__main__":
    main()
