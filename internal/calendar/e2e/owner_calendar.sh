#!/bin/bash
# The owner's calendar through `velmo run` with curl: own entries and a feed
# served by nginx on 127.0.0.1 (a weekly stand-up across the change to
# summer time in Berlin, a weekly class, a one-off and an event today). The
# range view of March is compared with the occurrences python3's
# recurring_ical_events lists for the same file, window and zone; then one
# occurrence is hidden, a series ignored, a rule of the owner's types an
# event, search finds it, and Today and the tools read the owner's day.
#
#   owner_calendar.sh <velmo binary> <work dir>
# Exits 77 (skipped) when curl, sqlite3, nginx or the Python iCalendar
# libraries are missing.
set -euo pipefail
py=/usr/bin/python3
for tool in curl sqlite3 "$py"; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x /usr/sbin/nginx ] || { echo "skipped: nginx is not installed"; exit 77; }
"$py" -c 'import icalendar, recurring_ical_events' 2> /dev/null ||
  { echo "skipped: python3-recurring-ical-events is not installed"; exit 77; }
. "$(dirname "$0")/../../testutil/e2e.sh"
e2e_start "$1" "$2"
work=$2
cd "$work"
zone=Europe/Berlin
e2e_owner "$zone"
today=$(TZ=$zone date +%F)

e2e_nginx "access_log off;" "types { text/calendar ics; }"
port=$nginx_port
cat > www/team.ics <<ICS
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//e2e//owner calendar//EN
X-WR-CALNAME:Team
BEGIN:VEVENT
UID:standup@e2e
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Berlin:20260302T093000
DTEND;TZID=Europe/Berlin:20260302T094500
RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=6
SUMMARY:Stand-up
END:VEVENT
BEGIN:VEVENT
UID:pottery@e2e
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Berlin:20260305T180000
DTEND;TZID=Europe/Berlin:20260305T200000
RRULE:FREQ=WEEKLY;UNTIL=20260327T000000Z
SUMMARY:Pottery class
END:VEVENT
BEGIN:VEVENT
UID:firing@e2e
DTSTAMP:20260101T000000Z
DTSTART:20260318T160000Z
DTEND:20260318T170000Z
SUMMARY:Glaze firing
LOCATION:Studio kiln
END:VEVENT
BEGIN:VEVENT
UID:lunch@e2e
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Berlin:${today//-/}T120000
DTEND;TZID=Europe/Berlin:${today//-/}T130000
SUMMARY:Lunch with Grace
END:VEVENT
END:VCALENDAR
ICS

api() { curl -s "${auth[@]}" -H "Content-Type: application/json" "$@"; }
# json <file> <python expression over d, the parsed file>: prints its value.
json() { "$py" -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

# Own entries: a timed one and an all-day one in March, an all-day one today.
entries='[{"title":"Dentist","date":"2026-03-11","start_time":"08:30","end_time":"09:00","time_zone":"Europe/Berlin"},
          {"title":"Spring holiday","date":"2026-03-20","all_day":true},
          {"title":"Call mum","date":"'$today'","all_day":true}]'
"$py" -c 'import json, sys; [print(json.dumps({"calendar_entry": e})) for e in json.loads(sys.argv[1])]' "$entries" |
  while read -r body; do
    status=$(api -o entry.json -w '%{http_code}' -d "$body" "$origin/api/v1/calendar_entries")
    [ "$status" = 201 ] || fail "an entry was added: $status $(cat entry.json)"
  done
ok "three own entries are added"

status=$(api -o feed.json -w '%{http_code}' \
  -d "{\"calendar_feed\":{\"name\":\"Team\",\"color\":\"blue\",\"address\":\"http://127.0.0.1:$port/team.ics\"}}" \
  "$origin/api/v1/calendar_feeds")
[ "$status" = 201 ] || fail "the feed was added: $status $(cat feed.json)"
feed=$(json feed.json 'd["data"]["id"]')
[ "$(json feed.json 'd["data"]["sync_error"]')" = None ] || fail "the feed was read: $(cat feed.json)"
ok "the feed is added and read"

# The occurrences of March that the range view should list, in its order:
# recurring_ical_events over the same file in Berlin, the own entries beside
# them, ordered by day, all-day first, then start and title. One line each:
# title, start (UTC instant or day), feed or entry.
cat > expect.py <<'PY'
import datetime as dt, json, sys, zoneinfo
import icalendar, recurring_ical_events
ics, entries, lo, hi = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
zone = zoneinfo.ZoneInfo("Europe/Berlin")
first, last = dt.date.fromisoformat(lo), dt.date.fromisoformat(hi)
start = dt.datetime.combine(first, dt.time(), zone)
end = dt.datetime.combine(last + dt.timedelta(days=1), dt.time(), zone)
rows = []
cal = icalendar.Calendar.from_ical(open(ics, "rb").read())
for ev in recurring_ical_events.of(cal).between(start, end):
    s = ev["DTSTART"].dt.astimezone(dt.timezone.utc)
    rows.append((s.astimezone(zone).date(), 1, s, str(ev["SUMMARY"]), s.strftime("%Y-%m-%dT%H:%M:%SZ"), "feed"))
for e in entries:
    day = dt.date.fromisoformat(e["date"])
    if not first <= day <= last:
        continue
    if e.get("all_day"):
        rows.append((day, 0, None, e["title"], e["date"], "entry"))
    else:
        local = dt.datetime.combine(day, dt.time.fromisoformat(e["start_time"]), zoneinfo.ZoneInfo(e["time_zone"]))
        s = local.astimezone(dt.timezone.utc)
        rows.append((s.astimezone(zone).date(), 1, s, e["title"], s.strftime("%Y-%m-%dT%H:%M:%SZ"), "entry"))
rows.sort(key=lambda r: (r[0], r[1], r[2] or start, r[3].encode()))
for r in rows:
    print(r[3], r[4], r[5])
PY
# The range view's events as the same lines, with more columns on request.
cat > listed.py <<'PY'
import datetime as dt, json, sys
more = sys.argv[2:]
for e in json.load(open(sys.argv[1]))["data"]["events"]:
    if e["all_day"]:
        start = e["start_on"]
    else:
        start = dt.datetime.fromisoformat(e["starts_at"].replace("Z", "+00:00")).strftime("%Y-%m-%dT%H:%M:%SZ")
    cols = [e["title"], start, "feed" if e["feed_id"] else "entry"] + [json.dumps(e[m]) for m in more]
    print(" ".join(cols))
PY
month() { api -o month.json "$origin/api/v1/calendar?from=2026-03-01&to=2026-03-31$1"; "$py" listed.py month.json "${@:2}"; }
"$py" expect.py www/team.ics "$entries" 2026-03-01 2026-03-31 > expected.txt
month "" > listed.txt
diff expected.txt listed.txt > month.diff || fail "March agrees with recurring_ical_events: $(cat month.diff)"
[ "$(grep -c '^Stand-up ' listed.txt)" = 5 ] && [ "$(grep -c '^Pottery class ' listed.txt)" = 4 ] ||
  fail "March holds five stand-ups and four classes: $(cat listed.txt)"
grep -q '^Stand-up 2026-03-23T08:30:00Z feed$' listed.txt && grep -q '^Stand-up 2026-03-30T07:30:00Z feed$' listed.txt ||
  fail "the stand-up stays at 09:30 in Berlin across the change to summer time: $(cat listed.txt)"
[ "$(json month.json 'd["data"]["today"]')" = "$today" ] || fail "the range view's today is the owner's day"
ok "the range view of March agrees with recurring_ical_events, own entries merged in order"

# Hide the stand-up of 16 March: gone from the view.
occurrence() {  # occurrence <title> <day>: the key of that occurrence in month.json
  json month.json "[e['key'] for e in d['data']['events'] if e['title'] == '$1' and (e['starts_at'] or e['start_on']).startswith('$2')][0]"
}
month "" > /dev/null
key=$(occurrence Stand-up 2026-03-16)
status=$(api -o hide.json -w '%{http_code}' -d "{\"hidden_event\":{\"key\":\"$key\",\"feed_id\":\"$feed\",\"date\":\"2026-03-16\"}}" \
  "$origin/api/v1/calendar/hidden_events")
[ "$status" = 204 ] || fail "the occurrence was hidden: $status $(cat hide.json)"
grep -v '^Stand-up 2026-03-16T' expected.txt > expected_hidden.txt
month "" > listed.txt
diff expected_hidden.txt listed.txt > month.diff || fail "only the hidden stand-up left the view: $(cat month.diff)"
ok "a hidden occurrence leaves the range view"

# Ignore every class: still listed, each marked; the rest unmarked.
key=$(occurrence "Pottery class" 2026-03-05)
status=$(api -o ignore.json -w '%{http_code}' \
  -d "{\"ignored_event\":{\"key\":\"$key\",\"feed_id\":\"$feed\",\"date\":\"2026-03-05\",\"repeats\":true}}" \
  "$origin/api/v1/calendar/ignored_events")
[ "$status" = 204 ] || fail "the series was ignored: $status $(cat ignore.json)"
month "" ignored > marked.txt
[ "$(grep '^Pottery class ' marked.txt | grep -c ' null$')" = 0 ] &&
  [ "$(grep -v '^Pottery class ' marked.txt | grep -vc ' null$')" = 0 ] &&
  [ "$(grep -c '^Pottery class ' marked.txt)" = 4 ] || fail "every class and only they are marked ignored: $(cat marked.txt)"
ok "an ignored series stays in the range view, marked"

# A rule of the owner's types the untyped firing at once.
status=$(api -o rule.json -w '%{http_code}' \
  -d '{"calendar_type_rule":{"type_key":"activity","conditions":[{"kind":"name_contains","text":"glaze"}]}}' \
  "$origin/api/v1/calendar_type_rules")
[ "$status" = 201 ] && [ "$(json rule.json 'd["meta"]["assigned"]')" = 1 ] || fail "the rule typed one event: $status $(cat rule.json)"
month "" type_key > typed.txt
grep -q '^Glaze firing 2026-03-18T16:00:00Z feed "activity"$' typed.txt || fail "the firing is an activity: $(cat typed.txt)"
month "&event_types=activity" > activities.txt
[ "$(cat activities.txt)" = "$(grep ' "activity"$' typed.txt | sed 's/ "activity"$//')" ] ||
  fail "the filter keeps the activities: $(cat activities.txt)"
ok "a rule types an event, and the range view filters by type"

# The entries listing takes the filter as repeated values too.
api -o all.json "$origin/api/v1/calendar_entries"
api -o some.json "$origin/api/v1/calendar_entries?event_types=none&event_types=appointment"
[ "$(json some.json '[e["title"] for e in d["data"]]')" = \
  "$(json all.json '[e["title"] for e in d["data"] if e["type_key"] in (None, "appointment")]')" ] &&
  [ "$(json some.json 'len(d["data"])')" -ge 1 ] || fail "the entries listing filters by repeated types: $(cat some.json)"
ok "the entries listing joins repeated type filters"

api -o found.json "$origin/api/v1/search?q=glaze&types=event&on=2026-03-18"
[ "$(json found.json '[(r["event"]["title"], r["event"]["type_key"]) for g in d["data"] for r in g["results"]]')" = \
  "[('Glaze firing', 'activity')]" ] || fail "search finds the firing: $(cat found.json)"
ok "search finds the typed event"

# Today: the counts' date, and the today tool's events (the entry and the
# feed's lunch, both calendars named).
api -o today.json "$origin/api/v1/today"
[ "$(json today.json 'd["data"]["date"]')" = "$today" ] || fail "Today's date is the owner's day: $(cat today.json)"
mcp() {  # mcp <tool> <arguments>: the tool's structured result into tool.json
  curl -s "${auth[@]}" -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}" \
    "$origin/mcp" > reply.json
  "$py" -c 'import json, sys; json.dump(json.load(open("reply.json"))["result"]["structuredContent"], open("tool.json", "w"))' ||
    fail "the $1 tool answered: $(cat reply.json)"
}
mcp today '{}'
[ "$(json tool.json 'sorted(e["title"] for e in d["events"])')" = "['Call mum', 'Lunch with Grace']" ] &&
  [ "$(json tool.json 'd["names"]["velmo"] + "/" + d["names"]["'$feed'"]')" = "My Velmo Calendar/Team" ] &&
  [ "$(json tool.json 'd["today"] + " " + d["time_zone"]')" = "$today $zone" ] ||
  fail "the today tool gives the owner's day: $(cat tool.json)"
ok "Today gives the owner's day with the entry and the feed's event"

# The tools heed hides and ignores: March without the hidden stand-up and
# without the classes.
mcp list_events '{"from":"2026-03-01","to":"2026-03-31"}'
"$py" -c 'import json; [print(e["title"]) for e in json.load(open("tool.json"))["events"]]' > tool.txt
[ "$(cat tool.txt)" = "$(grep -v '^Pottery class ' expected_hidden.txt | sed 's/ [^ ]* [^ ]*$//')" ] ||
  fail "list_events leaves out hidden and ignored occurrences: $(cat tool.txt)"
ok "the list_events tool leaves out hidden and ignored occurrences"

# Bad ranges are refused with their messages.
for c in "from=2020-01-01&to=2029-12-31|to must be at most 42 days after from, counting both." \
         "from=2026-02-30&to=2026-03-01|from must be a date (YYYY-MM-DD)."; do
  status=$(api -o bad.json -w '%{http_code}' "$origin/api/v1/calendar?${c%%|*}")
  [ "$status" = 400 ] && [ "$(json bad.json 'd["error"]["message"]')" = "${c#*|}" ] || fail "${c%%|*} is refused: $status $(cat bad.json)"
done
ok "a ten-year range and a day that does not exist are refused"
echo "owner calendar test passed"
