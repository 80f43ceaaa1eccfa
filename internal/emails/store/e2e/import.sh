#!/bin/bash
# The import road through `velmo run` with curl: a fresh owner and token,
# an .eml with two PDF attachments imported as three linked documents, its
# sender (a person the owner has) suggested as a person, the
# same file again as a duplicate, and the body page with its policy.
#
#   import.sh <velmo binary> <work dir>
# Exits 77 (skipped) when curl or python3 is not installed.
set -euo pipefail
velmo="$1"
work="$2"
command -v curl > /dev/null || { echo "skipped: curl is not installed"; exit 77; }
command -v python3 > /dev/null || { echo "skipped: python3 is not installed"; exit 77; }

. "$(dirname "$0")/../../../testutil/e2e.sh"
e2e_start "$velmo" "$work"
cd "$work"
e2e_owner
velmo=$origin

# The sender is someone the owner knows.
person=$(curl -s "${auth[@]}" -H "Content-Type: application/json" \
  -d '{"name":"Grace Hopper","email_addresses":[{"address":"grace@example.com"}]}' "$velmo/api/v1/people" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])') || true
[ -n "$person" ] || fail "a person was made"

# A message with an HTML body and two PDF attachments.
python3 - > quote.eml <<'PY'
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "Grace Hopper <grace@example.com>"
m["To"] = "Ada Lovelace <ada@example.com>"
m["Subject"] = "Quote for the roof"
m["Date"] = "Tue, 05 Mar 2024 09:07:00 +0100"
m["Message-ID"] = "<roof-quote@example.com>"
m.set_content("The quote and the plan are attached.")
m.add_alternative('<p>The quote and the plan are attached. <img src="https://tracker.example/p.gif"></p>',
                  subtype="html")
for name in ("quote.pdf", "plan.pdf"):
    pdf = b"%PDF-1.4\n% " + name.encode() + b"\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
    m.add_attachment(pdf, maintype="application", subtype="pdf", filename=name)
print(m.as_string(), end="")
PY

status=$(curl -s -o first.json -w '%{http_code}' "${auth[@]}" -F "file=@quote.eml" "$velmo/api/v1/email_imports")
[ "$status" = 201 ] || fail "the import answered 201: $status $(cat first.json)"
read -r email pdfs < <(python3 - first.json <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["data"]
assert not d["duplicate"]
e = d["email"]
assert e["kind"] == "email" and e["name"] == "Quote for the roof", e
docs = d["documents"]
assert [x["kind"] for x in docs] == ["pdf", "pdf"], docs
assert all(x["email_id"] == e["id"] for x in docs), docs
atts = e["email"]["attachments"]
assert [a["status"] for a in atts] == ["saved", "saved"], atts
assert sorted(a["document_id"] for a in atts) == sorted(x["id"] for x in docs), atts
assert e["email"]["from"]["address"] == "grace@example.com" and e["email"]["remote_images"], e["email"]
print(e["id"], ",".join(x["id"] for x in docs))
PY
) || fail "the answer holds the e-mail and its two PDFs: $(cat first.json)"
ok "an .eml with two PDF attachments becomes three documents"

# Once the attachments' text jobs have run, the e-mail is read as a whole.
suggested() {
  curl -s "${auth[@]}" "$velmo/api/v1/suggestions?source_type=document&source_id=$email" > suggested.json
  python3 - suggested.json "$person" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["data"]
assert [(s["kind"], s["status"], s["person"]["person_id"], s["person"]["email"]) for s in d] == \
    [("person", "pending", sys.argv[2], "grace@example.com")], d
PY
}
for _ in $(seq 100); do suggested 2> /dev/null && break; sleep 0.2; done
suggested || fail "the sender is suggested as a person: $(cat suggested.json)"
ok "the sender is suggested as a person"

curl -s "${auth[@]}" "$velmo/api/v1/documents?email_id=$email" > listed.json
python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["data"]; assert len(d) == 2, d' listed.json ||
  fail "the e-mail's attachments are listed under it: $(cat listed.json)"
ok "the attachments are listed under their e-mail"

status=$(curl -s -o second.json -w '%{http_code}' "${auth[@]}" -F "file=@quote.eml" "$velmo/api/v1/email_imports")
[ "$status" = 200 ] || fail "the second import answered 200: $status $(cat second.json)"
python3 - second.json "$email" <<'PY' || fail "the second import is a duplicate of the first: $(cat second.json)"
import json, sys
d = json.load(open(sys.argv[1]))["data"]
assert d["duplicate"] and d["email"]["id"] == sys.argv[2], d
PY
ok "the same file again is a duplicate"

curl -s -D body.headers -o body.html "${auth[@]}" "$velmo/api/v1/documents/$email/email_body"
grep -qi "^content-security-policy: default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox" body.headers ||
  fail "the body page has its policy: $(cat body.headers)"
grep -qi '^content-type: text/html; charset=utf-8' body.headers || fail "the body page is HTML: $(cat body.headers)"
grep -q 'The quote and the plan are attached.' body.html || fail "the body page shows the body"
if grep -q 'tracker.example' body.html; then fail "the remote image is blocked"; fi
curl -s -D images.headers -o /dev/null "${auth[@]}" "$velmo/api/v1/documents/$email/email_body?images=true"
grep -qi "img-src data: https: http:;" images.headers || fail "images=true allows remote images: $(cat images.headers)"
ok "the body page is served with its content security policy"

status=$(curl -s -o eml.out -w '%{http_code}' "${auth[@]}" "$velmo/api/v1/documents/$email/file")
[ "$status" = 200 ] && cmp -s eml.out quote.eml || fail "the .eml is served as it was sent: $status"
ok "the e-mail's file is the .eml itself"
echo "e-mail import test passed"
