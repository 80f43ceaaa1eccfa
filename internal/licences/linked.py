#!/usr/bin/env python3
"""Checks a group of notices.py against the programs it is for: every shared
library the programs name themselves (their DT_NEEDED entries) comes from the
Debian source package of one of the group's entries, and every entry's
source package gives the programs a library they load, themselves or through
another one, unless its "via" says how else it reaches them. The C and C++
runtimes and the sanitizers (glibc and GCC) belong to the system and are
left out. The programs are those of the sanitizer build, whose links name
every library on their link lines (the release build links with
--as-needed and drops those a program takes nothing from).

    linked.py GROUP PROGRAM...
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notices  # noqa: E402

SYSTEM = {"glibc", "gcc-12"}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def needed(program):
    """The sonames of the program's DT_NEEDED entries."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", program))


def resolved(program):
    """Where the dynamic loader finds each library: soname -> path."""
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", program), re.M))


def candidates(path):
    """A library's path as dpkg may have recorded it (usr-merged paths both ways)."""
    out = []
    for p in (path, os.path.realpath(path)):
        out.append(p)
        if p.startswith("/usr/lib/"):
            out.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            out.append("/usr" + p)
    return out


def owners(paths):
    """The Debian package that installed each of the files dpkg knows of."""
    out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        packages, _, path = line.partition(": ")
        found[path] = packages.split(",")[0].split(":")[0].strip()
    return found


def sources(packages):
    """Each binary package's source package."""
    out = run("dpkg-query", "-W", "-f=${Package}\t${source:Package}\n", *sorted(set(packages)))
    return {p: s or p for p, s in (line.split("\t") for line in out.splitlines())}


def main():
    group, programs = sys.argv[1], sys.argv[2:]
    specs = [spec for spec in notices.PACKAGES if spec["group"] == group and "debian" in spec]
    loads = {program: (set(needed(program)), resolved(program)) for program in programs}
    files = owners({c for _, paths in loads.values() for path in paths.values() for c in candidates(path)})
    source = sources([spec["debian"] for spec in specs] + list(files.values()))
    listed = {source[spec["debian"]]: spec["name"] for spec in specs}
    unlinked = {source[spec["debian"]] for spec in specs if "via" in spec}
    linked, loaded, problems = {}, set(), []
    for program, (direct, paths) in loads.items():
        for soname in direct - paths.keys():
            problems.append(f"{soname}: not found")
        for soname, path in paths.items():
            package = next((files[c] for c in candidates(path) if c in files), None)
            if package is None:
                problems.append(f"{soname}: no Debian package installed it ({path})")
                continue
            loaded.add(source[package])
            if soname in direct:
                linked.setdefault(source[package], set()).add(soname)
    for src, sonames in sorted(linked.items()):
        if src not in SYSTEM and src not in listed:
            problems.append(f"{', '.join(sorted(sonames))} (Debian source {src}) is linked but not in the {group} group")
    for src, name in sorted(listed.items()):
        if src not in loaded and src not in unlinked:
            problems.append(f"{name} (Debian source {src}) is in the {group} group but not loaded")
    for p in problems:
        print(f"linked.py: {p}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"the {group} group lists the {len(listed)} packages that {', '.join(map(os.path.basename, programs))} link")


if __name__ == "__main__":
    main()
