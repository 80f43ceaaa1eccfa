#!/bin/bash
# Calendar feeds through `velmo run` with curl: a feed served by nginx on
# 127.0.0.1 is read and its events stored; a second sync is answered 304 and
# changes nothing; a changed file updates the events; addresses of the cloud
# metadata service, as an IPv4 literal and dressed as IPv6, are refused.
#
#   feeds.sh <velmo binary> <work dir>
# Exits 77 (skipped) when curl, python3, sqlite3 or nginx is not installed.
set -euo pipefail
for tool in curl python3 sqlite3; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x /usr/sbin/nginx ] || { echo "skipped: nginx is not installed"; exit 77; }
. "$(dirname "$0")/../../testutil/e2e.sh"
e2e_start "$1" "$2"
work=$2
cd "$work"
e2e_owner

# nginx on a free port, serving www/ with its validators, logging each status.
e2e_nginx "log_format st '\$status \$uri'; access_log $work/access.log st;" "types { text/calendar ics; }"
port=$nginx_port

feed() {  # feed <summary of the second event>
  cat > www/team.ics <<ICS
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//e2e//feeds//EN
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
UID:review@e2e
DTSTAMP:20260101T000000Z
DTSTART:20260318T130000Z
DTEND:20260318T140000Z
SUMMARY:$1
END:VEVENT
END:VCALENDAR
ICS
}
feed "Quarterly review"

api() { curl -s "${auth[@]}" -H "Content-Type: application/json" "$@"; }
status=$(api -o created.json -w '%{http_code}' -d "{\"calendar_feed\":{\"name\":\"Team\",\"color\":\"blue\",\"address\":\"http://127.0.0.1:$port/team.ics\"}}" \
  "$origin/api/v1/calendar_feeds")
[ "$status" = 201 ] || fail "the feed was added: $status $(cat created.json)"
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' created.json)

# A feed is fetched at most once a minute: each sync after the first clears
# the time of the last attempt first, as if that minute had passed.
sync() {
  sqlite3 "$work/data/velmo.db" "UPDATE calendar_feeds SET last_attempt_at = NULL"
  api -X POST -o synced.json "$origin/api/v1/calendar_feeds/$id/sync"
}
# The events of March, as "title start" lines in order, from the range view.
month() {
  api "$origin/api/v1/calendar?from=2026-03-01&to=2026-03-31" | python3 -c '
import json, sys
for e in json.load(sys.stdin)["data"]["events"]:
    print(e["title"], e.get("starts_at") or e.get("start_on"))'
}
sync
python3 - synced.json <<'PY' || fail "the first sync succeeded: $(cat synced.json)"
import json, sys
f = json.load(open(sys.argv[1]))["data"]
assert f.get("sync_error") is None and f["last_synced_at"], f
PY
month > first.txt
[ "$(grep -c '^Stand-up ' first.txt)" = 5 ] && grep -q '^Quarterly review 2026-03-18T13:00:00' first.txt ||
  fail "March holds five stand-ups and the review: $(cat first.txt)"
grep -q '^Stand-up 2026-03-30T07:30:00' first.txt || fail "the stand-up after the change to summer time is at 09:30 in Berlin: $(cat first.txt)"
ok "the feed's events are stored"

sync
[ "$(tail -n 1 access.log)" = "304 /team.ics" ] || fail "the second fetch was conditional: $(cat access.log)"
month > second.txt
cmp -s first.txt second.txt || fail "a 304 changed nothing: $(diff first.txt second.txt)"
ok "a second sync is answered 304 and changes nothing"

sleep 1  # a new Last-Modified second
feed "Quarterly review (moved)"
sync
[ "$(tail -n 1 access.log)" = "200 /team.ics" ] || fail "the changed file was read again: $(cat access.log)"
month > third.txt
grep -q '^Quarterly review (moved) ' third.txt && ! grep -q '^Quarterly review 2026' third.txt ||
  fail "the changed event replaced the old one: $(cat third.txt)"
ok "a changed file updates the events"

for address in "http://169.254.169.254/latest/meta-data/" "http://[::ffff:169.254.169.254]/latest/meta-data/"; do
  status=$(api -o refused.json -w '%{http_code}' -d "{\"calendar_feed\":{\"name\":\"Metadata\",\"color\":\"red\",\"address\":\"$address\"}}" \
    "$origin/api/v1/calendar_feeds")
  if [ "$status" = 201 ]; then
    rid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' refused.json)
    sqlite3 "$work/data/velmo.db" "UPDATE calendar_feeds SET last_attempt_at = NULL"
    api -X POST -o refused.json "$origin/api/v1/calendar_feeds/$rid/sync"
    python3 - refused.json <<'PY' || fail "$address was refused: $(cat refused.json)"
import json, sys
f = json.load(open(sys.argv[1]))["data"]
assert f["sync_error"]["code"] == "refused_address", f
PY
  else
    grep -q 'address' refused.json || fail "$address was refused: $status $(cat refused.json)"
  fi
done
ok "the cloud metadata address is refused"
echo "calendar feeds test passed"
