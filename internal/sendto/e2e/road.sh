#!/bin/bash
# The cloud account's roads through `velmo run` against fake services on
# 127.0.0.1 (fake_cloud.py): an install linked to the account asks for an
# access token with its refresh token and public key; the stock-photo search
# answers through the account's token; a task, an event and a forwarded
# e-mail, sealed to the install's key with the reference HPKE sender
# (@hpke/core), are collected and land as a task, a calendar entry and an
# e-mail document, each acknowledged to the service only after it landed.
#
#   road.sh <velmo binary> <checkers folder (package.json, lock)> <work dir>
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
velmo="$1"
checkers="$2"
work="$3"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in curl python3 node npm sqlite3; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
python3 -c 'import cryptography' 2> /dev/null || { echo "skipped: python3-cryptography is not installed"; exit 77; }

. "$here/../../testutil/e2e.sh"
rm -rf "$work"
mkdir -p "$work/cloud"
cd "$work"
cp "$checkers/package.json" "$checkers/package-lock.json" .
npm ci --no-audit --no-fund --silent

cloud=""
stop() { if [ -n "$cloud" ]; then kill "$cloud" 2> /dev/null || true; wait "$cloud" 2> /dev/null || true; fi; e2e_stop; }
python3 -u "$here/fake_cloud.py" "$work/cloud" > cloud.log 2>&1 &
cloud=$!
trap stop EXIT
for _ in $(seq 50); do grep -q '^port ' cloud.log && break; sleep 0.1; done
port=$(sed -n 's/^port //p' cloud.log)
[ -n "$port" ] || fail "the fake services started: $(cat cloud.log)"
fake="http://127.0.0.1:$port"
e2e_start "$velmo" "$work/velmo" --account-url "$fake" --unsplash-url "$fake" --sendto-url "$fake"
trap stop EXIT
e2e_owner
api="$origin/api/v1"
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

[ "$(curl -s "${auth[@]}" "$api/kivo" | json 'd["data"]["state"]')" = not_connected ] ||
  fail "a new install isn't connected"

# The link as the connect road leaves it: connected, with a refresh token
# sealed under the install's own key; the key pair is made on first use.
python3 - velmo/data <<'PY'
import base64, hashlib, os, sqlite3, sys, time
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = sys.argv[1]
secret = open(os.path.join(data, "secret.key")).read().strip()
key = hashlib.sha256(b"velmo.sealer.1" + secret.encode()).digest()
nonce = os.urandom(12)
sealed = "v1." + base64.urlsafe_b64encode(nonce + AESGCM(key).encrypt(nonce, b"vrt_seed", b"kivo_state.refresh_token")).decode().rstrip("=")
db = sqlite3.connect(os.path.join(data, "velmo.db"), timeout=10)
db.execute("INSERT OR REPLACE INTO kivo_state (id, state, install_name, refresh_token, updated_at) VALUES (1, 'connected', 'Velmo test', ?, ?)",
           (sealed, int(time.time() * 1000)))
db.commit()
PY
status=$(curl -s "${auth[@]}" "$api/kivo")
[ "$(json 'd["data"]["state"] == "connected" and d["data"]["account"]["email"] == "ada@example.com"' <<< "$status")" = True ] || fail "the link is connected after the token exchange: $status"
[ -s cloud/public_key ] || fail "the install sent its public key"
python3 - <<'PY' || fail "the token request rotates the refresh token: $(cat cloud/calls.jsonl)"
import json
t = [json.loads(c["body"]) for c in map(json.loads, open("cloud/calls.jsonl")) if c["path"] == "/v1/token"]
assert len(t) == 1 and t[0]["refresh_token"] == "vrt_seed", t
assert t[0]["next_refresh_token"].startswith("vrt_") and t[0]["next_refresh_token"] != "vrt_seed", t
PY
ok "a linked install gets an access token, rotating its refresh token"

photos=$(curl -s "${auth[@]}" "$api/unsplash/photos?q=lake")
[ "$(json '[p["id"] for p in d["data"]] == ["Xy12_ab"]' <<< "$photos")" = True ] || fail "the stock-photo search: $photos"
python3 - <<'PY' || fail "the search went to the relay with the access token: $(cat cloud/calls.jsonl)"
import json
s = [c for c in map(json.loads, open("cloud/calls.jsonl")) if c["path"] == "/v1/search"]
assert len(s) == 1 and s[0]["bearer"] == "at_1" and "query=lake" in s[0]["query"], s
PY
ok "the stock-photo search answers through the account's token"

# Three items sealed to the install's key: a task and an event sent through
# the send API, and a forwarded e-mail.
python3 - "$(cat cloud/public_key)" > seal.json <<'PY'
import base64, email.message, hashlib, json, struct, sys
pk = sys.argv[1]
def envelope(item):
    js = json.dumps(item).encode()
    return bytes([1]) + struct.pack(">I", len(js)) + js
m = email.message.EmailMessage()
m["From"] = "Grace Hopper <grace@example.com>"
m["To"] = "ada@in.example.com"
m["Subject"] = "Quote for the roof"
m["Date"] = "Tue, 05 Mar 2024 09:07:00 +0100"
m["Message-ID"] = "<roof-quote-fwd@example.com>"
m.set_content("The quote is attached in spirit.")
items = [
    ("01j0000000000000000000tsk1", "task", "api", "velmo send-to item v1.0",
     envelope({"id": "01j0000000000000000000tsk1", "kind": "task", "received_at": "2026-12-01T10:00:00Z",
               "fields": {"title": "Buy stamps", "source": "Shortcuts"}})),
    ("01j0000000000000000000evt1", "event", "api", "velmo send-to item v1.0",
     envelope({"id": "01j0000000000000000000evt1", "kind": "event", "received_at": "2026-12-01T10:00:00Z",
               "fields": {"title": "Dentist", "date": "2027-03-12", "all_day": True, "source": "Shortcuts"}})),
    ("01j0000000000000000000fwd1", "email", "forward", "velmo forwarded email", bytes(m)),
]
raw = base64.urlsafe_b64decode(pk + "=" * (-len(pk) % 4))
key_id = hashlib.sha256(raw).hexdigest()[:32]
print(json.dumps({"key_id": key_id, "items": [{"id": i, "kind": k, "via": v, "pk": pk, "info": info,
                                                "data": base64.b64encode(b).decode()} for i, k, v, info, b in items]}))
PY
python3 -c 'import json,sys; print(json.dumps(json.load(open("seal.json"))["items"]))' |
  NODE_PATH="$work/node_modules" node "$here/../testdata/seal.cjs" > sealed.txt
python3 - <<'PY'
import base64, json
plan = json.load(open("seal.json"))
for it, line in zip(plan["items"], open("sealed.txt")):
    sealed = base64.b64decode(line.strip())
    open(f"cloud/deposits/{it['id']}.sealed", "wb").write(sealed)
    json.dump({"id": it["id"], "kind": it["kind"], "via": it["via"], "key_id": plan["key_id"],
               "received_at": "2026-12-01T10:00:00Z", "size": len(sealed)}, open(f"cloud/deposits/{it['id']}.json", "w"))
PY
checked=$(curl -s -o check.json -w '%{http_code}' "${auth[@]}" -X POST "$api/send_api/check")
[ "$checked" = 200 ] || fail "collecting now: $checked $(cat check.json)"

[ "$(curl -s "${auth[@]}" "$api/tasks" | json '[(t["title"], t["received_via_api"]["source"]) for t in d["data"] if t["id"] == "01j0000000000000000000tsk1"] == [("Buy stamps", "Shortcuts")]')" = True ] ||
  fail "the sent task landed: $(curl -s "${auth[@]}" "$api/tasks")"
[ "$(curl -s "${auth[@]}" "$api/calendar_entries/01j0000000000000000000evt1" | json 'd["data"]["title"]')" = Dentist ] ||
  fail "the sent event landed as a calendar entry"
[ "$(curl -s "${auth[@]}" "$api/documents" | json '[x["kind"] for x in d["data"] if x["name"] == "Quote for the roof"] == ["email"]')" = True ] ||
  fail "the forwarded e-mail landed as a document: $(curl -s "${auth[@]}" "$api/documents")"
python3 - <<'PY' || fail "each item was acknowledged as added once it had landed: $(cat cloud/calls.jsonl)"
import json, os
calls = [c for c in map(json.loads, open("cloud/calls.jsonl")) if c["method"] == "DELETE"]
got = sorted((c["path"].rsplit("/", 1)[1], c["query"]) for c in calls)
want = sorted((i, "outcome=added") for i in ("01j0000000000000000000tsk1", "01j0000000000000000000evt1", "01j0000000000000000000fwd1"))
assert got == want, got
assert not os.listdir("cloud/deposits"), os.listdir("cloud/deposits")
PY
ok "a sent task, a sent event and a forwarded e-mail land and are acknowledged"
echo "cloud road passed"
