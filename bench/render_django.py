#!/usr/bin/python3
"""Renders the realistic page (bench/render_pages) with our renderer, from a
store through RenderPage, and the same templates with Django's template
engine from files with its cached loader off, in one run; prints both times
per render and the ratio.

Django gets the variables our templates see (dumped by bench_render), so
both sides render the same data; our time also covers the store reads and
the document assembly.

Needs Debian's python3-django and a built bench_render (make bench, or
cmake --build build-bench --target bench_render).

usage: bench/render_django.py [path/to/bench_render]
"""
import json
import os
import subprocess
import sys
import tempfile

import timing

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "render_pages")


def django_render(binary, work):
    """Django's side, set up: a function that times one round of its
    renders, and Django's version."""
    import django
    from django.conf import settings
    settings.configure(USE_TZ=False, USE_I18N=False)
    django.setup()
    from django.template import Context, Engine

    for name in os.listdir(PAGES):
        with open(os.path.join(PAGES, name), encoding="utf-8") as f:
            text = f.read().replace("@CHILDREN@", "children").replace("@NAV@", "nav")
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(text)
    ctx_file = os.path.join(work, "context.json")
    subprocess.run([binary, "--dump-context=" + ctx_file], check=True)
    with open(ctx_file, encoding="utf-8") as f:
        ctx = json.load(f)
    # An explicit loader list leaves the cached loader out: every render
    # reads and parses the files again, as our renderer reads its snippets.
    engine = Engine(dirs=[work], loaders=["django.template.loaders.filesystem.Loader"])

    def once():
        return engine.get_template("page.html").render(Context(ctx))

    return (lambda: timing.best_us(once, 30, runs=1)), django.get_version()


def main():
    root = os.path.dirname(HERE)
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench", "bench", "bench_render")
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build it first (make bench)")
    try:
        import django  # noqa: F401
    except ImportError:
        sys.exit("python3-django is missing: apt-get install python3-django")
    with tempfile.TemporaryDirectory(prefix="kr-render-bench-") as work:
        theirs, version = django_render(binary, work)
        (k, k_cpu), (d, d_cpu), median = timing.interleaved(
            lambda: timing.ours_us(binary, "RenderPage", 0.5, runs=1), theirs)
    print(f"korvane RenderPage: {k:10.1f} us per render ({k_cpu:.1f} us of CPU; store, parse, render, document)")
    print(f"django {version:11}: {d:10.1f} us per render ({d_cpu:.1f} us of CPU; files, parse, render)")
    print(f"ratio             : {d / k:10.1f}x faster (goal: at least 30x)")
    print(f"median of rounds  : {median:10.1f}x (each round times both sides back to back)")
    # On a loaded machine, time spent waiting for a processor is not the
    # engine's; the CPU-time ratio is the steadier figure there.
    print(f"CPU ratio         : {d_cpu / k_cpu:10.1f}x")


if __name__ == "__main__":
    main()
