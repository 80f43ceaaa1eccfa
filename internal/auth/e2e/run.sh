#!/bin/bash
# The browser test of the sign-in pages: starts `velmo run` on a fresh data
# directory, drives headless Chromium through signin.mjs, then checks API
# tokens with curl; then the same set-up and sign-in over https with a
# self-signed certificate.
#
#   run.sh <velmo binary> <work dir>
# Exits 77 (skipped) when Chromium or Node is not installed.
set -euo pipefail
velmo="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../testutil/e2e.sh"
e2e_need /usr/bin/chromium node npm
for tool in oathtool curl openssl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
e2e_npm "$here" "$work" signin.mjs

pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done; }
trap stop EXIT

# Starts velmo on a fresh data directory; sets addr and origin.
start() {
  local name="$1" listen="$2"
  shift 2
  mkdir -p "$work/$name"
  "$velmo" run --data "$work/$name" --listen "$listen" "$@" > "$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '"msg":"listening"' "$work/$name.log"; then break; fi
    sleep 0.1
  done
  local line
  line="$(grep '"msg":"listening"' "$work/$name.log")" || { cat "$work/$name.log"; exit 1; }
  addr="$(sed 's/.*"addr":"\([^"]*\)".*/\1/' <<< "$line")"
  origin="$(sed 's/.*"origin":"\([^"]*\)".*/\1/' <<< "$line")"
}

start plain 127.0.0.1:0
node "$work/signin.mjs" "$origin" "$velmo" "$work/plain" "$addr" "$work/token"
read -r token id csrf cookie < "$work/token"

ok() { echo "ok - $1"; }
fail() { echo "failed: $1"; exit 1; }
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

body="$(curl -s -H "Authorization: Bearer $token" "$origin/api/v1/me")"
grep -q '"username":"ada"' <<< "$body" || fail "a bearer token reads /api/v1/me: $body"
ok "a bearer token reads /api/v1/me"

# A task created from a signed-in window (session cookie and CSRF token)
# and with a bearer token: 201, its Location and the task in a data envelope.
created="$(curl -s -D - -H "Cookie: session_id=$cookie" -H "X-CSRF-Token: $csrf" -H "Content-Type: application/json" \
  -d '{"title":"Call the plumber","deadline_on":"2030-01-02"}' "$origin/api/v1/tasks")"
grep -q '^HTTP/1.1 201' <<< "$created" && grep -qi '^location: .*/api/v1/tasks/[0-9a-z]\{26\}' <<< "$created" &&
  grep -q '^{"data":{.*"title":"Call the plumber"' <<< "$created" || fail "a task created with the session: $created"
task="$(sed -n 's/^{"data":{.*"id":"\([0-9a-z]\{26\}\)".*/\1/p' <<< "$created")"
[ "$(status -H "Cookie: session_id=$cookie" -H "Content-Type: application/json" -d '{"title":"x"}' "$origin/api/v1/tasks")" = 403 ] ||
  fail "a session's change without its CSRF token is refused"
[ "$(status -H "Authorization: Bearer $token" -H "Content-Type: application/json" -d '{"title":"Paint the fence"}' \
  "$origin/api/v1/tasks")" = 201 ] || fail "a task created with a bearer token"
ok "tasks are created through the session and a bearer token"

invalid="$(curl -s -D - -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d '{"title":" ","start_on":"2027-13-01","expires_on":"2020-03-01"}' "$origin/api/v1/tasks")"
grep -q '^HTTP/1.1 422' <<< "$invalid" &&
  grep -q "Title can't be blank, Start on isn't a date, and Expires on can't be in the past." <<< "$invalid" ||
  fail "one 422 names every invalid member: $invalid"
ok "one 422 names every invalid member"

# Deleted and restored within the undo window; deleted and left, gone after it.
auth=(-H "Authorization: Bearer $token")
[ "$(status -X DELETE "${auth[@]}" "$origin/api/v1/tasks/$task")" = 204 ] || fail "deleting a task"
[ "$(status -X POST "${auth[@]}" "$origin/api/v1/tasks/$task/restore")" = 200 ] || fail "restoring it in the window"
[ "$(status "${auth[@]}" "$origin/api/v1/tasks/$task")" = 200 ] || fail "the restored task reads"
[ "$(status -X DELETE "${auth[@]}" "$origin/api/v1/tasks/$task")" = 204 ] || fail "deleting it again"
sleep 27
[ "$(status -X POST "${auth[@]}" "$origin/api/v1/tasks/$task/restore")" = 404 ] || fail "no restore after the window"
[ "$(status "${auth[@]}" "$origin/api/v1/tasks/$task")" = 404 ] || fail "the task is gone after the window"
ok "a deleted task is restored in the undo window and gone after it"

[ "$(status -X DELETE -H "Cookie: session_id=$cookie" -H "X-CSRF-Token: $csrf" "$origin/api/v1/api_tokens/$id")" = 204 ] ||
  fail "revoking the token"
revoked="$(curl -s -D - -H "Authorization: Bearer $token" "$origin/api/v1/me")"
grep -q '^HTTP/1.1 401' <<< "$revoked" && grep -q '"code":"unauthorized"' <<< "$revoked" &&
  grep -q 'This token has been revoked.' <<< "$revoked" && grep -qi '^www-authenticate: .*invalid_token' <<< "$revoked" ||
  fail "a revoked token gets 401: $revoked"
ok "a revoked token gets 401 with its code"

# The refused revoke above opened this client's window of failed tokens, so
# the 300 requests go over one connection to finish well inside its minute.
urls=()
for _ in $(seq 300); do urls+=("$origin/api/v1/me"); done
curl -s -H "Authorization: Bearer vw_unknown" "${urls[@]}" > /dev/null
limited="$(curl -s -D - -o /dev/null -H "Authorization: Bearer vw_unknown" "$origin/api/v1/me")"
grep -q '^HTTP/1.1 429' <<< "$limited" && grep -qi '^retry-after: 60' <<< "$limited" ||
  fail "the 301st token request in a minute gets 429: $limited"
ok "the rate limit answers 429 with Retry-After"

# Over https: the session cookie is Secure and carries the __Host- prefix.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
start tls "127.0.0.1:$port" --origin "https://localhost:$port" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
node "$work/signin.mjs" "$origin" "$velmo" "$work/tls" "$addr" "$work/token-tls"
echo "browser test passed"
