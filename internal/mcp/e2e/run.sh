#!/bin/bash
# The MCP endpoint against real clients: starts `velmo run` on a fresh data
# directory, sets it up and makes an API token with curl, adds a person, a
# project, a note and tasks, then runs the official MCP SDK's clients
# (clients.mjs, over HTTP and through `velmo mcp`), the bad-input answers
# with curl, and the bridge against another program on the address file's
# port.
#
#   run.sh <velmo binary> <work dir>
# Exits 77 (skipped) when Node, npm or curl is not installed.
set -euo pipefail
velmo="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"

. "$here/../../testutil/e2e.sh"
e2e_need node npm curl python3
e2e_start "$velmo" "$work"
e2e_npm "$here" "$work" clients.mjs

# The other program the bridge meets at the end runs beside the server.
other=""
stop() { if [ -n "$other" ]; then kill "$other" 2> /dev/null || true; wait "$other" 2> /dev/null || true; fi; e2e_stop; }
trap stop EXIT

# The owner with a first API token, and a second token to revoke.
cd "$work"
e2e_owner
jar=$e2e_jar
csrf=$e2e_csrf
second=$(curl -s -b "$jar" -H "X-CSRF-Token: $csrf" -H "Content-Type: application/json" -d '{"name":"revoked"}' \
  "$origin/api/v1/api_tokens")
token2=$(sed -n 's/.*"token":"\(vw_[^"]*\)".*/\1/p' <<< "$second")
token2id=$(python3 -c 'import json, sys; d = json.load(sys.stdin); print(d.get("id") or d["data"]["id"])' <<< "$second")

# Data in every domain the tools read.
api() { curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" "$@"; }
idof() { python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])' 2> /dev/null || true; }
person=$(api -d '{"name":"Grace Hopper"}' "$origin/api/v1/people" | idof)
project=$(api -d '{"name":"Kitchen renovation"}' "$origin/api/v1/projects" | idof)
note=$(api -d "{\"title\":\"Plumber quotes\",\"body_html\":\"<p>Three quotes & a <b>plan</b></p>\"}" \
  "$origin/api/v1/notes" | idof)
api -d "{\"title\":\"Call the plumber\",\"project_id\":\"$project\"}" -o /dev/null "$origin/api/v1/tasks"
api -d '{"title":"Book the tiler"}' -o /dev/null "$origin/api/v1/tasks"
document=$(curl -s -H "Authorization: Bearer $token" -F "file=@$here/../../documents/testdata/text.pdf" \
  "$origin/api/v1/documents" | idof)
entry=$(api -d '{"calendar_entry":{"title":"Plumber visit","date":"2026-12-03","start_time":"09:00","end_time":"10:00"}}' \
  "$origin/api/v1/calendar_entries" | idof)
fact=$(api -d "{\"fact\":{\"person_id\":\"$person\",\"label\":\"Tea\",\"text\":\"Green, no sugar\"}}" \
  "$origin/api/v1/facts" | idof)
[ -n "$person" ] && [ -n "$project" ] && [ -n "$note" ] && [ -n "$document" ] && [ -n "$entry" ] && [ -n "$fact" ] ||
  fail "records were made: $person $project $note $document $entry $fact"
printf '{"person":"%s","project":"%s","note":"%s","document":"%s"}\n' "$person" "$project" "$note" "$document" \
  > ids.json
ok "set up with a person and a fact about them, a project, a note, tasks, a document and a calendar entry"

node clients.mjs "$origin" "$token" "$velmo" "$work/data" ids.json || fail "the SDK clients"

# Bad input, answered before or by the protocol; nothing is written.
post() { curl -s -o body -w '%{http_code}' -X POST -H "Content-Type: application/json" \
  -H "Accept: application/json, text/event-stream" "$@" "$origin/mcp"; }
expect() {  # status, text in the body, what
  [ "$got" = "$1" ] && grep -qF -- "$2" body || fail "$3: $got $(head -c 300 body)"
  ok "$3"
}
ping='{"jsonrpc":"2.0","id":1,"method":"ping"}'
got=$(post -H "Authorization: Bearer $token" -d "[$ping]"); expect 400 batch_not_supported "a batch"
got=$(post -H "Authorization: Bearer $token" -d '{"jsonrpc":"1.0","id":1,"method":"ping"}')
expect 400 '"code":-32600' "a message that isn't JSON-RPC 2.0"
got=$(post -H "Authorization: Bearer $token" -d '{"jsonrpc":"2.0","id":1,"method":"nope"}')
expect 200 '"code":-32601' "an unknown method"
got=$(post -H "Authorization: Bearer $token" -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}}')
expect 200 '"code":-32602' "an unknown tool"
head -c 4194305 /dev/zero | tr '\0' ' ' > big
got=$(post -H "Authorization: Bearer $token" --data-binary @big); expect 413 "request body exceeds 4194304 bytes" "a body over 4 MiB"
got=$(post -b jar -H "X-CSRF-Token: $csrf" -d "$ping"); expect 401 unauthorized "a session cookie in place of a token"
got=$(post -H "Authorization: Bearer $token" -H "Origin: http://evil.example" -d "$ping"); expect 403 invalid_origin "another site"
got=$(post -H "Authorization: Bearer $token2" -d "$ping"); expect 200 '"result":{}' "the second token works"
curl -s -b jar -X DELETE -H "X-CSRF-Token: $csrf" -o /dev/null "$origin/api/v1/api_tokens/$token2id"
got=$(post -H "Authorization: Bearer $token2" -d "$ping"); expect 401 "revoked" "a token revoked between two calls"
tasks=$(api "$origin/api/v1/tasks" | grep -o '"id":"[0-9a-z]\{26\}"' | wc -l)
[ "$tasks" -ge 2 ] || fail "the tasks are still there"

# Another program on the port the address file names: the bridge refuses to
# send it the token and says why.
mkdir -p other
python3 -u -m http.server --bind 127.0.0.1 0 > other.log 2>&1 &
other=$!
for _ in $(seq 50); do grep -q 'Serving HTTP' other.log && break; sleep 0.1; done
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' other.log | head -n 1)
[ -n "$port" ] || fail "the other program started: $(cat other.log)"
printf '{"listen":"127.0.0.1:%s","origin":"http://localhost:%s","key":"%s"}\n' "$port" "$port" \
  "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" > other/address
out=$(echo "$ping" | VELMO_TOKEN=$token VELMO_URL= "$velmo" mcp --data "$work/other" 2> err) || fail "the bridge ran"
grep -q "velmo mcp: Something else is answering at 127.0.0.1:$port. Quit and reopen Velmo." err || fail "the bridge said why: $(cat err)"
grep -q '"code":-32000' <<< "$out" || fail "the client got an error: $out"
! grep -q 'POST /mcp ' other.log || fail "the token went to the other program"
ok "the bridge refuses a server that can't prove itself"
echo "MCP test passed"
