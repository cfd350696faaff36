#!/usr/bin/env python3
"""Checks that #include lines run one way through each component's layers.

Every folder directly under a component (tunnel/, feedback/, touch/) is a module. LAYERS
lists each component's modules from the top down; modules in one group share a layer.

The rules, for every quoted #include that resolves to a file of the tree:
  1. A module includes only itself and modules of lower layers: nothing upward, nothing
     sideways within its own layer, nothing from another component.
  2. Of another module it includes only a public header: the header named after the
     module's folder (`net/net.hpp`, `delivery/delivery.hpp`: the name compared
     without case and underscores, optionally with the component's name in front), or one
     listed in PUBLIC. Everything else in a module, its tests/, fuzz/ and bench/ included,
     is internal to it.
  3. Files at a component's top (the umbrella header, main.cpp) are in no layer: they may
     include any public header, and including one counts as making its includes.
  4. A testing/ folder is test support: a component's testing/, and a module's (its headers
     count as public to test code). Only test code (a file under a tests/, fuzz/, bench/ or
     testing/ folder) includes them. A component's testing/ and tests/ folders are above
     every layer and include public headers only.
  5. tools/<tool>/ includes its own files and public headers, nothing else.
A folder of a component that is neither in LAYERS nor tests/ or testing/ is reported too,
so that a new module gets its place in the order.

Usage: check_includes.py [ROOT]   (ROOT defaults to the checkout holding this script)
Prints one line per finding, `file:line: message`, and exits 1 if there was any.
"""

import os
import re
import sys

LAYERS = {
    "tunnel": [["control"], ["wg", "socks"], ["net"], ["base"]],
    "feedback": [
        ["app"],
        ["host"],
        ["surfaces"],
        ["composer", "offers", "records"],
        ["delivery", "nudge", "look"],
        ["settings"],
        ["pictures"],
        ["platform"],
    ],
    # memory, the in-memory platform the tests of core run on, sits below core.
    "touch": [["addon"], ["core"], ["memory"], ["platform"]],
}

# Public headers not named after their folder, by module; matched as in rule 2.
PUBLIC = {
    "tunnel/base": ["byte_order", "checksum", "expected"],
    "touch/core": ["touch_ready"],
    "touch/addon": ["velloro_touch"],
}

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
HEADER_SUFFIXES = (".h", ".hpp", ".inc")
TEST_FOLDERS = {"tests", "fuzz", "bench", "testing"}
SKIPPED_FOLDERS = {"node_modules", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def normalised(name):
    return re.sub(r"[_-]", "", os.path.splitext(name)[0]).lower()


class Place:
    """Where a file sits: its component, module (None at the top) and whether it is test code."""

    def __init__(self, rel):
        parts = rel.split("/")
        self.rel = rel
        self.component = parts[0] if parts[0] in LAYERS or parts[0] == "tools" else None
        self.module = None
        if self.component and len(parts) > 2:
            self.module = parts[1]
        self.inner = parts[2:] if self.module else parts[1:]
        self.is_test = any(p in TEST_FOLDERS for p in parts[1:-1])

    @property
    def key(self):
        return f"{self.component}/{self.module}"

    def rank(self):
        """The module's layer, 0 at the top; None for a folder the order does not hold."""
        for index, group in enumerate(LAYERS.get(self.component, [])):
            if self.module in group:
                return index
        return None

    def is_public(self):
        if self.module is None:
            return True
        if len(self.inner) != 1 or not self.inner[0].endswith(HEADER_SUFFIXES):
            return False
        name = normalised(self.inner[0])
        named = {self.module, self.component + self.module}
        named.update(normalised(extra) for extra in PUBLIC.get(self.key, []))
        return name in named


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.findings = []

    def sources(self):
        for top in sorted(list(LAYERS) + ["tools"]):
            for folder, dirs, files in os.walk(os.path.join(self.root, top)):
                dirs[:] = sorted(d for d in dirs
                                 if d not in SKIPPED_FOLDERS and not d.startswith((".", "build")))
                for name in sorted(files):
                    if name.endswith(SOURCE_SUFFIXES):
                        yield os.path.relpath(os.path.join(folder, name), self.root)

    def includes(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if match:
                    target = self.resolve(rel, match.group(1))
                    if target:
                        yield number, target

    def resolve(self, rel, spelled):
        """The tree file an include names, searched as the compiler's -I paths do: the
        including file's folder, each folder above it, then each component's folder."""
        folder = os.path.dirname(rel)
        candidates = []
        while True:
            candidates.append(folder)
            if not folder:
                break
            folder = os.path.dirname(folder)
        candidates += sorted(LAYERS)
        for base in candidates:
            path = os.path.normpath(os.path.join(base, spelled))
            if not path.startswith("..") and os.path.isfile(os.path.join(self.root, path)):
                return path.replace(os.sep, "/")
        return None

    def report(self, rel, line, message):
        self.findings.append(f"{rel}:{line}: {message}")

    def check_tree(self):
        seen_folders = set()
        for rel in self.sources():
            place = Place(rel)
            if place.component in LAYERS and place.module and place.key not in seen_folders:
                seen_folders.add(place.key)
                if place.rank() is None and place.module not in ("tests", "testing"):
                    self.report(rel, 1, f"folder {place.key}/ is in no layer of {place.component}")
            for line, target in self.includes(rel):
                self.check_include(place, line, target, set())
        return self.findings

    def check_include(self, place, line, target_rel, visited, via=""):
        target = Place(target_rel)
        fault = self.fault(place, target)
        if fault:
            self.report(place.rel, line, f'includes "{target_rel}"{via}: {fault}')
            return
        # A component's top header passes on what it includes (rule 3).
        if target.component in LAYERS and target.module is None and target_rel not in visited:
            visited.add(target_rel)
            for _, inner in self.includes(target_rel):
                self.check_include(place, line, inner, visited, f" (through {target_rel})")

    @staticmethod
    def fault(place, target):
        if target.component is None or target.component == "tools" and place.component != "tools":
            return "outside the components"
        if place.component == "tools":
            if target.component == "tools":
                own = place.rel.split("/")[1] == target.rel.split("/")[1]
                return None if own else "another tool's file"
            return None if target.is_public() else "not a public header"
        if place.component != target.component:
            return "another component"
        if place.module == target.module:
            return None
        support = target.module == "testing" or target.inner[0] == "testing"
        if support and not place.is_test:
            return "test support in code that ships"
        mine, theirs = place.rank(), target.rank()
        if mine is not None and theirs is not None:
            if theirs < mine:
                return f"{target.key} is a higher layer than {place.key}"
            if theirs == mine:
                return f"{target.key} shares the layer of {place.key}"
        if not support and not target.is_public():
            return "not a public header of " + target.key
        return None


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    findings = Checker(root).check_tree()
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_includes: {len(findings)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
