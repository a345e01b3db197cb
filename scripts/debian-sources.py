#!/usr/bin/python3
"""Prints this machine's own enabled apt sources for Debian 12 (suites bookworm*), from one-line and
deb822 files alike, as one-line entries: "deb URI SUITE COMPONENTS...", or with --src the same URIs,
suites and components as "deb-src" entries. Sources for other releases and other vendors' repositories
are left out (they may have no source packages, and a fresh root has not their keys)."""

import glob
import sys


def entries():
    found = []

    def add(types, uris, suites, components):
        if "deb" in types:
            found.extend((uri, suite, components) for uri in uris for suite in suites if suite.startswith("bookworm"))

    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = line.split("#", 1)[0].split()
            if len(words) >= 3 and words[1].startswith("["):
                # Options in brackets, perhaps with spaces inside: dropped.
                while len(words) > 1 and not words[1].endswith("]"):
                    words.pop(1)
                words.pop(1)
            if len(words) >= 3:
                add([words[0]], [words[1]], [words[2]], words[3:])
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in open(path).read().split("\n\n"):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if fields.get("enabled", ["yes"])[0].lower() != "no":
                add(fields.get("types", []), fields.get("uris", []), fields.get("suites", []),
                    fields.get("components", []))
    return list(dict.fromkeys((uri, suite, tuple(components)) for uri, suite, components in found))


def main():
    kind = "deb-src" if sys.argv[1:] == ["--src"] else "deb"
    found = entries()
    if not found:
        sys.exit("debian-sources: no enabled deb source for bookworm in /etc/apt")
    for uri, suite, components in found:
        print(" ".join([kind, uri, suite, *components]))


if __name__ == "__main__":
    main()
