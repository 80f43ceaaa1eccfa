"""Reads every .ics file of a folder line by line and expands each event's
DTSTART, RRULE, RDATE and EXDATE with python3-dateutil's rrulestr over one
year from a first day, and prints the milliseconds one pass over all files
takes (the mean of n passes after one warm-up pass) and the occurrences one
pass found. dateutil has no iCalendar reader: lines are unfolded and the
VEVENTs split here, the least a reader must do.

    python3 dateutil_bench.py <folder> <YYYY-MM-DD> <n>
"""
import datetime
import os
import sys
import time

from dateutil import rrule, tz

folder, first, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
texts = []
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
        texts.append(f.read())
start = datetime.datetime.strptime(first, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
end = start.replace(year=start.year + 1)


def unfold(text):
    lines = []
    for raw in text.replace("\r\n", "\n").split("\n"):
        if raw[:1] in (" ", "\t") and lines:
            lines[-1] += raw[1:]
        else:
            lines.append(raw)
    return lines


def zone_of(params):
    for p in params:
        if p.upper().startswith("TZID="):
            return tz.gettz(p[5:].strip('"')) or datetime.timezone.utc
    return datetime.timezone.utc


def expand(text):
    count = 0
    event = None
    for line in unfold(text):
        if line == "BEGIN:VEVENT":
            event = []
        elif line == "END:VEVENT" and event is not None:
            count += expand_event(event)
            event = None
        elif event is not None:
            name, _, value = line.partition(":")
            parts = name.split(";")
            if parts[0].upper() in ("DTSTART", "RRULE", "RDATE", "EXDATE", "RECURRENCE-ID"):
                event.append((parts[0].upper(), parts[1:], value))
    return count


def expand_event(props):
    names = [p[0] for p in props]
    if "RECURRENCE-ID" in names or "DTSTART" not in names:
        return 0
    lines, zone = [], datetime.timezone.utc
    for name, params, value in props:
        if name == "DTSTART":
            zone = zone_of(params)
        if name == "RRULE" or "VALUE=PERIOD" not in [p.upper() for p in params]:
            lines.append(name + ":" + value)
    try:
        s = rrule.rrulestr("\n".join(lines), forceset=True, ignoretz=True, unfold=True)
        got = 0
        lo, hi = start.astimezone(zone).replace(tzinfo=None), end.astimezone(zone).replace(tzinfo=None)
        for _ in s.xafter(lo, count=None, inc=True):
            if _ >= hi:
                break
            got += 1
        return got
    except Exception:
        return 0


def one_pass():
    return sum(expand(t) for t in texts)


found = one_pass()
t = time.perf_counter()
for _ in range(n):
    one_pass()
print(f"{(time.perf_counter() - t) * 1000 / n:.3f}", found)
