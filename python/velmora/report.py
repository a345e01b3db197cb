"""Reports of velmora runs, merged: ``python3 -m velmora.report merge -o OUT.xml IN.xml ...``.

JUnit XML reports from several runs (velmora-cli's ``--junit``, pytest's ``--junitxml``, other machines')
become one: every testsuite of every input, in the order given, under one ``testsuites`` whose counts are
their sums. Two suites of the same name are told apart by the file each came from (``suite [other]``),
so no testcase of one run hides another's. A file that is no JUnit report is refused, saying which.
"""

from __future__ import annotations

import argparse
import os
import sys
import xml.etree.ElementTree as ElementTree
from typing import List, Sequence


def _suites(path: str) -> List[ElementTree.Element]:
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        raise ValueError(f"{path}: {error}") from None
    if root.tag == "testsuite":
        return [root]
    if root.tag == "testsuites":
        return list(root.findall("testsuite"))
    raise ValueError(f"{path}: not a JUnit report (its root is <{root.tag}>, not <testsuites> or <testsuite>)")


def merge(paths: Sequence[str]) -> ElementTree.ElementTree:
    """The reports at paths as one JUnit report. Raises ValueError naming a file that is none."""
    merged = ElementTree.Element("testsuites")
    seen = set()
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    time = 0.0
    for path in paths:
        for suite in _suites(path):
            name = suite.get("name", "")
            if name in seen:
                name = f"{name} [{os.path.splitext(os.path.basename(path))[0]}]"
                suite.set("name", name)
            seen.add(name)
            for key in totals:
                totals[key] += int(suite.get(key, "0") or 0)
            time += float(suite.get("time", "0") or 0)
            merged.append(suite)
    for key in ("tests", "failures", "errors"):
        merged.set(key, str(totals[key]))
    merged.set("time", f"{time:.3f}")
    ElementTree.indent(merged)
    return ElementTree.ElementTree(merged)


def main(argv: Sequence[str] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m velmora.report", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    merging = commands.add_parser("merge", help="merge JUnit XML reports into one")
    merging.add_argument("-o", "--output", required=True, help="the merged report")
    merging.add_argument("reports", nargs="+", help="the JUnit XML reports, in order")
    arguments = parser.parse_args(argv)
    try:
        tree = merge(arguments.reports)
    except ValueError as error:
        print(f"velmora.report: {error}", file=sys.stderr)
        return 2
    try:
        tree.write(arguments.output, encoding="UTF-8", xml_declaration=True)
    except OSError as error:
        print(f"velmora.report: cannot write {arguments.output}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
