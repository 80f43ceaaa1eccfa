#!/bin/bash
# `velmo run --acme cloudflare` against Debian's pebble, in a network and
# mount namespace of its own, where velmo talks to the names and ports it
# would use for real: api.cloudflare.com (a hosts file bound over
# /etc/hosts) is a fake of Cloudflare's API on 127.0.0.1:443, and the zone's
# one name server, 127.0.0.1 port 53, is pebble-challtestsrv, into which the
# fake writes the TXT records. openssl s_client checks the certificate served
# against pebble's root; a restart finds the stored week-long certificate
# inside its renewal window and gets another. Skipped (exit 77) without the
# tools or without root, which the namespaces need.
#
#   dns01.sh <velmo binary> <work dir>
set -euo pipefail
velmo="$1"
work="$2"
here="$(dirname "$(realpath "$0")")"
if [ -z "${VELMO_DNS01_INSIDE:-}" ]; then
  for tool in pebble pebble-challtestsrv openssl curl python3 unshare ip; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 77; }
  done
  [ "$(id -u)" = 0 ] || { echo "the network namespace needs root"; exit 77; }
  rm -rf "$work"
  mkdir -p "$work"
  printf '127.0.0.1 localhost api.cloudflare.com\n' > "$work/hosts"
  unshare -n -m --propagation private true 2> /dev/null || { echo "no network namespace here"; exit 77; }
  exec unshare -n -m --propagation private env VELMO_DNS01_INSIDE=1 "$0" "$@"
fi
mount --bind "$work/hosts" /etc/hosts
ip link set lo up

pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done; }
trap stop EXIT
ok() { echo "ok - $1"; }
fail() { echo "failed: $1"; tail -n 40 "$work"/velmo*.log || true; exit 1; }
wait_for() { # file pattern
  for _ in $(seq 300); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
. "$here/pebble.sh"

# One certificate serves pebble's API and the fake's api.cloudflare.com.
pebble_cert api.cloudflare.com
acme=14000 mgmt=15000 cmgmt=8055 tls=8443
token="cf-test-token-$RANDOM$RANDOM"
start_pebble "$acme" "$mgmt" "127.0.0.1:53" "$cmgmt" 5002 5001 || fail "pebble did not start"
python3 "$here/fake_cloudflare.py" 443 "$work/cert.pem" "$work/key.pem" "$token" velmo.test \
  "http://127.0.0.1:$cmgmt" "$work/cloudflare.journal" > "$work/cloudflare.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  curl -s --cacert "$work/cert.pem" https://api.cloudflare.com/client/v4/zones > /dev/null && break
  sleep 0.1
done

# velmo run --acme cloudflare with the given token, logging into velmo-NAME.log.
start() { # name token
  VELMO_CLOUDFLARE_API_TOKEN="$2" SSL_CERT_FILE="$work/cert.pem" "$velmo" run --data "$work/data-$1" \
    --listen "127.0.0.1:$tls" --origin "https://velmo.test:$tls" --acme cloudflare \
    --acme-directory "https://127.0.0.1:$acme/dir" --acme-email owner@velmo.test > "$work/velmo-$1.log" 2>&1 &
  pids+=($!)
  velmo_pid=$!
  wait_for "$work/velmo-$1.log" '"msg":"listening"' || fail "velmo did not start"
}
halt() { kill "$velmo_pid"; wait "$velmo_pid" 2> /dev/null || true; }
curl -sf --cacert "$work/cert.pem" "https://127.0.0.1:$mgmt/roots/0" > "$work/root.pem"

start refused "not-the-token"
wait_for "$work/velmo-refused.log" "Cloudflare doesn't accept the API token" ||
  fail "a refused token is not reported"
kill -0 "$velmo_pid" 2> /dev/null || fail "velmo stopped after the refused token"
halt
ok "a token Cloudflare refuses is reported, and velmo keeps running"

start owner "$token"
grep -q '"tls":"acme-cloudflare"' "$work/velmo-owner.log" || fail "the listening record does not name acme-cloudflare"
first=
for _ in $(seq 300); do
  first="$(serial)"
  [ -n "$first" ] && break
  sleep 0.2
done
[ -n "$first" ] || fail "openssl s_client never verified a certificate: $(tail -n 5 "$work/velmo-owner.log")"
ok "openssl s_client verifies the DNS-01 certificate against pebble's root"

grep -q "tls: the zone's name servers serve the TXT record" "$work/velmo-owner.log" ||
  fail "velmo did not see the TXT record at the zone's name server"
grep -q '^POST /client/v4/zones/zone-1/dns_records$' "$work/cloudflare.journal" || fail "no TXT record was added"
grep -q '^DELETE /client/v4/zones/zone-1/dns_records/record-1$' "$work/cloudflare.journal" ||
  fail "the TXT record was not deleted"
! grep -q "$token" "$work"/velmo-*.log || fail "the API token is in the log"
ok "the TXT record is published, seen at the name server, then deleted; the token is not logged"

got="$(curl -s --http2 --cacert "$work/root.pem" --resolve "velmo.test:$tls:127.0.0.1" -o /dev/null \
  -w '%{http_version} %{http_code}' "https://velmo.test:$tls/up")"
[ "$got" = "2 200" ] || fail "curl --http2 /up: $got"
ok "curl --http2 over the DNS-01 certificate: $got"

halt
start owner "$token"
wait_renewed "$first" || fail "the stored week-long certificate was not renewed"
ok "after a restart the stored certificate, inside its renewal window, is renewed"
