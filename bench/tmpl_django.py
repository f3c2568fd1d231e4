#!/usr/bin/python3
"""Renders the benchmark page (bench/tmpl_pages) with our engine and with
Django's template engine in one run and prints both times and the ratio.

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


def django_us():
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

    def once():
        return engine.get_template("page.html").render(Context(ctx))

    best, best_cpu = timing.best_us(once, 50)
    return best, best_cpu, django.get_version()


def main():
    root = os.path.dirname(HERE)
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench", "bench", "bench_tmpl")
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build it first (make bench)")
    try:
        import django  # noqa: F401
    except ImportError:
        sys.exit("python3-django is missing: apt-get install python3-django")
    k, k_cpu = timing.ours_us(binary, "ParseAndRender", 0.5)
    d, d_cpu, version = django_us()
    print(f"korvane tmpl : {k:10.1f} us per parse+render ({k_cpu:.1f} us of CPU)")
    print(f"django {version:6}: {d:10.1f} us per parse+render ({d_cpu:.1f} us of CPU)")
    print(f"ratio        : {d / k:10.1f}x faster (goal: at least 40x)")
    # On a loaded machine, time spent waiting for a processor is not the
    # engine's; the CPU-time ratio is the steadier figure there.
    print(f"CPU ratio    : {d_cpu / k_cpu:10.1f}x")


if __name__ == "__main__":
    main()
