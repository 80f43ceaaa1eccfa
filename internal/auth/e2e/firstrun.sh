#!/bin/bash
# The README's first-run example, run as it stands against `velmo run` on a
# fresh data directory (only the server's address is put in), then the
# address of the links `velmo recovery-url` prints.
#
#   firstrun.sh <velmo binary> <README> <work dir>
# Exits 77 (skipped) when curl is not installed.
set -euo pipefail
velmo="$1"
readme="$2"
work="$3"
command -v curl > /dev/null || { echo "skipped: curl is not installed"; exit 77; }

. "$(dirname "$0")/../../testutil/e2e.sh"
e2e_start "$velmo" "$work"

# The commands between the example's markers, inside its code fence.
sed -n '/^<!-- first-run example/,/^<!-- end of the first-run example -->/p' "$readme" | sed '1,2d;$d' | sed '$d' \
  > "$work/example.sh"
grep -qx 'velmo=http://localhost:4000' "$work/example.sh" || fail "the example starts with the default address"
sed -i "s|^velmo=http://localhost:4000\$|velmo=$origin|" "$work/example.sh"
out="$(bash -euo pipefail "$work/example.sh" 2>&1)" || fail "the example ran: $out"

token="$(sed -n '1p' <<< "$out")"
[[ "$token" =~ ^vw_[1-9A-HJ-NP-Za-km-z]{32}$ ]] || fail "the example printed an API token: $out"
grep -q '"username":"ada"' <<< "$out" || fail "the token reads /api/v1/me: $out"
grep -q '"title":"Call the plumber"' <<< "$out" || fail "the token creates a task: $out"
ok "the README's first-run example sets up, makes a token and uses it"

# recovery-url without --listen: the running server's own address.
link="$("$velmo" recovery-url --data "$work/data" 2> "$work/recovery.log" | sed -n 's/^  //p')"
[[ "$link" == "$origin/recovery?token="* ]] || fail "the link leads to the running server ($origin): $link"
status="$(curl -s -o /dev/null -w '%{http_code}' "$link")"
[ "$status" = 200 ] || fail "the link opens on the running server: $status"
ok "recovery-url names the running server's address"

e2e_stop
link="$("$velmo" recovery-url --data "$work/data" 2> "$work/recovery.log" | sed -n 's/^  //p')"
[[ "$link" == "http://localhost:4000/recovery?token="* ]] || fail "without a server the default address: $link"
link="$("$velmo" recovery-url --data "$work/data" --listen 127.0.0.1:5000 2> "$work/recovery.log" | sed -n 's/^  //p')"
[[ "$link" == "http://localhost:5000/recovery?token="* ]] || fail "--listen gives the address: $link"
ok "recovery-url without a running server follows --listen and its default"
echo "first-run test passed"
