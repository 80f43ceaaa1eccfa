#!/bin/bash
# Error reports name their frames in the build that made the program (the
# sanitizer build under CTest, the release build that `make run` makes under
# `make test`), through `velmo run` and a fake error-report service on
# 127.0.0.1:
# - a crash in a request is reported with its live stack, each of its own
#   frames named by function, source file and line;
# - a fatal signal leaves crash.log, which the next start reports with its
#   frames named the same way (from where the signal struck, without the
#   handler's own), and then deletes.
#
#   frames.sh <velmo binary> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$(realpath "$1")"
work="$(realpath -m "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../internal/testutil/e2e.sh"
e2e_need curl python3

rm -rf "$work"
mkdir -p "$work/data"
cd "$work"
data="$work/data"
e2e_work="$work"

trap 'e2e_stop; e2e_recorder_stop' EXIT
e2e_recorder reports.jsonl 202

# alive: the server is still running.
alive() { kill -0 "$e2e_pid" 2> /dev/null; }
# start: `velmo run` on the data folder, once it serves.
start() {
  : > server.log
  "$velmo" run --data "$data" --listen 127.0.0.1:0 --error-reports-url "http://127.0.0.1:$recorder_port" \
    >> server.log 2>&1 &
  e2e_pid=$!
  until grep -q '"msg":"listening"' server.log; do alive || { cat server.log; fail "the server started"; }; sleep 0.1; done
  origin="$(grep '"msg":"listening"' server.log | sed 's/.*"origin":"\([^"]*\)".*/\1/')"
  # It listens before the database opens: it serves after.
  until curl -sf -o /dev/null "$origin/up"; do alive || { cat server.log; fail "the server serves"; }; sleep 0.1; done
}
# reported <kind>: waits until the service has a report of that kind. The
# report is sent by a job a moment later; ten minutes is far beyond any build.
reported() {
  local end=$((SECONDS + 600))
  until grep -q "\\\\\"kind\\\\\":\\\\\"$1\\\\\"" reports.jsonl; do
    [ "$SECONDS" -le "$end" ] && alive || { cat server.log; fail "the $1 reached the service"; }
    sleep 0.2
  done
}
# named <kind>: the report of that kind names its own frames by function,
# source file and line (not "??", and not the program's path), and holds no
# home folder.
named() {
  python3 - reports.jsonl "$1" "$velmo" "$HOME" <<'PY' || fail "the $1's report names its frames"
import json, sys
path, kind, program, home = sys.argv[1:]
bodies = [json.loads(l)["body"] for l in open(path)]
r = [b for b in map(json.loads, bodies) if b["kind"] == kind]
assert len(r) == 1, r
own = [f for f in r[0]["frames"] if f["function"].startswith("velmo::")]
assert own, r[0]["frames"]
named = [f for f in own if f["line"] > 0 and f["file"].endswith((".cpp", ".hpp", ".h")) and program not in f["file"]]
assert named, own
if home not in ("", "/"):
    assert not any(home + "/" in b for b in bodies), bodies
PY
}

start
e2e_owner
curl -s -o /dev/null "${auth[@]}" -X POST "$origin/api/v1/error_reports/test"
reported panic
named panic
ok "a crash in a request is reported with its frames named"

# A fatal signal leaves crash.log, written in the signal handler; the next
# start names its frames and reports it.
kill -SEGV "$e2e_pid"
wait "$e2e_pid" 2> /dev/null || true
e2e_pid=""
head -n 1 "$data/crash.log" | grep -q '^fatal error: unexpected signal: segmentation violation$' ||
  fail "crash.log holds the crash: $(head -c 600 "$data/crash.log")"
grep -q $'^\t.* +0x[0-9a-f]*$' "$data/crash.log" || fail "crash.log holds the frames: $(head -c 600 "$data/crash.log")"
start
reported crash
[ ! -e "$data/crash.log" ] || [ ! -s "$data/crash.log" ] || fail "the reported crash.log was deleted"
python3 - reports.jsonl <<'PY' || fail "the crash's report"
import json, sys
r = [json.loads(json.loads(l)["body"]) for l in open(sys.argv[1])]
crash = [b for b in r if b["kind"] == "crash"]
assert crash[0]["type"] == "fatal error" and crash[0]["message"] == "unexpected signal: segmentation violation", crash
# The stack begins where the signal struck: the handler that wrote it is not among its frames.
handler = [f for f in crash[0]["frames"] if "WriteRawStack" in f["function"] or "OnFatalSignal" in f["function"]]
assert not handler, crash[0]["frames"]
PY
named crash
ok "a fatal signal's crash.log is reported by the next start, its frames named"
