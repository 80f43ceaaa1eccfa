#!/bin/bash
# `velmo run --acme tls` against Debian's pebble: the first handshake starts
# the order and waits for it (tried again should the server's handshake
# deadline come first), pebble validates TLS-ALPN-01 on velmo's own listener (its DNS
# from pebble-challtestsrv), and openssl s_client checks the certificate
# served against pebble's root, over HTTP/2 with curl too. Pebble's
# certificates last a week, inside the 30 days before their end in which
# velmo renews, so a later handshake starts a renewal and gets another
# certificate (skipped, exit 77, without pebble).
#
#   run.sh <velmo binary> <work dir>
set -euo pipefail
velmo="$1"
work="$2"
for tool in pebble pebble-challtestsrv openssl curl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done; }
trap stop EXIT
ok() { echo "ok - $1"; }
fail() { echo "failed: $1"; tail -n 40 "$work/velmo.log" || true; exit 1; }
# Free ports on 127.0.0.1, all held until each is known, so no two are alike.
ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
. "$(dirname "$(realpath "$0")")/pebble.sh"

pebble_cert
read -r acme mgmt dns cmgmt tls http < <(ports 6)
start_pebble "$acme" "$mgmt" "127.0.0.1:$dns" "$cmgmt" "$http" "$tls" || fail "pebble did not start"

origin="https://velmo.test:$tls"
SSL_CERT_FILE="$work/cert.pem" "$velmo" run --data "$work/data" --listen "127.0.0.1:$tls" --origin "$origin" \
  --acme tls --acme-directory "https://127.0.0.1:$acme/dir" --acme-email owner@velmo.test > "$work/velmo.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '"msg":"listening"' "$work/velmo.log" && break; sleep 0.1; done
grep -q '"msg":"listening"' "$work/velmo.log" || fail "velmo did not start"
grep -q '"tls":"acme-tls"' "$work/velmo.log" || fail "the listening record does not name acme-tls"
ok "velmo run --acme tls starts"

curl -sf --cacert "$work/cert.pem" "https://127.0.0.1:$mgmt/roots/0" > "$work/root.pem"
verified=
for _ in $(seq 300); do
  if echo | openssl s_client -connect "127.0.0.1:$tls" -servername velmo.test -CAfile "$work/root.pem" \
      -verify_hostname velmo.test -verify_return_error > "$work/s_client.txt" 2>&1; then
    grep -q "Verify return code: 0 (ok)" "$work/s_client.txt" && { verified=1; break; }
  fi
  sleep 0.2
done
[ -n "$verified" ] || fail "openssl s_client never verified the certificate: $(tail -n 5 "$work/s_client.txt")"
ok "openssl s_client verifies the certificate against pebble's root"

first="$(serial)"
[ -n "$first" ] || fail "no certificate to renew"
wait_renewed "$first" || fail "the week-long certificate was never renewed"
[ "$(grep -c 'tls: got a Let' "$work/velmo.log")" -ge 2 ] || fail "the renewal is not in the log"
ok "a certificate inside its renewal window is renewed and the new one served"

got="$(curl -s --http2 --cacert "$work/root.pem" --resolve "velmo.test:$tls:127.0.0.1" -o /dev/null \
  -w '%{http_version} %{http_code}' "$origin/up")"
[ "$got" = "2 200" ] || fail "curl --http2 /up: $got"
ok "curl --http2 over the ACME certificate: $got"

echo | openssl s_client -connect "127.0.0.1:$tls" -servername other.test > /dev/null 2>&1 &&
  fail "a handshake for another name got a certificate"
ok "a handshake for another name is refused"
grep -q 'tls: got a Let' "$work/velmo.log" || fail "no record of the certificate"
ok "the log records the certificate"
