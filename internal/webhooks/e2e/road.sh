#!/bin/bash
# Webhooks through `velmo run` with private networks allowed: a receiver on
# 127.0.0.1 subscribed to task.created gets the event of a task made through
# the API, and the reference Standard Webhooks verifier (npm standardwebhooks)
# accepts the delivery and refuses it with another secret; the delivery log
# shows the answer. Without the switch, the same address is refused.
#
#   road.sh <velmo binary> <checkers folder (package.json, lock)> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$1"
checkers="$2"
work="$3"
here="$(cd "$(dirname "$0")" && pwd)"

. "$here/../../testutil/e2e.sh"
e2e_need curl python3 node npm
e2e_start "$velmo" "$work" --webhooks-private-networks
cd "$work"
e2e_npm "$checkers" .
e2e_owner
api="$origin/api/v1"
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

# The receiver writes each request it gets as one JSON line and answers 200.
trap 'e2e_stop; e2e_recorder_stop' EXIT
e2e_recorder got.jsonl 200 ok
port=$recorder_port

made=$(curl -s "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"name\":\"local\",\"url\":\"http://127.0.0.1:$port/hook\",\"events\":[\"task.created\"]}" "$api/webhooks")
hook=$(json 'd["data"]["id"]' <<< "$made") || fail "creating the webhook: $made"
secret=$(json 'd["data"]["secret"]' <<< "$made")
[[ $secret == whsec_* ]] || fail "the webhook's secret: $made"
[ "$(curl -s "${auth[@]}" "$api/webhooks/$hook" | json '"secret" in d["data"]')" = False ] ||
  fail "the secret is shown only once"
ok "a webhook on a receiver on this computer"

task=$(curl -s "${auth[@]}" -H "Content-Type: application/json" -d '{"title":"Call the plumber"}' "$api/tasks" |
  json 'd["data"]["id"]') || fail "creating a task"
for _ in $(seq 100); do [ -s got.jsonl ] && break; sleep 0.1; done
[ -s got.jsonl ] || fail "the receiver got the delivery: $(tail -5 server.log)"
python3 - got.jsonl "$task" <<'PY' || fail "the delivery: $(cat got.jsonl)"
import json, sys
got = [json.loads(l) for l in open(sys.argv[1])]
assert len(got) == 1, got
g = got[0]
p = json.loads(g["body"])
assert g["path"] == "/hook", g
assert p["type"] == "task.created" and p["data"]["task"]["id"] == sys.argv[2], p
assert p["data"]["task"]["title"] == "Call the plumber", p
assert g["headers"]["webhook-id"] == p["id"], g
assert g["headers"]["content-type"].startswith("application/json"), g
PY
ok "the receiver gets the task.created event"

# The reference verifier over the delivery as received, then with another secret.
verify() {
  python3 - got.jsonl "$1" <<'PY' | NODE_PATH="$work/node_modules" node "$here/../testdata/verify.cjs"
import json, sys
print(json.dumps([{"secret": sys.argv[2], "id": g["headers"]["webhook-id"], "timestamp": g["headers"]["webhook-timestamp"],
                   "signature": g["headers"]["webhook-signature"], "body": g["body"]}
                  for g in map(json.loads, open(sys.argv[1]))]))
PY
}
[ "$(verify "$secret")" = ok ] || fail "standardwebhooks verifies the delivery: $(verify "$secret")"
other="whsec_$(head -c 32 /dev/urandom | base64)"
[ "$(verify "$other")" != ok ] || fail "standardwebhooks refuses another secret"
ok "the delivery verifies with standardwebhooks"

deliveries=$(curl -s "${auth[@]}" "$api/webhooks/$hook/deliveries")
[ "$(json '[(x["event"], x["outcome"], x["http_status"]) for x in d["data"]] == [("task.created", "succeeded", 200)]' \
  <<< "$deliveries")" = True ] || fail "the delivery log: $deliveries"
ok "the delivery log shows the answer"

# Without the switch, this computer's addresses are refused.
e2e_stop
e2e_start "$velmo" "$work/strict"
trap 'e2e_stop; e2e_recorder_stop' EXIT
e2e_owner
api="$origin/api/v1"
made=$(curl -s "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"name\":\"local\",\"url\":\"http://127.0.0.1:$port/hook\",\"events\":[\"task.created\"]}" "$api/webhooks")
hook=$(json 'd["data"]["id"]' <<< "$made") || fail "creating the webhook: $made"
tested=$(curl -s "${auth[@]}" -X POST "$api/webhooks/$hook/test")
[ "$(json 'd["data"]["outcome"] == "failed" and "private network" in d["data"]["error"]' <<< "$tested")" = True ] ||
  fail "a test delivery to this computer is refused: $tested"
ok "without private networks allowed, this computer is refused"
echo "webhooks road passed"
