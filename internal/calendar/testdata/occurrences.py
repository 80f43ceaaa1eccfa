"""Lists the occurrences python3-recurring-ical-events finds in a window of
days, for the cases a JSON array on standard input names: each has "file"
(an iCalendar file; empty for none), "extra" (iCalendar text of more
VEVENTs, standing for the owner's own entries), "zone", "from" and "to"
(YYYY-MM-DD, both included). Prints one JSON array per case, in order: the
occurrences as [start, title], sorted, where start is YYYY-MM-DD for an
all-day occurrence and the instant in UTC (YYYYMMDDTHHMMSSZ) otherwise; a
floating time is read in the zone. A file either library refuses prints
null."""
import datetime
import json
import sys
import zoneinfo

import icalendar
import recurring_ical_events


def start_key(dt, zone):
    if isinstance(dt, datetime.datetime):
        if dt.tzinfo is None:
            dt = dt.replace(tzinfo=zone)
        return dt.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    return dt.strftime("%Y-%m-%d")


def occurrences(case):
    zone = zoneinfo.ZoneInfo(case["zone"])
    body = b""
    if case["file"]:
        with open(case["file"], "rb") as f:
            body = f.read()
    cals = icalendar.Calendar.from_ical(body, multiple=True) if body else []
    if case.get("extra"):
        cals.append(icalendar.Calendar.from_ical(case["extra"]))
    day = datetime.date.fromisoformat
    first = datetime.datetime.combine(day(case["from"]), datetime.time(), zone)
    end = datetime.datetime.combine(day(case["to"]) + datetime.timedelta(days=1), datetime.time(), zone)
    out = []
    for cal in cals:
        if cal.name != "VCALENDAR":
            continue
        for ev in recurring_ical_events.of(cal).between(first, end):
            if ev.name != "VEVENT":
                continue
            title = " ".join(str(ev.get("SUMMARY", "")).split())
            out.append([start_key(ev["DTSTART"].dt, zone), title])
    return sorted(out)


results = []
for case in json.load(sys.stdin):
    try:
        results.append(occurrences(case))
    except Exception:
        results.append(None)
print(json.dumps(results))
