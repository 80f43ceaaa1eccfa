#!/bin/bash
# Remote access through `velmo run` with curl: the owner's Remote operations
# (browser session only), and the tailnet mode with a stand-in `tailscale`
# program that answers the status and serve commands and logs its calls.
#
#   remote.sh <velmo binary> <work dir>
# Exits 77 (skipped) when curl is not installed.
set -euo pipefail
command -v curl > /dev/null || { echo "skipped: curl is not installed"; exit 77; }
. "$(dirname "$0")/../../testutil/e2e.sh"
velmo=$1
e2e_start "$velmo" "$2"
work=$2
cd "$work"
e2e_owner

# ---- the owner's operations ----
jar="$work/jar"
csrf=$(curl -s -b "$jar" "$origin/api/v1/me" | sed -n 's/.*"csrf_token":"\([^"]*\)".*/\1/p')
session=(-b "$jar" -H "X-CSRF-Token: $csrf" -H "Content-Type: application/json")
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
