#!/usr/bin/env python3
"""Prints each zone's UTC offset at given instants, as Python's zoneinfo
reads the system's TZif files (the closing POSIX rule included).

    offsets.py ZONES INSTANTS   # files of zone names and Unix seconds, one a line

One line per zone: the name, then the offsets in seconds; zones that
zoneinfo can't load are left out.
"""
import datetime
import sys
import zoneinfo

names = open(sys.argv[1]).read().split()
instants = [int(t) for t in open(sys.argv[2]).read().split()]
for name in names:
    try:
        zone = zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        continue
    offsets = [int(datetime.datetime.fromtimestamp(t, zone).utcoffset().total_seconds()) for t in instants]
    print(name, *offsets)
