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
python3 -c 'import cryptography' 2> /dev/null || { echo "skipped: python3-cryptography is not installed"; exit 77; }

. "$here/../../testutil/e2e.sh"
e2e_need curl python3 node npm sqlite3 openssl pdftoppm
rm -rf "$work"
mkdir -p "$work/cloud"
cd "$work"
e2e_npm "$checkers" .

cloud=""
stop() { if [ -n "$cloud" ]; then kill "$cloud" 2> /dev/null || true; wait "$cloud" 2> /dev/null || true; fi; e2e_stop; }
# The photo service's image host: https with a certificate from a test
# authority that only the server's VELMO_UNSPLASH_IMAGES_CA trusts, and a JPEG.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=velmo-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout img.key -out img.csr -subj /CN=127.0.0.1 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > img.ext
openssl x509 -req -in img.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile img.ext -out img.pem 2> /dev/null
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 400 200]/Contents 4 0 R>>endobj\n4 0 obj<</Length 31>>stream\n0.2 0.4 0.6 rg 0 0 400 200 re f\nendstream endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' > lake.pdf
pdftoppm -jpeg -r 72 -singlefile lake.pdf lake 2> /dev/null
[ -s lake.jpg ] || fail "the test photo was made"

NODE_PATH="$work/node_modules" python3 -u "$here/fake_cloud.py" "$work/cloud" img.pem img.key lake.jpg > cloud.log 2>&1 &
cloud=$!
trap stop EXIT
until grep -q '^images ' cloud.log; do kill -0 "$cloud" 2> /dev/null || break; sleep 0.1; done
port=$(sed -n 's/^port //p' cloud.log)
images=$(sed -n 's/^images //p' cloud.log)
[ -n "$port" ] && [ -n "$images" ] || fail "the fake services started: $(cat cloud.log)"
fake="http://127.0.0.1:$port"
export VELMO_UNSPLASH_IMAGES="https://127.0.0.1:$images" VELMO_UNSPLASH_IMAGES_CA="$work/ca.pem"
e2e_start "$velmo" "$work/velmo" --account-url "$fake" --unsplash-url "$fake" --sendto-url "$fake"
trap stop EXIT
e2e_owner
api="$origin/api/v1"
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

[ "$(curl -s "${auth[@]}" "$api/kivo" | json 'd["data"]["state"]')" = not_connected ] ||
  fail "a new install isn't connected"

# Linked to the account; the key pair is made on first use.
e2e_link_account velmo/data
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

# A stock photo as a project's cover: the relay names the download, the
# photo comes over https from the image host, with its credit.
project=$(curl -s "${auth[@]}" -H 'Content-Type: application/json' -d '{"name":"Lake house"}' "$api/projects" | json 'd["data"]["id"]')
covered=$(curl -s -o cover.json -w '%{http_code}' "${auth[@]}" -X PUT -H 'Content-Type: application/json' \
  -d '{"photo_id":"Xy12_ab"}' "$api/projects/$project/cover_photo/unsplash")
[ "$covered" = 200 ] || fail "the stock-photo cover: $covered $(cat cover.json)"
python3 - <<'PY' || fail "the cover is the photo, credited: $(cat cover.json)"
import json
p = json.load(open("cover.json"))["data"]["cover"]["photo"]
assert (p["width"], p["height"]) == (400, 200), p
assert p["credit"] == {"name": "Ansel Adams", "photo_url": "https://unsplash.com/photos/Xy12_ab",
                       "profile_url": "https://unsplash.com/@ansel"}, p
PY
wide=$(json 'd["data"]["cover"]["photo"]["url"]' < cover.json)
served=$(curl -s -o wide.img -w '%{http_code} %{content_type}' "${auth[@]}" "$wide")
[[ "$served" == "200 image/"* ]] && [ -s wide.img ] || fail "the cover's picture is served: $wide $served"
python3 - <<'PY' || fail "the download went to the relay with the token, the photo to the image host: $(cat cloud/calls.jsonl)"
import json
calls = list(map(json.loads, open("cloud/calls.jsonl")))
d = [c for c in calls if c["path"] == "/v1/photos/Xy12_ab/download"]
assert len(d) == 1 and d[0]["method"] == "POST" and d[0]["bearer"].startswith("at_"), d
assert [c["path"] for c in calls if c.get("host") == "images"] == ["/photos/Xy12_ab.jpg"], calls
PY
# A download named on another port of the same machine is not the image host.
refused=$(curl -s -o refused.json -w '%{http_code}' "${auth[@]}" -X PUT -H 'Content-Type: application/json' \
  -d '{"photo_id":"Zz99_cd"}' "$api/projects/$project/cover_photo/unsplash")
[ "$refused" = 502 ] && [ "$(json 'd["error"]["code"]' < refused.json)" = kivo_unreachable ] ||
  fail "a photo off the image host is refused: $refused $(cat refused.json)"
[ "$(curl -s "${auth[@]}" "$api/projects/$project" | json 'd["data"]["cover"]["photo"]["url"]')" = "$wide" ] ||
  fail "the refused photo left the cover as it was"
ok "a stock photo becomes a project's cover through the account; a photo off the image host is refused"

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

# The public send API with a token the owner made: the fake service seals
# each item with @hpke/core as it takes it. A task, a note, a PDF document
# and an e-mail land in their stores under the items' own ids.
# (Tokens are made in the owner's signed-in session, as in the web app.)
made=$(curl -s -b "$e2e_jar" -H "X-CSRF-Token: $e2e_csrf" -H 'Content-Type: application/json' -d '{"name":"Shortcuts"}' \
  "$api/send_api/tokens")
send_token=$(json 'd["token"]' <<< "$made") && send_url=$(json 'd["data"]["url"]' <<< "$made") ||
  fail "the owner made a send API token: $made"
python3 - lake.pdf > items.jsonl <<'PY'
import base64, email.message, json, sys
pdf = base64.b64encode(open(sys.argv[1], "rb").read()).decode()
m = email.message.EmailMessage()
m["From"] = "Grace Hopper <grace@example.com>"
m["To"] = "ada@example.com"
m["Subject"] = "Tickets for Lisbon"
m["Date"] = "Thu, 07 Mar 2024 18:30:00 +0100"
m["Message-ID"] = "<lisbon-tickets@example.com>"
m.set_content("Seats 12A and 12B.")
for item in (
    {"kind": "task", "fields": {"title": "Renew the passport", "description": "Before **May**", "source": "Shortcuts"}},
    {"kind": "note", "fields": {"title": "Packing list", "body": "socks\n\ntent", "format": "text", "tags": ["trip"],
                                "source": "Shortcuts"}},
    {"kind": "document", "fields": {"name": "Lake survey", "source": "Shortcuts"},
     "file": {"name": "survey.pdf", "type": "application/pdf", "data": pdf}},
    {"kind": "email", "fields": {"source": "Shortcuts"},
     "file": {"name": "tickets.eml", "type": "message/rfc822", "data": base64.b64encode(bytes(m)).decode()}},
):
    print(json.dumps(item))
PY
# The log starts before the first item is taken: the server's own
# two-minute collection may fetch some before the check below does.
: > cloud/calls.jsonl
sent=()
while read -r item; do
  got=$(curl -s -w ' %{http_code}' -H "Authorization: Bearer $send_token" -H 'Content-Type: application/json' \
    -d "$item" "$send_url/v1/items")
  [ "${got##* }" = 202 ] || fail "the send API took the item: $got"
  sent+=("$(json 'd["id"]' <<< "${got% *}")")
done < items.jsonl
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer vst_wrong' -H 'Content-Type: application/json' \
  -d '{"kind":"task","fields":{"title":"x"}}' "$send_url/v1/items")
[ "$code" = 401 ] || fail "the fake send API refuses another token ($code)"
checked=$(curl -s -o check3.json -w '%{http_code}' "${auth[@]}" -X POST "$api/send_api/check")
[ "$checked" = 200 ] || fail "collecting the sent items: $checked $(cat check3.json)"
task_id=${sent[0]} note_id=${sent[1]} doc_id=${sent[2]} mail_id=${sent[3]}
[ "$(curl -s "${auth[@]}" "$api/tasks" | json "[t['title'] for t in d['data'] if t['id'] == '$task_id'] == ['Renew the passport']")" = True ] ||
  fail "the task sent through the send API landed: $(curl -s "${auth[@]}" "$api/tasks")"
note=$(curl -s "${auth[@]}" "$api/notes/$note_id")
[ "$(json 'd["data"]["title"] == "Packing list" and "socks" in json.dumps(d) and "trip" in json.dumps(d)' <<< "$note")" = True ] ||
  fail "the note sent through the send API landed: $note"
doc=$(curl -s "${auth[@]}" "$api/documents/$doc_id")
[ "$(json '(d["data"]["name"], d["data"]["kind"])' <<< "$doc")" = "('Lake survey', 'pdf')" ] ||
  fail "the document sent through the send API landed: $doc"
mail=$(curl -s "${auth[@]}" "$api/documents/$mail_id")
[ "$(json 'd["data"]["kind"]' <<< "$mail")" = email ] || fail "the e-mail sent through the send API landed: $mail"
python3 - "${sent[@]}" <<'PY' || fail "each sent item was acknowledged after it was fetched: $(cat cloud/calls.jsonl)"
import json, sys
calls = [(c["method"], c["path"], c["query"]) for c in map(json.loads, open("cloud/calls.jsonl"))]
for i in sys.argv[1:]:
    fetched = calls.index(("GET", "/v1/deposits/" + i, ""))
    assert calls.index(("DELETE", "/v1/deposits/" + i, "outcome=added")) > fetched, (i, calls)
PY
ok "a task, a note, a document and an e-mail sent through the send API land and are acknowledged"

# The service hands the task over a second time (its acknowledgement was
# lost): it is acknowledged again and no second task is made.
: > cloud/calls.jsonl
cp "cloud/sent/$task_id.sealed" "cloud/sent/$task_id.json" cloud/deposits/
checked=$(curl -s -o check4.json -w '%{http_code}' "${auth[@]}" -X POST "$api/send_api/check")
[ "$checked" = 200 ] || fail "collecting the replayed item: $checked $(cat check4.json)"
[ "$(curl -s "${auth[@]}" "$api/tasks" | json "len([t for t in d['data'] if t['id'] == '$task_id' or t['title'] == 'Renew the passport'])")" = 1 ] ||
  fail "the replayed task made no second task: $(curl -s "${auth[@]}" "$api/tasks")"
grep -q "\"DELETE\", \"path\": \"/v1/deposits/$task_id\", \"query\": \"outcome=added\"" cloud/calls.jsonl ||
  fail "the replayed task was acknowledged: $(cat cloud/calls.jsonl)"
[ -z "$(ls cloud/deposits)" ] || fail "nothing waits after the replay: $(ls cloud/deposits)"
ok "an item handed over twice lands once"

# An older send-to service without the deposit listing: /v1/deposits answers
# 404 and forwarded e-mails wait in /v1/messages. One is sealed to the
# install's key, one is listed under another key id and one is listed under
# the install's key but sealed to another: the first lands as a document,
# the other two are let go as lost, and each is deleted only after that.
: > cloud/calls.jsonl
touch cloud/messages_only
python3 - "$(cat cloud/public_key)" > seal2.json <<'PY'
import base64, email.message, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
pk = sys.argv[1]
other = base64.urlsafe_b64encode(X25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode().rstrip("=")
raw = base64.urlsafe_b64decode(pk + "=" * (-len(pk) % 4))
key_id = hashlib.sha256(raw).hexdigest()[:32]
m = email.message.EmailMessage()
m["From"] = "Grace Hopper <grace@example.com>"
m["To"] = "ada@in.example.com"
m["Subject"] = "Invoice for the gutters"
m["Date"] = "Wed, 06 Mar 2024 10:00:00 +0100"
m["Message-ID"] = "<gutters-fwd@example.com>"
m.set_content("Payable within thirty days.")
items = [("msg_01J0000000000000000000MSG1", key_id, pk), ("msg_01J0000000000000000000MSG2", "0" * 32, pk),
         ("msg_01J0000000000000000000MSG3", key_id, other)]
print(json.dumps([{"id": i, "key_id": k, "pk": p, "info": "velmo forwarded email",
                   "data": base64.b64encode(bytes(m)).decode()} for i, k, p in items]))
PY
NODE_PATH="$work/node_modules" node "$here/../testdata/seal.cjs" < seal2.json > sealed2.txt
python3 - <<'PY'
import base64, json
for it, line in zip(json.load(open("seal2.json")), open("sealed2.txt")):
    sealed = base64.b64decode(line.strip())
    open(f"cloud/messages/{it['id']}.sealed", "wb").write(sealed)
    json.dump({"id": it["id"], "key_id": it["key_id"], "received_at": "2026-12-02T08:00:00Z", "size": len(sealed)},
              open(f"cloud/messages/{it['id']}.json", "w"))
PY
checked=$(curl -s -o check2.json -w '%{http_code}' "${auth[@]}" -X POST "$api/email_forwarding/check")
[ "$checked" = 200 ] || fail "collecting from the message listing: $checked $(cat check2.json)"
[ "$(json '(d["data"]["lost"], d["data"]["unreadable"], d["data"]["error"], d["data"]["waiting"]) == (2, 0, None, 0)' < check2.json)" = True ] ||
  fail "the forwarding state counts the two lost messages: $(cat check2.json)"
[ "$(curl -s "${auth[@]}" "$api/documents" | json '[x["kind"] for x in d["data"] if x["name"] == "Invoice for the gutters"] == ["email"]')" = True ] ||
  fail "the message from the older listing landed as a document: $(curl -s "${auth[@]}" "$api/documents")"
python3 - <<'PY' || fail "the older listing's road: $(cat cloud/calls.jsonl)"
import json, os
calls = [(c["method"], c["path"]) for c in map(json.loads, open("cloud/calls.jsonl"))]
assert ("GET", "/v1/deposits") in calls and ("GET", "/v1/messages") in calls, calls
ids = ["msg_01J0000000000000000000MSG1", "msg_01J0000000000000000000MSG2", "msg_01J0000000000000000000MSG3"]
# The one under another key id is let go unread; the others are read before they are deleted.
fetched = [p.rsplit("/", 1)[1] for m, p in calls if m == "GET" and p.startswith("/v1/messages/")]
assert fetched == [ids[0], ids[2]], fetched
deleted = [p.rsplit("/", 1)[1] for m, p in calls if m == "DELETE"]
assert deleted == ids, deleted
for i in (0, 2):
    assert calls.index(("GET", "/v1/messages/" + ids[i])) < calls.index(("DELETE", "/v1/messages/" + ids[i])), calls
assert not [f for f in os.listdir("cloud/messages")], os.listdir("cloud/messages")
PY
ok "an older service's message listing: a forwarded e-mail lands, two sealed elsewhere are let go as lost"
echo "cloud road passed"
