#!/usr/bin/python3
"""Prints this machine's own enabled apt sources for Debian 12 (suites bookworm*), from one-line and
deb822 files alike, as one-line entries: "deb [signed-by=KEYRING] URI SUITE COMPONENTS...", or with
--src the same URIs, suites, components and keyrings as "deb-src" entries (apt refuses a deb-src entry
whose keyring differs from its deb entry's). Sources for other releases and other vendors' repositories
are left out (they may have no source packages, and a fresh root has not their keys)."""

import glob
import sys


def entries():
    found = []

    def add(types, uris, suites, components, keyring=""):
        if "deb" in types:
            found.extend((uri, suite, tuple(components), keyring)
                         for uri in uris for suite in suites if suite.startswith("bookworm"))

    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = line.split("#", 1)[0].split()
            keyring = ""
            if len(words) >= 3 and words[1].startswith("["):
                # Options in brackets, perhaps with spaces inside: only the keyring is kept.
                options = []
                while len(words) > 1:
                    options.append(words.pop(1))
                    if options[-1].endswith("]"):
                        break
                for option in " ".join(options).strip("[]").split():
                    if option.startswith("signed-by="):
                        keyring = option.split("=", 1)[1]
            if len(words) >= 3:
                add([words[0]], [words[1]], [words[2]], words[3:], keyring)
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
                    fields.get("components", []), " ".join(fields.get("signed-by", [])))
    return list(dict.fromkeys(found))


def main():
    kind = "deb-src" if sys.argv[1:] == ["--src"] else "deb"
    found = entries()
    if not found:
        sys.exit("debian-sources: no enabled deb source for bookworm in /etc/apt")
    for uri, suite, components, keyring in found:
        options = [f"[signed-by={keyring}]"] if keyring else []
        print(" ".join([kind, *options, uri, suite, *components]))


if __name__ == "__main__":
    main()
