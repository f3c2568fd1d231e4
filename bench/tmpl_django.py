#!/usr/bin/python3
"""Renders the benchmark pages (bench/tmpl_pages) with our engine and with
Django's template engine in one run and prints both times and the ratios:
the realistic page (page.html: a layout, 20 includes, a loop over 100
entries) and the long list (products.html: 2,000 product rows with a dozen
filters each). The two sides alternate round by round, so that a shared
machine whose speed drifts slows both alike.

Needs Debian's python3-django (apt-get install python3-django) and a built
bench_tmpl (make bench, or cmake --build build-bench --target bench_tmpl).

usage: bench/tmpl_django.py [path/to/bench_tmpl]
"""
import datetime
import json
import os
import sys

import timing

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "tmpl_pages")


# The rows of the product list, as bench/tmpl_bench.cpp makes them.
WORDS = ("alpine basket cedar drift ember fjord garnet harbor indigo juniper kestrel lumen meadow nectar onyx "
         "pebble quartz river saffron timber umber velvet willow yarrow zephyr").split()
CATS = ["Garden Tools", "Kitchen", "Outdoor Living", "Lighting", "Home Office", "Bath & Body"]
STOCK = [0, 3, 8, 25, 60, 150, 400]


def words(i, n, mul):
    return " ".join(WORDS[(i * mul + k * 7) % len(WORDS)] for k in range(n))


def products(n=2000):
    rows = []
    for i in range(n):
        rows.append({
            "name": words(i, 2 + i % 3, 11),
            "description": words(i, 6 + i % 9, 17).capitalize() + ".",
            "price": (i * 7919 % 1999000 + 1000) / 1000,
            "sku": "" if i % 7 == 0 else "SKU-%d" % (10000 + i),
            "stock": STOCK[i * 5 % len(STOCK)],
            "tags": words(i, 1 + i % 4, 13).split(),
            "category": CATS[i * 3 % len(CATS)],
            "active": i % 5 != 0,
            "qty": i * 3 % 10,
            "note": "Ships in 2 days" if i % 3 else "<b>Low stock</b> & back-ordered",
        })
    return rows


def django_pages():
    """Per page: a function timing one round of Django's parse and render."""
    import django
    from django.conf import settings
    settings.configure(USE_TZ=False, USE_I18N=False)
    django.setup()
    from django.template import Context, Engine

    templates = {}
    for name in os.listdir(PAGES):
        if name.endswith(".html"):
            with open(os.path.join(PAGES, name), encoding="utf-8") as f:
                templates[name] = f.read().replace("@DATE@", "d.m.Y")
    with open(os.path.join(PAGES, "context.json"), encoding="utf-8") as f:
        ctx = json.load(f)
    for e in ctx["entries"]:
        e["date"] = datetime.date.fromisoformat(e["date"])
    # An explicit loader list keeps Django from caching parsed templates, as
    # our renderer parses every page anew.
    engine = Engine(loaders=[("django.template.loaders.locmem.Loader", templates)])

    rows = {"products": products()}

    def page():
        return engine.get_template("page.html").render(Context(ctx))

    def product_list():
        return engine.get_template("products.html").render(Context(rows))

    page()
    product_list()
    return {"ParseAndRender": lambda: timing.best_us(page, 50, runs=1),
            "Products": lambda: timing.best_us(product_list, 3, runs=1)}, django.get_version()


def main():
    root = os.path.dirname(HERE)
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench", "bench", "bench_tmpl")
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build it first (make bench)")
    try:
        import django  # noqa: F401
    except ImportError:
        sys.exit("python3-django is missing: apt-get install python3-django")
    theirs, version = django_pages()
    for bench, what in (("ParseAndRender", "page.html, parse+render"), ("Products", "products.html, 2,000 rows")):
        (k, k_cpu), (d, d_cpu), median = timing.interleaved(
            lambda: timing.ours_us(binary, bench + "$", 0.5, runs=1), theirs[bench])
        print(f"== {what}")
        print(f"korvane tmpl : {k:10.1f} us ({k_cpu:.1f} us of CPU)")
        print(f"django {version:6}: {d:10.1f} us ({d_cpu:.1f} us of CPU)")
        print(f"ratio        : {d / k:10.1f}x faster (goal: at least 80x)")
        print(f"median ratio : {median:10.1f}x (each round times both sides back to back)")
        # On a loaded machine, time spent waiting for a processor is not the
        # engine's; the CPU-time ratio is the steadier figure there.
        print(f"CPU ratio    : {d_cpu / k_cpu:10.1f}x")
    with open("/proc/loadavg") as f:
        print("load average :", " ".join(f.read().split()[:3]))

if __name__ == "__main__":
    main()
