# Sourced by the ACME roads, which set $work and a pids array.
#
#   pebble_cert [SAN...]: a one-day certificate and key ($work/cert.pem,
#     key.pem) for localhost, 127.0.0.1 and the names given; pebble serves
#     its API with it, and velmo trusts it through SSL_CERT_FILE.
#   start_pebble ACME MGMT DNS CMGMT HTTP TLS: pebble-challtestsrv answering
#     DNS on the address DNS (management on port CMGMT), and pebble on ports
#     ACME and MGMT, validating on ports HTTP and TLS, issuing week-long
#     certificates; returns once pebble's directory answers.
#   serial: the serial of the certificate served for velmo.test on port
#     $tls, verified against pebble's root ($work/root.pem); empty if none.
#   wait_renewed SERIAL: waits up to a minute for another certificate.

pebble_cert() {
  local sans="DNS:localhost,IP:127.0.0.1"
  for name in "$@"; do sans+=",DNS:$name"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pebble \
    -addext "subjectAltName=$sans" -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
}

start_pebble() {
  local acme=$1 mgmt=$2 dns=$3 cmgmt=$4 http=$5 tls=$6
  cat > "$work/pebble.json" << JSON
{"pebble": {"listenAddress": "127.0.0.1:$acme", "managementListenAddress": "127.0.0.1:$mgmt",
 "certificate": "$work/cert.pem", "privateKey": "$work/key.pem", "httpPort": $http, "tlsPort": $tls,
 "ocspResponderURL": "", "externalAccountBindingRequired": false, "certificateValidityPeriod": 604800}}
JSON
  pebble-challtestsrv -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 "" -dns01 "$dns" \
    -management "127.0.0.1:$cmgmt" > "$work/challtestsrv.log" 2>&1 &
  pids+=($!)
  PEBBLE_VA_NOSLEEP=1 pebble -config "$work/pebble.json" -dnsserver "$dns" > "$work/pebble.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    curl -sf --cacert "$work/cert.pem" "https://127.0.0.1:$acme/dir" > /dev/null && return 0
    sleep 0.1
  done
  return 1
}

serial() {
  echo | openssl s_client -connect "127.0.0.1:$tls" -servername velmo.test -CAfile "$work/root.pem" \
    -verify_hostname velmo.test -verify_return_error 2> /dev/null | openssl x509 -noout -serial 2> /dev/null || true
}

wait_renewed() {
  local now
  for _ in $(seq 300); do
    now="$(serial)"
    [ -n "$now" ] && [ "$now" != "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
