#!/usr/bin/python3
"""Renders the benchmark pages (bench/tmpl_pages) with our engine, with
Django's template engine and, for the long lists, with Jinja2 (the same
pages in its syntax, bench/tmpl_pages_jinja) in one run, and prints the
times and ratios: the realistic page (page.html: a layout, 20 includes, a
loop over 100 entries) and three long lists of 2,000 rows with a dozen
filters each (products.html; catalog.html, held out from tuning: lower and
upper of texts with one letter outside ASCII, with, add, join, floatformat
and if/elif chains; orders.html, held out too: a nested loop, forloop
counters, date, default, length, slice, join, add, floatformat and if/elif
chains of text comparisons). The sides alternate round by round, so that a shared
machine whose speed drifts slows all alike. Every side parses and renders
each time (no cached templates).

Needs Debian's python3-django and python3-jinja2 and a built bench_tmpl
(make bench, or cmake --build build-bench --target bench_tmpl).

usage: bench/tmpl_django.py [path/to/bench_tmpl [path/to/an/older/bench_tmpl]]
(an older build, given too, runs in the same rounds: before and after)
"""
import datetime
import json
import os
import sys

import timing

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "tmpl_pages")
JINJA_PAGES = os.path.join(HERE, "tmpl_pages_jinja")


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


MAKERS = ["\u00c5ngstr\u00f6m Tools", "Nordic Caf\u00e9 Supply", "Hansen & S\u00f8n", "Atelier Cr\u00e8me",
          "Plain Goods Co", "Maison \u00c9lan"]


def catalog(n=2000):
    """The catalog's rows, as bench/tmpl_bench.cpp makes them."""
    rows = products(n)
    for i, row in enumerate(rows):
        w = words(i, 12 + i % 10, 19).split()
        w.insert(i % len(w), "\u00dcber")
        blurb = " ".join(w)
        row["maker"] = MAKERS[i % len(MAKERS)]
        row["blurb"] = blurb[0].upper() + blurb[1:] if "a" <= blurb[0] <= "z" else blurb
        row["weight"] = i * 37 % 5000 / 100
    return rows


STATUS = ["new", "paid", "shipped", "cancelled", "", "paid"]


def orders(n=2000):
    """The orders, a second list held out from tuning, as bench/tmpl_bench.cpp
    makes them."""
    rows = []
    for i in range(n):
        lines = [{"title": "" if (i + k) % 9 == 0 else words(i + k, 1 + k % 3, 31),
                  "qty": 1 + (i + k) % 5,
                  "price": ((i * 31 + k * 17) % 9000 + 99) / 100} for k in range(1 + i % 4)]
        rows.append({
            "number": 50000 + i,
            "customer": "" if i % 6 == 0 else words(i, 2, 23),
            "placed": datetime.date(2024, i % 12 + 1, i * 7 % 28 + 1),
            "status": STATUS[i * 7 % len(STATUS)],
            "total": i * 4271 % 250000 / 100,
            "discount": (i * 3 % 7) * 2.5,
            "bonus": i % 2,
            "labels": words(i, i % 6, 29).split(),
            "lines": lines,
        })
    return rows


def jinja_pages():
    """Per long list: a function timing one round of Jinja2's parse and render."""
    import jinja2
    templates = {}
    for name in os.listdir(JINJA_PAGES):
        with open(os.path.join(JINJA_PAGES, name), encoding="utf-8") as f:
            templates[name] = f.read()
    # cache_size=0: every get_template parses and compiles again, as the
    # other sides do.
    env = jinja2.Environment(loader=jinja2.DictLoader(templates), autoescape=True, cache_size=0)
    rows = {"products": products()}
    cat = {"products": catalog()}
    ords = {"orders": orders()}

    def product_list():
        return env.get_template("products.html").render(rows)

    def catalog_list():
        return env.get_template("catalog.html").render(cat)

    def order_list():
        return env.get_template("orders.html").render(ords)

    product_list()
    catalog_list()
    order_list()
    return {"Products": lambda: timing.best_us(product_list, 3, runs=1),
            "Catalog": lambda: timing.best_us(catalog_list, 3, runs=1),
            "Orders": lambda: timing.best_us(order_list, 3, runs=1)}, jinja2.__version__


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
    cat = {"products": catalog()}
    ords = {"orders": orders()}

    def page():
        return engine.get_template("page.html").render(Context(ctx))

    def product_list():
        return engine.get_template("products.html").render(Context(rows))

    def catalog_list():
        return engine.get_template("catalog.html").render(Context(cat))

    def order_list():
        return engine.get_template("orders.html").render(Context(ords))

    page()
    product_list()
    catalog_list()
    order_list()
    return {"ParseAndRender": lambda: timing.best_us(page, 50, runs=1),
            "Products": lambda: timing.best_us(product_list, 3, runs=1),
            "Catalog": lambda: timing.best_us(catalog_list, 3, runs=1),
            "Orders": lambda: timing.best_us(order_list, 3, runs=1)}, django.get_version()


def rounds(sides, n=timing.RUNS):
    """Runs each side (a function giving wall and CPU microseconds) once a
    round, the order turned round by round. Returns each side's best wall
    and CPU time and, for every side after the first, the median of the
    rounds' wall-time ratios (that side over the first)."""
    best = [None] * len(sides)
    ratios = [[] for _ in sides]
    for r in range(n):
        order = list(range(len(sides)))
        order = order[r % len(order):] + order[:r % len(order)]
        got = [None] * len(sides)
        for i in order:
            got[i] = sides[i]()
            b = best[i]
            best[i] = got[i] if b is None else (min(b[0], got[i][0]), min(b[1], got[i][1]))
        for i in range(1, len(sides)):
            ratios[i].append(got[i][0] / got[0][0])
    medians = [sorted(x)[len(x) // 2] if x else None for x in ratios]
    return best, medians


def main():
    root = os.path.dirname(HERE)
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench", "bench", "bench_tmpl")
    older = sys.argv[2] if len(sys.argv) > 2 else None
    for b in filter(None, (binary, older)):
        if not os.path.exists(b):
            sys.exit(f"{b} not found: build it first (make bench)")
    try:
        import django  # noqa: F401
        import jinja2  # noqa: F401
    except ImportError:
        sys.exit("python3-django or python3-jinja2 is missing: apt-get install python3-django python3-jinja2")
    theirs, version = django_pages()
    jinja, jversion = jinja_pages()
    for bench, what in (("ParseAndRender", "page.html, parse+render"), ("Products", "products.html, 2,000 rows"),
                        ("Catalog", "catalog.html, 2,000 rows, held out"),
                        ("Orders", "orders.html, 2,000 rows and their lines, held out")):
        sides = [lambda: timing.ours_us(binary, "Tmpl" + bench + "$", 0.5, runs=1), theirs[bench]]
        names = ["korvane tmpl", f"django {version}"]
        if older:
            sides.insert(1, lambda: timing.ours_us(older, "Tmpl" + bench + "$", 0.5, runs=1))
            names.insert(1, "korvane before")
        if bench in jinja:
            sides.append(jinja[bench])
            names.append(f"jinja2 {jversion}")
        best, medians = rounds(sides)
        print(f"== {what}")
        for name, (wall, cpu) in zip(names, best):
            print(f"{name:15}: {wall:10.1f} us ({cpu:.1f} us of CPU)")
        for i in range(1, len(sides)):
            goal = "; goal: at least 80x" if names[i].startswith("django") else ""
            print(f"{names[i]:15}: {best[i][0] / best[0][0]:8.1f}x our time (best times; median of rounds "
                  f"{medians[i]:.1f}x; CPU {best[i][1] / best[0][1]:.1f}x{goal})")
    with open("/proc/loadavg") as f:
        print("load average   :", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
