"""Prints, for each iCalendar file named, the VEVENTs directly inside its
top-level VCALENDARs as python3-icalendar reads them: one line per event
with the file, the UID, the title and the start's key, tab-separated.
A file python3-icalendar refuses prints one line "<file>\tREFUSED"."""
import datetime
import sys

from icalendar import Calendar


def key(v):
    dt = v.dt
    if isinstance(dt, datetime.datetime):
        if dt.tzinfo is None:
            return dt.strftime("%Y%m%dT%H%M%S"), "floating"
        tzid = v.params.get("TZID", "")
        u = dt.astimezone(datetime.timezone.utc)
        return u.strftime("%Y%m%dT%H%M%SZ"), "utc" if not tzid else "zone:" + tzid
    return dt.strftime("%Y%m%d"), "date"


def one_line(s):
    return " ".join(s.split())


for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            cals = Calendar.from_ical(f.read(), multiple=True)
    except Exception:
        print(f"{path}\tREFUSED")
        continue
    for cal in cals:
        if cal.name != "VCALENDAR":
            continue
        for ev in cal.subcomponents:
            if ev.name != "VEVENT" or "DTSTART" not in ev:
                continue
            start = ev["DTSTART"]
            if isinstance(start, list):  # a repeated property: the first counts
                start = start[0]
            try:
                k, kind = key(start)
            except Exception:
                continue
            uid = str(ev.get("UID", "")).strip()
            title = one_line(str(ev.get("SUMMARY", "")))
            print("\t".join([path, uid, title, k, kind]))
