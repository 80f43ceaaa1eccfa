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
for tool in /usr/bin/chromium node npm; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
for tool in oathtool curl openssl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/signin.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --silent)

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

[ "$(status -X DELETE -H "Cookie: session_id=$cookie" -H "X-CSRF-Token: $csrf" "$origin/api/v1/api_tokens/$id")" = 204 ] ||
  fail "revoking the token"
revoked="$(curl -s -D - -H "Authorization: Bearer $token" "$origin/api/v1/me")"
grep -q '^HTTP/1.1 401' <<< "$revoked" && grep -q '"code":"unauthorized"' <<< "$revoked" &&
  grep -q 'This token has been revoked.' <<< "$revoked" && grep -qi '^www-authenticate: .*invalid_token' <<< "$revoked" ||
  fail "a revoked token gets 401: $revoked"
ok "a revoked token gets 401 with its code"

limited=""
for _ in $(seq 301); do
  limited="$(curl -s -D - -o /dev/null -H "Authorization: Bearer vw_unknown" "$origin/api/v1/me")"
done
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
