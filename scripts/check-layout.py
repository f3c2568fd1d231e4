#!/usr/bin/env python3
"""Checks that the source tree keeps its module layout.

A file under src/<m>/, app/<a>/ or tests/<m>/ may include a header of module
src/<x>/ only when a target built from its folder links kr_<x>, directly or
through the public links of what it links (CMake's own visibility rule). No
file includes another module's private header (one under internal/);
tests/<m>/ may include the private headers of src/<m>/, and private headers
live only there (a header named *internal.h elsewhere is refused). The
links between modules form no cycle. No module under src/ but the server
includes a header of src/server/ (the composition root sits on top: route
families build on src/api/, never on the server). No public header outside
src/util/ includes Boost.JSON: it names the edited tree through
util/json_tree.h or util/json_tree_fwd.h (private headers, under internal/,
may). Every module under src/ is named in ARCHITECTURE.md, the map of the
modules.

Links are read from the CMakeLists.txt files: kr_library(<m> DEPS ...
PRIVATE_DEPS ...), kr_test(<m> ... DEPS ...), add_library/add_executable and
target_link_libraries. Exits non-zero with one line per violation.

Usage: scripts/check-layout.py [ROOT]
"""
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
BOOST_JSON = re.compile(r'^\s*#\s*include\s*[<"](boost/json[^">]*)[">]', re.M)
HEADER_SUFFIXES = {".h", ".hpp"}
COMMAND = re.compile(r"\b(kr_library|kr_test|kr_fuzz|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "LABEL", "SOURCES", "DICT", "CORPUS"}


class Target:
    def __init__(self):
        self.public = []
        self.private = []


def cmake_words(text):
    text = re.sub(r"#[^\n]*", "", text)
    return COMMAND.findall(text)


def read_targets():
    """Returns ({target: Target}, {folder: [targets built there]})."""
    targets, folders = {}, {}

    def define(name, folder):
        targets.setdefault(name, Target())
        folders.setdefault(folder, []).append(name)

    lists = [p for top in ("src", "app", "tests") for p in (ROOT / top).glob("*/CMakeLists.txt")]
    for path in sorted(lists):
        folder = path.parent.relative_to(ROOT).as_posix()
        for cmd, body in cmake_words(path.read_text()):
            words = body.split()
            if not words:
                continue
            if cmd == "kr_library":
                name = "kr_" + words[0]
                define(name, folder)
                section = None
                for w in words[1:]:
                    if w in ("DEPS", "PRIVATE_DEPS"):
                        section = w
                    elif section == "DEPS":
                        targets[name].public.append(w)
                    elif section == "PRIVATE_DEPS":
                        targets[name].private.append(w)
            elif cmd in ("kr_test", "kr_fuzz"):
                name = ("test_" if cmd == "kr_test" else "fuzz_") + words[0]
                define(name, folder)
                section = None
                for w in words[1:]:
                    if w.isupper():
                        section = w
                    elif section == "DEPS":
                        targets[name].private.append(w)
            elif cmd in ("add_library", "add_executable"):
                if "IMPORTED" not in words and "ALIAS" not in words:
                    define(words[0], folder)
            elif cmd == "target_link_libraries":
                name, visibility = words[0], "PRIVATE"
                targets.setdefault(name, Target())
                for w in words[1:]:
                    if w in KEYWORDS:
                        visibility = w
                    elif visibility == "PRIVATE":
                        targets[name].private.append(w)
                    else:
                        targets[name].public.append(w)
    return targets, folders


def public_closure(targets, name, seen=None):
    seen = set() if seen is None else seen
    if name in seen:
        return seen
    seen.add(name)
    for dep in targets.get(name, Target()).public:
        public_closure(targets, dep, seen)
    return seen


def visible(targets, name):
    """Every target whose headers `name`'s own sources may include."""
    out = {name}
    t = targets.get(name, Target())
    for dep in t.public + t.private:
        out |= public_closure(targets, dep)
    return out


def find_cycle(targets):
    modules = {n for n in targets if n.startswith("kr_")}
    state, stack = {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        t = targets[n]
        for dep in t.public + t.private:
            if dep not in modules:
                continue
            if state.get(dep) == 1:
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(modules):
        if n not in state:
            cycle = visit(n)
            if cycle:
                return cycle
    return None


def header_module(include, including):
    """(module, private?) of a quoted include, or None when it is not a module header."""
    first = include.split("/", 1)[0]
    if "/" not in include or not (ROOT / "src" / first).is_dir():
        return None
    if not (ROOT / "src" / include).exists():
        if (including.parent / include).exists() or (ROOT / "tests" / include).exists():
            return None  # a file next to the includer or a shared test fixture
    return first, "/internal/" in include


def main():
    targets, folders = read_targets()
    errors = []

    cycle = find_cycle(targets)
    if cycle:
        errors.append("module links form a cycle: " + " -> ".join(cycle))

    for folder, names in sorted(folders.items()):
        top, own = folder.split("/", 1)
        own = own.split("/", 1)[0]
        allowed = set()
        for n in names:
            allowed |= visible(targets, n)
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            text = path.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                include = m.group(1)
                hit = header_module(include, path)
                if not hit:
                    continue
                module, private = hit
                line = text.count("\n", 0, m.start(1)) + 1
                same = top in ("src", "tests") and module == own
                if top == "src" and module == "server" and own != "server":
                    errors.append(f'{rel}:{line}: includes "{include}": only the composition root is src/server/')
                elif private and not same:
                    errors.append(f'{rel}:{line}: includes "{include}", a private header of src/{module}/')
                elif not same and "kr_" + module not in allowed:
                    errors.append(f'{rel}:{line}: includes "{include}" but {"/".join(names)} '
                                  f"does not link kr_{module}")
                elif top == "src" and module == own and "kr_" + module not in allowed:
                    errors.append(f"{rel}: src/{module}/ builds no library kr_{module}")

    # The edited JSON tree is named by util; other public headers take its names.
    for path in sorted((ROOT / "src").rglob("*")):
        rel = path.relative_to(ROOT).as_posix()
        if path.suffix not in HEADER_SUFFIXES or not path.is_file():
            continue
        if rel.startswith("src/util/") or "/internal/" in rel:
            continue
        text = path.read_text(errors="replace")
        for m in BOOST_JSON.finditer(text):
            line = text.count("\n", 0, m.start(1)) + 1
            errors.append(f"{rel}:{line}: a public header includes <{m.group(1)}>: name trees with "
                          "util/json_tree.h (util/json_tree_fwd.h to pass them by reference); "
                          "Boost.JSON's own headers stay in .cpp files and internal/")

    # One form of private header: the internal/ folder of its module.
    for path in sorted((ROOT / "src").rglob("*internal.h")):
        rel = path.relative_to(ROOT).as_posix()
        if "/internal/" not in rel:
            errors.append(f"{rel}: a private header lives in its module's internal/ folder")

    # The map of the modules names every one of them.
    arch = ROOT / "ARCHITECTURE.md"
    named = arch.read_text() if arch.is_file() else ""
    for module in sorted(p.name for p in (ROOT / "src").iterdir() if p.is_dir()):
        if f"`src/{module}/`" not in named:
            errors.append(f"src/{module}/ is not named in ARCHITECTURE.md")

    for e in errors:
        print("check-layout: " + e, file=sys.stderr)
    if errors:
        print(f"check-layout: {len(errors)} violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
