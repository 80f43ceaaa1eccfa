#!/bin/bash
# HTTP/2 against the built server over https with a self-signed certificate:
# curl with and without HTTP/2, nghttp2's client through a table of
# settings, windows, streams and a header block in CONTINUATION frames
# (floods and oversized headers, which these clients refuse to send, are the
# raw-frame tests of h2_test.cpp), then headless Chromium loading the set-up
# page and, once the owner exists, the sign-in page (skipped, exit 77, when
# Chromium or Node is missing).
#
#   run.sh <velmo binary> <work dir>
set -euo pipefail
velmo="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../testutil/e2e.sh"
for tool in curl nghttp openssl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 1; }
done
curl -V | grep -q HTTP2 || { echo "curl has no HTTP/2"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
pid=
stop() { [ -n "$pid" ] && { kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; }; }
trap stop EXIT

ok() { echo "ok - $1"; }
fail() { echo "failed: $1"; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
origin="https://localhost:$port"
"$velmo" run --data "$work/data" --listen "127.0.0.1:$port" --origin "$origin" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" > "$work/velmo.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '"msg":"listening"' "$work/velmo.log" && break; sleep 0.1; done
grep -q '"msg":"listening"' "$work/velmo.log" || { cat "$work/velmo.log"; fail "velmo did not start"; }

# curl: the protocol each side settles on, and the answer.
resolve=(--resolve "localhost:$port:127.0.0.1")
while IFS='|' read -r what args want; do
  got="$(eval "curl -sk --resolve localhost:$port:127.0.0.1 -o /dev/null -w '%{http_version} %{http_code}' $args")"
  [ "$got" = "$want" ] || fail "curl $what: $got, not $want"
  ok "curl $what: $want"
done << TABLE
--http2 GET /up|--http2 $origin/up|2 200
--http2 bearer /api/v1/me without a valid token|--http2 -H 'Authorization: Bearer vw_unknown' $origin/api/v1/me|2 401
--http2 HEAD /up|--http2 -I $origin/up|2 200
--http1.1 GET /up|--http1.1 $origin/up|1.1 200
--http2 POST with a body to GET-only /up|--http2 -d x=1 $origin/up|2 404
TABLE

# Several requests over one connection: each answered, one connection.
out="$(curl -sk "${resolve[@]}" --http2 -w '%{http_version} %{http_code} %{num_connects}\n' -o /dev/null -o /dev/null -o /dev/null \
  "$origin/up" "$origin/up" "$origin/up")"
[ "$(sort -u <<< "$(cut -d' ' -f1,2 <<< "$out")")" = "2 200" ] && [ "$(awk '{s += $3} END {print s}' <<< "$out")" = 1 ] ||
  fail "curl: three requests over one HTTP/2 connection: $out"
ok "curl: three requests over one HTTP/2 connection"

# nghttp: what goes over the wire. Each line: what, arguments, a pattern the
# verbose frame log must hold, and at least how many times.
while IFS='|' read -r what args pattern count; do
  # shellcheck disable=SC2086
  nghttp -nv -t 20 $args > "$work/nghttp.log" 2>&1 || true
  got="$(grep -c -- "$pattern" "$work/nghttp.log" || true)"
  [ "$got" -ge "$count" ] || { tail -30 "$work/nghttp.log"; fail "nghttp $what: $got of \"$pattern\", not $count"; }
  ok "nghttp $what"
done << TABLE
announces its stream limit|$origin/up|SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100|1
announces its header list limit|$origin/up|SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1048576|1
announces its stream window|$origin/up|SETTINGS_INITIAL_WINDOW_SIZE(0x04):262144|1
opens the connection window|$origin/up|recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>|1
answers into one-byte stream windows|-w 1 $origin/setup|:status: 200|1
sends a page in many frames into small windows|-w 8 $origin/setup|recv DATA frame <length=255|4
answers 40 streams on one connection|-m 40 $origin/up|:status: 200|40
acknowledges the client's settings|$origin/up|recv SETTINGS frame <length=0, flags=0x01|1
reads a header block continued in CONTINUATION frames|--continuation $origin/up|:status: 200|1
TABLE

e2e_need /usr/bin/chromium node npm
e2e_npm "$here" "$work" h2.mjs
node "$work/h2.mjs" "$origin" /setup

# The owner, made through the pages over HTTP/2 (curl reads -k and the
# address from the .curlrc), and then the sign-in page and a bearer request.
printf 'insecure\nresolve = "localhost:%s:127.0.0.1"\n' "$port" > "$work/.curlrc"
e2e_work="$work" CURL_HOME="$work" e2e_owner
got="$(curl -sk "${resolve[@]}" --http2 "${auth[@]}" -o /dev/null -w '%{http_version} %{http_code}' "$origin/api/v1/me")"
[ "$got" = "2 200" ] || fail "curl --http2 bearer /api/v1/me with the owner's token: $got"
ok "curl --http2 bearer /api/v1/me with the owner's token: $got"
node "$work/h2.mjs" "$origin" /session/new
echo "HTTP/2 checks passed"
