#!/bin/bash
# Backups and error reports through `velmo run`:
# - with daily backups on, a start makes a scheduled snapshot, which
#   `velmo backup list` shows;
# - a crash in a request reaches a fake error-report service on 127.0.0.1,
#   a failure repeated within the hour reaches it once, and so does a repeated
#   report of the web application; no report that reaches it holds the
#   owner's e-mail address, a home folder, the API token or note text;
# - `velmo run` killed with SIGKILL during snapshots and, at its next starts,
#   during a staged restore: afterwards the database and every snapshot pass
#   `PRAGMA integrity_check` and their manifests, each snapshot holds every
#   task acknowledged before it was asked for, and the restore is complete;
# - a staged restore (by hand, and through the API under the desktop shell,
#   whose run then ends to restart) is applied at the next start.
#
#   backup_road.sh <velmo binary> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../internal/testutil/e2e.sh"
e2e_need curl python3 sqlite3 sha256sum

rm -rf "$work"
mkdir -p "$work/data"
cd "$work"
data="$work/data"
backups="$work/backups"
e2e_work="$work"

# The fake error-report service writes each request as one JSON line.
trap 'e2e_stop; e2e_recorder_stop' EXIT
e2e_recorder reports.jsonl 202
fake_port=$recorder_port

run_flags=(--data "$data" --listen 127.0.0.1:0 --backup-dir "$backups" --error-reports-url "http://127.0.0.1:$fake_port")

# start: `velmo run` on the data folder, waiting until it listens.
start() {
  : > server.log
  "$velmo" run "${run_flags[@]}" >> server.log 2>&1 &
  e2e_pid=$!
  for _ in $(seq 300); do
    grep -q '"msg":"listening"' server.log && break
    kill -0 "$e2e_pid" 2> /dev/null || break
    sleep 0.1
  done
  local line
  line="$(grep '"msg":"listening"' server.log)" || { cat server.log; fail "the server started"; }
  origin="$(sed 's/.*"origin":"\([^"]*\)".*/\1/' <<< "$line")"
  # It listens before a staged restore is applied: it serves after.
  until_ok 120 curl -sf -o /dev/null "$origin/up" || { cat server.log; fail "the server serves"; }
}
# killed: SIGKILL for the server, and its end.
killed() {
  kill -9 "$e2e_pid" 2> /dev/null || true
  wait "$e2e_pid" 2> /dev/null || true
  e2e_pid=""
}
api() { curl -s "${auth[@]}" -H "Content-Type: application/json" "$@"; }
# The backup operations serve the owner's signed-in session only.
sess() { curl -s -b "$e2e_jar" -H "X-CSRF-Token: $e2e_csrf" -H "Content-Type: application/json" "$@"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
count_in() { sqlite3 "file:$1?mode=ro" "SELECT count(*) FROM tasks WHERE title LIKE '$2%'"; }
reports() { wc -l < reports.jsonl | tr -d ' '; }
# until <seconds> <command...>: waits for the command to succeed.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -le "$end" ]; do "$@" && return 0; sleep 0.2; done
  return 1
}

start
e2e_owner
for i in 1 2 3; do
  [ "$(api -o /dev/null -w '%{http_code}' -d "{\"title\":\"Buy tulips for Margarethe $i\"}" "$origin/api/v1/tasks")" = 201 ] ||
    fail "a task was made"
done

# --- A scheduled snapshot ---------------------------------------------------
# Every snapshot is kept: a backup cut short by a kill may be made at any later start.
[ "$(sess -X PATCH -d '{"daily":true,"keep":100}' "$origin/api/v1/backups" | json '(d["data"]["daily"], d["data"]["keep"])')" = "(True, 100)" ] ||
  fail "daily backups were turned on"
e2e_stop
# The hour of the daily job comes: it runs at the next start.
sqlite3 "$data/velmo.db" "UPDATE jobs SET run_at = 0 WHERE kind = 'daily_backup'"
start
scheduled() { sess "$origin/api/v1/backups" | json '[b["id"] for b in d["data"]["backups"] if b["reason"] == "scheduled"][0]'; }
until_ok 30 scheduled > /dev/null 2>&1 || fail "a scheduled snapshot appears: $(sess "$origin/api/v1/backups")"
daily=$(scheduled)
listed=$("$velmo" backup list --data "$data" --backup-dir "$backups")
grep -q "^$daily .* daily " <<< "$listed" || fail "velmo backup list shows the scheduled snapshot: $listed"
ok "a start with daily backups on makes a scheduled snapshot, and velmo backup list shows it"

# --- Error reports ----------------------------------------------------------
api -o /dev/null -X POST "$origin/api/v1/error_reports/test"
until_ok 30 grep -q '"TestCrash' reports.jsonl || fail "the crash in a request reached the service: $(cat server.log)"
python3 - reports.jsonl <<'PY' || fail "the crash's report"
import json, sys
r = [json.loads(l) for l in open(sys.argv[1])]
assert len(r) == 1, r
body = json.loads(r[0]["body"])
assert r[0]["path"] == "/v1/reports" and r[0]["headers"]["content-type"] == "application/json", r[0]
assert r[0]["headers"]["user-agent"] == "Velmo/" + body["version"], r[0]
assert (body["source"], body["kind"], body["type"]) == ("server", "panic", "TestCrash"), body
assert body["frames"] and len(body["fingerprint"]) == 64, body
PY
ok "a crash in a request reaches the error-report service once"

# A failure in a request, twice within the hour: one report. The upload
# store can't write while its folder is a file.
python3 -c 'import base64, sys; open(sys.argv[1], "wb").write(base64.b64decode(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="))' tulips.png
mv "$data/files" "$data/files.away" 2> /dev/null || true
echo "not a folder" > "$data/files"
for _ in 1 2; do
  status=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -H "Content-Type: image/png" --data-binary @tulips.png "$origin/api/v1/uploads?filename=tulips.png")
  [ "$status" = 500 ] || fail "the upload failed inside the server: $status $(tail -n 3 server.log)"
done
rm "$data/files"
mv "$data/files.away" "$data/files" 2> /dev/null || true
until_ok 30 grep -q '\\"kind\\":\\"error\\"' reports.jsonl || fail "the failure reached the service: $(cat server.log)"

# The web application's report, twice: one report.
token_q="https://velmo.example.com/api/v1/tasks?access_token=$token"
web=$(python3 - "$token_q" <<'PY'
import json, sys
print(json.dumps({"error_report": {"kind": "error", "type": "TypeError",
  "message": "Couldn't save \"Buy tulips for Margarethe\" for ada@example.com from /home/anna/Notes at " + sys.argv[1],
  "frames": [{"function": "saveNote", "file": sys.argv[1], "line": 3, "column": 7}], "browser": "firefox"}}))
PY
)
for _ in 1 2; do
  [ "$(api -o /dev/null -w '%{http_code}' -d "$web" "$origin/api/v1/error_reports")" = 202 ] || fail "the web report was taken"
done
until_ok 30 grep -q '\\"source\\":\\"web\\"' reports.jsonl || fail "the web report reached the service"
sleep 3  # time for a repeat to arrive, if one were sent
kinds() { python3 -c 'import json, sys; print(" ".join(sorted(json.loads(json.loads(l)["body"])["kind"] for l in open(sys.argv[1]))))' reports.jsonl; }
[ "$(kinds)" = "error error panic" ] || fail "the upload failure and the web report reached the service once each: $(kinds)"
# scan: no report that reached the service holds personal data.
scan() {
  python3 - reports.jsonl "$token" "$HOME" <<'PY' || fail "every report is scrubbed"
import json, re, sys
path, token, home = sys.argv[1:]
for line in open(path):
    b = json.loads(line)["body"]
    for secret in ["ada@example.com", "Ada Lovelace", "Margarethe", "tulips", "/home/anna", token, token[3:]]:
        assert secret not in b, (secret, b)
    if home not in ("", "/"):
        assert home + "/" not in b, (home, b)
    assert not re.search(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}", b), b
    assert not re.search(r"vw_[1-9A-HJ-NP-Za-km-z]{8,}", b), b
PY
}
scan
ok "a failure and a web report repeated within the hour reach the service once, and no report holds personal data"

# --- SIGKILL during snapshots -----------------------------------------------
store=$(dirname "$(dirname "$(find "$backups" -mindepth 3 -maxdepth 3 -type d -path '*/snapshots/*' | head -n 1)")")
[ -d "$store/snapshots" ] || fail "the store was found"
e2e_stop
# Many uploads make a snapshot long enough to be killed inside.
python3 - "$data/files" <<'PY'
import os, sys
for i in range(400):
    d = os.path.join(sys.argv[1], "kill", "%02x" % (i % 16))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "f%04d" % i), "wb").write(os.urandom(4096 + i))
PY
asked=()
for round in 1 2 3 4 5 6; do
  start
  [ "$(api -o /dev/null -w '%{http_code}' -d "{\"title\":\"Acked $round\"}" "$origin/api/v1/tasks")" = 201 ] ||
    fail "round $round: a task was made"
  asked+=("$(date +%s%3N) $round")
  [ "$(sess -o /dev/null -w '%{http_code}' -X POST "$origin/api/v1/backups/snapshots")" = 202 ] ||
    fail "round $round: a snapshot was asked for"
  # Anywhere from before the snapshot's first file to after its end.
  wait_for=$((RANDOM % 30))
  sleep "$((wait_for / 10)).$((wait_for % 10))"
  killed
done
# A snapshot cut short is asked for again at the next start: it is made.
start
asked+=("$(date +%s%3N) 6")
[ "$(sess -o /dev/null -w '%{http_code}' -X POST "$origin/api/v1/backups/snapshots")" = 202 ] || fail "a snapshot was asked for"
made_now() {
  sess "$origin/api/v1/backups" | python3 -c 'import json, sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if not d["running"] and any(b["reason"] == "manual" for b in d["backups"]) else 1)'
}
until_ok 180 made_now || fail "the snapshot was made after the kills: $(sess "$origin/api/v1/backups")"
e2e_stop

# check_snapshot <folder>: its database is sound and matches its manifest,
# and its pool files are there with their sizes.
check_snapshot() {
  local snap=$1
  [ "$(sqlite3 "file:$snap/velmo.db?mode=ro" 'PRAGMA integrity_check')" = ok ] || fail "$snap: integrity_check"
  python3 - "$snap" "$store" <<'PY' || fail "$snap: its manifest"
import hashlib, json, os, sys
snap, store = sys.argv[1:]
m = json.load(open(os.path.join(snap, "manifest.json")))
db = open(os.path.join(snap, "velmo.db"), "rb").read()
assert m["id"] == os.path.basename(snap), m["id"]
assert m["database"]["size"] == len(db) and m["database"]["sha256"] == hashlib.sha256(db).hexdigest()
for f in m["files"]:
    assert os.path.getsize(os.path.join(store, "files", f["path"])) == f["size"], f
PY
}
[ "$(sqlite3 "file:$data/velmo.db?mode=ro" 'PRAGMA integrity_check')" = ok ] || fail "the database's integrity_check"
[ "$(count_in "$data/velmo.db" "Acked ")" = 6 ] || fail "every acknowledged task is in the database"
for snap in "$store"/snapshots/*; do check_snapshot "$snap"; done
# A snapshot asked for in a round holds every task acknowledged before it:
# one made after round n's request holds the tasks of rounds 1 to n.
made=0
for snap in "$store"/snapshots/*-manual*; do
  at=$(python3 -c 'import datetime, json, sys
t = json.load(open(sys.argv[1]))["created_at"].replace("Z", "+00:00")
print(int(datetime.datetime.fromisoformat(t).timestamp() * 1000))' "$snap/manifest.json")
  want=0
  for a in "${asked[@]}"; do
    read -r asked_at n <<< "$a"
    [ "$at" -ge "$asked_at" ] && want=$n
  done
  [ "$(count_in "$snap/velmo.db" "Acked ")" -ge "$want" ] || fail "$(basename "$snap") holds the $want tasks acknowledged before it"
  made=$((made + 1))
done
[ "$made" -ge 1 ] || fail "a snapshot was made in some round"
"$velmo" backup list --data "$data" --backup-dir "$backups" > list.out || fail "the store lists: $(cat list.out)"
ok "SIGKILL during snapshots leaves a sound database and store ($made snapshots asked for were made)"

# --- SIGKILL during a staged restore ----------------------------------------
# Each start is killed; a restore that finished before its kill is followed
# by one of the other snapshot, so every start has one to work on.
manual=$(basename "$(ls -d "$store"/snapshots/*-manual* | tail -n 1)")
staged=""
stage() {
  staged=$1
  printf '{\n  "store": "%s",\n  "id": "%s"\n}\n' "$store" "$staged" > "$data/restore.json"
}
stage "$daily"
for round in 1 2 3 4 5 6; do
  if [ ! -e "$data/restore.json" ]; then
    if [ "$staged" = "$daily" ]; then stage "$manual"; else stage "$daily"; fi
  fi
  : > server.log
  "$velmo" run "${run_flags[@]}" >> server.log 2>&1 &
  e2e_pid=$!
  wait_for=$((RANDOM % 20))
  sleep "$((wait_for / 10)).$((wait_for % 10))"
  killed
done
start
[ ! -e "$data/restore.json" ] || fail "the staged restore was finished"
want=0
[ "$staged" = "$manual" ] && want=6
[ "$(count_in "$data/velmo.db" "Acked ")" = "$want" ] && [ "$(count_in "$data/velmo.db" "Buy tulips")" = 3 ] ||
  fail "the database is the snapshot $staged's"
e2e_stop
[ "$(sqlite3 "file:$data/velmo.db?mode=ro" 'PRAGMA integrity_check')" = ok ] || fail "the restored database's integrity_check"
for snap in "$store"/snapshots/*; do check_snapshot "$snap"; done
# What each restore replaced was backed up first, whole.
for before in "$store"/snapshots/*-before_restore*; do
  n=$(count_in "$before/velmo.db" "Acked ")
  [ "$n" = 0 ] || [ "$n" = 6 ] || fail "$(basename "$before") holds one whole state ($n)"
done
ok "SIGKILL of velmo run during staged restores, 6 times: the next start finishes each, and the data is whole"

# A staged restore is applied at the next start, and says so.
stage "$manual"
start
grep -q '"msg":"restored a backup"' server.log || fail "the start restored the backup: $(cat server.log)"
[ "$(count_in "$data/velmo.db" "Acked ")" = 6 ] || fail "the data is the restored snapshot's"
ok "a staged restore is applied at the next start"
e2e_stop

# Under the desktop shell the application asks for a restore: the run ends
# to restart, and the next start applies it.
secret=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
: > server.log
printf '%s\n' "$secret" | "$velmo" run "${run_flags[@]}" --desktop-secret-stdin >> server.log 2>&1 &
e2e_pid=$!
until_ok 60 grep -q '"msg":"listening"' server.log || fail "the desktop's server started: $(cat server.log)"
origin="$(sed -n 's/.*"msg":"listening".*"origin":"\([^"]*\)".*/\1/p' server.log)"
until_ok 120 curl -sf -o /dev/null "$origin/up" || fail "the desktop's server serves"
code=$(curl -s -X POST -H "Authorization: Bearer $secret" "$origin/desktop/session" | json 'd["code"]') ||
  fail "a desktop sign-in code"
curl -s -c desktop.jar -o /dev/null "$origin/desktop/session?code=$code"
csrf=$(curl -s -b desktop.jar "$origin/api/v1/me" | sed -n 's/.*"csrf_token":"\([^"]*\)".*/\1/p')
# The restored snapshot was taken while its own backup ran, so that backup
# runs again now; a restore waits for it to finish.
idle_now() {
  curl -s -b desktop.jar "$origin/api/v1/backups" | python3 -c 'import json, sys
sys.exit(0 if not json.load(sys.stdin)["data"]["running"] else 1)'
}
until_ok 180 idle_now || fail "no backup runs: $(curl -s -b desktop.jar "$origin/api/v1/backups")"
[ "$(curl -s -b desktop.jar -H "X-CSRF-Token: $csrf" -H "Content-Type: application/json" -X POST -o /dev/null \
  -w '%{http_code}' "$origin/api/v1/backups/snapshots/$daily/restore")" = 202 ] || fail "the restore was staged"
set +e
wait "$e2e_pid"
status=$?
set -e
e2e_pid=""
[ "$status" = 1 ] && grep -q '^velmo: restarting to restore a backup$' server.log ||
  fail "the run ended to restart: $status $(tail -n 3 server.log)"
[ -e "$data/restore.json" ] || fail "the restore waits for the next start"
start
grep -q '"msg":"restored a backup"' server.log || fail "the next start restored the backup: $(cat server.log)"
[ "$(count_in "$data/velmo.db" "Acked ")" = 0 ] && [ "$(count_in "$data/velmo.db" "Buy tulips")" = 3 ] ||
  fail "the database is the scheduled snapshot's again"
ok "a restore asked for under the desktop shell restarts the run and is applied at its next start"
echo "backup road passed"
