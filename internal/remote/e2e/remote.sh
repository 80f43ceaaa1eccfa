#!/bin/bash
# Remote access through `velmo run` with curl: the owner's Remote operations
# (browser session only); a device that pairs through a fake relay and then
# reads /api/v1/me through it, over HTTP/1.1 and over HTTP/2 with curl, until
# it is revoked; and the tailnet mode with a stand-in `tailscale` program that
# answers the status and serve commands and logs its calls.
#
#   remote.sh <velmo binary> <fake relay> <device client> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
for tool in curl openssl python3; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
python3 -c 'import cryptography' 2> /dev/null || { echo "skipped: python3-cryptography is not installed"; exit 77; }
. "$(dirname "$0")/../../testutil/e2e.sh"
velmo=$1
fake_relay=$2
device=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The relay and the account service that hands out the relay's token.
relay_pid=""
stop() {
  e2e_stop
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2> /dev/null || true; wait "$relay_pid" 2> /dev/null || true; fi
}
"$fake_relay" > relay.log 2>&1 &
relay_pid=$!
trap stop EXIT
relay="http://127.0.0.1:$(e2e_port relay.log "the fake relay")"
e2e_start "$velmo" "$work/server" --remote-url "$relay" --account-url "$relay"
trap stop EXIT
e2e_owner
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

# ---- the owner's operations ----
jar="$e2e_jar"
csrf="$e2e_csrf"
session=(-b "$jar" -H "X-CSRF-Token: $csrf" -H "Content-Type: application/json")
# Polls the Remote status (up to TRIES times, 0.2 s apart) until it matches
# the pattern (grep -E); the last answer stays in $status.
wait_remote() { # pattern tries
  for _ in $(seq "$2"); do
    status=$(curl -s "${session[@]}" "$origin/api/v1/remote")
    grep -Eq "$1" <<< "$status" && return 0
    sleep 0.2
  done
  return 1
}
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$origin/api/v1/remote")
[ "$code" = 403 ] || fail "a bearer token on /api/v1/remote is refused (got $code)"
ok "bearer tokens are refused below /api/v1/remote"
curl -s "${session[@]}" "$origin/api/v1/remote" | grep -q '"enabled":false,"status":"off"' || fail "Remote starts off"
curl -s "${session[@]}" -X PATCH -d '{"enabled":true}' "$origin/api/v1/remote" |
  grep -Eq '"enabled":true,"status":"(connecting|unavailable)"' || fail "turning Remote on"
ok "Remote turned on"
pairing=$(curl -s "${session[@]}" -X POST "$origin/api/v1/remote/pairings")
grep -q '"status":"waiting"' <<< "$pairing" || fail "a pairing starts: $pairing"
id=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<< "$pairing")
[ "$(curl -s -o /dev/null -w '%{http_code}' "${session[@]}" -X DELETE "$origin/api/v1/remote/pairings/$id")" = 204 ] ||
  fail "cancelling the pairing"
[ "$(curl -s -o /dev/null -w '%{http_code}' "${session[@]}" "$origin/api/v1/remote/pairings/$id")" = 404 ] ||
  fail "a cancelled pairing is gone"
ok "a pairing started and cancelled"

# ---- a device through the relay ----
# Linked to the account: the relay's token comes from there.
e2e_link_account server/data
wait_remote '"status":"connected"' 150 || { cat relay.log; fail "Remote connects to the relay: $status"; }
grep -q '^control {"type":"passes","passes":\[\]}' relay.log || fail "an empty pass list at the session's start"
ok "Remote connected to the relay with the account's token"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=phone -days 1 \
  -keyout phone.key -out phone.pem 2> /dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=stranger -days 1 \
  -keyout stranger.key -out stranger.pem 2> /dev/null
# pair <device name> <cert> <key> <decision>: a pairing the owner answers
# once its device has proved the code; sets $id and $answer, and leaves the
# device's outcome in paired.txt and its status in $pair_st.
pair() {
  local pairing link pid
  pairing=$(curl -s "${session[@]}" -X POST "$origin/api/v1/remote/pairings")
  read -r id link < <(json 'd["data"]["id"] + " " + d["data"]["link"]' <<< "$pairing") || fail "a pairing: $pairing"
  grep -q "relay=http%3A%2F%2F127.0.0.1%3A${relay##*:}" <<< "$link" || fail "the link names the relay: $link"
  "$device" pair "$link" "$1" "$2" "$3" > paired.txt 2> paired.err &
  pid=$!
  for _ in $(seq 100); do
    curl -s "${session[@]}" "$origin/api/v1/remote/pairings/$id" | grep -q '"status":"confirm"' && break
    sleep 0.1
  done
  answer=$(curl -s "${session[@]}" -X POST "$origin/api/v1/remote/pairings/$id/$4")
  wait "$pid" && pair_st=0 || pair_st=$?
}

pairing=$(curl -s "${session[@]}" -X POST "$origin/api/v1/remote/pairings")
read -r id link < <(json 'd["data"]["id"] + " " + d["data"]["link"]' <<< "$pairing") || fail "a pairing: $pairing"
curl -s -o /dev/null "${session[@]}" -X DELETE "$origin/api/v1/remote/pairings/$id"
for _ in $(seq 50); do grep -q '^control {"type":"unpair"' relay.log && break; sleep 0.1; done
grep -q '^control {"type":"unpair"' relay.log || fail "the relay is told the pairing ended"
got=$("$device" pair "$link" Late phone.pem phone.key 2> /dev/null) && st=0 || st=$?
[ "$st:$got" = "3:refused 404" ] || fail "a cancelled pairing's code no longer reaches the server: $st $got"
ok "a cancelled pairing's code is turned away"

pair Tablet stranger.pem stranger.key deny
[ "$pair_st:$(cat paired.txt)" = '1:{"type":"denied"}' ] || fail "a denied device is told: $pair_st $(cat paired.txt paired.err)"
grep -q '"status":"denied"' <<< "$answer" || fail "the pairing is denied: $answer"
curl -s "${session[@]}" "$origin/api/v1/remote/devices" | grep -q '"data":\[\]' || fail "no device after a denial"
ok "a device the owner denies is told so and not added"

pair Phone phone.pem phone.key approve
[ "$pair_st" = 0 ] || fail "the device pairs: $(cat paired.txt paired.err); $answer"
grep -q '"status":"approved"' <<< "$answer" || fail "the pairing is approved: $answer"
read -r dtoken pass route key device_id < <(
  json '" ".join(str(d[k]) for k in ("token", "relay_pass", "route", "velmo_key", "device_id"))' < paired.txt) ||
  fail "the device's secrets: $(cat paired.txt)"
curl -s "${session[@]}" "$origin/api/v1/remote/devices" | grep -q '"name":"Phone"' || fail "the device is listed"
hash=$(printf %s "$pass" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
[ "$(grep '^control {"type":"passes"' relay.log | tail -n 1)" = "control {\"type\":\"passes\",\"passes\":[\"$hash\"]}" ] ||
  fail "the relay got the device's pass hash: $(grep '^control' relay.log)"
ok "a device paired through the relay, both proofs checked and the server's key pinned"

me() { "$device" get "$relay" "$route" "$pass" "$key" "$@"; }
mkfifo go
me phone.pem phone.key "$dtoken" /api/v1/me /setup - /api/v1/me < go > got.txt 2> got.err &
me_pid=$!
exec 3> go
for _ in $(seq 100); do [ "$(wc -l < got.txt)" -ge 2 ] && break; sleep 0.1; done
first=$(head -n 1 got.txt)
[ "${first%% *}" = 200 ] || fail "the device reads /api/v1/me through the relay: $first"
grep -q '"name":"Ada Lovelace"' <<< "$first" || fail "the owner's /me: $first"
ok "the paired device reads /api/v1/me through the relay with its token"
second=$(sed -n 2p got.txt)
[ "${second%% *}" = 404 ] || fail "only the API and file links are served through the relay: /setup got $second"
ok "the sign-in pages are not served through the relay"

for args in "stranger.pem stranger.key $dtoken" "phone.pem phone.key $token"; do
  # shellcheck disable=SC2086
  got=$(me $args /api/v1/me) && st=0 || st=$?
  case "$args" in
    stranger*) [ "$st:$got" = "2:closed" ] || fail "another key with the device's pass is refused: $st $got" ;;
    *) [ "${got%% *}" = 401 ] || fail "the device's key with another token is refused: $got" ;;
  esac
done
ok "another key, and the owner's own token through the device, are refused"

# The device over HTTP/2: curl with the device's key through a bridge onto
# the relay.
"$device" bridge "$relay" "$route" "$pass" > bridge.txt 2> bridge.err &
bridge_pid=$!
for _ in $(seq 50); do grep -q '^port ' bridge.txt && break; sleep 0.1; done
got=$(curl -sk --max-time 20 --http2 --cert phone.pem --key phone.key -H "Authorization: Bearer $dtoken" -o me2.json \
  -w '%{http_version} %{http_code}' "https://127.0.0.1:$(sed -n 's/^port //p' bridge.txt)/api/v1/me") || true
wait "$bridge_pid" || true
[ "$got" = "2 200" ] && grep -q '"name":"Ada Lovelace"' me2.json ||
  fail "the device reads /api/v1/me through the relay over HTTP/2: $got $(cat me2.json bridge.txt bridge.err 2> /dev/null)"
ok "the paired device reads /api/v1/me through the relay over HTTP/2"

[ "$(curl -s -o /dev/null -w '%{http_code}' "${session[@]}" -X DELETE "$origin/api/v1/remote/devices/$device_id")" = 204 ] ||
  fail "revoking the device"
echo >&3
exec 3>&-
wait "$me_pid" && st=0 || st=$?
[ "$st:$(tail -n 1 got.txt)" = "2:closed" ] || fail "the revoked device's open connection ends: $st $(cat got.txt)"
got=$(me phone.pem phone.key "$dtoken" /api/v1/me) && st=0 || st=$?
[ "$st:$got" = "3:refused 403" ] || fail "the relay turns the revoked device away: $st $got"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $dtoken" "$origin/api/v1/me")" = 401 ] ||
  fail "the revoked device's token is refused"
ok "a revoked device is refused on its next request"

kill -9 "$relay_pid"
wait "$relay_pid" 2> /dev/null || true
relay_pid=""
wait_remote '"status":"(connecting|unavailable)"' 50 || true
grep -Eq '"enabled":true,"status":"(connecting|unavailable)"' <<< "$status" || fail "a gone relay is seen: $status"
[ "$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$origin/api/v1/me")" = 200 ] ||
  fail "the direct listener serves without the relay"
ok "the relay gone, Remote is reconnecting and the direct listener serves"
e2e_stop

# ---- the tailnet mode ----
mkdir -p bin
export TAILNET_LOG="$work/tailnet.log" TAILNET_SERVING="$work/serving.json"
cat > bin/tailscale <<'SH'
#!/bin/sh
echo "$*" >> "$TAILNET_LOG"
case "$1 $2" in
  "status --json") echo '{"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.","CertDomains":["box.tail1.ts.net"]}}' ;;
  "serve status") cat "$TAILNET_SERVING" 2> /dev/null || true ;;
esac
SH
chmod +x bin/tailscale
PATH="$work/bin:$PATH" "$velmo" run --data "$work/tdata" --listen 127.0.0.1:0 --tailscale-serve on > tserver.log 2>&1 &
e2e_pid=$!
for _ in $(seq 100); do
  grep -q '"msg":"serving on the tailnet' tserver.log && break
  sleep 0.1
done
grep -q '"origin":"https://box.tail1.ts.net"' tserver.log || { cat tserver.log; fail "the tailnet origin"; }
addr=$(sed -n 's/.*"msg":"listening".*"addr":"\([^"]*\)".*/\1/p' tserver.log)
grep -qx "serve --bg --https=443 http://$addr" tailnet.log || { cat tailnet.log; fail "the listener is served on the tailnet"; }
ok "serving on the tailnet at https://box.tail1.ts.net"
e2e_stop

echo '{"Web":{"box.tail1.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1"}}}}}' > serving.json
if PATH="$work/bin:$PATH" "$velmo" run --data "$work/tdata" --listen 127.0.0.1:0 --tailscale-serve on > tserver2.log 2>&1; then
  fail "a port serving something else stops the start"
fi
grep -q "velmo: --tailscale-serve: the tailnet's port 443 already serves http://127.0.0.1:1 at /" tserver2.log ||
  { cat tserver2.log; fail "the conflict is named"; }
ok "a tailnet port that serves something else is refused"
