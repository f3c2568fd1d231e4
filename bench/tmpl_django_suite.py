#!/usr/bin/python3
"""Writes the differential table of the template engine against Django: the
cases of Django's own template tests (its filter and syntax suites), each with
the output or refusal of Django's engine, to tests/tmpl/django_suite.json.
The engine's test (tests/tmpl/django_suite_test.cpp) renders every case and
fails on a disagreement that the table does not list as deliberate, so the
comparison runs in `make test` without Django.

Needs Debian's python3-django (3.2) and the test tree of the same release,
which the Debian source package carries (apt-get source python-django; the
orig tarball's tests/ folder).

usage: bench/tmpl_django_suite.py DJANGO_SOURCE_DIR [OUT.json]

A case is one render (or template load) that a test method makes, with the
first engine the tests' setup decorator builds (no debug, no cache, empty
string for invalid variables). A case is left out, and counted apart, when
its context holds values the table cannot carry (class instances, callables,
lazy translations), when the test uses a custom tag library, or when the test
file covers a feature the engine does not have (URL reversing, static files,
caching, translations, numpy, the template debug view).
"""
import datetime
import decimal
import importlib
import json
import math
import os
import pkgutil
import re
import sys
import unittest

SKIP_FILES = {
    # features this engine does not have
    "test_url", "test_static", "test_cache", "test_numpy", "test_debug", "test_load", "test_simple_tag",
    "test_setup", "test_template_tag", "test_exceptions", "timezone_utils",
}


# Every case renders at one fixed moment (the tests of `now`, timesince and
# timeuntil read the clock); the table carries it for the engine's clock.
FROZEN = datetime.datetime(2024, 3, 9, 14, 5, 7, 250000)


class FrozenDatetime(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        n = cls(FROZEN.year, FROZEN.month, FROZEN.day, FROZEN.hour, FROZEN.minute, FROZEN.second,
                FROZEN.microsecond)
        return n if tz is None else n.replace(tzinfo=datetime.timezone.utc).astimezone(tz)

    @classmethod
    def today(cls):
        return cls.now()


REAL_DATETIME = datetime.datetime
datetime.datetime = FrozenDatetime


class Unencodable(Exception):
    pass


def encode(v, depth=0):
    from django.utils.functional import Promise
    from django.utils.safestring import SafeData
    if depth > 20:
        raise Unencodable("deep")
    if v is None or isinstance(v, bool) or isinstance(v, int) and type(v) is int:
        return v
    if type(v) is float:
        if math.isfinite(v):
            return {"$float": repr(v)}
        return {"$float": "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")}
    if isinstance(v, decimal.Decimal):
        return {"$decimal": str(v)}
    if isinstance(v, str):
        if isinstance(v, SafeData):
            return {"$safe": str(v)}
        if type(v) is not str:
            raise Unencodable(type(v).__name__)
        return v
    if isinstance(v, Promise):
        raise Unencodable("lazy")
    if isinstance(v, REAL_DATETIME):
        off = v.utcoffset()
        naive = v.replace(tzinfo=None)
        off_s = int(off.total_seconds()) if off is not None else 0
        sec = int((naive - REAL_DATETIME(1970, 1, 1)).total_seconds() // 1) - off_s
        return {"$time": [sec, naive.microsecond * 1000, off_s]}
    if type(v) is datetime.date:
        sec = (v - datetime.date(1970, 1, 1)).days * 86400
        return {"$time": [sec, 0, 0]}
    if type(v) in (list, tuple):
        return [encode(e, depth + 1) for e in v]
    if type(v) is dict:
        out = {}
        for k, e in v.items():
            if type(k) is not str:
                raise Unencodable("key")
            out[k] = encode(e, depth + 1)
        return out
    raise Unencodable(type(v).__name__)


class Recorder:
    """Collects the cases of one test method."""

    def __init__(self):
        self.cases = []
        self.unencodable = 0


RECORDER = None


def make_engine_class():
    from django.template import Context, TemplateSyntaxError
    from django.template.engine import Engine

    class RecordingEngine(Engine):
        templates = {}

        def _record(self, name, ctx, source=None):
            rec = {"name": name}
            if source is not None:
                rec["source"] = source
            try:
                rec["vars"] = encode(dict(ctx) if ctx is not None else {})
            except Unencodable:
                RECORDER.unencodable += 1
                rec = None
            return rec

        def _run(self, rec, load, ctx):
            try:
                t = load()
            except TemplateSyntaxError as e:
                if rec is not None:
                    rec["want"] = {"parse_error": str(e)[:200]}
                    RECORDER.cases.append(rec)
                raise
            except Exception as e:
                if rec is not None:
                    rec["want"] = {"load_error": type(e).__name__}
                    RECORDER.cases.append(rec)
                raise
            if ctx is None:
                if rec is not None:
                    rec["want"] = {"loads": True}
                    RECORDER.cases.append(rec)
                return t, None
            try:
                out = t.render(ctx if isinstance(ctx, Context) else Context(ctx, autoescape=self.autoescape))
            except Exception as e:
                if rec is not None:
                    rec["want"] = {"render_error": type(e).__name__}
                    RECORDER.cases.append(rec)
                raise
            if rec is not None:
                rec["want"] = {"out": str(out)}
                again = t.render(ctx if isinstance(ctx, Context) else Context(ctx, autoescape=self.autoescape))
                if str(again) != str(out):
                    rec["uncounted"] = "random output"
                RECORDER.cases.append(rec)
            return t, out

        def render_to_string(self, template_name, context=None):
            if isinstance(template_name, (list, tuple)):
                return super().render_to_string(template_name, context)
            rec = self._record(template_name, context or {})
            return self._run(rec, lambda: self.get_template_plain(template_name), context or {})[1]

        def get_template_plain(self, name):
            return super().get_template(name)

        def get_template(self, name):
            rec = self._record(name, None)
            return self._run(rec, lambda: super(RecordingEngine, self).get_template(name), None)[0]

        def from_string(self, source):
            rec = self._record(None, None, source)
            return self._run(rec, lambda: super(RecordingEngine, self).from_string(source), None)[0]

    return RecordingEngine


def patched_setup(templates, *args, test_once=False):
    import functools
    from django.test.utils import override_settings
    for arg in args:
        templates.update(arg)
    templates["inclusion.html"] = "{{ result }}"
    loaders = [("django.template.loaders.locmem.Loader", templates)]

    def decorator(func):
        @override_settings(TEMPLATES=None)
        @functools.wraps(func)
        def inner(self):
            libraries = getattr(self, "libraries", {})
            if any("{% load" in t for t in templates.values()):
                RECORDER.unencodable += 1
                raise unittest.SkipTest("custom tag library")
            RECORDER.templates = dict(templates)
            self.engine = ENGINE(libraries=libraries, loaders=loaders)
            func(self)

        return inner

    return decorator


def main():
    global RECORDER, ENGINE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    src = os.path.abspath(sys.argv[1])
    out_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "tmpl", "django_suite.json")
    sys.path.insert(0, os.path.join(src, "tests"))
    import django
    from django.conf import settings
    settings.configure(USE_TZ=False, USE_I18N=True, INSTALLED_APPS=[],
                       DATABASES={}, TIME_ZONE="UTC", SECRET_KEY="x")
    django.setup()
    if not django.get_version().startswith("3.2"):
        sys.exit("Django 3.2 expected, found " + django.get_version())
    import template_tests.utils as tutils
    tutils.setup = patched_setup
    ENGINE = make_engine_class()

    cases, skipped = [], {}
    for suite in ("filter_tests", "syntax_tests"):
        pkg = importlib.import_module("template_tests." + suite)
        for mod in sorted(m.name for m in pkgutil.iter_modules(pkg.__path__) if not m.ispkg):
            if mod in SKIP_FILES or not mod.startswith("test_"):
                continue
            module = importlib.import_module(f"template_tests.{suite}.{mod}")
            for test in unittest.defaultTestLoader.loadTestsFromModule(module):
                for t in iter_tests(test):
                    RECORDER = Recorder()
                    RECORDER.templates = None
                    result = unittest.TestResult()
                    t.run(result)
                    if RECORDER.templates is None:
                        continue  # not a template case (a filter function called directly)
                    if RECORDER.unencodable:
                        skipped[mod] = skipped.get(mod, 0) + 1
                        continue
                    for i, c in enumerate(RECORDER.cases):
                        c["file"] = mod
                        c["test"] = t._testMethodName + (f"#{i}" if i else "")
                        c["templates"] = RECORDER.templates
                        mark_layout(c)
                        cases.append(c)
    cases += site_cases()
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"django": django.get_version(), "now": encode(FROZEN), "cases": cases}, f, ensure_ascii=False, indent=0,
                  sort_keys=True)
        f.write("\n")
    print(f"{len(cases)} cases written to {out_path}; test methods left out (values or libraries "
          f"the table cannot carry): {sum(skipped.values())}")
    for k, v in sorted(skipped.items()):
        print(f"  {k}: {v}")


# Date and time formats are written in the engine's own layouts (the
# reference time "2006-01-02"), not in Django's letters: a case whose
# template formats a date is kept for crashes but not compared.
LAYOUT = re.compile(r"\|\s*(date|time)\b|\{%-?\s*now\b")


def mark_layout(c):
    src = c.get("source") or c["templates"].get(c.get("name"), "")
    if "out" in c["want"] and LAYOUT.search(src):
        c["uncounted"] = "date layout"


# Cases met on real site pages, outside Django's suite.
SITE = [
    ("add_float_int", "{{ price|add:qty }}|{{ price|add:'2' }}|{{ '1.5'|add:'2' }}|{{ t|add:1 }}",
     {"price": 828.542, "qty": 0, "t": True}),
    ("add_decimal", "{{ d|add:1 }}|{{ d|add:d }}", {"d": decimal.Decimal("19.99")}),
    ("ifequal_filters", "{% ifequal a|lower 'x' %}same{% else %}other{% endifequal %}"
     "{% ifnotequal n 3 %}!{% endifnotequal %}", {"a": "X", "n": 4}),
    ("ifequal_missing", "{% ifequal a b %}both missing{% endifequal %}", {}),
    ("ifequal_args", "{% ifequal a %}x{% endifequal %}", {}),
    ("phone2numeric_unicode", "{{ p|phone2numeric }}", {"p": "Ärger-CALL 0800"}),
    ("filter_escape_chain", "{% filter lower|escape %}X{% endfilter %}", {}),
    ("filter_force_escape", "{% filter force_escape %}<b>{% endfilter %}", {}),
    ("if_trailing_or", "{% if a or %}x{% endif %}", {"a": 1}),
    ("else_if", "{% if a %}x{% else if b %}y{% endif %}", {"a": 0, "b": 1}),
    ("literal_backslash", '{{ "C:\\new\\table"|default:"" }}|{{ x|default:"a\\b" }}', {}),
    ("include_only_with", '{% include "inner" only with a=1 %}|{% include "inner" with a=2 only %}',
     {"a": 0, "b": 9}, {"inner": "{{ a }}{{ b }}"}),
    ("lorem_bad_count", "{% lorem many w %}", {}),
    ("title_paths", "{{ a|title }}|{{ b|title }}|{{ c|title }}|{{ a|lower|title }}|{{ d|title|upper }}|"
     "{% autoescape off %}{{ b|title }}{% endautoescape %}|{{ e|title }}",
     {"a": "o'NEIL they're 1st 2ND", "b": "<b>o'neil & co</b>", "c": "élan vital ÉCOLE", "d": "x1y z",
      "e": "it's 3rd-party"}),
    ("title_fixups", "{% for w in words %}{{ w|title }}|{% endfor %}",
     {"words": ["a'B'C", "1A'B", "x'y'z 2a3B", "ABC'DEF", "o'n'e'i'l", "12ab 1'a", "'a' 'b'", "a''b", "9z9Z"]}),
    ("yesno_words", "{{ t|yesno:'a,b' }}{{ f|yesno:'a,b' }}{{ n|yesno:'a,b' }}{{ n|yesno:'a,b,c' }}"
     "{{ n|yesno:'a,b,c,d' }}{{ s|yesno:'a' }}{{ t|yesno:'<,>' }}{{ n|yesno }}{{ t|yesno:',' }}.",
     {"t": True, "f": 0, "n": None, "s": "kept"}),
    ("cmp_fields", "{% for p in rows %}{% if p.n > 10 %}a{% elif p.n == p.m %}b{% elif p.s in p.t %}c"
     "{% elif p.s != 'x' %}d{% else %}e{% endif %}{% endfor %}",
     {"rows": [{"n": 11, "m": 0}, {"n": 3, "m": 3}, {"n": 1, "m": 0, "s": "ab", "t": "xaby"},
               {"n": 1, "m": 0, "s": "q", "t": "z"}, {"n": 1, "m": 0, "s": "x", "t": ""}]}),
]


def site_cases():
    from django.template import Context, Engine, TemplateSyntaxError
    out = []
    for name, src, ctx, *more in SITE:
        templates = {"main": src, **(more[0] if more else {})}
        engine = Engine(loaders=[("django.template.loaders.locmem.Loader", templates)])
        c = {"file": "site", "test": name, "name": "main", "templates": templates, "vars": encode(ctx)}
        try:
            t = engine.get_template("main")
        except TemplateSyntaxError as e:
            c["want"] = {"parse_error": str(e)[:200]}
        else:
            try:
                c["want"] = {"out": str(t.render(Context(ctx)))}
            except Exception as e:
                c["want"] = {"render_error": type(e).__name__}
        out.append(c)
    return out


def iter_tests(s):
    if isinstance(s, unittest.TestSuite):
        for t in s:
            yield from iter_tests(t)
    else:
        yield s


if __name__ == "__main__":
    main()
